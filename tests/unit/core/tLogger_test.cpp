// Logger thread: file handling, start and stop, calls from inside the reader.
#include "tLogger.h"

#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What the test reader does; the reader is a plain function, so its state is global.
enum class Mode { WriteLine, DisableSelf, DestroySelf, Fail };
struct ReaderState {
    std::atomic<Mode> mode{Mode::WriteLine};
    std::atomic<int> calls{0};
    std::atomic<tLinkRef> link{0};
    std::atomic<tLogger*> self{nullptr};
    std::atomic<int> selfResult{-1}; // result of the last disable/destroy called from inside
};
ReaderState gReader;

tErr testReader(tFile* logFile, tLinkRef link) {
    int n = ++gReader.calls;
    gReader.link = link;
    switch (gReader.mode.load()) {
    case Mode::WriteLine:
        tFile_Printf(logFile, "entry %d\n", n);
        break;
    case Mode::DisableSelf:
        gReader.selfResult = tLogger_Disable(gReader.self);
        break;
    case Mode::DestroySelf: {
        tLogger* self = gReader.self;
        gReader.selfResult = tLogger_Destroy(&self);
        break;
    }
    case Mode::Fail:
        return tErrParam;
    }
    std::this_thread::sleep_for(1ms);
    return tErrNone;
}

void resetReader(Mode mode) {
    gReader.mode = mode;
    gReader.calls = 0;
    gReader.link = 0;
    gReader.self = nullptr;
    gReader.selfResult = -1;
}

bool waitForCalls(int atLeast) {
    for (int i = 0; i < 500 && gReader.calls < atLeast; ++i)
        std::this_thread::sleep_for(2ms);
    return gReader.calls >= atLeast;
}

int openFileCount() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        ++n;
    if (dir)
        closedir(dir);
    return n;
}

int countLines(const std::string& text) {
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

} // namespace

TEST(Logger, CreateNeedsAReaderAndAWritableFile) {
    vctest::TempDir dir;
    EXPECT_EQ(tLogger_Create(1, testReader, dir.file("missing/log.txt").c_str()), nullptr);
    EXPECT_EQ(tLogger_Create(1, testReader, dir.path().c_str()), nullptr) << "a directory";
    EXPECT_EQ(tLogger_Create(1, nullptr, dir.file("log.txt").c_str()), nullptr);
    EXPECT_EQ(tLogger_Create(1, testReader, nullptr), nullptr);
}

// The thread calls the reader with the link and the file until disabled; lines are appended
// after what the file held, and each reaches the file as it is written.
TEST(Logger, RunsTheReaderUntilDisabledAndCanRestart) {
    resetReader(Mode::WriteLine);
    vctest::TempDir dir;
    std::string path = dir.file("packets.log");
    vctest::writeFile(path, "old\n");
    tLogger* logger = tLogger_Create(42, testReader, path.c_str());
    ASSERT_TRUE(tVALIDLOGGER(logger));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gReader.calls, 0) << "a new logger is stopped";

    ASSERT_EQ(tLogger_Enable(logger), tErrNone);
    EXPECT_EQ(tLogger_Enable(logger), tErrNone) << "already running";
    ASSERT_TRUE(waitForCalls(3));
    EXPECT_EQ(gReader.link, 42u);
    ASSERT_EQ(tLogger_Disable(logger), tErrNone);
    int calls = gReader.calls;
    std::string text = vctest::readFile(path);
    EXPECT_EQ(text.rfind("old\nentry 1\nentry 2\n", 0), 0u) << text;
    EXPECT_EQ(countLines(text), calls + 1) << "every call's line is in the file";

    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gReader.calls, calls) << "no calls after disable";
    EXPECT_EQ(tLogger_Disable(logger), tErrNone) << "already stopped";

    ASSERT_EQ(tLogger_Enable(logger), tErrNone);
    EXPECT_TRUE(waitForCalls(calls + 2));
    EXPECT_EQ(tLogger_Destroy(&logger), tErrNone) << "destroy stops a running logger";
    EXPECT_EQ(logger, nullptr);
    int final = gReader.calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gReader.calls, final);
}

TEST(Logger, DestroyOfANeverEnabledLoggerClosesItsFile) {
    vctest::TempDir dir;
    int before = openFileCount();
    tLogger* logger = tLogger_Create(1, testReader, dir.file("log.txt").c_str());
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(openFileCount(), before + 1);
    EXPECT_EQ(tLogger_Destroy(&logger), tErrNone);
    EXPECT_EQ(logger, nullptr);
    EXPECT_EQ(openFileCount(), before);
}

// A thread cannot wait for itself: disable from inside the reader does nothing and the
// logger keeps running; destroy from inside is refused, since it would free the record and
// close the file under the running thread.
TEST(Logger, CallsFromInsideTheReader) {
    struct Row {
        Mode mode;
        tErr expected;
    } rows[] = {{Mode::DisableSelf, tErrNone}, {Mode::DestroySelf, tErrBusy}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        resetReader(row.mode);
        vctest::TempDir dir;
        tLogger* logger = tLogger_Create(7, testReader, dir.file("log.txt").c_str());
        ASSERT_NE(logger, nullptr);
        gReader.self = logger;
        ASSERT_EQ(tLogger_Enable(logger), tErrNone);
        ASSERT_TRUE(waitForCalls(2));
        EXPECT_EQ(gReader.selfResult, static_cast<int>(row.expected));
        int calls = gReader.calls;
        EXPECT_TRUE(waitForCalls(calls + 3)) << "still running";
        EXPECT_TRUE(tVALIDLOGGER(logger));
        EXPECT_EQ(tLogger_Destroy(&logger), tErrNone);
    }
}

TEST(Logger, InvalidLoggers) {
    EXPECT_FALSE(tVALIDLOGGER(nullptr));
    EXPECT_EQ(tLogger_Enable(nullptr), tErrParam);
    EXPECT_EQ(tLogger_Disable(nullptr), tErrParam);
    tLogger* none = nullptr;
    EXPECT_EQ(tLogger_Destroy(&none), tErrNone);
    EXPECT_EQ(tLogger_Destroy(nullptr), tErrNone);
}

// A reader that keeps failing (its link is gone) is paced instead of spinning a core.
TEST(Logger, FailingReaderDoesNotSpin) {
    resetReader(Mode::Fail);
    vctest::TempDir dir;
    tLogger* logger = tLogger_Create(1, testReader, dir.file("log.txt").c_str());
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(tLogger_Enable(logger), tErrNone);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tLogger_Destroy(&logger), tErrNone);
    EXPECT_GT(gReader.calls, 0);
    EXPECT_LT(gReader.calls, 60) << "each failure pauses about 5 ms";
}

// Starting and stopping in quick succession, from several threads in turn, while the reader
// writes: runs under ThreadSanitizer.
TEST(LoggerConcurrency, RepeatedEnableAndDisable) {
    resetReader(Mode::WriteLine);
    vctest::TempDir dir;
    tLogger* logger = tLogger_Create(3, testReader, dir.file("log.txt").c_str());
    ASSERT_NE(logger, nullptr);
    for (int i = 0; i < 50; ++i) {
        std::thread t([logger] {
            EXPECT_EQ(tLogger_Enable(logger), tErrNone);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            EXPECT_EQ(tLogger_Disable(logger), tErrNone);
        });
        t.join();
    }
    EXPECT_EQ(tLogger_Enable(logger), tErrNone);
    EXPECT_EQ(tLogger_Destroy(&logger), tErrNone);
    EXPECT_EQ(countLines(vctest::readFile(dir.file("log.txt"))), gReader.calls.load());
}
