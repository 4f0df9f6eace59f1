// A link-sharing server over a scripted device, with client links and raw
// ZeroMQ clients in the same process: who gets which reply, what reaches the
// device, stream batches, silent devices, bad frames and teardown.
#include "FakeDevice.h"
#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkManagerInternal.h"
#include "tLinkSharing.h"
#include "tStreamsocket.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <czmq.h>
#include <string>
#include <thread>
#include <vector>

using vctest::FakeDevice;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kModule = 4;
constexpr uint32_t kSerial = 0x1234ABCD;

bool put(tLinkRef link, const Bytes& wire) {
    tPacket* p = tPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
    tErr err = tLink_PutPacket(link, p);
    tPacket_Destroy(&p);
    return err == tErrNone;
}

// The next packet of the link as wire bytes; empty after timeoutMs.
Bytes next(tLinkRef link, uint32_t timeoutMs = 3000) {
    tPacket* p = tLink_AwaitPacket(link, timeoutMs);
    if (p == nullptr) {
        return {};
    }
    Bytes wire(p->data, p->data + p->dataSize);
    wire.insert(wire.begin(), {p->address, p->dataSize});
    tPacket_Destroy(&p);
    return wire;
}

Bytes echo(uint8_t tag, uint8_t n) {
    return {kModule, 3, 0x17, tag, n};
}

// `count` echoes tagged `tag`, pipelined (every request is out before the first reply is
// read); the replies in the order they came.
std::vector<Bytes> pipelinedEchoes(tLinkRef link, uint8_t tag, int count) {
    for (int i = 0; i < count; i++) {
        put(link, echo(tag, uint8_t(i)));
    }
    std::vector<Bytes> got;
    for (int i = 0; i < count; i++) {
        got.push_back(next(link));
    }
    return got;
}

// One packet of a bytes transfer: 28 data bytes, the last the sequence byte.
Bytes transferPacket(uint8_t sequence) {
    Bytes wire{kModule, 28, 0x30, 0x81, 0x20};
    wire.resize(29, 0x55);
    wire.push_back(sequence);
    return wire;
}

// Positions of the device's received packets that satisfy `pred`.
template <typename Pred> std::vector<size_t> positions(const std::vector<Bytes>& all, Pred pred) {
    std::vector<size_t> at;
    for (size_t i = 0; i < all.size(); i++) {
        if (pred(all[i])) {
            at.push_back(i);
        }
    }
    return at;
}

class SharedLink : public ::testing::Test {
  protected:
    void SetUp() override {
        device = tLink_CreateTCPIP(kSerial, FakeDevice::address(), dev.port());
        ASSERT_NE(device, 0u);
        owner = tLink_CreateServer(device, &port, &iface, true);
        ASSERT_NE(owner, 0u);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        for (tLinkRef& c : clients) {
            tLink_Destroy(&c);
        }
        tLink_Destroy(&owner);
    }
    tLinkRef client() {
        clients.push_back(tLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0));
        EXPECT_NE(clients.back(), 0u);
        return clients.back();
    }
    // A bare DEALER on the server's frontend, for frames no client link sends; with the
    // routing identity given, if any.
    zsock_t* rawClient(const char* identity = nullptr) {
        zsock_t* s = zsock_new_dealer(nullptr);
        if (identity != nullptr) {
            zsock_set_identity(s, identity);
        }
        zsock_set_rcvtimeo(s, 3000);
        zsock_connect(s, "tcp://127.0.0.1:%u", unsigned(port));
        return s;
    }

    FakeDevice dev{kModule, 0x21};
    tLinkRef device = 0;
    tLinkRef owner = 0;
    uint16_t port = 0;
    uint32_t iface = 0;
    std::vector<tLinkRef> clients;
};

TEST_F(SharedLink, CreationLearnsTheDeviceThroughTheServer) {
    auto got = dev.received();
    EXPECT_EQ(positions(got, [](const Bytes& b) { return b == Bytes{0xAD, 0}; }).size(), 1u);
    EXPECT_EQ(positions(got,
                        [](const Bytes& b) {
                            return b == Bytes{kModule, 3, 3, 0x48, 0x20};
                        })
                  .size(),
              1u);
    EXPECT_EQ(iface, htonl(INADDR_LOOPBACK));
}

TEST_F(SharedLink, EachClientGetsExactlyItsOwnRepliesInOrder) {
    constexpr int kRequests = 40;
    tLinkRef links[2] = {client(), client()};
    std::vector<Bytes> got[2];
    auto run = [&](int k) { got[k] = pipelinedEchoes(links[k], uint8_t(0xA0 + k), kRequests); };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    for (int k = 0; k < 2; k++) {
        for (int i = 0; i < kRequests; i++) {
            EXPECT_EQ(got[k][i], echo(uint8_t(0xA0 + k), uint8_t(i))) << "client " << k;
        }
        EXPECT_TRUE(next(links[k], 200).empty()) << "a stray reply for client " << k;
    }
}

// Client links of this process and peers on the frontend, pipelined at once: each gets its
// own replies, also a peer whose routing identity reads like a name the server gives the
// clients of its own process.
TEST_F(SharedLink, ConcurrencyLocalClientsAndFrontendPeersGetOnlyTheirOwnReplies) {
    constexpr int kRequests = 30;
    tLinkRef links[2] = {client(), client()};
    const char* names[3] = {"L1", "L2", "L3"};
    zsock_t* peers[3] = {rawClient(names[0]), rawClient(names[1]), rawClient(names[2])};
    std::vector<Bytes> got[5];
    auto runLink = [&](int k) { got[k] = pipelinedEchoes(links[k], uint8_t(0xA0 + k), kRequests); };
    auto runPeer = [&](int k) {
        for (int i = 0; i < kRequests; i++) {
            Bytes e = echo(uint8_t(0xB0 + k), uint8_t(i));
            zmq_send(zsock_resolve(peers[k]), e.data(), e.size(), 0);
        }
        for (int i = 0; i < kRequests; i++) {
            zframe_t* f = zframe_recv(peers[k]);
            got[2 + k].push_back(
                f == nullptr ? Bytes{} : Bytes(zframe_data(f), zframe_data(f) + zframe_size(f)));
            zframe_destroy(&f);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(runLink, 0);
    threads.emplace_back(runLink, 1);
    for (int k = 0; k < 3; k++) {
        threads.emplace_back(runPeer, k);
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kRequests; i++) {
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(got[k][i], echo(uint8_t(0xA0 + k), uint8_t(i))) << "client link " << k;
        }
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(got[2 + k][i], echo(uint8_t(0xB0 + k), uint8_t(i))) << "peer " << names[k];
        }
    }
    for (int k = 0; k < 2; k++) {
        EXPECT_TRUE(next(links[k], 200).empty()) << "a stray reply for client link " << k;
    }
    for (zsock_t*& peer : peers) {
        zsock_destroy(&peer);
    }
}

// A client link that pools its packets writes several in one go; each still reaches the
// device and is answered.
TEST_F(SharedLink, PooledClientPacketsEachReachTheDevice) {
    constexpr int kRequests = 40;
    tLinkRef link = client();
    ASSERT_EQ(tLink_EnablePooledPackets(link, true), tErrNone);
    for (int i = 0; i < kRequests; i++) {
        put(link, echo(0xB0, uint8_t(i)));
    }
    for (int i = 0; i < kRequests; i++) {
        EXPECT_EQ(next(link), echo(0xB0, uint8_t(i))) << "request " << i;
    }
}

TEST_F(SharedLink, RoutePacketsOfClientsNeverReachTheDevice) {
    tLinkRef c = client();
    EXPECT_EQ(tLink_ForceRoute(c, true), tErrNone);
    EXPECT_EQ(tLink_ForceRoute(owner, false), tErrNone);
    put(c, echo(1, 1)); // its reply shows the routes went through the server first
    EXPECT_EQ(next(c), echo(1, 1));
    auto routes = positions(dev.received(), [](const Bytes& b) { return b[0] == 0xAF; });
    ASSERT_EQ(routes.size(), 1u) << "only the device link's own route-on";
    EXPECT_EQ(dev.received()[routes[0]], (Bytes{0xAF, 1, 1}));
}

TEST_F(SharedLink, BytesTransferReachesTheDeviceInOnePiece) {
    tLinkRef a = client(), b = client();
    const Bytes parts[3] = {transferPacket(0x80), transferPacket(0x81), transferPacket(0x02)};
    for (int i = 0; i < 3; i++) {
        put(a, parts[i]);
        tTime_MSSleep(50);
        // the other client is served while the transfer is held back
        put(b, echo(0xB0, uint8_t(i)));
        EXPECT_EQ(next(b), echo(0xB0, uint8_t(i)));
    }
    EXPECT_EQ(next(a), (Bytes{kModule, 3, 0x30, 0x01, 3}));
    auto all = dev.received();
    auto at = positions(all, [](const Bytes& p) { return p.size() > 2 && p[2] == 0x30; });
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[1], at[0] + 1);
    EXPECT_EQ(at[2], at[0] + 2);
    auto echoes = positions(all, [](const Bytes& p) { return p.size() > 2 && p[2] == 0x17; });
    ASSERT_EQ(echoes.size(), 3u);
    // the echo sent between the second and the third packet reached the device first
    EXPECT_LT(echoes[1], at[0]) << "the transfer went out only after its last packet";
}

TEST_F(SharedLink, BrokenTransferIsDroppedAndANewOneGoesThrough) {
    tLinkRef a = client();
    put(a, transferPacket(0x80));
    put(a, transferPacket(0x82)); // out of order: dropped
    put(a, transferPacket(0x03));
    EXPECT_TRUE(next(a, 500).empty());
    // starting again replaces the broken transfer
    for (uint8_t seq : {0x80, 0x81, 0x02}) {
        put(a, transferPacket(seq));
    }
    EXPECT_EQ(next(a), (Bytes{kModule, 3, 0x30, 0x01, 3}));
    EXPECT_EQ(positions(dev.received(), [](const Bytes& p) { return p.size() > 2 && p[2] == 0x30; })
                  .size(),
              3u);
}

TEST_F(SharedLink, SubscriberReceivesEveryStreamPacketOthersNone) {
    tLinkRef sub = client(), other = client();
    const Bytes enable{kModule, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1};
    for (int i = 0; i < 2; i++) { // repeated: still one subscription
        put(sub, enable);
        EXPECT_EQ(next(sub), (Bytes{kModule, 3, 0x5D, 0xC1, 0}));
    }
    constexpr int kPackets = 600; // 4800 bytes: more than one batch
    Bytes burst;
    for (int i = 0; i < kPackets; i++) {
        Bytes p{kModule, 6, 0x30, 0x01, 0x40, uint8_t(i >> 8), uint8_t(i), 0x77};
        burst.insert(burst.end(), p.begin(), p.end());
    }
    dev.send(burst);
    dev.send({kModule, 2, 0, 0}); // a heartbeat sends what is gathered
    for (int i = 0; i < kPackets; i++) {
        Bytes want{kModule, 6, 0x30, 0x01, 0x40, uint8_t(i >> 8), uint8_t(i), 0x77};
        ASSERT_EQ(next(sub), want) << "stream packet " << i;
    }
    EXPECT_TRUE(next(sub, 300).empty()) << "each packet once";
    EXPECT_TRUE(next(other, 100).empty());
}

TEST_F(SharedLink, SilentDeviceHoldsTheNextRequestForTwoSecondsOnly) {
    tLinkRef a = client(), b = client();
    put(a, {kModule, 1, 0x18}); // never answered
    tTime_MSSleep(20);
    uint64_t start = tTime_GetMSTicks();
    put(b, echo(0xB1, 1));
    EXPECT_EQ(next(b, 6000), echo(0xB1, 1));
    uint64_t waited = tTime_GetMSTicks() - start;
    EXPECT_GE(waited, 1800u);
    EXPECT_LT(waited, 5000u);
    EXPECT_TRUE(next(a, 100).empty());
}

// An answer that comes after the server stopped waiting for it goes to the client that
// asked; the next client's replies stay its own, also after the late one came.
TEST_F(SharedLink, ALateAnswerReachesItsAskerAndNoOtherReplyShifts) {
    tLinkRef a = client(), b = client();
    const Bytes slow{kModule, 2, 0x19, 0x5A}; // answered after 2.5 s
    put(a, slow);
    tTime_MSSleep(20);
    put(b, echo(0xB1, 0)); // waits out the 2 s the server gives the slow request
    EXPECT_EQ(next(b, 6000), echo(0xB1, 0));
    EXPECT_EQ(next(a, 3000), slow);
    for (uint8_t i = 1; i < 5; i++) {
        put(b, echo(0xB1, i));
        EXPECT_EQ(next(b), echo(0xB1, i));
    }
    EXPECT_TRUE(next(a, 100).empty());
}

TEST_F(SharedLink, BadFramesAreDroppedAndTheServerGoesOn) {
    zsock_t* raw = rawClient();
    const std::vector<Bytes> bad = {
        {},                       // empty
        {kModule},                // no size byte
        {kModule, 3, 0x17, 1},    // shorter than its size byte says
        {kModule, 1, 0x17, 1, 2}, // longer
        Bytes(31, 0x04),          // longer than any packet
    };
    for (const Bytes& f : bad) {
        zmq_send(zsock_resolve(raw), f.data(), f.size(), 0);
    }
    // a frame in a multi-frame message is not a packet either
    Bytes good = echo(0xC0, 1);
    zmq_send(zsock_resolve(raw), good.data(), good.size(), ZMQ_SNDMORE);
    zmq_send(zsock_resolve(raw), good.data(), good.size(), 0);
    good = echo(0xC0, 2);
    zmq_send(zsock_resolve(raw), good.data(), good.size(), 0);
    zframe_t* reply = zframe_recv(raw);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Bytes(zframe_data(reply), zframe_data(reply) + zframe_size(reply)), good);
    zframe_destroy(&reply);
    zsock_destroy(&raw);
    EXPECT_EQ(positions(dev.received(), [](const Bytes& p) { return p.size() > 2 && p[2] == 0x17; })
                  .size(),
              1u);
}

TEST_F(SharedLink, VanishedAndFloodingClientsDoNotStopOthers) {
    // a client gone half-way through a transfer
    zsock_t* gone = rawClient();
    Bytes first = transferPacket(0x80);
    zmq_send(zsock_resolve(gone), first.data(), first.size(), 0);
    tTime_MSSleep(50);
    zsock_destroy(&gone);
    // a client that sends far more than it reads
    zsock_t* flood = rawClient();
    for (int i = 0; i < 3000; i++) {
        Bytes e = echo(0xF0, uint8_t(i));
        zmq_send(zsock_resolve(flood), e.data(), e.size(), ZMQ_DONTWAIT);
    }
    tLinkRef c = client();
    put(c, echo(0xC1, 7));
    EXPECT_EQ(next(c, 20000), echo(0xC1, 7));
    zsock_destroy(&flood);
}

// Client links made and destroyed on several threads while the others talk:
// every reply still reaches the thread that asked.
TEST_F(SharedLink, ConcurrencyClientsComeAndGoWhileOthersAsk) {
    std::atomic<int> wrong{0};
    auto worker = [&](uint8_t tag) {
        for (int round = 0; round < 3; round++) {
            tLinkRef c = tLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
            for (uint8_t i = 0; i < 10; i++) {
                put(c, echo(tag, i));
                if (next(c) != echo(tag, i)) {
                    wrong++;
                }
            }
            tLink_Destroy(&c);
        }
    };
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 4; t++) {
        threads.emplace_back(worker, uint8_t(0xD0 + t));
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Stream batches and replies cross the same threads at once: a subscriber
// gets every stream packet in order while other threads' requests are
// answered, each to the thread that asked.
TEST_F(SharedLink, ConcurrencyStreamBatchesWhileOthersAsk) {
    tLinkRef sub = client();
    put(sub, {kModule, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1});
    ASSERT_EQ(next(sub), (Bytes{kModule, 3, 0x5D, 0xC1, 0}));
    constexpr int kBursts = 20, kPerBurst = 50;
    auto sample = [](int i) {
        return Bytes{kModule, 6, 0x30, 0x01, 0x40, uint8_t(i >> 8), uint8_t(i), 0x77};
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // the device streams, a heartbeat after each burst
        for (int b = 0; b < kBursts; b++) {
            Bytes burst;
            for (int i = b * kPerBurst; i < (b + 1) * kPerBurst; i++) {
                Bytes p = sample(i);
                burst.insert(burst.end(), p.begin(), p.end());
            }
            dev.send(burst);
            dev.send({kModule, 2, 0, 0});
            tTime_MSSleep(5);
        }
    });
    for (uint8_t t = 0; t < 3; t++) {
        tLinkRef c = client();
        threads.emplace_back([&, c, t] {
            for (uint8_t i = 0; i < 30; i++) {
                put(c, echo(uint8_t(0xE0 + t), i));
                if (next(c) != echo(uint8_t(0xE0 + t), i)) {
                    wrong++;
                }
            }
        });
    }
    for (int i = 0; i < kBursts * kPerBurst; i++) {
        if (next(sub) != sample(i)) {
            ADD_FAILURE() << "stream packet " << i << " missing or out of order";
            break;
        }
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SharedLink, DestroyingTheServersClientStopsDeviceLinkAndServer) {
    tLinkRef c = client();
    put(c, echo(1, 1));
    EXPECT_EQ(next(c), echo(1, 1));
    EXPECT_TRUE(dev.connected());
    tLink_Destroy(&owner);
    linkEntryInfo info{};
    EXPECT_FALSE(tLinkManager_GetInfo(device, &info)) << "the device link is gone";
    for (int i = 0; i < 100 && dev.connected(); i++) {
        tTime_MSSleep(20);
    }
    EXPECT_FALSE(dev.connected());
    put(c, echo(1, 2));
    EXPECT_TRUE(next(c, 500).empty()) << "nobody serves the port any more";
}

} // namespace
