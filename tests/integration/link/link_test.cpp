// Links of the library talking to vellicore-sim over the same wire a device uses: TCP
// connections carrying raw packets, and pseudo-terminals carrying COBS frames.
#include "simulator.h"
#include "tLink.h"
#include "tLinkCreate.h"
#include "tStreamsocket.h"
#include "unix_streamserial.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <thread>

using namespace vctest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kSerialNumber = 0x1234ABCD;
constexpr const char* kSerial = "1234ABCD";
constexpr uint8_t kAddress = 4;

enum class Transport { Tcp, Serial };

std::string config(Transport t, const std::string& extra) {
    return std::string("[device]\nserial = ") + kSerial + "\naddress = 4\nmodel = 0x21\n" +
           (t == Transport::Tcp ? "tcp = 0\n" : "pty = auto\n") + extra + "\n";
}

struct Echo {
    std::vector<uint8_t> data; // command byte 0x17 first
};

bool isEchoOf(const tPacket* p, void* ref) {
    const auto* want = static_cast<const Echo*>(ref);
    return p->address == kAddress && p->dataSize == want->data.size() &&
           std::equal(want->data.begin(), want->data.end(), p->data);
}

bool isHeartbeat(const tPacket* p, void*) {
    return p->dataSize == 2 && p->data[0] == 0;
}

// Sends an echo request and waits for its answer.
bool echo(tLinkRef link, const std::vector<uint8_t>& payload, uint32_t timeoutMs = 1000) {
    Echo e;
    e.data.reserve(1 + payload.size());
    e.data.push_back(0x17);
    for (uint8_t b : payload)
        e.data.push_back(b);
    tPacket* req = tPacket_CreateWithData(kAddress, uint8_t(e.data.size()), e.data.data());
    tErr err = tLink_PutPacket(link, req);
    tPacket_Destroy(&req);
    if (err != tErrNone)
        return false;
    tPacket* reply = tLink_AwaitFirst(link, isEchoOf, &e, timeoutMs);
    bool ok = reply != nullptr;
    if (reply) {
        tPacket_Destroy(&reply);
    }
    return ok;
}

// Echo requests until one is answered, for links that are finding their step again. The
// caller retries at a modest pace: a link resynchronises once the line has been quiet.
bool echoEventually(tLinkRef link, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (echo(link, {0x5A}, 300))
            return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

bool waitCounter(Simulator& sim, const std::string& key, uint64_t atLeast,
                 std::chrono::milliseconds within = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (sim.counters(kSerial)[key] >= atLeast)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class LinkToSim : public ::testing::TestWithParam<Transport> {
  protected:
    void start(const std::string& extra) {
        sim = std::make_unique<Simulator>(config(GetParam(), extra));
        link = GetParam() == Transport::Tcp
                   ? tLink_CreateTCPIP(kSerialNumber, htonl(INADDR_LOOPBACK),
                                       uint16_t(sim->tcpPort(kSerial)))
                   : tLink_CreateSerial(kSerialNumber, sim->terminal(kSerial).c_str(), 115200);
        ASSERT_NE(link, 0u);
    }
    void TearDown() override {
        if (link) {
            EXPECT_EQ(tLink_Destroy(&link), tErrNone);
        }
    }
    std::unique_ptr<Simulator> sim;
    tLinkRef link = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, LinkToSim,
                         ::testing::Values(Transport::Tcp, Transport::Serial), [](const auto& i) {
                             return i.param == Transport::Tcp ? "tcp" : "serial";
                         });

TEST_P(LinkToSim, SynchronisesAndExchangesEchoes) {
    start("heartbeat_ms = 0");
    ASSERT_EQ(tLink_Sync(link), tErrNone);
    EXPECT_EQ(tLink_GetStatus(link), linkRunning);

    struct Row {
        const char* why;
        std::vector<uint8_t> payload;
    };
    std::vector<uint8_t> longest(27);
    for (size_t i = 0; i < longest.size(); ++i)
        longest[i] = uint8_t(i * 37); // zeros included
    const Row rows[] = {
        {"no payload", {}},
        {"zero bytes (COBS must stuff them)", {0x00, 0x00, 0x00}},
        {"bytes that look like link addresses", {0xAD, 0x00, 0xAF, 0x01}},
        {"a full packet", longest},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_TRUE(echo(link, r.payload));
    }
    // a run of echoes in flight at once, answered in order
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(echo(link, {uint8_t(i), uint8_t(255 - i)})) << i;

    auto c = sim->counters(kSerial);
    EXPECT_EQ(c["echoes"], 54u);
    EXPECT_EQ(c["route_on"], 1u);
    EXPECT_GE(c["address_queries"], 6u); // the synchronisation asks six times
    EXPECT_EQ(c["bad_input"], 0u);

    ASSERT_EQ(tLink_Destroy(&link), tErrNone);
    EXPECT_TRUE(waitCounter(*sim, "route_off", 1)) << "route-off not written on stop";
}

TEST_P(LinkToSim, AnswersHeartbeatsWithoutPassingThemOn) {
    // A reply is due before the next beat, so the pace leaves room for a loaded machine.
    start("heartbeat_ms = 100\nheartbeat_values = 0 1 7 254 255");
    ASSERT_EQ(tLink_Sync(link), tErrNone);
    auto before = sim->counters(kSerial);
    std::this_thread::sleep_for(1000ms);
    auto after = sim->counters(kSerial);
    EXPECT_GE(after["heartbeats_answered"] - before["heartbeats_answered"], 7u);
    EXPECT_LE(after["heartbeats_missed"] - before["heartbeats_missed"], 1u);
    EXPECT_EQ(after["heartbeat_bad_replies"], 0u);
    tPacket* hb = tLink_GetFirst(link, isHeartbeat, nullptr);
    EXPECT_EQ(hb, nullptr) << "a heartbeat reached the receive queue";
    if (hb) {
        tPacket_Destroy(&hb);
    }
    EXPECT_TRUE(echo(link, {1, 2, 3}));
}

TEST_P(LinkToSim, SilentDeviceTimesOutAndIsFoundAgainWhenItSpeaks) {
    start("heartbeat_ms = 0\nsilent = yes");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tLink_Sync(link), tErrNotReady);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4000ms);
    EXPECT_FALSE(echo(link, {9}, 300));

    ASSERT_EQ(sim->control(std::string("set ") + kSerial + " silent no"), "ok");
    EXPECT_TRUE(echoEventually(link, 3000ms)) << "the link did not find its step again";
}

TEST_P(LinkToSim, GarbageFromTheDeviceLeadsToResynchronisation) {
    start("heartbeat_ms = 0");
    ASSERT_EQ(tLink_Sync(link), tErrNone);
    ASSERT_TRUE(echo(link, {1}));
    uint64_t queries = sim->counters(kSerial)["address_queries"];

    // TCP: an odd address byte. Serial: a frame whose code byte overruns it.
    ASSERT_EQ(sim->control(std::string("garbage ") + kSerial), "ok");
    EXPECT_TRUE(waitCounter(*sim, "address_queries", queries + 6)) << "no resynchronisation";
    EXPECT_TRUE(echoEventually(link, 3000ms));
    EXPECT_EQ(tLink_GetStatus(link), linkRunning);
}

TEST_P(LinkToSim, FloodsNeitherStallTheLinkNorGrowItsQueueWithoutBound) {
    start("heartbeat_ms = 0");
    ASSERT_EQ(tLink_Sync(link), tErrNone);

    // a flood of packets nobody asked for: more than a receive queue holds
    std::string burst;
    for (int i = 0; i < 300; ++i)
        burst += GetParam() == Transport::Tcp ? " 04 02 55 66" : " 06 04 02 55 66 71 00";
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(sim->control(std::string("send ") + kSerial + burst), "ok");
    EXPECT_TRUE(echoEventually(link, 5000ms)) << "the link stalled under a packet flood";
    uint32_t queued = tLink_DrainPackets(
        link, [](const tPacket*, void*) { return true; }, nullptr);
    EXPECT_LE(queued, 1000u);

    // a flood of garbage: a burst every millisecond for half a second
    ASSERT_EQ(sim->control(std::string("set ") + kSerial + " garbage_ms 1"), "ok");
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(sim->control(std::string("set ") + kSerial + " garbage_ms 0"), "ok");
    EXPECT_GE(sim->counters(kSerial)["garbage_bursts"], 50u); // fewer on a loaded machine
    EXPECT_TRUE(echoEventually(link, 5000ms)) << "no recovery after a garbage flood";

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tLink_Destroy(&link), tErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms) << "stopping the link hung";
}

// Without heartbeats the line falls quiet after the damaged frame; with heartbeats every
// 50 ms it never does, and the link must find its step again all the same. No retries:
// one echo once the link reports itself running.
TEST(SerialLinkToSim, CorruptedFrameIsDroppedAndTheLinkResynchronises) {
    for (const char* heartbeat : {"heartbeat_ms = 0", "heartbeat_ms = 50"}) {
        SCOPED_TRACE(heartbeat);
        Simulator sim(config(Transport::Serial, heartbeat));
        tLinkRef link = tLink_CreateSerial(kSerialNumber, sim.terminal(kSerial).c_str(), 230400);
        ASSERT_NE(link, 0u);
        ASSERT_EQ(tLink_Sync(link), tErrNone);
        uint64_t queries = sim.counters(kSerial)["address_queries"];

        // the echo answer 04 02 17 01 (CRC 9D) with one bit flipped in its CRC
        ASSERT_EQ(sim.control(std::string("send ") + kSerial + " 06 04 02 17 01 9C 00"), "ok");
        EXPECT_TRUE(waitCounter(sim, "address_queries", queries + 6));
        auto deadline = std::chrono::steady_clock::now() + 3000ms;
        while (tLink_GetStatus(link) != linkRunning &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(tLink_GetStatus(link), linkRunning);
        EXPECT_TRUE(echo(link, {0x5A}));
        Echo lost{{0x17, 0x01}};
        tPacket* p = tLink_GetFirst(link, isEchoOf, &lost);
        EXPECT_EQ(p, nullptr) << "the damaged frame was delivered";
        if (p) {
            tPacket_Destroy(&p);
        }
        EXPECT_EQ(tLink_Destroy(&link), tErrNone);
    }
}

TEST(SerialLinkToSim, CreationChecksTheRateAndSharesALink) {
    Simulator sim(config(Transport::Serial, "heartbeat_ms = 0"));
    std::string tty = sim.terminal(kSerial);
    EXPECT_EQ(tLink_CreateSerial(kSerialNumber, tty.c_str(), 14400), 0u);
    EXPECT_EQ(tLink_CreateSerial(kSerialNumber, "/nonexistent/tty", 9600), 0u);
    tLinkRef a = tLink_CreateSerial(kSerialNumber, tty.c_str(), 9600);
    ASSERT_NE(a, 0u);
    tLinkRef b = tLink_CreateSerial(kSerialNumber, tty.c_str(), 9600);
    EXPECT_EQ(a, b);
    tLinkRef copy = a;
    EXPECT_EQ(tLink_Destroy(&a), tErrNone);
    EXPECT_EQ(tLink_Sync(copy), tErrNone) << "the second holder's link was stopped";
    EXPECT_TRUE(echo(copy, {7}));
    EXPECT_EQ(tLink_Destroy(&b), tErrNone);
    EXPECT_EQ(tLink_Destroy(&copy), tErrParam);
}

TEST(TcpLinkToSim, SurvivesTheDeviceDroppingTheConnection) {
    Simulator sim(config(Transport::Tcp, "heartbeat_ms = 100"));
    tLinkRef link =
        tLink_CreateTCPIP(kSerialNumber, htonl(INADDR_LOOPBACK), uint16_t(sim.tcpPort(kSerial)));
    ASSERT_NE(link, 0u);
    ASSERT_EQ(tLink_Sync(link), tErrNone);
    ASSERT_TRUE(echo(link, {1}));

    // An orderly close, then the caller resets the link: a new connection, in step again.
    // (A heartbeat answer written into the closed connection may already have made the
    // stream reconnect by itself, so the count of connections only has a lower bound.)
    ASSERT_EQ(sim.control(std::string("drop ") + kSerial), "ok");
    ASSERT_EQ(tLink_Reset(link), tErrNone);
    ASSERT_EQ(tLink_Sync(link), tErrNone);
    EXPECT_TRUE(echo(link, {2}));
    uint64_t connections = sim.counters(kSerial)["connections"];
    EXPECT_GE(connections, 2u);

    // a connection reset: the stream reconnects by itself
    ASSERT_EQ(sim.control(std::string("reset ") + kSerial), "ok");
    EXPECT_TRUE(echoEventually(link, 5000ms));
    EXPECT_GE(sim.counters(kSerial)["connections"], connections + 1);

    // heartbeats are answered on the new connection too
    uint64_t answered = sim.counters(kSerial)["heartbeats_answered"];
    EXPECT_TRUE(waitCounter(sim, "heartbeats_answered", answered + 3));
    EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

} // namespace
