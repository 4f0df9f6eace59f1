#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkManagerInternal.h"
#include "tStreamsocket.h"
#include "unix_time.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include <thread>

using vctest::LoopbackListener;

namespace {

const std::string kRouteOn("\xAF\x01\x01", 3);
const std::string kRouteOff("\xAF\x01\x00", 3);

// Everything that arrives on fd until it stays quiet for quietMs.
std::string drain(int fd, int quietMs = 200) {
    std::string out;
    for (;;) {
        std::string more = LoopbackListener::readBytes(fd, 1, quietMs);
        if (more.empty()) {
            return out;
        }
        out += more;
    }
}

} // namespace

TEST(TcpLink, HoldersShareOneLinkAndTheLastOneStopsIt) {
    LoopbackListener device;
    const uint32_t serial = 0x1000AB01;
    tLinkRef a = tLink_CreateTCPIP(serial, LoopbackListener::address(), device.port());
    ASSERT_NE(a, 0u);
    int conn = device.accept();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(LoopbackListener::readBytes(conn, 3), kRouteOn);

    tLinkRef b = tLink_CreateTCPIP(serial, LoopbackListener::address(), device.port());
    EXPECT_EQ(b, a);
    EXPECT_EQ(device.accept(200), -1); // no second connection

    EXPECT_EQ(tLink_Destroy(&a), tErrNone);
    EXPECT_EQ(tLink_GetStatus(b), uint32_t(linkRunning));
    send(conn, "\x04\x01\x17", 3, 0);
    tPacket* p = tLink_AwaitPacket(b, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x17);
    tPacket_Destroy(&p);

    EXPECT_EQ(tLink_Destroy(&b), tErrNone);
    EXPECT_EQ(drain(conn), kRouteOff); // then the connection closes
    EXPECT_EQ(tLink_GetStatus(b), uint32_t(linkNoStream));
    close(conn);
}

TEST(TcpLink, RefusedConnectLeavesNothingBehind) {
    uint16_t port;
    {
        LoopbackListener gone;
        port = gone.port();
    }
    const uint32_t serial = 0x1000AB02;
    EXPECT_EQ(tLink_CreateTCPIP(serial, LoopbackListener::address(), port), 0u);
    // a later device at another port gets a fresh link, not the failed entry
    LoopbackListener device;
    tLinkRef link = tLink_CreateTCPIP(serial, LoopbackListener::address(), device.port());
    ASSERT_NE(link, 0u);
    int conn = device.accept();
    EXPECT_GE(conn, 0);
    tLink_Destroy(&link);
    close(conn);
}

TEST(TcpLink, HeartbeatAndSyncOverTcp) {
    LoopbackListener device;
    tLinkRef link = tLink_CreateTCPIP(0x1000AB03, LoopbackListener::address(), device.port());
    ASSERT_NE(link, 0u);
    int conn = device.accept();
    ASSERT_EQ(LoopbackListener::readBytes(conn, 3), kRouteOn);

    send(conn, "\x04\x02\x00\x01", 4, 0);
    EXPECT_EQ(LoopbackListener::readBytes(conn, 4), std::string("\x04\x02\x00\x03", 4));

    // a sync request is answered by the device's empty packets
    std::thread answer([&] {
        std::string queries = LoopbackListener::readBytes(conn, 12);
        if (queries == std::string(std::string("\xAD\x00", 2) + std::string("\xAD\x00", 2) +
                                   std::string("\xAD\x00", 2) + std::string("\xAD\x00", 2) +
                                   std::string("\xAD\x00", 2) + std::string("\xAD\x00", 2))) {
            send(conn, "\x04\x00\x04\x00\x04\x00\x04\x00\x04\x00\x04\x00", 12, 0);
        }
    });
    EXPECT_EQ(tLink_Sync(link), tErrNone);
    answer.join();
    EXPECT_EQ(tLink_GetPacket(link), nullptr);
    tLink_Destroy(&link);
    close(conn);
}

TEST(TcpLink, ResetReconnectsToTheSameDevice) {
    LoopbackListener device;
    tLinkRef link = tLink_CreateTCPIP(0x1000AB04, LoopbackListener::address(), device.port());
    ASSERT_NE(link, 0u);
    int first = device.accept();
    ASSERT_EQ(LoopbackListener::readBytes(first, 3), kRouteOn);
    LoopbackListener::resetConnection(first);

    EXPECT_EQ(tLink_Reset(link), tErrNone);
    // the old connection may have been picked up by the stream's own reconnect
    // first; the newest connection is the live one
    int conn = device.accept();
    ASSERT_GE(conn, 0);
    for (int extra; (extra = device.accept(300)) >= 0;) {
        close(conn);
        conn = extra;
    }
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkRunning));
    send(conn, "\x06\x01\x42", 3, 0);
    tPacket* p = tLink_AwaitPacket(link, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x42);
    tPacket_Destroy(&p);
    tLink_Destroy(&link);
    close(conn);
}

TEST(TcpLink, DeviceLinkWithAServerRefusesDirectLinks) {
    LoopbackListener device;
    const uint32_t serial = 0x1000AB05;
    tLinkRef link = tLink_CreateTCPIP(serial, LoopbackListener::address(), device.port());
    ASSERT_NE(link, 0u);
    int conn = device.accept();
    int dummy = 0;
    ASSERT_EQ(tLinkManager_SetServer(link, reinterpret_cast<tServer*>(&dummy),
                                     [](tServer** s) { *s = nullptr; }),
              tErrNone);
    EXPECT_EQ(tLink_CreateTCPIP(serial, LoopbackListener::address(), device.port()), 0u);
    EXPECT_EQ(tLink_Destroy(&link), tErrNone); // still one holder: the refusal took none
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkNoStream));
    close(conn);
}

// A device that restarts closes its end: the link leaves the running state (so its
// holders see the device gone) and stays down, with no connection made behind the
// caller's back; a reset reaches the device again.
TEST(TcpLink, DeviceClosingItsEndIsReportedUntilReset) {
    LoopbackListener device;
    tLinkRef link = tLink_CreateTCPIP(0x1000AB06, LoopbackListener::address(), device.port());
    ASSERT_NE(link, 0u);
    int conn = device.accept();
    ASSERT_EQ(LoopbackListener::readBytes(conn, 3), kRouteOn);
    close(conn);

    uint64_t until = tTime_GetMSTicks() + 2000;
    while (tLink_GetStatus(link) == uint32_t(linkRunning) && tTime_GetMSTicks() < until) {
        tTime_MSSleep(10);
    }
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkIOError));
    EXPECT_EQ(tLink_AwaitPacket(link, 100), nullptr);
    tPacket* p = tPacket_CreateWithData(4, 1, reinterpret_cast<const uint8_t*>("\x17"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tLink_PutPacket(link, p), tErrNone); // queued, but nothing to write it to
    tPacket_Destroy(&p);
    EXPECT_EQ(device.accept(400), -1) << "the link reconnected by itself";
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkIOError));

    EXPECT_EQ(tLink_Reset(link), tErrNone);
    conn = device.accept();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkRunning));
    send(conn, "\x06\x01\x42", 3, 0);
    p = tLink_AwaitPacket(link, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data[0], 0x42);
    tPacket_Destroy(&p);
    tLink_Destroy(&link);
    close(conn);
}

// Closing a link to a silent device ends the receiving thread's idle wait instead
// of sitting it out; the route-off packet is still written before the connection goes.
TEST(TcpLink, DestroyingALinkToASilentDeviceIsPrompt) {
    LoopbackListener device;
    std::vector<uint64_t> closes;
    for (int i = 0; i < 10; i++) {
        tLinkRef link = tLink_CreateTCPIP(0x1000AB07, LoopbackListener::address(), device.port());
        ASSERT_NE(link, 0u);
        int conn = device.accept();
        ASSERT_GE(conn, 0);
        ASSERT_EQ(LoopbackListener::readBytes(conn, 3), kRouteOn);
        uint64_t start = tTime_GetMSTicks();
        EXPECT_EQ(tLink_Destroy(&link), tErrNone);
        closes.push_back(tTime_GetMSTicks() - start);
        EXPECT_EQ(drain(conn, 100), kRouteOff);
        close(conn);
    }
    std::sort(closes.begin(), closes.end());
    EXPECT_LT(closes[closes.size() / 2], uint64_t(TLINK_IDLE_WAIT_MS / 2));
}

// Callers that create the same device link at the same moment share one link
// (one connection, one holder each) and never get a second link of the device.
// The window in which a lookup and an insert could interleave is short, so the
// rounds are many.
TEST(TcpLinkConcurrency, CreatorsAtOnceShareOneLink) {
    constexpr int kCreators = 8;
    for (int round = 0; round < 200; round++) {
        LoopbackListener device;
        const uint32_t serial = 0x2000CC00u + static_cast<uint32_t>(round);
        std::atomic<bool> go{false};
        std::vector<tLinkRef> links(kCreators, 0);
        std::vector<std::thread> creators;
        for (int i = 0; i < kCreators; i++) {
            creators.emplace_back([&, i] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                links[i] = tLink_CreateTCPIP(serial, LoopbackListener::address(), device.port());
            });
        }
        go = true;
        for (std::thread& t : creators) {
            t.join();
        }
        ASSERT_NE(links[0], 0u) << "round " << round;
        EXPECT_EQ(std::count(links.begin(), links.end(), links[0]), kCreators)
            << "round " << round << ": a second link to the same device";
        linkEntryInfo info{};
        ASSERT_TRUE(tLinkManager_GetInfo(links[0], &info));
        EXPECT_EQ(info.useCount, kCreators);
        int conn = device.accept();
        EXPECT_GE(conn, 0);
        EXPECT_EQ(device.accept(0), -1) << "round " << round << ": a second connection";
        for (tLinkRef& link : links) {
            tLink_Destroy(&link);
        }
        EXPECT_EQ(tLink_GetStatus(links[0]), uint32_t(linkNoStream));
        if (conn >= 0) {
            close(conn);
        }
    }
}
