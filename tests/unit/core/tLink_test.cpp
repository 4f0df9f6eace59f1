/*
 * Checks the link engine from both ends: raw bytes go in through the fake device, and the tests
 * look at what the tLink calls return, the status reported and the bytes written back. On the wire
 * a packet is an address byte, a length byte and that many data bytes. A byte that breaks this
 * framing puts the link into synchronisation, which ends when the device answers the link's
 * address queries. The link works on its own thread, so tests wait for a packet, a status or bytes
 * at the device before checking further. Table tests share one link across rows, so they drain
 * leftovers before the next row starts.
 */
#include "link_fixture.h"
#include "tLinkCreate.h"
#include "tLinkManagerInternal.h"
#include "tPacketDebug.h"

#include <sys/resource.h>

using namespace linktest;

namespace {

// The address query written while out of step. Queries come six at a time, so the tests read 12
// bytes to see one burst.
const Bytes kQuery = {0xAD, 0x00};

} // namespace

TEST_F(LinkTest, ReceivedPacketReachesTheCaller) {
    device->send({0x04, 0x02, 0x05, 0x06});
    PacketPtr p(tLink_AwaitPacket(link, 1000));
    ASSERT_TRUE(p);
    EXPECT_EQ(wireOf(p.get()), (Bytes{0x04, 0x02, 0x05, 0x06}));
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkRunning));
}

// The cuts fall inside a packet: first address and length 3, then two of the three data bytes,
// then the last data byte with a whole empty packet behind it. The pauses keep the pieces from
// arriving as one read.
TEST_F(LinkTest, PacketsSplitAcrossArrivalsAreAssembled) {
    device->send({0x08, 0x03});
    tTime_MSSleep(30);
    device->send({0x17, 0x01});
    tTime_MSSleep(30);
    device->send({0x02, 0x08, 0x00});
    PacketPtr a(tLink_AwaitPacket(link, 1000));
    PacketPtr b(tLink_AwaitPacket(link, 1000));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(wireOf(a.get()), (Bytes{0x08, 0x03, 0x17, 0x01, 0x02}));
    EXPECT_EQ(wireOf(b.get()), (Bytes{0x08, 0x00}));
}

TEST_F(LinkTest, HeartbeatsAreAnsweredAndNotQueued) {
    struct Row {
        uint8_t beat, reply;
    };
    // The reply is the beat plus 2 in eight bits, so 0xFE + 2 = 0x100 goes out as 0x00 and 0xFF
    // gives 0x01.
    const Row rows[] = {{0, 2}, {1, 3}, {7, 9}, {0xFE, 0x00}, {0xFF, 0x01}};
    for (const auto& row : rows) {
        device->send({0x04, 0x02, 0x00, row.beat});
        EXPECT_EQ(device->receive(4), (Bytes{0x04, 0x02, 0x00, row.reply})) << int(row.beat);
    }
    EXPECT_EQ(tLink_GetPacket(link), nullptr);
}

TEST_F(LinkTest, SentPacketIsWrittenAsWireBytes) {
    const uint8_t data[] = {0x10, 0x48, 0x20};
    PacketPtr p(tPacket_CreateWithData(0x04, 3, data));
    EXPECT_EQ(tLink_PutPacket(link, p.get()), tErrNone);
    EXPECT_EQ(device->receive(5), (Bytes{0x04, 0x03, 0x10, 0x48, 0x20}));
    EXPECT_EQ(tLink_PutPacket(link, nullptr), tErrParam);
}

TEST_F(LinkTest, FramingFaultsStartASynchronisation) {
    struct Row {
        const char* why;
        Bytes bytes;
    };
    // Each row holds the shortest input that shows its fault: 0x05 fails by its low bit alone,
    // while 0x04 is a good address and the fault lies in the length 29.
    const Row rows[] = {
        {"odd address", {0x05}},
        {"oversize length byte", {0x04, 29}},
    };
    for (const auto& row : rows) {
        device->send(row.bytes);
        EXPECT_EQ(device->receive(12), repeat(kQuery, 6)) << row.why;
        EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkSyncing)) << row.why;
        // the device answers: back in step, and the next packet arrives intact
        device->send({0x06, 0x00, 0x06, 0x00});
        EXPECT_TRUE(waitStatus(linkRunning)) << row.why;
        // Removes queries written while the answer was on its way; otherwise the next row's
        // receive would begin with old bytes.
        device->drain();
        device->send({0x06, 0x01, 0x42});
        PacketPtr p(tLink_AwaitPacket(link, 1000));
        ASSERT_TRUE(p) << row.why;
        EXPECT_EQ(wireOf(p.get()), (Bytes{0x06, 0x01, 0x42})) << row.why;
    }
}

TEST_F(LinkTest, SyncStateMachineTable) {
    struct Row {
        const char* why;
        Bytes answer;
        bool inStep;
    };
    // Getting in step takes the same even address twice, each followed by zero. Each failing row
    // breaks just one part of that.
    const Row rows[] = {
        {"A 0 A 0", {0x06, 0x00, 0x06, 0x00}, true},
        {"different second address", {0x06, 0x00, 0x08, 0x00}, false},
        {"no zero after the address", {0x06, 0x01, 0x06, 0x00}, false},
        {"odd address", {0x07, 0x00, 0x07, 0x00}, false},
        {"zero first", {0x00, 0x06, 0x00, 0x06, 0x00}, true}, // restarts, then A 0 A 0
    };
    for (const auto& row : rows) {
        device->send({0x05});
        ASSERT_EQ(device->receive(12), repeat(kQuery, 6)) << row.why;
        device->send(row.answer);
        // A row that must stay out of step can only end by running out of time, so it gets 150 ms
        // rather than 1000.
        EXPECT_EQ(waitStatus(linkRunning, row.inStep ? 1000 : 150), row.inStep) << row.why;
        if (!row.inStep) {
            EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkSyncing)) << row.why;
            device->send({0x06, 0x00, 0x06, 0x00}); // end this row in step
            ASSERT_TRUE(waitStatus(linkRunning)) << row.why;
        }
        device->drain();
        // The filter accepts every packet, so anything this row left queued is thrown away before
        // the next one.
        tLink_DrainPackets(
            link, [](const tPacket*, void*) { return true; }, nullptr);
    }
}

TEST_F(LinkTest, SyncAgainstASilentDeviceTimesOutAndLeavesFifosEmpty) {
    device->send({0x04, 0x00}); // an unread packet that the sync drops
    tTime_MSSleep(50);
    uint64_t start = tTime_GetMSTicks();
    // The call blocks until it gives up after about 2 s; the upper bound below leaves room for a
    // loaded machine.
    EXPECT_EQ(tLink_Sync(link), tErrNotReady);
    uint64_t took = tTime_GetMSTicks() - start;
    EXPECT_GE(took, 2000u);
    EXPECT_LT(took, 3500u);
    EXPECT_EQ(tLink_GetPacket(link), nullptr);
    // queries keep coming while it tries: bounded by the idle wait, not a flood
    Bytes queries = device->drain(50);
    // An odd count would mean that a two-byte query was cut short.
    EXPECT_EQ(queries.size() % 2, 0u);
    // Allows one burst of 6 queries, 12 bytes, per idle wait over 3500 ms, plus two spare bursts.
    // If the idle wait were 100 ms, for instance, the limit would be 12 * 37 = 444 bytes.
    EXPECT_LE(queries.size(), 2u * 6 * (3500 / TLINK_IDLE_WAIT_MS + 2));
}

TEST_F(LinkTest, SyncWithAnsweringDevice) {
    std::atomic<bool> stop{false};
    std::thread answerer([&] {
        // answers every address query with an empty packet from address 6
        while (!stop) {
            // Takes one query at a time; two answers in a row form the 06 00 06 00 that puts the
            // link in step. The 50 ms limit lets the loop notice stop.
            Bytes q = device->receive(2, 50);
            if (q == kQuery) {
                device->send({0x06, 0x00});
            }
        }
    });
    EXPECT_EQ(tLink_Sync(link), tErrNone);
    stop = true;
    answerer.join();
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkRunning));
    EXPECT_EQ(tLink_GetPacket(link), nullptr); // the late answers were drained
}

TEST_F(LinkTest, UserFilterRunsFirstAndCanTakeEverything) {
    std::atomic<int> seen{0};
    // Runs while the test thread is only draining the device, so the count is changed from another
    // thread and has to be atomic.
    auto takeAll = [](const tPacket*, void* ref) {
        ++*static_cast<std::atomic<int>*>(ref);
        return true;
    };
    EXPECT_EQ(tLink_InstallUserPacketFilter(link, takeAll, &seen), tErrNone);
    device->send({0x04, 0x02, 0x00, 0x00}); // heartbeat
    device->send({0x04, 0x01, 0x33});
    // The 200 ms drain also gives both packets time to reach the filter before they are counted.
    EXPECT_EQ(device->drain(200), Bytes{}); // the heartbeat was not answered
    EXPECT_EQ(seen.load(), 2);
    EXPECT_EQ(tLink_GetPacket(link), nullptr);

    // removed: packets reach the FIFO again
    EXPECT_EQ(tLink_InstallUserPacketFilter(link, nullptr, nullptr), tErrNone);
    device->send({0x04, 0x01, 0x34});
    PacketPtr p(tLink_AwaitPacket(link, 1000));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data[0], 0x34);
    EXPECT_EQ(tLink_InstallUserPacketFilter(0xFFFF0000, nullptr, nullptr), tErrParam);
}

TEST_F(LinkTest, AwaitFirstMatchesAndRefusesOutOfStep) {
    // The size is tested first, so the data of an empty packet is never looked at.
    auto wantsCmd = [](const tPacket* p, void* ref) {
        return p->dataSize > 0 && p->data[0] == *static_cast<uint8_t*>(ref);
    };
    uint8_t cmd = 0x49;
    device->send({0x04, 0x01, 0x17});
    device->send({0x04, 0x02, 0x49, 0x01});
    PacketPtr p(tLink_AwaitFirst(link, wantsCmd, &cmd, 1000));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data[1], 0x01);
    PacketPtr other(tLink_GetPacket(link));
    ASSERT_TRUE(other); // the rejected packet stays queued
    EXPECT_EQ(other->data[0], 0x17);

    uint64_t start = tTime_GetMSTicks();
    EXPECT_EQ(tLink_AwaitFirst(link, wantsCmd, &cmd, 300), nullptr);
    // The 10 ms below the requested 300 allow for coarse clocks.
    EXPECT_GE(tTime_GetMSTicks() - start, 290u);

    device->send({0x05});
    ASSERT_TRUE(waitStatus(linkSyncing));
    start = tTime_GetMSTicks();
    EXPECT_EQ(tLink_AwaitFirst(link, wantsCmd, &cmd, 1000), nullptr);
    EXPECT_LT(tTime_GetMSTicks() - start, 250u); // at once, not after the 1000 ms
}

TEST_F(LinkTest, ForceRouteAndUnknownReferences) {
    EXPECT_EQ(tLink_ForceRoute(link, false), tErrNone);
    EXPECT_EQ(device->receive(3), kRouteOff);
    const tLinkRef never = 0x7FFFFFF0;
    EXPECT_EQ(tLink_GetStatus(never), uint32_t(linkNoStream));
    // Forcing the route reports an unknown reference as tErrNotFound, where the calls below give
    // tErrParam.
    EXPECT_EQ(tLink_ForceRoute(never, true), tErrNotFound);
    EXPECT_EQ(tLink_Start(never), tErrParam);
    EXPECT_EQ(tLink_Sync(never), tErrParam);
    EXPECT_EQ(tLink_Reset(never), tErrParam);
    EXPECT_EQ(tLink_EnablePooledPackets(never, true), tErrParam);
    EXPECT_EQ(tLink_GetPacket(never), nullptr);
    EXPECT_EQ(tLink_AwaitPacket(never, 10), nullptr);
    EXPECT_EQ(tLink_DrainPackets(
                  never, [](const tPacket*, void*) { return true; }, nullptr),
              0u);
}

TEST_F(LinkTest, DestroyWritesRouteOffAndForgetsTheReference) {
    // Destroy zeroes the variable it is given, so a copy is needed to try the old number again.
    // That second call is refused, yet it still zeroes the copy.
    tLinkRef copy = link;
    EXPECT_EQ(tLink_Destroy(&link), tErrNone);
    EXPECT_EQ(link, 0u);
    EXPECT_EQ(device->drain(), kRouteOff);
    EXPECT_EQ(tLink_Destroy(&copy), tErrParam);
    EXPECT_EQ(copy, 0u);
    EXPECT_EQ(tLink_GetStatus(copy), uint32_t(linkNoStream));
}

TEST_F(LinkTest, DestroyWakesAWaitingCaller) {
    std::atomic<bool> returned{false};
    // The waiter uses its own copy because tLink_Destroy writes to link while the waiter may be
    // reading it.
    tLinkRef ref = link;
    std::thread waiter([&] {
        tPacket* p = tLink_AwaitPacket(ref, 10000);
        EXPECT_EQ(p, nullptr);
        returned = true;
    });
    tTime_MSSleep(50);
    uint64_t start = tTime_GetMSTicks();
    tLink_Destroy(&link);
    waiter.join();
    EXPECT_TRUE(returned);
    // Far below the 10 s the waiter asked for, so it must have been woken and not timed out.
    EXPECT_LT(tTime_GetMSTicks() - start, 1500u);
}

TEST_F(LinkTest, ResetOfALinkThatCannotBeRemadeLeavesItWithoutStream) {
    // a link over a caller's stream has no way to make a new one
    uint64_t start = tTime_GetMSTicks();
    EXPECT_EQ(tLink_Reset(link), tErrParam);
    // Twenty tries have 19 gaps of 100 ms between them, which gives the 1900 ms.
    EXPECT_GE(tTime_GetMSTicks() - start, 1900u); // 20 tries, 100 ms apart
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkNoStream));
    EXPECT_EQ(device->drain(), kRouteOff);
    EXPECT_EQ(tLink_Start(link), tErrParam);
}

TEST_F(LinkTest, PacketDebugRingRecordsBothDirections) {
    EXPECT_EQ(tLink_PacketDebug_SetLogSize(link, 0x4000001), tErrParam);
    EXPECT_EQ(tLink_PacketDebug_Disable(link), tErrNotReady);
    uint8_t kind = 0;
    uint32_t len = 0;
    uint8_t buf[64];
    EXPECT_EQ(tLink_PacketDebug_Read(link, &kind, &len, buf), tErrNotReady);
    // The order matters: the log needs a size before it can be used, and once it is enabled the
    // size can't be changed.
    EXPECT_EQ(tLink_PacketDebug_SetLogSize(link, 256), tErrNone);
    tTime_MSSleep(50); // the route-on packet is logged just after it was written
    EXPECT_EQ(tLink_PacketDebug_Enable(link), tErrNone);
    EXPECT_EQ(tLink_PacketDebug_SetLogSize(link, 512), tErrBusy);

    device->send({0x04, 0x01, 0x55});
    PacketPtr in(tLink_AwaitPacket(link, 1000));
    const uint8_t data[] = {0x66};
    PacketPtr out(tPacket_CreateWithData(0x04, 1, data));
    tLink_PutPacket(link, out.get());
    device->receive(3);
    // A sent packet is logged after it is written, so its arrival at the device doesn't prove it
    // is in the log yet. The pause keeps the text entry third.
    tTime_MSSleep(20);
    EXPECT_EQ(
        tLink_PacketDebug_Write(link, TPACKETLOG_TEXT, 2, reinterpret_cast<const uint8_t*>("hi")),
        tErrNone);

    struct Entry {
        uint8_t kind;
        Bytes body;
    };
    const Entry expected[] = {
        {TPACKETLOG_RECEIVED, {0x04, 0x01, 0x55}},
        {TPACKETLOG_SENT, {0x04, 0x01, 0x66}},
        {TPACKETLOG_TEXT, {'h', 'i'}},
    };
    for (const auto& e : expected) {
        // len is the buffer size going in and the entry's length coming out. Without this reset,
        // the read after a 3-byte entry would be offered only 3 bytes.
        len = sizeof buf;
        ASSERT_EQ(tLink_PacketDebug_Read(link, &kind, &len, buf), tErrNone);
        EXPECT_EQ(kind, e.kind);
        EXPECT_EQ(Bytes(buf, buf + len), e.body);
    }
    len = sizeof buf;
    EXPECT_EQ(tLink_PacketDebug_Read(link, &kind, &len, buf), tErrNotFound);
    EXPECT_EQ(tLink_PacketDebug_Disable(link), tErrNone);
}

TEST_F(LinkTest, IdleLinkDoesNotSpin) {
    for (bool withWait : {true, false}) {
        // The fixture's link has to go first, since startLink puts a new one in its place.
        tLink_Destroy(&link);
        startLink(withWait);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        tTime_MSSleep(1000);
        // RUSAGE_SELF covers all threads of the process, so time burnt by the link's own thread is
        // counted while the test thread sleeps.
        getrusage(RUSAGE_SELF, &after);
        auto us = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
        long cpu =
            us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
        // a spinning reader would use most of the second
        EXPECT_LT(cpu, withWait ? 30000L : 150000L) << (withWait ? "wait" : "poll");
    }
}

TEST_F(LinkTest, GarbageFloodEndsInResynchronisationNotInAStuckLink) {
    // a device gone mad: every byte value, over and over, as fast as it can
    std::atomic<bool> stop{false};
    std::thread reader([&] { // keep the host's queries from filling the socket
        while (!stop) {
            device->receive(4096, 20);
        }
    });
    Bytes garbage(64 * 1024);
    uint32_t x = 12345;
    // The fixed seed gives the same bytes on every run. The value is taken from bit 16 up because
    // the low bits of such a generator repeat after short periods.
    for (auto& b : garbage) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    device->send(garbage);
    tTime_MSSleep(300);
    stop = true;
    reader.join();
    device->drain(100);
    // Random bytes can happen to form valid packets; left in the queue, one of them would be
    // returned by the final await instead of the real packet.
    tLink_DrainPackets(
        link, [](const tPacket*, void*) { return true; }, nullptr);

    // the device comes to its senses: the link gets back in step and works
    device->send({0x05});
    device->drain(100);
    device->send({0x06, 0x00, 0x06, 0x00});
    ASSERT_TRUE(waitStatus(linkRunning, 2000));
    device->drain(100);
    tLink_DrainPackets(
        link, [](const tPacket*, void*) { return true; }, nullptr);
    device->send({0x06, 0x02, 0x17, 0x01});
    PacketPtr p(tLink_AwaitPacket(link, 1000));
    ASSERT_TRUE(p);
    EXPECT_EQ(wireOf(p.get()), (Bytes{0x06, 0x02, 0x17, 0x01}));
}

namespace {

// The destroy callback gets no context pointer, so the count is global and the test must zero it
// before use.
int gServersDestroyed = 0;
void countServerDestroy(tServer** server) {
    gServersDestroyed++;
    *server = nullptr;
}

} // namespace

TEST_F(LinkTest, LastHolderTakesServerAndPairedLinkWithIt) {
    // a client link paired with the device link behind a server
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FakeDevice clientPeer(sv[1]);
    tLinkRef client = tLink_Create(makePairStream(sv[0]));
    ASSERT_NE(client, 0u);
    tLinkRef deviceLink = link;
    link = 0; // the pairing holds it now
    int dummy = 0;
    // The server is just the address of a local int, enough to give the link something to hand to
    // the callback; it must not be used as a real tServer.
    ASSERT_EQ(
        tLinkManager_SetServer(deviceLink, reinterpret_cast<tServer*>(&dummy), countServerDestroy),
        tErrNone);
    ASSERT_EQ(tLinkManager_SetPairedLink(client, deviceLink), tErrNone);

    gServersDestroyed = 0;
    // The test destroys only the client. The paired device link has no other holder, so it goes
    // too, and its server is destroyed exactly once.
    EXPECT_EQ(tLink_Destroy(&client), tErrNone);
    EXPECT_EQ(gServersDestroyed, 1);
    EXPECT_EQ(tLink_GetStatus(deviceLink), uint32_t(linkNoStream)); // gone from the table
    EXPECT_EQ(device->drain(), kRouteOff);
}

TEST_F(LinkTest, HoldersAreCounted) {
    EXPECT_EQ(tLinkManager_ChangeUseCount(link, 1), 2);
    tLinkRef second = link;
    // Drops the count from 2 to 1. Only the caller's variable is cleared; the link keeps running
    // and no route-off bytes are written, unlike when the last holder leaves.
    EXPECT_EQ(tLink_Destroy(&second), tErrNone);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(tLink_GetStatus(link), uint32_t(linkRunning)); // one holder left
    EXPECT_EQ(device->drain(100), Bytes{});
    EXPECT_EQ(tLinkManager_ChangeUseCount(0xFFFF0000, 1), -1);
}
