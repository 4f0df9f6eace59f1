/*
 * Checks how TerminalSafe rewrites text before it reaches a terminal: control characters and bytes
 * that are not valid UTF-8 turn into a visible \x and two hex digits, while tabs and valid
 * characters pass. A second argument of true also lets line feeds through.
 */
#include "TerminalText.h"

#include <gtest/gtest.h>

#include <string>

TEST(TerminalText, ControlCharactersBecomeVisibleEscapes) {
    // The input is a std::string with its own length, because a NUL would end a plain literal
    // early.
    struct Case {
        std::string in;
        std::string want;
        const char* why;
    } cases[] = {
        {"Bench B", "Bench B", "plain text passes"},
        {"a\tb", "a\tb", "tab is kept"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "title sequence: ESC and BEL"},
        {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", "clear screen"},
        {"x\ry", "x\\x0dy", "carriage return would overwrite the line"},
        {"x\ny", "x\\x0ay", "line feed would forge a table row"},
        {std::string("n\0m", 3), "n\\x00m", "NUL"},
        {"del\x7f", "del\\x7f", "DEL"},
        {"c1\x9b"
         "31m",
         "c1\\x9b31m", "raw C1 CSI"},
        {"c1\xc2\x9b"
         "31m",
         "c1\\xc2\\x9b31m", "C1 CSI in UTF-8"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac",
         "UTF-8 text (0x82 inside the euro sign)"},
        {"\xff\xfe", "\\xff\\xfe", "bytes that are no UTF-8"},
        {"cut \xe2\x82", "cut \\xe2\\x82", "sequence cut short"},
        {"\xc0\xaf", "\\xc0\\xaf", "overlong form"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "surrogate"},
        {"", "", "empty"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TerminalSafe(c.in), c.want) << c.why;
}

TEST(TerminalText, NewlinesKeptForWholeLinesOnly) {
    EXPECT_EQ(TerminalSafe("Build List:\n\x1b[8m", true), "Build List:\n\\x1b[8m");
    // Only the line feed is exempt; a carriage return is still escaped.
    EXPECT_EQ(TerminalSafe("a\rb\n", true), "a\\x0db\n");
}
