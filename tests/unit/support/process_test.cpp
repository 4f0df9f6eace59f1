#include "process.h"

#include <gtest/gtest.h>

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
