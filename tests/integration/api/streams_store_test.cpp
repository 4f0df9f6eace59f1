// Streams, store slots and factory data of the device API against one vellicore-sim
// device, including devices that flood stream packets or answer with the wrong shapes.
#include "SystemClass.h"
#include "simulator.h"
#include "tLink.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace Tornvale::Vellicore;

namespace {

const char* const kSerial = "0000C001";
// Has to equal the address in the simulator's configuration, as kSerial has to equal its serial;
// requests and stream keys are built from it.
constexpr uint8_t kModule = 4;
constexpr uint8_t kSystem = 3;
constexpr uint8_t kTemperature = 27; // a 32-bit system option the tests stream

std::string sHex(const std::vector<uint8_t>& bytes) {
    // Two lower-case digits for each byte with nothing between them, the form in which the
    // configuration takes factory data.
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

std::vector<uint8_t> sPattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        // Steps of 7 modulo 256: seed 5 gives 5, 12, 19 and so on. No value repeats within 256
        // bytes, so a chunk that is lost, doubled or shifted changes the result.
        v[i] = uint8_t(seed + i * 7);
    }
    return v;
}

// "ok 01 02" -> {1, 2}
std::vector<uint8_t> sBytesOf(const std::string& reply) {
    std::istringstream in(reply);
    std::string word;
    in >> word;
    std::vector<uint8_t> out;
    while (in >> word) {
        // The words after the first are hex, so "10" becomes 16; a reply of "ok" alone gives an
        // empty vector.
        out.push_back(uint8_t(std::stoul(word, nullptr, 16)));
    }
    return out;
}

// Packets a stream callback saw, copied off the worker thread.
struct Seen {
    // Guards `packets`, which the worker thread appends to while the test reads it. `calls` is
    // atomic and needs no lock.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> packets;
    std::atomic<int> calls{0};
    // Not synchronised: set it before the callback is registered.
    int sleepMs = 0;

    // Registered as a plain function pointer with the Seen object as its reference, so that object
    // has to outlive the registration.
    static uint8_t callback(const tPacket* packet, void* reference) {
        auto* self = static_cast<Seen*>(reference);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            // Copies the data bytes only, without the address. Tests that need a packet again
            // rebuild one with kModule.
            self->packets.emplace_back(packet->data, packet->data + packet->dataSize);
        }
        if (self->sleepMs != 0) {
            // Sleeps outside the lock, so a slow callback does not keep the test from reading the
            // packets.
            tTime_MSSleep(uint64_t(self->sleepMs));
        }
        // Counted last: once waitFor(n) returns true, at least n packets are already stored.
        self->calls++;
        return 0;
    }
    bool waitFor(int n, uint64_t ms = 4000) {
        for (uint64_t start = tTime_GetMSTicks(); tTime_GetMSTicks() - start < ms;) {
            if (calls.load() >= n) {
                return true;
            }
            tTime_MSSleep(5);
        }
        // One more look after the time is up, in case the call came during the last sleep.
        return calls.load() >= n;
    }
};

// One simulated device and one Module connected to it for the whole suite; each test
// leaves the device's behaviour as it found it.
class DeviceData : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The two slots hold 256 and 64 bytes, and factory blocks 1 and 3 hold 30 and 52 pattern
        // bytes; the store and factory tests rely on these sizes. Heartbeats are off and samples
        // come every 40 ms.
        sim = new vctest::Simulator("[device]\nserial = 0000C001\naddress = 4\nmodel = 0x21\n"
                                    "tcp = 0\nheartbeat_ms = 0\nstream_ms = 40\n"
                                    "slots = 0:0:256 0:1:64\n"
                                    "factory = 1:" +
                                    sHex(sPattern(30, 1)) + " 3:" + sHex(sPattern(52, 3)) + "\n");
        // Created with address 2 on purpose different from the device's 4: after connecting, the
        // module has to have taken over the device's address.
        module = new Module(2, uint8_t(0));
        tEtherConfig config;
        config.enabled = 0;
        config.fallback = 0;
        module->setConfig(config);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = 0xC001;
        inet_pton(AF_INET, "127.0.0.1", &spec.ipAddress);
        spec.ipPort = uint32_t(sim->tcpPort(kSerial));
        // The port is known only once the simulator runs, so the spec is built after it has
        // started.
        ASSERT_EQ(module->connectFromSpec(spec), tErrNone);
        ASSERT_EQ(module->getModuleAddress(), kModule);
    }
    static void TearDownTestSuite() {
        delete module;
        delete sim;
        module = nullptr;
        sim = nullptr;
    }
    void TearDown() override {
        // 0xFF stands for every command, option and index, so this drops whatever the test had
        // subscribed. It also runs when an ASSERT ended the test early.
        link()->registerStreamCallback(kModule, 0xFF, 0xFF, 0xFF, false, nullptr, nullptr);
        // Every setting is put back here, including the empty subindex list. `stream_any_options`
        // is not among them, so the test that changes it restores it itself.
        for (const char* reset : {"stream_ms 40", "stream_kind int", "stream_subindexes",
                                  "stream_fault none", "slot_fault none", "factory_fault none"}) {
            EXPECT_EQ(set(reset), "ok") << reset;
        }
    }

    static Link* link() { return module->getLink(); }
    static std::string set(const std::string& keyValue) {
        return sim->control(std::string("set ") + kSerial + " " + keyValue);
    }
    // Counts what the device received, so an unchanged value proves that the library sent nothing.
    static uint64_t packetsReceived() { return sim->counters(kSerial).at("packets_received"); }
    // The last value the device streamed for option `option` (and subindex, or "-").
    static uint32_t deviceLast(uint8_t option, const std::string& sub = "-") {
        char word[32];
        // For module 4, option 27 and no subindex this gives " 04031B00/-=", the leading space
        // keeping the match at the start of a word.
        std::snprintf(word, sizeof word, " %02X%02X%02X%02X/%s=", kModule, kSystem, option, 0,
                      sub.c_str());
        std::string status = sim->control(std::string("streams ") + kSerial);
        size_t at = status.find(word);
        EXPECT_NE(at, std::string::npos) << status;
        // stoul stops at the first character that is no digit, so the words after the value do no
        // harm.
        return at == std::string::npos ? 0 : uint32_t(std::stoul(status.substr(at + strlen(word))));
    }

    static vctest::Simulator* sim;
    static Module* module;
};

vctest::Simulator* DeviceData::sim = nullptr;
Module* DeviceData::module = nullptr;

// --- streams ---

TEST_F(DeviceData, CallbackFiresThenTheCacheAnswersWithoutTrafficThenReportsStale) {
    SystemClass system;
    system.init(module, 0);
    Seen seen;
    // Registering does two things: it subscribes the callback and asks the device to stream, as
    // the streaming flag below shows.
    ASSERT_EQ(system.registerOptionCallback(kTemperature, true, Seen::callback, &seen), tErrNone);
    uint8_t streaming = 0;
    EXPECT_EQ(link()->isLinkStreaming(kModule, &streaming), tErrNone);
    EXPECT_EQ(streaming, 1);
    ASSERT_TRUE(seen.waitFor(3));

    // samples come in order, each one a single int sample
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        for (size_t i = 0; i < 3; i++) {
            tPacket* p = tPacket_CreateWithData(kModule, uint8_t(seen.packets[i].size()),
                                                seen.packets[i].data());
            uint32_t value = 0;
            uint8_t kind = 0;
            EXPECT_TRUE(Link::getStreamPacketType(p, &kind));
            EXPECT_EQ(kind, STREAM_PACKET_INT);
            EXPECT_EQ(Link::getStreamSample(p, nullptr, &value, nullptr), tErrNone);
            // The device numbers the samples of a new stream from 1, so packet 0 has value 1.
            EXPECT_EQ(value, i + 1);
            tPacket_Destroy(&p);
        }
    }

    // the device stops sending; what it sent last is what the cache holds
    ASSERT_EQ(set("stream_ms 0"), "ok");
    // More than three sample periods of 40 ms, so a sample already on its way has arrived before
    // the two sides are compared.
    tTime_MSSleep(150);
    uint32_t last = deviceLast(kTemperature);
    uint64_t before = packetsReceived();
    uint32_t value = 0;
    tErr first = system.getUEI32(kTemperature, &value);
    // Either result will do for the first get. What counts is that it uses up the sample, so the
    // next get has to report stale.
    EXPECT_TRUE(first == tErrNone || first == tErrStreamStale) << first;
    EXPECT_EQ(value, last);
    // Cleared so that the stale get has to deliver the value itself: tErrStreamStale still comes
    // with the last known value.
    value = 0;
    EXPECT_EQ(system.getUEI32(kTemperature, &value), tErrStreamStale);
    EXPECT_EQ(value, last);
    EXPECT_EQ(packetsReceived(), before) << "cached gets send nothing";

    // a new sample is fresh once
    ASSERT_EQ(set("stream_ms 40"), "ok");
    int had = seen.calls.load();
    // Waits for a call beyond those already counted, so that a new sample is in the cache before
    // the get.
    ASSERT_TRUE(seen.waitFor(had + 1));
    EXPECT_EQ(system.getUEI32(kTemperature, &value), tErrNone);

    ASSERT_EQ(system.registerOptionCallback(kTemperature, false, nullptr, nullptr), tErrNone);
    EXPECT_EQ(link()->isLinkStreaming(kModule, &streaming), tErrNone);
    EXPECT_EQ(streaming, 0);
    // Ending the subscription removes the cached value as well; it is gone, not merely stale.
    EXPECT_EQ(link()->getStreamValue(kModule, kSystem, kTemperature, 0, 0, &value), tErrNotFound);
}

// Every kind of sample reaches the callback with its value, and the cache keeps one entry
// per subindex. Values are sample number + 1000 * subindex, cut to the kind's width.
TEST_F(DeviceData, SampleKindsWidthsAndSubindexes) {
    struct Row {
        const char* kind;
        const char* subindexes;
        uint8_t expectKind;
        uint32_t mask;
    };
    const Row rows[] = {
        {"byte", "", STREAM_PACKET_BYTE, 0xFF},
        {"short", "", STREAM_PACKET_SHORT, 0xFFFF},
        {"int", "", STREAM_PACKET_INT, 0xFFFFFFFF},
        {"byte", "1 2", STREAM_PACKET_BYTE_SUBINDEX, 0xFF},
        {"short", "3", STREAM_PACKET_SHORT_SUBINDEX, 0xFFFF},
        {"int", "1 2", STREAM_PACKET_INT_SUBINDEX, 0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " subindexes '" + row.subindexes + "'");
        // Kind and subindexes are set before the registration, so that the very first packet
        // already has the expected shape.
        ASSERT_EQ(set(std::string("stream_kind ") + row.kind), "ok");
        ASSERT_EQ(set(std::string("stream_subindexes ") + row.subindexes), "ok");
        ASSERT_EQ(set("stream_ms 40"), "ok");
        Seen seen;
        ASSERT_EQ(link()->registerStreamCallback(kModule, kSystem, kTemperature, 0, true,
                                                 Seen::callback, &seen),
                  tErrNone);
        ASSERT_TRUE(seen.waitFor(2));
        // With the stream stopped, the device's last value and the cached one can be compared
        // without a new sample coming between.
        ASSERT_EQ(set("stream_ms 0"), "ok");
        tTime_MSSleep(150);

        std::vector<std::string> subs;
        std::istringstream in(row.subindexes);
        for (std::string s; in >> s;) {
            subs.push_back(s);
        }
        if (subs.empty()) {
            // "-" is the simulator's word for a sample without a subindex; the library caches such
            // a sample under subindex 0.
            subs.push_back("-");
        }
        {
            std::lock_guard<std::mutex> hold(seen.lock);
            tPacket* p = tPacket_CreateWithData(kModule, uint8_t(seen.packets[0].size()),
                                                seen.packets[0].data());
            // 0xEE is a value no row expects, so the check below also shows that a kind without a
            // subindex writes 0 and does not leave the output alone.
            uint8_t kind = 0, subindex = 0xEE;
            uint32_t value = 0;
            EXPECT_TRUE(Link::getStreamPacketType(p, &kind));
            EXPECT_EQ(kind, row.expectKind);
            EXPECT_EQ(Link::getStreamSample(p, nullptr, &value, &subindex), tErrNone);
            uint8_t wantSub = subs[0] == "-" ? 0 : uint8_t(std::stoul(subs[0]));
            EXPECT_EQ(subindex, wantSub);
            // The first sample has number 1. Subindex 1 gives 1001, which a byte cuts to 1001 -
            // 768 = 233; subindex 3 in a short stays 3001.
            EXPECT_EQ(value, (1 + 1000u * wantSub) & row.mask);
            tPacket_Destroy(&p);
        }
        for (const std::string& s : subs) {
            uint8_t sub = s == "-" ? 0 : uint8_t(std::stoul(s));
            uint32_t value = 0;
            tErr err = link()->getStreamValue(kModule, kSystem, kTemperature, 0, sub, &value);
            EXPECT_TRUE(err == tErrNone || err == tErrStreamStale) << "subindex " << s;
            // With two subindexes a shared cache entry would give both the same value; here each
            // has to match its own last sample, and these differ by 1000 before the cut.
            EXPECT_EQ(value, deviceLast(kTemperature, s)) << "subindex " << s;
        }
        // Needed between rows: the next registration starts a new stream, numbered from 1 again,
        // with no value left over from this kind.
        ASSERT_EQ(link()->registerStreamCallback(kModule, kSystem, kTemperature, 0, false, nullptr,
                                                 nullptr),
                  tErrNone);
    }
}

// Stream packets that are no sample (a bytes stream, a wrong length, a wrong sequence
// byte) still reach the callback but never become a cached value.
TEST_F(DeviceData, PacketsThatAreNoSampleAreNotCached) {
    struct Row {
        const char* setting;
        uint8_t expectKind; // what the packet type reports
    };
    // The packet type alone does not tell a sample: with a wrong length it still reports int,
    // while a wrong sequence byte makes it report bytes.
    const Row rows[] = {
        {"stream_kind bytes", STREAM_PACKET_BYTES},
        {"stream_fault length", STREAM_PACKET_INT},
        {"stream_fault sequence", STREAM_PACKET_BYTES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting);
        ASSERT_EQ(set(row.setting), "ok");
        Seen seen;
        ASSERT_EQ(link()->registerStreamCallback(kModule, kSystem, kTemperature, 0, true,
                                                 Seen::callback, &seen),
                  tErrNone);
        ASSERT_TRUE(seen.waitFor(2));
        {
            std::lock_guard<std::mutex> hold(seen.lock);
            tPacket* p = tPacket_CreateWithData(kModule, uint8_t(seen.packets[0].size()),
                                                seen.packets[0].data());
            uint8_t kind = 0;
            Link::getStreamPacketType(p, &kind);
            EXPECT_EQ(kind, row.expectKind);
            EXPECT_FALSE(Link::isStreamSample(p));
            // The outputs are null because only the refusal matters here.
            EXPECT_NE(Link::getStreamSample(p, nullptr, nullptr, nullptr), tErrNone);
            tPacket_Destroy(&p);
        }
        uint32_t value = 0;
        EXPECT_EQ(link()->getStreamValue(kModule, kSystem, kTemperature, 0, 0, &value),
                  tErrNotFound);
        ASSERT_EQ(link()->registerStreamCallback(kModule, kSystem, kTemperature, 0, false, nullptr,
                                                 nullptr),
                  tErrNone);
        // Each row changes one of the two settings, so both go back; otherwise the next row would
        // run with two deviations at once.
        ASSERT_EQ(set("stream_kind int"), "ok");
        ASSERT_EQ(set("stream_fault none"), "ok");
    }
}

// A flood while a slow callback is subscribed: calls beyond the queue are dropped, the
// cache still follows every sample, and requests are answered right after.
TEST_F(DeviceData, FloodDropsCallbacksButNotSamplesOrReplies) {
    // Stops the timed samples, so that the flood alone numbers them and its last value is exactly
    // 2000.
    ASSERT_EQ(set("stream_ms 0"), "ok");
    Seen seen;
    // At 2 ms a call, 2000 calls would take at least 4 seconds, far slower than the packets
    // arrive, so the callback queue has to overflow.
    seen.sleepMs = 2;
    ASSERT_EQ(link()->registerStreamCallback(kModule, kSystem, kTemperature, 0, true,
                                             Seen::callback, &seen),
              tErrNone);
    const int flood = 2000;
    ASSERT_EQ(sim->control(std::string("flood ") + kSerial + " " + std::to_string(flood)),
              "ok sent=" + std::to_string(flood));
    const uint8_t echo[] = {1, 2, 3};
    // The request goes out while the flood is still being worked off, and its reply has to be
    // found among the stream packets.
    EXPECT_EQ(module->debug(echo, sizeof echo), tErrNone);

    // the last sample of the flood is what the cache holds
    uint32_t value = 0;
    // Polls for about 2 seconds at most. The result of each get is ignored, because stale and
    // fresh are equally good here.
    for (int i = 0; i < 200 && value != uint32_t(flood); i++) {
        link()->getStreamValue(kModule, kSystem, kTemperature, 0, 0, &value);
        tTime_MSSleep(10);
    }
    EXPECT_EQ(value, uint32_t(flood));
    EXPECT_EQ(deviceLast(kTemperature), uint32_t(flood));

    // the worker ran what the queue held and no more
    int settled = -1;
    // Ends after 100 ms without a new call. With 2 ms a call, a pause that long means the queue is
    // empty.
    while (settled != seen.calls.load()) {
        settled = seen.calls.load();
        tTime_MSSleep(100);
    }
    // The lower bound shows that the queue holds a real backlog, the upper one that some of the
    // 2000 calls were dropped.
    EXPECT_GE(settled, 400);
    EXPECT_LT(settled, flood);
}

// A flood nobody subscribed to lands in the receive queue, which keeps a bounded length,
// and a request is still answered.
TEST_F(DeviceData, UnaskedFloodStaysBoundedInTheReceiveQueue) {
    ASSERT_EQ(set("stream_ms 0"), "ok");
    ASSERT_EQ(sim->control(std::string("flood ") + kSerial + " 2500"), "ok sent=2500");
    const uint8_t echo[] = {9, 8, 7};
    EXPECT_EQ(module->debug(echo, sizeof echo), tErrNone);
    // Lets the rest of the flood arrive before the queue is emptied and counted.
    tTime_MSSleep(100);
    // The filter accepts every packet, so the count returned is the whole content of the queue.
    uint32_t queued = tLink_DrainPackets(
        link()->getLinkRef(), [](const tPacket*, void*) { return true; }, nullptr);
    EXPECT_GT(queued, 0u);
    EXPECT_LE(queued, 1000u);
    // the device stops what the flood started
    uint8_t streaming = 0;
    // Streaming is reported although nobody registered a callback, so the flag does not depend on
    // a subscription.
    EXPECT_EQ(link()->isLinkStreaming(kModule, &streaming), tErrNone);
    EXPECT_EQ(streaming, 1);
    // Turns streaming off for every key at once, using the same 0xFF wildcards as TearDown.
    ASSERT_EQ(link()->enableStream(kModule, 0xFF, 0xFF, 0xFF, false), tErrNone);
    EXPECT_EQ(link()->isLinkStreaming(kModule, &streaming), tErrNone);
    EXPECT_EQ(streaming, 0);
}

// A stream request the device refuses returns the device's code and leaves no entry.
TEST_F(DeviceData, RefusedStreamRequestLeavesNoEntry) {
    Seen seen;
    // 33 options at once exceed what the device can stream
    ASSERT_EQ(set("stream_any_options 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 "
                  "22 23 24 25 26 27 28 29 30 31 32"),
              "ok");
    EXPECT_EQ(
        link()->registerStreamCallback(kModule, kSystem, 0xFF, 0, true, Seen::callback, &seen),
        tErr(30));
    // With wildcards in every field this lists every active key, so an empty result means the
    // refused request left nothing behind.
    EXPECT_TRUE(link()->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    // TearDown does not reset this list, so it is restored here.
    ASSERT_EQ(set("stream_any_options 22 27"), "ok");
}

// --- store slots ---

TEST_F(DeviceData, StoreSlotWriteAndReadBack) {
    const std::vector<uint8_t> data = sPattern(100, 5); // four full chunks of 25
    ASSERT_EQ(link()->loadStoreSlot(kModule, 0, 0, data.data(), uint32_t(data.size())), tErrNone);
    // Reads the slot through the simulator's control channel, so a mistake made alike in writing
    // and reading cannot cancel itself out.
    EXPECT_EQ(sBytesOf(sim->control(std::string("slot ") + kSerial + " 0 0")), data);
    uint32_t size = 0, capacity = 0;
    EXPECT_EQ(link()->storeSlotSize(kModule, 0, 0, &size), tErrNone);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(link()->storeSlotCapacity(kModule, 0, 0, &capacity), tErrNone);
    EXPECT_EQ(capacity, 256u);

    std::vector<uint8_t> back(256, 0);
    uint32_t unloaded = 0;
    EXPECT_EQ(link()->unloadStoreSlot(kModule, 0, 0, back.data(), uint32_t(back.size()), &unloaded),
              tErrNone);
    // ASSERT, because the comparison below takes the first 100 bytes as given.
    ASSERT_EQ(unloaded, 100u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 100), data);

    // a buffer smaller than the slot gets what fits and says so
    std::vector<uint8_t> part(30, 0);
    unloaded = 0;
    // The error does not void the data: the 30 bytes that fit are delivered and counted.
    EXPECT_EQ(link()->unloadStoreSlot(kModule, 0, 0, part.data(), 30, &unloaded), tErrOverrun);
    EXPECT_EQ(unloaded, 30u);
    EXPECT_EQ(part, std::vector<uint8_t>(data.begin(), data.begin() + 30));
}

TEST_F(DeviceData, StoreSlotErrorsAndWrongReplies) {
    // 40 bytes fit the 64-byte slot 1 and need two chunks, 25 and 15; the 100 bytes of `big` do
    // not fit.
    const std::vector<uint8_t> data = sPattern(40, 9);
    const std::vector<uint8_t> big = sPattern(100, 9);
    // A marker: the failing queries below get its address, and it has to come out unchanged.
    uint32_t size = 12345;
    struct Row {
        const char* fault;
        const char* what;
        std::function<tErr()> call;
        tErr expect;
    };
    // One fault can give different codes: a query passes on the device's code or its own error,
    // while a write that cannot open the slot reports tErrMedia and one that fails later tErrIO.
    const Row rows[] = {
        {"none", "capacity of a missing slot gives the device's code",
         [&] { return link()->storeSlotCapacity(kModule, 5, 5, &size); }, tErrNotFound},
        {"none", "writing a missing slot cannot open it",
         [&] { return link()->loadStoreSlot(kModule, 5, 5, data.data(), 40); }, tErrMedia},
        {"none", "more than the capacity gives the device's code",
         [&] { return link()->loadStoreSlot(kModule, 0, 1, big.data(), 100); }, tErrSize},
        {"sum", "a wrong sum in a write reply",
         [&] { return link()->loadStoreSlot(kModule, 0, 1, data.data(), 40); }, tErrIO},
        {"length", "a size reply of the wrong length",
         [&] { return link()->storeSlotSize(kModule, 0, 0, &size); }, tErrUnknown},
        {"length", "a close reply of the wrong length",
         [&] { return link()->loadStoreSlot(kModule, 0, 1, data.data(), 40); }, tErrIO},
        {"silent", "no reply to a size query is a time-out",
         [&] { return link()->storeSlotSize(kModule, 0, 0, &size); }, tErrTimeout},
        {"silent", "no reply to an open",
         [&] { return link()->loadStoreSlot(kModule, 0, 1, data.data(), 40); }, tErrMedia},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(set(std::string("slot_fault ") + row.fault), "ok");
        uint64_t start = tTime_GetMSTicks();
        EXPECT_EQ(row.call(), row.expect);
        // Bounds every row, so that a silent device ends in an error in reasonable time.
        EXPECT_LT(tTime_GetMSTicks() - start, 4000u);
    }
    EXPECT_EQ(size, 12345u) << "no failed query writes the output";
    // The last row left the device silent, and the writes below need its answers.
    ASSERT_EQ(set("slot_fault none"), "ok");
    // handles were all given back: four opens in a row still work
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(link()->loadStoreSlot(kModule, 0, 1, data.data(), 40), tErrNone);
    }
}

// --- factory data ---

TEST_F(DeviceData, FactoryDataReadAndWrite) {
    struct Row {
        uint8_t selector;
        size_t length;
        uint8_t seed;
    };
    // 30 bytes: a full reply and a short one; 52: two full replies and an empty one
    for (const Row& row : {Row{1, 30, 1}, Row{3, 52, 3}}) {
        SCOPED_TRACE(row.length);
        std::vector<uint8_t> buffer(100, 0);
        uint32_t received = 0;
        ASSERT_EQ(link()->getFactoryData(kModule, row.selector, buffer.data(), 100, &received),
                  tErrNone);
        ASSERT_EQ(received, row.length);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + long(row.length)),
                  sPattern(row.length, row.seed));
    }

    // Block 2 is not in the configuration, so what is read back can come only from this write.
    const std::vector<uint8_t> data = sPattern(60, 0x40);
    ASSERT_EQ(link()->setFactoryData(kModule, 2, data.data(), uint32_t(data.size())), tErrNone);
    EXPECT_EQ(sBytesOf(sim->control(std::string("factory ") + kSerial + " 2")), data);
    std::vector<uint8_t> back(100, 0);
    uint32_t received = 0;
    ASSERT_EQ(link()->getFactoryData(kModule, 2, back.data(), 100, &received), tErrNone);
    ASSERT_EQ(received, 60u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 60), data);
}

TEST_F(DeviceData, FactoryDataErrorsAndWrongReplies) {
    const std::vector<uint8_t> data = sPattern(30, 7);
    std::vector<uint8_t> buffer(100, 0);
    // A marker like `size` in the slot test: none of the failing reads may change it.
    uint32_t received = 777;
    struct Row {
        const char* fault;
        const char* what;
        std::function<tErr()> call;
        tErr expect;
    };
    // The first row needs no fault, since block 3 has 52 bytes and the caller offers room for 40.
    const Row rows[] = {
        {"none", "a buffer too small for the block",
         [&] { return link()->getFactoryData(kModule, 3, buffer.data(), 40, &received); },
         tErrOverrun},
        {"error", "an error reply to a read gives the device's code",
         [&] { return link()->getFactoryData(kModule, 1, buffer.data(), 100, &received); },
         tErrMedia},
        {"error", "an error reply to a write gives the device's code",
         [&] { return link()->setFactoryData(kModule, 2, data.data(), 30); }, tErrMedia},
        {"length", "a write reply of the wrong length",
         [&] { return link()->setFactoryData(kModule, 2, data.data(), 30); }, tErrSize},
        {"silent", "no reply to a read",
         [&] { return link()->getFactoryData(kModule, 1, buffer.data(), 100, &received); },
         tErrTimeout},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(set(std::string("factory_fault ") + row.fault), "ok");
        uint64_t start = tTime_GetMSTicks();
        EXPECT_EQ(row.call(), row.expect);
        EXPECT_LT(tTime_GetMSTicks() - start, 2000u);
    }
    EXPECT_EQ(received, 777u) << "no failed read writes the count";
    // Looks at the device itself, because the error codes returned above do not tell whether the
    // bytes were stored.
    EXPECT_NE(sBytesOf(sim->control(std::string("factory ") + kSerial + " 2")), data)
        << "a failed write leaves the block alone";
}

} // namespace
