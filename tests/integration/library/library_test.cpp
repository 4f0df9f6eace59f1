// The device library from a program built like a third party's: stream callbacks that
// disconnect the link, delete it or unregister the last stream end the streaming without
// aborting, and the link answers with errors afterwards.
#include "process.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <string>

using vctest::ProcessOptions;
using vctest::ProcessResult;
using vctest::runProcess;

namespace {

// Wraps s in single quotes for the shell. A quote inside closes the string, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The dev component installed into a scratch prefix and the client built against it once.
class InstalledLibrary : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stage_ = new vctest::TempDir();
        ProcessOptions opts;
        opts.timeout = std::chrono::milliseconds(120000);
        ProcessResult install = runProcess({VC_CMAKE, "--install", VC_BINARY_DIR, "--component",
                                            "dev", "--prefix", stage_->path() + "/usr"},
                                           opts);
        // Allocated before the first early return, because SetUp dereferences it for every test;
        // an empty string means the client is ready to run.
        problem_ = new std::string();
        if (install.exitStatus != 0) {
            *problem_ = "install: " + install.out + install.err;
            return;
        }
        opts.env["PKG_CONFIG_PATH"] = stage_->path() + "/usr/" + VC_DIR_LIB + "/pkgconfig";
        // An inherited LIBDIR would replace pkg-config's default search path, and a sysroot would
        // be prefixed to the staged include and library paths.
        opts.unsetEnv = {"PKG_CONFIG_LIBDIR", "PKG_CONFIG_SYSROOT_DIR"};
        // VC_EXTRA_FLAGS stays unquoted so that the shell splits it into separate flags; the
        // pkg-config substitution also needs a shell.
        const std::string command =
            std::string(quote(VC_CXX)) + " -std=c++20 " + VC_EXTRA_FLAGS + " -o " +
            quote(client()) + " " +
            quote(vctest::sourcePath("tests/integration/library/stream_callback_client.cpp")) +
            " $(pkg-config --cflags --libs vellicore)";
        ProcessResult build = runProcess({"/bin/sh", "-c", command}, opts);
        if (build.exitStatus != 0)
            *problem_ = "build: " + build.out + build.err;
    }
    static void TearDownTestSuite() {
        delete problem_;
        delete stage_;
    }
    // A fatal failure here skips the test body, so a failed install or build shows its output
    // instead of a missing client.
    void SetUp() override { ASSERT_EQ(*problem_, ""); }
    static std::string client() { return stage_->file("stream_callback_client"); }

    static vctest::TempDir* stage_;
    static std::string* problem_;
};
vctest::TempDir* InstalledLibrary::stage_ = nullptr;
std::string* InstalledLibrary::problem_ = nullptr;

TEST_F(InstalledLibrary, StreamCallbacksMayEndTheirOwnStreaming) {
    // The serial must match the client's 0xC001. At 5 ms per sample, about 20 fall due during the
    // callback's 100 ms sleep.
    vctest::Simulator sim("[device]\nserial = 0000C001\naddress = 4\nmodel = 0x21\n"
                          "tcp = 0\nheartbeat_ms = 0\nstream_ms = 5\n");
    const std::string port = std::to_string(sim.tcpPort("0000C001"));
    for (const char* mode : {"disconnect", "delete", "unregister"}) {
        SCOPED_TRACE(mode);
        const ProcessResult r = runProcess({client(), mode, port});
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        // In delete mode inside keeps its initial tErrNone, since delete returns no code.
        EXPECT_NE(r.out.find("calls=1 inside=0"), std::string::npos) << r.out << r.err;
        // The system's message for EDEADLK, as when a thread joins itself.
        EXPECT_EQ(r.err.find("Resource deadlock"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
    }
}

} // namespace
