// The lock between Updater runs sharing a store: one holder at a time (also within one
// process), a lock that dies with its killed holder, a bounded wait that says it is waiting,
// and a lock file that cannot be made.
#include "StoreLock.h"

#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using vctest::TempDir;

namespace {

TEST(StoreLock, Paths) {
    EXPECT_EQ(StoreLock::DevicePath("/s/updater", "0000ABCD"), "/s/updater/.0000ABCD.lock");
    EXPECT_EQ(StoreLock::UpdatePath("/s/updater", 0xABCD), "/s/updater/.0000ABCD.update.lock");
}

TEST(StoreLock, OneHolderAtATime) {
    TempDir dir;
    StoreLock a(dir.file(".x.lock")), b(dir.file(".x.lock"));
    ASSERT_TRUE(a.TryAcquire());
    EXPECT_TRUE(a.TryAcquire()) << "asking again while holding it";
    EXPECT_FALSE(b.TryAcquire());
    EXPECT_TRUE(b.Busy());
    EXPECT_EQ(b.Error(), "");
    a.Release();
    EXPECT_FALSE(vctest::fileExists(dir.file(".x.lock"))) << "a lock file left behind";
    EXPECT_TRUE(b.TryAcquire());
    EXPECT_FALSE(b.Busy());
    b.Release();
    EXPECT_FALSE(vctest::fileExists(dir.file(".x.lock")));
}

TEST(StoreLock, AKilledHolderNeverBlocks) {
    TempDir dir;
    const std::string path = dir.file(".x.lock");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StoreLock held(path);
        const char c = held.TryAcquire() ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    StoreLock mine(path);
    EXPECT_FALSE(mine.TryAcquire());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(mine.TryAcquire()) << "the lock file left by a killed run blocks";
    mine.Release();
    EXPECT_FALSE(vctest::fileExists(path)) << "the killed run's lock file stays";
    close(ready[0]);
    close(ready[1]);
}

TEST(StoreLock, AcquireWaitsAndSaysSo) {
    TempDir dir;
    StoreLock holder(dir.file(".x.lock")), waiter(dir.file(".x.lock"));
    ASSERT_TRUE(holder.TryAcquire());

    // held throughout: the wait ends at its bound, busy
    int waits = 0;
    EXPECT_FALSE(waiter.Acquire(200, [&] { ++waits; }));
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(waiter.Busy());

    // released during the wait: taken
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        holder.Release();
    });
    waits = 0;
    EXPECT_TRUE(waiter.Acquire(20000, [&] { ++waits; }));
    release.join();
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(waiter.Held());

    // free: no wait, no message
    waiter.Release();
    waits = 0;
    EXPECT_TRUE(waiter.Acquire(0, [&] { ++waits; }));
    EXPECT_EQ(waits, 0);
}

TEST(StoreLock, AFileThatCannotBeMadeIsAnErrorNotBusy) {
    TempDir dir;
    StoreLock lock(dir.file("missing/.x.lock"));
    EXPECT_FALSE(lock.TryAcquire());
    EXPECT_FALSE(lock.Acquire(1000));
    EXPECT_FALSE(lock.Busy());
    EXPECT_EQ(lock.Error(), "No such file or directory");
}

} // namespace
