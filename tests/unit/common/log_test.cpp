/*
 * Checks which log calls reach the output and what their text looks like there. The mask and the
 * output are static in Log, so the fixture gives each test a cleared mask and a temporary file,
 * and the tests read that file back or watch its position grow.
 */
#include "Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string fileText(FILE* f) {
    std::string s;
    rewind(f);
    // c is an int so that a 0xFF byte stays different from EOF. Reading leaves the position at the
    // end of the file.
    for (int c = fgetc(f); c != EOF; c = fgetc(f))
        s += static_cast<char>(c);
    return s;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Log::package_bitmask = 0;
        out = tmpfile();
        Log::SetOutput(out);
    }
    void TearDown() override {
        // The log lets go of the file before it is closed; otherwise it would keep a pointer to a
        // closed stream.
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        fclose(out);
    }
    FILE* out = nullptr;
};

} // namespace

TEST_F(LogTest, MaskDecidesWhichLinesAreWritten) {
    struct Case {
        const char* why;
        uint32_t active;
        uint32_t package;
        bool written;
    } cases[] = {
        {"nothing active", 0, DEBUG_Updater, false},
        {"package 0 is always written", 0, 0, true},
        {"its own bit", DEBUG_Updater, DEBUG_Updater, true},
        {"another bit", DEBUG_Updater, DEBUG_APP, false},
        {"one shared bit is enough", DEBUG_APP | DEBUG_Network, DEBUG_Network | DEBUG_BirdFile,
         true},
        {"high bit", 0x10000000, DEBUG_iMXSerial, true},
        {"all active", 0xFFFFFFFF, DEBUG_ServerComm, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // ActivatePackage only adds bits, so those of the previous case must go first.
        Log::package_bitmask = 0;
        Log::ActivatePackage(c.active);
        long before = ftell(out);
        Log::log(c.package, "line %d\n", 7);
        EXPECT_EQ(ftell(out) > before, c.written);
    }
}

TEST_F(LogTest, ActivateAndDeactivateCombineBits) {
    Log::ActivatePackage(0x1);
    Log::ActivatePackage(0x10000);
    EXPECT_EQ(Log::package_bitmask, 0x10001u);
    // 0x4 was not active; clearing it changes nothing, and 0x10001 without 0x5 leaves 0x10000.
    Log::DeactivatePackage(0x1 | 0x4);
    EXPECT_EQ(Log::package_bitmask, 0x10000u);
    Log::log(0x1, "gone\n");
    Log::log(0x10000, "kept %s", "no newline added");
    EXPECT_EQ(fileText(out), "kept no newline added");
}

TEST_F(LogTest, NoOutputSetWritesNothingAndLongLinesAreCut) {
    Log::SetOutput(nullptr);
    Log::log(0, "lost\n"); // must not crash
    Log::SetOutput(out);
    std::string longText(5000, 'x');
    Log::log(0, "%s", longText.c_str());
    EXPECT_EQ(fileText(out), std::string(2047, 'x'));
}

// A quoted device reply cannot drive the terminal that shows the log.
TEST_F(LogTest, ControlCharactersOfQuotedTextAreEscaped) {
    // The literal is split because a hex escape takes all hex digits that follow, and the 1 of
    // "1m" would become part of \x9b.
    Log::log(0, "GetLine() Received: [%s]\n",
             "\x1b[2J\x07\x9b"
             "1m");
    EXPECT_EQ(fileText(out), "GetLine() Received: [\\x1b[2J\\x07\\x9b1m]\n");
}
