// The server's routing rules without sockets: frames in, what goes to the
// device and to which client each reply goes.
#include "tServerBroker.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// A broker wired to two callbacks that record instead of sending. Both lambdas capture this, so a
// Recorder must stay where it was built: a copy or a move would leave the broker writing into the
// old object. The vectors stand before the broker so that they exist first and are destroyed last.
struct Recorder {
    std::vector<Bytes> toDevice;
    std::vector<std::pair<std::string, Bytes>> toClients;
    std::vector<std::string> goneClients; // sends to these report the client gone
    tServerBroker broker{[this](const uint8_t* f, size_t n) {
                             toDevice.emplace_back(f, f + n);
                             return true;
                         },
                         [this](const std::string& id, const uint8_t* f, size_t n) {
                             // A gone client is turned away before anything is recorded, so
                             // toClients holds delivered frames only.
                             for (const auto& g : goneClients) {
                                 if (g == id) {
                                     return false;
                                 }
                             }
                             toClients.emplace_back(id, Bytes(f, f + n));
                             return true;
                         }};

    void client(const std::string& id, const Bytes& frame) {
        broker.onClientFrame(id, frame.data(), frame.size());
    }
    void sync(const Bytes& frame) { broker.onSyncFrame(frame.data(), frame.size()); }
};

// Builds a frame of size + 2 bytes: address, size, data, with the sequence number as the last data
// byte. With size 28 the five leading bytes are padded to 29 and the sequence makes 30; with size
// 10 the frame has 12 bytes. A size below 4 would cut into the leading bytes.
Bytes transfer(uint8_t sequence, uint8_t size = 28) {
    Bytes wire{4, size, 0x30, 0x81, 0x20};
    wire.resize(size + 1u, 0x11);
    wire.push_back(sequence);
    return wire;
}

// The last byte counts the device packets that answer the oldest pending request; {1, 0, 2} below
// announces two.
const Bytes kIncoming1{SERVER_CMD_INCOMING_PACKETS, 0, 1};
const Bytes kDropped{0, 0, 0};

// The size byte must equal the number of bytes after it. {4, 2, 9} is one byte short and {4, 0, 9}
// one too long, while {4, 0} is whole with no data at all.
TEST(ServerFrame, OnlyWholePacketsAreAccepted) {
    struct Case {
        Bytes frame;
        bool ok;
    } cases[] = {
        {{}, false},        {{4}, false},       {{4, 0}, true},      {{4, 1, 9}, true},
        {{4, 2, 9}, false}, {{4, 0, 9}, false}, {transfer(0), true}, {Bytes(31, 0), false},
    };
    for (const Case& c : cases) {
        tPacket p{};
        EXPECT_EQ(tServer_FrameToPacket(c.frame.data(), c.frame.size(), &p), c.ok)
            << "frame of " << c.frame.size() << " bytes";
        // The packet is looked at only after success; a refused frame promises nothing about its
        // content.
        if (c.ok) {
            EXPECT_EQ(p.address, c.frame[0]);
            EXPECT_EQ(p.dataSize, c.frame.size() - 2);
        }
    }
}

// Three requests leave three pending entries in the order A, B, A. Each count command opens the
// entry at the front, and the packets it announced go to that client before the next entry is
// used, so B gets both B1 and B2.
TEST(ServerBroker, RepliesGoToTheirRequestersInArrivalOrder) {
    Recorder r;
    r.client("A", {4, 1, 0x17});
    r.client("B", {4, 1, 0x17});
    r.client("A", {4, 0});
    ASSERT_EQ(r.toDevice.size(), 3u);
    // B's request was answered by two packets, the others by one
    for (const Bytes& frame : std::vector<Bytes>{kIncoming1,
                                                 {4, 2, 0xA1, 0},
                                                 {1, 0, 2},
                                                 {4, 2, 0xB1, 0},
                                                 {4, 2, 0xB2, 0},
                                                 kIncoming1,
                                                 {4, 2, 0xA2, 0}}) {
        r.sync(frame);
    }
    std::vector<std::pair<std::string, Bytes>> want = {{"A", {4, 2, 0xA1, 0}},
                                                       {"B", {4, 2, 0xB1, 0}},
                                                       {"B", {4, 2, 0xB2, 0}},
                                                       {"A", {4, 2, 0xA2, 0}}};
    EXPECT_EQ(r.toClients, want);
    EXPECT_EQ(r.broker.pendingCount(), 0u);
}

// Every request must use up exactly one pending entry even when its client gets nothing. If the
// dropped reply or the unknown command left its entry in place, C's packet would go to A or B.
TEST(ServerBroker, DroppedRequestsAndUnknownCommandsConsumeOnePendingEach) {
    Recorder r;
    r.client("A", {4, 1, 0x17});
    r.client("B", {4, 1, 0x17});
    r.client("C", {4, 1, 0x17});
    r.sync(kDropped);     // A gets nothing
    r.sync({4, 1, 0x99}); // one data byte: looks like a command, dropped with B
    r.sync(kIncoming1);
    r.sync({4, 2, 0xC1, 0});
    ASSERT_EQ(r.toClients.size(), 1u);
    EXPECT_EQ(r.toClients[0].first, "C");
    r.sync({4, 2, 0xEE, 0}); // nobody waits: dropped
    EXPECT_EQ(r.toClients.size(), 1u);
}

TEST(ServerBroker, RoutePacketsAndIntermediatesWaitForNoReply) {
    Recorder r;
    r.client("A", {0xAF, 1, 1});    // blocked
    r.client("A", {0xAF, 2, 1, 0}); // forwarded, no reply due
    // 0x85 has the top bit set, so more packets should follow, but A sent no 0x80 first and there
    // is no transfer for it to join.
    r.client("A", transfer(0x85));  // stray intermediate: forwarded, no reply due
    EXPECT_EQ(r.toDevice, (std::vector<Bytes>{{0xAF, 2, 1, 0}, transfer(0x85)}));
    EXPECT_EQ(r.broker.pendingCount(), 0u);
    // so the next reply goes to the one who asked
    r.client("B", {4, 1, 0x17});
    r.sync(kIncoming1);
    r.sync({4, 2, 0xB1, 0});
    ASSERT_EQ(r.toClients.size(), 1u);
    EXPECT_EQ(r.toClients[0].first, "B");
}

// A broken transfer sends nothing to the device and its pool stays, hence poolsLeft 1 after the
// gap. A new 0x80 from the same client starts over, so only the two packets from the restart are
// sent.
TEST(ServerBroker, TransferIsHeldUntilItsLastPacketAndAnsweredOnce) {
    struct Case {
        const char* name;
        std::vector<uint8_t> sequences; // 28-byte packets, the last one shorter
        size_t sentToDevice;
        size_t poolsLeft;
    } cases[] = {
        {"in order", {0x80, 0x81, 0x02}, 3, 0},
        {"a gap drops the rest", {0x80, 0x82, 0x03}, 0, 1},
        {"a restart replaces a broken one", {0x80, 0x85, 0x80, 0x01}, 2, 0},
        {"sequence numbers wrap", {}, 130, 0},
    };
    for (const Case& c : cases) {
        Recorder r;
        std::vector<uint8_t> seq = c.sequences;
        if (seq.empty()) {
            // 129 intermediates run 0x80 to 0xFF and then 0x80 again, and the last packet is 129 &
            // 0x7F = 0x01. The second 0x80 must continue the transfer and not restart it, or fewer
            // than 130 packets would arrive.
            for (int i = 0; i < 129; i++) {
                seq.push_back(uint8_t(0x80 | (i & 0x7F)));
            }
            seq.push_back(129 & 0x7F);
        }
        for (size_t i = 0; i < seq.size(); i++) {
            bool last = (seq[i] & 0x80) == 0;
            r.client("A", transfer(seq[i], last ? 10 : 28));
            r.client("B", {4, 1, 0x17}); // never pooled
        }
        size_t transferFrames = 0;
        for (const Bytes& f : r.toDevice) {
            // B's frames carry 0x17 at this index, so only transfer packets are counted.
            transferFrames += f[2] == 0x30 ? 1 : 0;
        }
        EXPECT_EQ(transferFrames, c.sentToDevice) << c.name;
        EXPECT_EQ(r.broker.poolCount(), c.poolsLeft) << c.name;
        // B adds one entry per pass and a completed transfer adds one in all, however many packets
        // it had: 3 + 1 = 4 in order, 3 + 0 = 3 with the gap, 130 + 1 = 131 with the wrap.
        EXPECT_EQ(r.broker.pendingCount(), seq.size() + (c.sentToDevice > 0 ? 1 : 0)) << c.name;
    }
}

TEST(ServerBroker, StalePoolsAgeAwayAfterTwoThousandUEIPackets) {
    Recorder r;
    r.client("A", transfer(0x80));
    for (int i = 0; i < SERVER_POOL_TTL; i++) {
        r.client("B", {4, 3, 0x30, 0x41, 0x20}); // UEI gets age the pools
    }
    // The pool outlives exactly SERVER_POOL_TTL packets, and the next one removes it.
    EXPECT_EQ(r.broker.poolCount(), 1u);
    r.client("B", {4, 3, 0x30, 0x41, 0x20});
    EXPECT_EQ(r.broker.poolCount(), 0u);
}

TEST(ServerBroker, FloodIsCutAtThePendingBound) {
    Recorder r;
    for (int i = 0; i < SERVER_MAX_PENDING + 500; i++) {
        r.client("F", {4, 1, 0x17});
    }
    // The 500 requests past the bound are neither queued nor forwarded. Both counts must agree,
    // because a forwarded request without an entry would shift every later reply to the wrong
    // client.
    EXPECT_EQ(r.broker.pendingCount(), size_t(SERVER_MAX_PENDING));
    EXPECT_EQ(r.toDevice.size(), size_t(SERVER_MAX_PENDING));
    r.broker.flush();
    EXPECT_EQ(r.broker.pendingCount(), 0u);
}

TEST(ServerBroker, AClientWaitingForNothingIsHeardThroughAFlood) {
    Recorder r;
    for (int i = 0; i < SERVER_MAX_PENDING + 500; i++) {
        r.client("F", {4, 1, 0x17});
    }
    r.client("G", {4, 2, 0x17, 1});
    r.client("G", {4, 2, 0x17, 2}); // G waits now: cut like the flood
    r.client("F", {4, 1, 0x17});
    // Only G's first request gets past the full queue, which makes one more than the bound.
    ASSERT_EQ(r.toDevice.size(), size_t(SERVER_MAX_PENDING) + 1);
    EXPECT_EQ(r.toDevice.back(), (Bytes{4, 2, 0x17, 1}));
    // the replies come in order: F's thousand, then G's
    const Bytes reply{4, 2, 0x17, 9}; // a command is 3 bytes long: a reply is longer
    // No count command comes first here, so each packet answers one pending request by itself.
    for (int i = 0; i < SERVER_MAX_PENDING; i++) {
        r.broker.onSyncFrame(reply.data(), reply.size());
    }
    r.broker.onSyncFrame(r.toDevice.back().data(), r.toDevice.back().size());
    ASSERT_FALSE(r.toClients.empty());
    EXPECT_EQ(r.toClients.back().first, "G");
    EXPECT_EQ(r.broker.pendingCount(), 0u);
    // with the flood answered, F is heard again
    r.client("F", {4, 1, 0x17});
    EXPECT_EQ(r.broker.pendingCount(), 1u);
}

TEST(ServerBroker, StreamBatchesReachSubscribersOnceUntilTheyAreGone) {
    Recorder r;
    const Bytes enable{4, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1};
    r.client("A", enable);
    // A second enable from A must not subscribe it twice, or A would get each batch twice.
    r.client("A", enable);
    r.client("B", enable);
    EXPECT_EQ(r.toDevice.size(), 3u) << "the switch itself still goes to the device";
    EXPECT_EQ(r.broker.subscriberCount(), 2u);
    const Bytes batch{4, 6, 0x30, 0x01, 0x40, 1, 2, 3};
    r.broker.onStreamBatch(batch.data(), batch.size());
    EXPECT_EQ(r.toClients.size(), 2u);
    // The failed send to A is what ends its subscription; no frame from A is needed.
    r.goneClients = {"A"};
    r.broker.onStreamBatch(batch.data(), batch.size());
    EXPECT_EQ(r.broker.subscriberCount(), 1u);
    EXPECT_EQ(r.toClients.back().first, "B");
}

} // namespace
