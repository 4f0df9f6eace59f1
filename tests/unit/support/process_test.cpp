#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace vctest;

TEST(RunProcess, CapturesBothStreamsAndStatus) {
    auto r = runProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_FALSE(r.timedOut);
}

TEST(RunProcess, KillsOnTimeoutAndPassesInputAndEnv) {
    ProcessOptions o;
    o.timeout = std::chrono::milliseconds(300);
    auto slow = runProcess({"sleep", "5"}, o);
    EXPECT_TRUE(slow.timedOut);

    ProcessOptions e;
    e.env["VC_X"] = "42";
    e.input = "hello";
    auto r = runProcess({"sh", "-c", "cat; echo $VC_X"}, e);
    EXPECT_EQ(r.out, "hello42\n");
}

// The child of a threaded test only execs: another thread that holds the allocator's lock at
// the fork must not leave the child waiting for it until the time-out kills it.
TEST(RunProcess, StartsWhileOtherThreadsAllocate) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&stop, t] {
            std::vector<std::string> keep(64);
            for (size_t k = 0; !stop; ++k)
                keep[k % keep.size()] = std::string(16 + (k * 7 + size_t(t)) % 2000, 'x');
        });
    ProcessOptions o;
    o.timeout = std::chrono::seconds(20);
    int hung = 0, failed = 0;
    for (int k = 0; k < 100; ++k) {
        auto r = runProcess({"true"}, o);
        hung += r.timedOut ? 1 : 0;
        failed += r.exitStatus != 0 ? 1 : 0;
    }
    stop = true;
    for (auto& t : busy)
        t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

// A name without a slash is looked up in the PATH the child gets; one found nowhere ends
// with 127.
TEST(RunProcess, FindsTheProgramInTheChildsPath) {
    TempDir dir;
    writeFile(dir.file("vc-probe"), "#!/bin/sh\necho found $1\n");
    ASSERT_EQ(runProcess({"chmod", "755", dir.file("vc-probe")}).exitStatus, 0);
    ProcessOptions o;
    o.env["PATH"] = "/nonexistent:" + dir.path() + ":/usr/bin:/bin";
    auto r = runProcess({"vc-probe", "it"}, o);
    EXPECT_EQ(r.out, "found it\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(runProcess({"vc-probe"}).exitStatus, 127); // not in the test's own PATH
}
