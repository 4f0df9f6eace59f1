#include "api_fixture.h"

#include "I2CClass.h"
#include "SystemClass.h"
#include "tVersion.h"

#include <atomic>
#include <future>
#include <thread>

using namespace Tornvale::Vellicore;
using apitest::ApiTest;
using apitest::packet;
using linktest::Bytes;

namespace {

class EntityTest : public ApiTest {
  protected:
    SystemClass sys;
    I2CClass i2c;
    void SetUp() override {
        ApiTest::SetUp();
        sys.init(module.get(), 0);
        i2c.init(module.get(), 1);
    }
};

TEST_F(EntityTest, GetSerialNumberAndResetBytes) {
    reply(2, {3, 9, 0, 0x01, 0x23, 0xAB, 0xCD});
    uint32_t serial = 0;
    EXPECT_EQ(sys.getSerialNumber(&serial), tErrNone);
    EXPECT_EQ(serial, 0x0123ABCDu);
    EXPECT_EQ(sent(), packet(2, {3, 0x49, 0x20}));

    reply(2, {3, 0xCB, 0});
    EXPECT_EQ(sys.reset(), tErrNone);
    EXPECT_EQ(sent(), packet(2, {3, 0x8B, 0x20}));

    reply(2, {3, 0xC4, 0});
    EXPECT_EQ(sys.setLED(7), tErrNone);
    EXPECT_EQ(sent(), packet(2, {3, 0x84, 0x20, 7}));
}

// Device error replies carry the device's code; silence is a time-out.
TEST_F(EntityTest, ErrorRepliesAndSilence) {
    reply(2, {3, 0x09, 0x80, 0x12});
    uint32_t serial = 77;
    EXPECT_EQ(sys.getSerialNumber(&serial), tErr(0x12));
    EXPECT_EQ(serial, 77u);
    reply(2, {3, 0xCB, 0x80, tErrBusy});
    EXPECT_EQ(sys.reset(), tErrBusy);
    // an error reply without a code is still an error, and leaves the value alone
    reply(2, {3, 0x09, 0x80, 0x00});
    EXPECT_EQ(sys.getSerialNumber(&serial), tErrUnknown);
    EXPECT_EQ(serial, 77u);
    reply(2, {3, 0xCB, 0x80, 0x00});
    EXPECT_EQ(sys.reset(), tErrUnknown);
    uint64_t start = tTime_GetMSTicks();
    uint8_t led = 0;
    EXPECT_EQ(sys.getLED(&led), tErrTimeout);
    EXPECT_GE(tTime_GetMSTicks() - start, 900u);
    EXPECT_EQ(sys.getLED(nullptr), tErrParam);
    SystemClass unbound;
    EXPECT_EQ(unbound.getLED(&led), tErrResource);
}

// Device firmware versions come back as words that parse into their three parts.
TEST_F(EntityTest, VersionParsingOfReplies) {
    struct Row {
        Bytes value;
        const char* text;
    };
    const Row rows[] = {
        {{0x2F, 2, 16, 3}, "2.16.3"},
        {{0x21, 0x00, 0x00, 0x05}, "2.1.5"},
    };
    for (const Row& r : rows) {
        Bytes d{3, 7, 0};
        d.insert(d.end(), r.value.begin(), r.value.end());
        reply(2, d);
        uint32_t word = 0;
        ASSERT_EQ(sys.getVersion(&word), tErrNone);
        char text[32];
        tVersion_ParseString(word, text, sizeof text);
        EXPECT_STREQ(text, r.text);
        sent();
    }
}

TEST_F(EntityTest, GetNameMultiPacket) {
    const char* name = "a name longer than one packet!"; // 30 bytes
    Bytes first{3, 32, 0};
    first.insert(first.end(), name, name + 24);
    first.push_back(0x80);
    Bytes second{3, 32, 0};
    second.insert(second.end(), name + 24, name + 30);
    second.push_back(0x01);
    char buffer[64] = {};
    uint32_t got = 0;
    // the device answers once the request is out (a read first drops stale packets)
    auto getName = [&](uint32_t length, const std::vector<Bytes>& answers) {
        auto result =
            std::async(std::launch::async, [&] { return sys.getName(buffer, length, &got); });
        EXPECT_EQ(sent(), packet(2, {3, 0x60, 0x20}));
        for (const Bytes& a : answers) {
            reply(2, a);
        }
        return result.get();
    };
    ASSERT_EQ(getName(sizeof buffer, {first, second}), tErrNone);
    EXPECT_EQ(got, 30u);
    EXPECT_EQ(std::string(buffer, got), name);

    // A 10-byte buffer ends with code 1 after the first packet.
    EXPECT_EQ(getName(10, {first}), tErrMemory);

    // A second packet with sequence 2 instead of 1 is not taken: time-out.
    Bytes wrong = second;
    wrong.back() = 0x02;
    EXPECT_EQ(getName(sizeof buffer, {first, wrong}), tErrTimeout);
}

// A device that keeps announcing more cannot hold the read: the packet limit ends a flood of
// empty continuations at once, the whole reply's time-out ends a trickle that stays under
// the limit. Without either bound both reads run as long as the device sends.
TEST_F(EntityTest, EndlessBytesRepliesEndInBoundedTime) {
    struct Case {
        const char* why;
        uint32_t length; // the caller's buffer
        int intervalMs;  // between the device's packets
        tErr want;
        uint64_t maxMs; // the read's bound, generous for a loaded machine
    } cases[] = {
        {"flood of empty chunks", 32, 1, tErrOverrun, 900},
        {"trickle under the packet limit", 1000, 150, tErrTimeout, 2500},
    };
    std::vector<char> buffer(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        uint32_t got = 0;
        std::atomic<bool> stop{false};
        uint64_t start = tTime_GetMSTicks();
        auto result = std::async(std::launch::async,
                                 [&] { return sys.getName(buffer.data(), c.length, &got); });
        ASSERT_EQ(sent(), packet(2, {3, 0x60, 0x20}));
        std::thread device([&] {
            for (uint8_t seq = 0; !stop && tTime_GetMSTicks() - start < 8000; ++seq) {
                reply(2, {3, 32, 0, uint8_t(0x80 | (seq & 0x7F))});
                std::this_thread::sleep_for(std::chrono::milliseconds(c.intervalMs));
            }
        });
        EXPECT_EQ(result.get(), c.want);
        uint64_t took = tTime_GetMSTicks() - start;
        stop = true;
        device.join();
        EXPECT_LT(took, c.maxMs);
        EXPECT_EQ(got, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last ones arrive
        api->dropMatchingUEIPackets(2, 3, 32, 0);
    }
}

// The reassembly step alone: limits per buffer size, and what ends a reply.
TEST(UEIBytesReassembly, PacketLimitAndOutcome) {
    EXPECT_EQ(sUEIBytesPacketLimit(0), 3u);
    EXPECT_EQ(sUEIBytesPacketLimit(1), 3u);
    EXPECT_EQ(sUEIBytesPacketLimit(24), 3u);
    EXPECT_EQ(sUEIBytesPacketLimit(25), 4u);
    EXPECT_EQ(sUEIBytesPacketLimit(32), 4u);
    uei r;
    r.byteCount = 32;
    bool complete = true;
    r.moreToCome = true;
    EXPECT_EQ(sUEIBytesAdvance(r, 1, &complete), tErrNone);
    EXPECT_FALSE(complete);
    EXPECT_EQ(r.sequence, 1);
    EXPECT_EQ(sUEIBytesAdvance(r, 4, &complete), tErrOverrun);
    r.moreToCome = false;
    EXPECT_EQ(sUEIBytesAdvance(r, 4, &complete), tErrNone);
    EXPECT_TRUE(complete);
    r.index = 0x80;
    r.value.u8 = tErrMemory;
    EXPECT_EQ(sUEIBytesAdvance(r, 1, &complete), tErrMemory);
    EXPECT_FALSE(complete);
    r.value.u8 = 0; // an error reply without an error is no whole value
    EXPECT_EQ(sUEIBytesAdvance(r, 1, &complete), tErrUnknown);
}

TEST_F(EntityTest, SetNameSendsChunks) {
    reply(2, {3, 0xE0, 0});
    EXPECT_EQ(sys.setName("bench-7", 7), tErrNone);
    EXPECT_EQ(sent(), packet(2, {3, 0xA0, 0x20, 'b', 'e', 'n', 'c', 'h', '-', '7', 0x00}));
}

TEST_F(EntityTest, GetUEIBytesCheck) {
    struct Row {
        uint32_t count;
        uint32_t size;
        tErr result;
        uint32_t after;
    };
    const Row rows[] = {
        {8, 4, tErrNone, 2}, {9, 4, tErrMemory, 9}, {0, 0, tErrNone, 0}, {3, 0, tErrMemory, 3}};
    for (const Row& r : rows) {
        uint32_t c = r.count;
        EXPECT_EQ(sys.getUEIBytesCheck(&c, r.size), r.result);
        EXPECT_EQ(c, r.after);
    }
    EXPECT_EQ(sys.getUEIBytesCheck(nullptr, 4), tErrParam);
}

TEST_F(EntityTest, StoreRequests) {
    reply(2, {0x5C, 0xC0, 0});
    EXPECT_EQ(sys.saveEntityToStore(), tErrNone);
    EXPECT_EQ(sent(), packet(2, {0x5C, 0x80, 0x20, 0, 0, 3, 0}));
    reply(2, {0x5C, 0xC2, 0});
    EXPECT_EQ(i2c.loadEntityFromStore(), tErrNone);
    EXPECT_EQ(sent(), packet(2, {0x5C, 0x82, 0x20, 0, 0, 8, 1}));
}

TEST_F(EntityTest, I2CReadWriteAndStatus) {
    uint8_t buffer[8] = {};
    EXPECT_EQ(i2c.read(0x50, 24, buffer), tErrSize);
    EXPECT_EQ(i2c.setSpeed(4), tErrParam);
    ASSERT_EQ(i2c.setSpeed(2), tErrNone);
    reply(2, {8, 1, 0x51, 3, 0, 0xA, 0xB, 0xC});
    ASSERT_EQ(i2c.read(0x50, 3, buffer), tErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes({0xA, 0xB, 0xC}));
    EXPECT_EQ(sent(), packet(2, {8, 1, 0x51, 3, 2}));

    reply(2, {8, 1, 0x51, 3, 0x85});
    EXPECT_EQ(i2c.read(0x50, 3, buffer), tErr(5));
    sent();
    reply(2, {8, 1, 0x51, 3, 0x80}); // the error flag without a code
    EXPECT_EQ(i2c.read(0x50, 3, buffer), tErrUnknown);
    sent();
    reply(2, {8, 1, 0x51, 3});
    EXPECT_EQ(i2c.read(0x50, 3, buffer), tErrPacket);
    sent();

    reply(2, {8, 1, 0x50, 0, 0});
    const uint8_t data[] = {1, 2};
    EXPECT_EQ(i2c.write(0x50, 2, data), tErrNone);
    EXPECT_EQ(sent(), packet(2, {8, 1, 0x50, 2, 2, 1, 2}));
    uint8_t speed = 0;
    EXPECT_EQ(i2c.getSpeed(&speed), tErrNone);
    EXPECT_EQ(speed, 2);
}

// A streamed sample answers the next get without traffic; the second one is stale.
TEST_F(EntityTest, StreamCallbackAndCacheConcurrency) {
    std::atomic<int> calls{0};
    reply(2, {0x5D, 0xC1, 0});
    ASSERT_EQ(sys.registerOptionCallback(
                  12, true,
                  [&](const tPacket*, void*) -> uint8_t {
                      calls++;
                      return 0;
                  },
                  nullptr),
              tErrNone);
    EXPECT_EQ(sent(), packet(2, {0x5D, 0x81, 0x20, 0x02, 0x03, 0x0C, 0x00}));
    reply(2, {3, 12, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0x30, 0x39, 0});
    for (int i = 0; i < 200 && calls.load() == 0; i++) {
        tTime_MSSleep(10);
    }
    EXPECT_EQ(calls.load(), 1);
    uint32_t volts = 0;
    EXPECT_EQ(sys.getInputVoltage(&volts), tErrNone);
    EXPECT_EQ(volts, 12345u);
    EXPECT_EQ(sys.getInputVoltage(&volts), tErrStreamStale);
    EXPECT_EQ(volts, 12345u);
    EXPECT_TRUE(device->receive(1, 100).empty()) << "the cache answers without traffic";

    StreamStatusEntry entries[4];
    uint32_t count = 0;
    EXPECT_EQ(sys.getStreamStatus(entries, 4, &count), tErrNone);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(2, 3, 12, 0, 0));
    EXPECT_EQ(api->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).size(), 2u);

    // Unsubscribing removes every entry and the filter.
    reply(2, {0x5D, 0xC2, 0});
    EXPECT_EQ(sys.registerOptionCallback(12, false, nullptr, nullptr), tErrNone);
    EXPECT_TRUE(api->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    module.reset();
}

// A device that refuses a stream leaves no subscription behind.
TEST_F(EntityTest, RefusedStreamIsRemoved) {
    reply(2, {0x5D, 0xC1, 0x80, tErrInvalidOption});
    EXPECT_EQ(sys.registerOptionCallback(12, true, nullptr, nullptr), tErrInvalidOption);
    EXPECT_TRUE(api->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    EXPECT_EQ(api->registerStreamCallback(3, 3, 1, 0, true, nullptr, nullptr), tErrParam);
}

// A flood of stream packets to a slow callback drops calls, never blocks reception.
TEST_F(EntityTest, StreamFloodConcurrencyKeepsReceiving) {
    std::atomic<int> calls{0};
    reply(2, {0x5D, 0xC1, 0});
    ASSERT_EQ(sys.registerOptionCallback(
                  12, true,
                  [&](const tPacket*, void*) -> uint8_t {
                      calls++;
                      tTime_MSSleep(2);
                      return 0;
                  },
                  nullptr),
              tErrNone);
    Bytes one = packet(2, {3, 12, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0});
    device->send(linktest::repeat(one, 3000));
    reply(2, {3, 22, 0, 0, 0, 0, 42});
    uint32_t uptime = 0;
    EXPECT_EQ(sys.getUptime(&uptime), tErrNone);
    EXPECT_EQ(uptime, 42u);
    EXPECT_GT(calls.load(), 0);
    EXPECT_LT(calls.load(), 3000);
    module.reset(); // stops the worker before the callback's counter goes away
}

// A device that answers a wildcard subscription with ever new keys adds cache entries
// only up to a bound.
TEST_F(EntityTest, WildcardFloodAddsBoundedCacheEntries) {
    reply(2, {0x5D, 0xC1, 0});
    ASSERT_EQ(api->registerStreamCallback(2, 3, 0xFF, 0, true, nullptr, nullptr), tErrNone);
    Bytes flood;
    for (int n = 0; n < 6000; n++) { // options 0..63 times subindexes: all different keys
        Bytes one = packet(2, {3, uint8_t(n % 64), 0x40, 7, uint8_t(n / 64), 0, 0, 0, 0, 0, 0, 0, 1,
                               0, 0, 0, uint8_t(n), 0});
        flood.insert(flood.end(), one.begin(), one.end());
    }
    device->send(flood);
    reply(2, {0x17, 1, 2, 3});
    const uint8_t echo[] = {1, 2, 3};
    EXPECT_EQ(module->debug(echo, sizeof echo), tErrNone) << "reception goes on";
    // the key count settles once the flood is through
    size_t keys = 0, before = 1;
    for (int i = 0; i < 100 && keys != before; i++) {
        before = keys;
        tTime_MSSleep(50);
        keys = api->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).size();
    }
    EXPECT_EQ(keys, 4096u);
    module.reset();
}

} // namespace
