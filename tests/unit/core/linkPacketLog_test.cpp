// A logger thread draining the debug ring of a live link while its two threads and a caller
// write into the ring. Runs under ThreadSanitizer.
#include "link_fixture.h"
#include "tLogger.h"
#include "tPacketDebug.h"

#include "process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

using namespace linktest;

namespace {

// One ring entry per line: kind, body length, then the body in hex.
tErr hexLineReader(tFile* logFile, tLinkRef link) {
    uint8_t kind = 0;
    uint8_t body[64];
    uint32_t length = sizeof body;
    tErr err = tLink_PacketDebug_Read(link, &kind, &length, body);
    if (err == tErrNotFound) {
        tTime_MSSleep(5);
        return err;
    }
    if (err != tErrNone)
        return err;
    tFile_Printf(logFile, "%u %u", kind, length);
    for (uint32_t i = 0; i < length; ++i)
        tFile_Printf(logFile, " %02X", body[i]);
    tFile_Printf(logFile, "\n");
    return tErrNone;
}

struct LoggedEntry {
    unsigned kind = 0;
    std::vector<unsigned> body;
};

std::vector<LoggedEntry> parseLog(const std::string& text) {
    std::vector<LoggedEntry> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        LoggedEntry e;
        unsigned length = 0;
        fields >> e.kind >> length;
        unsigned byte;
        while (fields >> std::hex >> byte)
            e.body.push_back(byte);
        EXPECT_EQ(e.body.size(), length) << line;
        out.push_back(e);
    }
    return out;
}

} // namespace

using LinkPacketLogConcurrency = LinkTest;

// The device floods the link, a caller sends packets and writes markers, and the logger
// drains the ring into a file, all at once. The ring is small, so old entries are dropped
// while the logger reads; what reaches the file stays whole and in order.
TEST_F(LinkPacketLogConcurrency, LoggerDrainsTheRingOfABusyLink) {
    ASSERT_EQ(tLink_PacketDebug_SetLogSize(link, 0x400), tErrNone);
    ASSERT_EQ(tLink_PacketDebug_Enable(link), tErrNone);
    vctest::TempDir dir;
    std::string path = dir.file("packets.log");
    tLogger* logger = tLogger_Create(link, hexLineReader, path.c_str());
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(tLogger_Enable(logger), tErrNone);

    constexpr int kPackets = 1500;
    std::thread deviceSide([&] {
        for (int i = 0; i < kPackets; ++i) {
            // data byte 0 is not 0: this must not look like a heartbeat
            device->send({0x04, 0x03, 0x20, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
            if (i % 100 == 0)
                tTime_MSSleep(1);
        }
    });
    std::thread caller([&] {
        // one marker per byte value, so their order can be checked without wrapping
        for (int i = 0; i < 256; ++i) {
            const uint8_t data[] = {0x10, static_cast<uint8_t>(i)};
            PacketPtr out(tPacket_CreateWithData(0x04, 2, data));
            EXPECT_EQ(tLink_PutPacket(link, out.get()), tErrNone);
            const uint8_t marker[] = {'m', static_cast<uint8_t>(i)};
            EXPECT_EQ(tLink_PacketDebug_Write(link, TPACKETLOG_TEXT, 2, marker), tErrNone);
        }
    });
    // take the received packets off the link and swallow what the link sends
    int received = 0;
    while (received < kPackets) {
        PacketPtr p(tLink_AwaitPacket(link, 2000));
        if (!p)
            break;
        ++received;
    }
    deviceSide.join();
    caller.join();
    EXPECT_EQ(received, kPackets);
    device->drain(100);

    // a last marker, then let the logger empty the ring and stop it
    const uint8_t last[] = {'e', 0};
    ASSERT_EQ(tLink_PacketDebug_Write(link, TPACKETLOG_TEXT, 2, last), tErrNone);
    tTime_MSSleep(300);
    ASSERT_EQ(tLogger_Destroy(&logger), tErrNone);

    std::vector<LoggedEntry> entries = parseLog(vctest::readFile(path));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().body, (std::vector<unsigned>{'e', 0})) << "the logger kept up";
    entries.pop_back();
    int lastReceived = -1;
    int lastMarker = -1;
    for (const LoggedEntry& e : entries) {
        if (e.kind == TPACKETLOG_RECEIVED) {
            ASSERT_EQ(e.body.size(), 5u);
            int seq = static_cast<int>(e.body[3] << 8 | e.body[4]);
            EXPECT_GT(seq, lastReceived) << "received packets keep their order";
            lastReceived = seq;
        } else if (e.kind == TPACKETLOG_TEXT) {
            ASSERT_EQ(e.body.size(), 2u);
            EXPECT_EQ(e.body[0], unsigned('m'));
            EXPECT_GT(static_cast<int>(e.body[1]), lastMarker);
            lastMarker = static_cast<int>(e.body[1]);
        } else {
            EXPECT_EQ(e.kind, unsigned(TPACKETLOG_SENT));
        }
    }
    EXPECT_GE(lastReceived, 0);
    uint8_t kind;
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(tLink_PacketDebug_Read(link, &kind, &length, buffer), tErrNotFound);
}

// A reset releases and remakes the link's parts while the logger keeps reading the ring.
TEST_F(LinkPacketLogConcurrency, ResetWhileTheLoggerReads) {
    ASSERT_EQ(tLink_PacketDebug_Enable(link), tErrNone);
    vctest::TempDir dir;
    tLogger* logger = tLogger_Create(link, hexLineReader, dir.file("packets.log").c_str());
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(tLogger_Enable(logger), tErrNone);
    tTime_MSSleep(20);
    // a link over a caller's stream cannot be remade: the reset ends with the link stopped
    EXPECT_NE(tLink_Reset(link), tErrNone);
    tTime_MSSleep(20);
    EXPECT_EQ(tLogger_Destroy(&logger), tErrNone);
    // the reset dropped the ring with the other packet log settings
    uint8_t kind;
    uint8_t buffer[64];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(tLink_PacketDebug_Read(link, &kind, &length, buffer), tErrNotReady);
    EXPECT_EQ(tLink_PacketDebug_Enable(link), tErrNone);
    EXPECT_EQ(tLink_PacketDebug_Read(link, &kind, &length, buffer), tErrNotFound);
}
