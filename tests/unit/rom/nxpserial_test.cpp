// LPC ISP client: pure helpers as tables, and the line exchanges against a scripted chip
// that sits behind an in-memory stream.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "NXPSerial.h"

namespace {

// ---- a scripted chip behind a tStream ----

// Everything the client writes lands in `written`; every complete CR LF line is handed to
// `answer`, whose text becomes readable. With echo on, written bytes are readable first.
struct FakeChip {
    std::string written;
    std::deque<uint8_t> readable;
    std::string partial;
    bool echo = false;
    std::function<std::string(const std::string&)> answer;

    void take(uint8_t b) {
        written.push_back(static_cast<char>(b));
        if (echo)
            readable.push_back(b);
        partial.push_back(static_cast<char>(b));
        if (partial.size() >= 2 && partial.compare(partial.size() - 2, 2, "\r\n") == 0) {
            std::string line = partial.substr(0, partial.size() - 2);
            partial.clear();
            if (answer)
                for (char c : answer(line))
                    readable.push_back(static_cast<uint8_t>(c));
        }
    }
};

tErr fakeGet(uint8_t* byte, void* ref) {
    auto* f = static_cast<FakeChip*>(ref);
    if (f->readable.empty())
        return tErrNotReady;
    *byte = f->readable.front();
    f->readable.pop_front();
    return tErrNone;
}
tErr fakePut(uint8_t byte, void* ref) {
    static_cast<FakeChip*>(ref)->take(byte);
    return tErrNone;
}
tErr fakeWrite(const uint8_t* bytes, size_t n, void* ref) {
    for (size_t i = 0; i < n; ++i)
        static_cast<FakeChip*>(ref)->take(bytes[i]);
    return tErrNone;
}

// A client attached to the fake (the fake outlives it; the stream does not own the fake).
struct Rig {
    FakeChip chip;
    NXPSerialClass client;
    explicit Rig(bool echo) {
        chip.echo = echo;
        client.echoOn = echo;
        client.AttachStream(tStream_Create(fakeGet, fakePut, fakeWrite, nullptr, &chip), 115200);
    }
};

// Splits what the client wrote after the "W" command into lines.
std::vector<std::string> linesAfterCommand(const std::string& written) {
    std::vector<std::string> out;
    size_t pos = written.find("\r\n") + 2;
    while (pos < written.size()) {
        size_t e = written.find("\r\n", pos);
        if (e == std::string::npos)
            break;
        out.push_back(written.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

bool isChecksum(const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// ---- pure helpers ----

TEST(NXPSerialRates, SelectsFirstRateNotBelowRequest) {
    struct Row {
        uint32_t requested, rate;
        int32_t index;
    } rows[] = {
        {0, 2400, 0},        {2400, 2400, 0},     {2401, 4800, 1},
        {9600, 9600, 2},     {100000, 115200, 6}, {115200, 115200, 6},
        {230400, 230400, 7}, {230401, 9600, 2}, // above the table: falls back to 9600
        {1000000, 9600, 2},
    };
    for (const Row& r : rows) {
        int32_t index = -1;
        EXPECT_EQ(NXPSerialClass::SelectBaudRate(r.requested, index), r.rate) << r.requested;
        EXPECT_EQ(index, r.index) << r.requested;
    }
}

TEST(NXPSerialSectors, AddressToSector) {
    struct Row {
        uint32_t address, sector;
    } rows[] = {{0x00000000, 0},  {0x00000FFF, 0},  {0x00001000, 1},  {0x0000FFFF, 15},
                {0x00010000, 16}, {0x00017FFF, 16}, {0x00018000, 17}, {0x0007FFFF, 29},
                {0x00080000, 30}, {0xFFFFFFFF, 30}};
    for (const Row& r : rows)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(r.address), r.sector) << std::hex << r.address;
}

TEST(NXPSerialCopy, CopyLengthRoundsUpToAllowedSizes) {
    struct Row {
        uint32_t n, expected;
    } rows[] = {
        {1, 256},     {256, 256},   {257, 512},   {300, 512},  {512, 512}, {513, 1024},
        {1024, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}}; // too large: unchanged, and
                                                                 // refused by CopyToFlash below
    for (const Row& r : rows)
        EXPECT_EQ(NXPSerialClass::CopyLength(r.n), r.expected) << r.n;
}

TEST(NXPSerialTiming, WaitTime) {
    EXPECT_EQ(WAIT_TIME_MS(14, 115200), (14u * 9000 + 18000) / 115200 + 1);
    EXPECT_EQ(WAIT_TIME_MS(0, 9600), 18000u / 9600 + 1);
    EXPECT_EQ(WAIT_TIME_MS(100, 0), 1u);
}

TEST(NXPSerialStatus, StatusLineParsing) {
    struct Row {
        const char* line;
        int index;
        const char* name;
    } rows[] = {
        {"0\r\n", 0, "CMD_SUCCESS"},
        {"10\r\n", 10, "COMPARE_ERROR"},
        {"9\r\n", 9, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
        {"19\r\n", 19, "CODE_READ_PROTECTION_ENABLED"},
        {"20\r\n", 20, "Unknown error"},
        {"21\r\n", 21, "Unknown error"},
        {"-1\r\n", -1, "Unknown error"},
        {"0x8\r\n", 8, "SECTOR_NOT_BLANK"}, // automatic base
        {"", -1, "Unknown error"},          // nothing arrived: no number, never success
        {"OK\r\n", -1, "Unknown error"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(NXPSerialClass::GetErrorIndex(r.line), r.index) << r.line;
        EXPECT_STREQ(NXPSerialClass::GetErrorText(r.line), r.name) << r.line;
    }
}

TEST(NXPSerialUuencode, CharactersAndRoundTrip) {
    EXPECT_EQ(NXPSerialClass::uuchar(0), '`'); // never a blank
    EXPECT_EQ(NXPSerialClass::uuchar(1), '!');
    EXPECT_EQ(NXPSerialClass::uuchar(45), 'M');
    EXPECT_EQ(NXPSerialClass::uuchar(63), '_');

    char line[64];
    const uint8_t zeros[3] = {0, 0, 0};
    EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3u);
    EXPECT_STREQ(line, "#````");
    const uint8_t cat[3] = {'C', 'a', 't'};
    NXPSerialClass::uuencode(line, cat, 3);
    EXPECT_STREQ(line, "#0V%T");

    for (size_t n : {1u, 2u, 3u, 44u, 45u, 60u}) {
        auto data = pattern(n);
        size_t used = NXPSerialClass::uuencode(line, data.data(), n);
        EXPECT_EQ(used, n < 45 ? n : 45u);
        EXPECT_EQ(std::strlen(line), 1 + 4 * ((used + 2) / 3));
        uint8_t back[64];
        ASSERT_EQ(NXPSerialClass::uudecode(back, sizeof back, line), used);
        EXPECT_EQ(0, std::memcmp(back, data.data(), used));
    }
}

TEST(NXPSerialUuencode, DecodeRefusesShortLineAndSmallBuffer) {
    uint8_t out[64];
    EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, "M````"), 3u); // says 45, holds 3
    EXPECT_EQ(NXPSerialClass::uudecode(out, 2, "#0V%T"), 0u);          // 3 bytes, room for 2
    EXPECT_EQ(NXPSerialClass::uudecode(out, sizeof out, ""), 0u);
}

TEST(NXPSerialChecksum, SumIsUnsignedBytes) {
    const uint8_t b[] = {0xFF, 0xFF, 0x01};
    EXPECT_EQ(NXPSerialClass::sum(b, 3), 511);
}

// ---- exchanges ----

// Line lengths and checkpoint positions of a write with echo off.
TEST(NXPSerialWrite, LineAndChecksumCadence) {
    struct Row {
        size_t bytes;
        std::vector<char> lengthChars;     // first character of each data line
        std::vector<size_t> checksumAfter; // data-line counts after which a checksum comes
    } rows[] = {
        {92, {'M', 'M', '"'}, {3}},
        // 45 x 25 less one byte: the count must be a multiple of 4, the last line holds 44
        {45 * 25 - 1,
         [] {
             std::vector<char> v(24, 'M');
             v.push_back('L');
             return v;
         }(),
         {20, 25}},
        {4, {'$'}, {1}},
        {45 * 20, std::vector<char>(20, 'M'), {20}},
    };
    for (const Row& r : rows) {
        Rig rig(false);
        rig.chip.answer = [&](const std::string& l) {
            if (l[0] == 'W')
                return std::string("0\r\n");
            return isChecksum(l) ? std::string("OK\r\n") : std::string();
        };
        auto data = pattern(r.bytes);
        ASSERT_EQ(rig.client.Write(0x10001000, static_cast<uint32_t>(r.bytes), data.data()),
                  tErrNone);
        EXPECT_EQ(rig.chip.written.substr(0, rig.chip.written.find("\r\n")),
                  "W 268439552 " + std::to_string(r.bytes));

        std::vector<char> lengths;
        std::vector<size_t> sums;
        size_t dataLines = 0, sumFrom = 0;
        for (const std::string& l : linesAfterCommand(rig.chip.written)) {
            if (isChecksum(l)) {
                sums.push_back(dataLines);
                // each checksum covers the bytes since the previous one
                size_t upto = std::min(dataLines * 45, r.bytes);
                EXPECT_EQ(std::stol(l), NXPSerialClass::sum(data.data() + sumFrom, upto - sumFrom));
                sumFrom = upto;
            } else {
                lengths.push_back(l[0]);
                ++dataLines;
            }
        }
        EXPECT_EQ(lengths, r.lengthChars) << r.bytes;
        EXPECT_EQ(sums, r.checksumAfter) << r.bytes;
    }
}

// RESEND goes back to the last accepted checkpoint; the third one of a block fails.
TEST(NXPSerialWrite, ResendAndAnswers) {
    struct Row {
        std::vector<std::string> answers; // to successive checksums
        tErr expected;
        size_t dataLinesSent;
    } rows[] = {
        {{"OK", "OK"}, tErrNone, 25},
        {{"RESEND", "OK", "OK"}, tErrNone, 45},            // first block sent twice
        {{"OK", "RESEND", "RESEND", "OK"}, tErrNone, 35},  // last block sent three times
        {{"RESEND", "RESEND", "RESEND"}, tErrTimeout, 60}, // third mismatch of one block
        {{"OK", "FOO"}, tErrIO, 25},
        {{"OK", ""}, tErrIO, 25}, // no answer at all (bounded wait)
    };
    for (const Row& r : rows) {
        Rig rig(false);
        size_t asked = 0;
        rig.chip.answer = [&](const std::string& l) {
            if (l[0] == 'W')
                return std::string("0\r\n");
            if (!isChecksum(l))
                return std::string();
            std::string a = asked < r.answers.size() ? r.answers[asked] : "OK";
            ++asked;
            return a.empty() ? a : a + "\r\n";
        };
        auto data = pattern(45 * 25 - 1);
        EXPECT_EQ(rig.client.Write(0x10001000, 45 * 25 - 1, data.data()), r.expected);
        size_t dataLines = 0;
        for (const std::string& l : linesAfterCommand(rig.chip.written))
            dataLines += !isChecksum(l);
        EXPECT_EQ(dataLines, r.dataLinesSent);
    }
}

// With echo on the client reads back its own lines (and checksum) before the answers.
TEST(NXPSerialWrite, EchoOnConsumesEcho) {
    Rig rig(true);
    rig.chip.answer = [&](const std::string& l) {
        if (l[0] == 'W')
            return std::string("0\r\n");
        return isChecksum(l) ? std::string("OK\r\n") : std::string();
    };
    auto data = pattern(92);
    EXPECT_EQ(rig.client.Write(0x10001000, 92, data.data()), tErrNone);
    EXPECT_TRUE(rig.chip.readable.empty());
}

TEST(NXPSerialCommands, RefusedWithoutSending) {
    Rig rig(false);
    uint8_t data[8] = {};
    EXPECT_EQ(rig.client.Prepare(5, 3), tErrParam);
    EXPECT_EQ(rig.client.Erase(2, 1), tErrParam);
    EXPECT_EQ(rig.client.Write(0x10001000, 6, data), tErrParam);
    EXPECT_EQ(rig.client.Write(0x10001000, 0, data), tErrParam);
    EXPECT_EQ(rig.client.Read(0x10001000, 3, data), tErrParam);
    EXPECT_EQ(rig.client.CopyToFlash(0, 0x10001000, 5000), tErrParam);
    EXPECT_EQ(rig.client.CopyToFlash(0x80, 0x10001000, 256), tErrParam);
    EXPECT_EQ(rig.chip.written, "");
}

// The status line decides, with echo on or off; a cut-short line is no success.
TEST(NXPSerialCommands, StatusLineDecides) {
    struct Row {
        bool echo;
        std::string reply;
        tErr expected;
    } rows[] = {
        {false, "0\r\n", tErrNone},  {true, "0\r\n", tErrNone},     {false, "10\r\n", tErrParam},
        {true, "10\r\n", tErrParam}, {false, "", tErrParam},        {false, "0\r", tErrParam},
        {false, "0\n", tErrParam},   {true, "junk\r\n", tErrParam},
    };
    for (const Row& r : rows) {
        Rig rig(r.echo);
        rig.chip.answer = [&](const std::string&) { return r.reply; };
        EXPECT_EQ(rig.client.Prepare(0, 29), r.expected) << r.reply << " echo " << r.echo;
        EXPECT_EQ(rig.chip.written, "P 0 29\r\n");
    }
}

TEST(NXPSerialCommands, EchoFollowsOnlySuccessfulChange) {
    Rig rig(true);
    rig.chip.answer = [&](const std::string&) { return std::string("1\r\n"); };
    EXPECT_EQ(rig.client.SetEcho(false), tErrParam);
    EXPECT_TRUE(rig.client.echoOn);
    rig.chip.answer = [&](const std::string&) { return std::string("0\r\n"); };
    EXPECT_EQ(rig.client.SetEcho(false), tErrNone);
    EXPECT_FALSE(rig.client.echoOn);
}

TEST(NXPSerialCommands, DeviceIdAndQueries) {
    Rig rig(true);
    rig.chip.answer = [&](const std::string& l) {
        if (l == "N")
            return std::string("0\r\n1\r\n2\r\n4294967295\r\n305419896\r\n");
        if (l == "J")
            return std::string("0\r\n637615927\r\n");
        if (l == "K")
            return std::string("0\r\n4\r\n13\r\n");
        return std::string("1\r\n");
    };
    ASSERT_EQ(rig.client.GetDeviceID(), tErrNone);
    EXPECT_EQ(rig.client.deviceId[0], 1u);
    EXPECT_EQ(rig.client.deviceId[1], 2u);
    EXPECT_EQ(rig.client.deviceId[2], 0xFFFFFFFFu);
    EXPECT_EQ(rig.client.deviceId[3], 0x12345678u);
    int64_t part = 0;
    EXPECT_EQ(rig.client.GetPartNumber(part), tErrNone);
    EXPECT_EQ(part, 0x26013F37);
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(rig.client.GetBootLoaderVersion(major, minor), tErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 13);
    EXPECT_EQ(rig.client.Unlock(), tErrParam); // the chip answers 1 to anything else
}

// An answer that is refused, cut short or garbled gives no fingerprint, and the words of an
// earlier good answer stay.
TEST(NXPSerialCommands, DeviceIdNeedsAWholeAnswer) {
    const char* rows[] = {
        "1\r\n",                              // refused
        "0\r\n1\r\n2\r\n3\r\n",               // a word missing
        "0\r\n1\r\n2x\r\n3\r\n4\r\n",         // not a number
        "0\r\n1\r\n2\n3\r\n4\r\n",            // a byte lost in a line
        "0\r\n1\r\n2\r\n3\r\n4294967296\r\n", // wider than a word
        "\x7f#@\x01zq\xfe",                   // garbage
    };
    for (const char* reply : rows) {
        Rig rig(false);
        rig.chip.answer = [&](const std::string&) {
            return std::string("0\r\n5\r\n6\r\n7\r\n8\r\n");
        };
        ASSERT_EQ(rig.client.GetDeviceID(), tErrNone);
        rig.chip.answer = [&](const std::string&) { return std::string(reply); };
        EXPECT_NE(rig.client.GetDeviceID(), tErrNone) << reply;
        EXPECT_EQ(rig.client.deviceId[0], 5u) << reply;
        EXPECT_EQ(rig.client.deviceId[3], 8u) << reply;
    }
}

TEST(NXPSerialRead, DecodesLinesAndChecksTheSums) {
    auto data = pattern(45 * 22 + 2); // 23 lines, a multiple of 4
    struct Row {
        int corruptFirstSums; // checksums of the first block reported wrongly this many times
        tErr expected;
    } rows[] = {{0, tErrNone}, {2, tErrNone}, {3, tErrTimeout}};
    for (const Row& r : rows) {
        Rig rig(false);
        int corrupted = 0;
        auto block = [&](size_t from, size_t lines) {
            std::string out;
            char line[64];
            size_t end = std::min(data.size(), from + lines * 45);
            for (size_t p = from; p < end; p += 45) {
                NXPSerialClass::uuencode(line, data.data() + p, end - p);
                out += std::string(line) + "\r\n";
            }
            int32_t s = NXPSerialClass::sum(data.data() + from, end - from);
            if (from == 0 && corrupted < r.corruptFirstSums) {
                ++corrupted;
                ++s;
            }
            return out + std::to_string(s) + "\r\n";
        };
        size_t at = 0;
        rig.chip.answer = [&](const std::string& l) {
            if (l == "RESEND")
                return block(at, 20);
            if (l[0] == 'R')
                return "0\r\n" + block(0, 20);
            if (l == "OK") {
                at += 20 * 45;
                return at < data.size() ? block(at, 20) : std::string();
            }
            return std::string();
        };
        std::vector<uint8_t> got(data.size(), 0);
        EXPECT_EQ(rig.client.Read(0, static_cast<uint32_t>(data.size()), got.data()), r.expected);
        if (r.expected == tErrNone) {
            EXPECT_EQ(got, data);
        }
    }
}

} // namespace
