/*
 * Checks how Link turns requests into wire packets and how it reads replies, stream keys and
 * stream samples, and also covers the single-producer queue and the mapping from link status to
 * result code. The ApiTest cases call the connected link and compare sent() with the expected
 * bytes; sent() takes one packet at a time off the device's end, so the checks must follow the
 * order of sending. The filter and stream packet cases need no link: they build a tPacket, pass it
 * to the function under test and destroy it. Multi-byte values are big-endian on the wire.
 */
#include "api_fixture.h"

#include "LocklessQueue_SPSC.h"

#include <atomic>
#include <thread>

using namespace Tornvale::Vellicore;
using apitest::ApiTest;
using apitest::packet;
using linktest::Bytes;

namespace {

// Fills the buffer with 1, 2, 3 and so on, wrapping to 0 after 255. Within the lengths used here
// no two bytes are equal, so a shifted or repeated piece of payload shows up in a comparison.
Bytes iota(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(i + 1);
    }
    return b;
}

// Request bytes of every value type, including the bytes chunks and sequence bytes.
TEST_F(ApiTest, SendUEIRequestBytes) {
    Bytes payload49 = iota(49);
    struct Row {
        const char* why;
        uint8_t type;
        uint32_t value;
        uint32_t bytes; // payload length for the bytes type
        std::vector<Bytes> want;
    };
    // Builds the expected packet for one chunk: command, option and index, then n payload bytes,
    // then the sequence byte. Bit 0x80 of that byte says more chunks follow and the low bits count
    // from 0, so 49 bytes go out as 24, 24 and 1 with 0x80, 0x81 and 0x02. A full chunk takes 3 +
    // 24 + 1 = 28 data bytes.
    auto chunk = [&](size_t from, size_t n, uint8_t seq) {
        Bytes d{3, 0x80 | 32, 0x20};
        d.insert(d.end(), payload49.begin() + from, payload49.begin() + from + n);
        d.push_back(seq);
        return packet(2, d);
    };
    // An unknown type still returns tErrNone but produces a packet without data, while an empty
    // bytes request still carries one sequence byte, 0x00. Exactly 24 or 48 bytes end on a full
    // chunk, with no empty chunk after it.
    const std::vector<Row> rows = {
        {"void", UEI_TYPE_VOID, 0, 0, {packet(2, {3, 0xA0, 0x20})}},
        {"byte", UEI_TYPE_BYTE, 0xAB, 0, {packet(2, {3, 0xA0, 0x20, 0xAB})}},
        {"short", UEI_TYPE_SHORT, 0x1234, 0, {packet(2, {3, 0xA0, 0x20, 0x12, 0x34})}},
        {"int", UEI_TYPE_INT, 0x01020304, 0, {packet(2, {3, 0xA0, 0x20, 0x01, 0x02, 0x03, 0x04})}},
        {"unknown type", 3, 0, 0, {packet(2, {})}},
        {"empty bytes", UEI_TYPE_BYTES, 0, 0, {packet(2, {3, 0xA0, 0x20, 0x00})}},
        {"24 bytes", UEI_TYPE_BYTES, 0, 24, {chunk(0, 24, 0x00)}},
        {"48 bytes", UEI_TYPE_BYTES, 0, 48, {chunk(0, 24, 0x80), chunk(24, 24, 0x01)}},
        {"49 bytes",
         UEI_TYPE_BYTES,
         0,
         49,
         {chunk(0, 24, 0x80), chunk(24, 24, 0x81), chunk(48, 1, 0x02)}},
    };
    for (const Row& r : rows) {
        uei req;
        req.module = 2;
        req.command = 3;
        req.option = r.type == UEI_TYPE_BYTES ? 0x80 | 32 : 0xA0;
        req.index = 0x20;
        req.type = r.type;
        if (r.type == UEI_TYPE_BYTES) {
            req.value.bytes = payload49.data();
            req.byteCount = r.bytes;
        } else {
            req.value.u32 = 0;
            if (r.type == UEI_TYPE_BYTE) {
                req.value.u8 = uint8_t(r.value);
            } else if (r.type == UEI_TYPE_SHORT) {
                req.value.u16 = uint16_t(r.value);
            } else {
                req.value.u32 = r.value;
            }
        }
        // A failed send ends the test at once, because the sent() calls below would otherwise wait
        // out their timeout for packets that never come.
        ASSERT_EQ(api->sendUEI(req), tErrNone) << r.why;
        for (const Bytes& w : r.want) {
            EXPECT_EQ(sent(), w) << r.why;
        }
    }
    // The subindex form: one packet with the subindex before the value.
    uei req;
    req.module = 2;
    req.command = 8;
    req.option = 0x41;
    req.index = 0x21;
    req.type = UEI_TYPE_SHORT;
    req.value.u16 = 0xBEEF;
    // The second argument lands between the index and the value, so 7 and 0xBEEF give the tail 7,
    // 0xBE, 0xEF.
    ASSERT_EQ(api->sendUEI(req, 7), tErrNone);
    EXPECT_EQ(sent(), packet(2, {8, 0x41, 0x21, 7, 0xBE, 0xEF}));
}

TEST_F(ApiTest, AddressAndLengthChecks) {
    uei req;
    req.module = 3;
    // Addresses 3 and 0 are refused with tErrPacket, while address 2 is accepted in the other
    // cases; sendPacket applies the same check to 3 even with no payload.
    EXPECT_EQ(api->sendUEI(req), tErrPacket);
    req.module = 0;
    EXPECT_EQ(api->sendUEI(req), tErrPacket);
    EXPECT_EQ(api->sendPacket(3, 1, 0, nullptr), tErrPacket);
    Bytes d27 = iota(27);
    // The payload limit is 27 because the command byte takes the first of the 28 data bytes. The
    // packet read back below is the 27-byte one, which also shows that none of the refused calls
    // put anything on the wire.
    EXPECT_EQ(api->sendPacket(2, 0x17, 28, iota(28).data()), tErrParam);
    EXPECT_EQ(api->sendPacket(2, 0x17, 27, d27.data()), tErrNone);
    Bytes want{0x17};
    want.insert(want.end(), d27.begin(), d27.end());
    EXPECT_EQ(sent(), packet(2, want));
}

// sUEIFilter and sUEIBytesFilter against a table of received packets.
TEST(UEIFilter, Table) {
    // The columns after accepted hold the state of the request once the filter has run. A match
    // fills in type and value from the bytes after the index, a rejected packet changes nothing,
    // and an error reply (index bit 0x80) stores its code as the value and keeps the flagged
    // index.
    struct Row {
        const char* why;
        Bytes data;
        uint8_t address;
        bool accepted;
        uint8_t type;   // after the filter
        uint32_t value; // after the filter
        uint8_t index;  // after the filter
    };
    const Row rows[] = {
        {"void", {3, 9, 0}, 2, true, UEI_TYPE_VOID, 0xEEEE, 0},
        {"byte", {3, 9, 0, 0x42}, 2, true, UEI_TYPE_BYTE, 0x42, 0},
        {"short", {3, 9, 0, 0x12, 0x34}, 2, true, UEI_TYPE_SHORT, 0x1234, 0},
        {"int", {3, 9, 0, 1, 2, 3, 4}, 2, true, UEI_TYPE_INT, 0x01020304, 0},
        {"odd length leaves type", {3, 9, 0, 1, 2, 3}, 2, true, 0xEE, 0xEEEE, 0},
        {"error reply", {3, 9, 0x80, 0x12}, 2, true, 0xEE, 0x12, 0x80},
        {"request flag in index ignored", {3, 9, 0x20}, 2, true, UEI_TYPE_VOID, 0xEEEE, 0},
        {"other module", {3, 9, 0}, 4, false, 0xEE, 0xEEEE, 0},
        {"other command", {4, 9, 0}, 2, false, 0xEE, 0xEEEE, 0},
        {"other option", {3, 0x49, 0}, 2, false, 0xEE, 0xEEEE, 0},
        {"other index", {3, 9, 1}, 2, false, 0xEE, 0xEEEE, 0},
        {"too short", {3, 9}, 2, false, 0xEE, 0xEEEE, 0},
    };
    for (const Row& r : rows) {
        tPacket* p = tPacket_CreateWithData(r.address, uint8_t(r.data.size()), r.data.data());
        uei want;
        want.module = 2;
        want.command = 3;
        want.option = 9;
        want.index = 0;
        // 0xEE and 0xEEEE are marker values: where a row expects them back, the filter must have
        // left the field alone, as it does for a reply with three value bytes.
        want.type = 0xEE;
        want.value.u32 = 0xEEEE;
        EXPECT_EQ(sUEIFilter(p, &want), r.accepted) << r.why;
        EXPECT_EQ(want.type, r.type) << r.why;
        EXPECT_EQ(want.value.u32, r.value) << r.why;
        EXPECT_EQ(want.index, r.index) << r.why;
        tPacket_Destroy(&p);
    }
}

// The filter appends chunk payloads to the caller's buffer and counts them through the received
// pointer. A chunk is taken only when the low bits of its last byte equal the expected sequence,
// so 0x81 (sequence 1) is rejected while 0 is expected, and 0x80 is then accepted with two bytes.
TEST(UEIBytesFilter, SequenceCapacityAndErrors) {
    uint8_t buffer[10] = {};
    uint32_t received = 0;
    uei r;
    r.module = 2;
    r.command = 3;
    r.option = 32;
    r.type = UEI_TYPE_BYTES;
    r.byteCount = sizeof buffer;
    r.value.bytes = buffer;
    r.received = &received;
    struct Row {
        const char* why;
        Bytes data;
        bool accepted;
        uint32_t receivedAfter;
        bool error;
    };
    const Row rows[] = {
        {"wrong sequence waits", {3, 32, 0, 'a', 'b', 0x81}, false, 0, false},
        {"first chunk", {3, 32, 0, 'a', 'b', 0x80}, true, 2, false},
    };
    for (const Row& row : rows) {
        tPacket* p = tPacket_CreateWithData(2, uint8_t(row.data.size()), row.data.data());
        EXPECT_EQ(sUEIBytesFilter(p, &r), row.accepted) << row.why;
        EXPECT_EQ(received, row.receivedAfter) << row.why;
        EXPECT_EQ(r.isError(), row.error) << row.why;
        tPacket_Destroy(&p);
    }
    EXPECT_TRUE(r.moreToCome);
    EXPECT_EQ(memcmp(buffer, "ab", 2), 0);
    // Next expected sequence is 1; a chunk that overflows marks code 1 (tErrMemory).
    r.sequence = 1;
    // Nine payload bytes after the two already stored would need 11 in a 10-byte buffer. The
    // packet is still accepted, so that the error reaches the request, and the received count
    // stays at 2.
    Bytes big{3, 32, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x01};
    tPacket* p = tPacket_CreateWithData(2, uint8_t(big.size()), big.data());
    EXPECT_TRUE(sUEIBytesFilter(p, &r));
    EXPECT_TRUE(r.isError());
    EXPECT_EQ(r.value.u8, tErrMemory);
    EXPECT_EQ(received, 2u);
    tPacket_Destroy(&p);
}

TEST(StreamKey, KeysElementsAndMasks) {
    // The first four arguments fill bits 31 to 0 from the top down, and the fifth goes above them
    // in bits 39 to 32.
    EXPECT_EQ(Link::createStreamKey(2, 3, 4, 5, 0xFF), 0xFF02030405ull);
    EXPECT_EQ(Link::createStreamKey(0x10, 0x20, 0x30, 0x40, 0), 0x10203040ull);
    uint64_t key = 0xAA11223344ull;
    const uint8_t elements[] = {0x11, 0x22, 0x33, 0x44, 0xAA, 0, 0};
    // Elements 0 to 3 read the low 32 bits from the most significant byte down, element 4 reads
    // the byte above them, and larger numbers give 0.
    for (uint32_t e = 0; e < 7; e++) {
        EXPECT_EQ(Link::getStreamKeyElement(key, e), elements[e]) << e;
    }
    struct Row {
        uint32_t i;
        uint64_t mask;
    };
    // The rows follow i + 1 read as four bits, which select the masks 0xFF, 0xFF00, 0xFF0000 and
    // 0xFF00000000. For i = 13 the value 14 is binary 1110, which leaves out 0xFF and gives
    // 0xFF00FFFF00. From i = 15 on there is no combination left and the mask is 0.
    const Row rows[] = {
        {0, 0xFF},         {1, 0xFF00},        {2, 0xFFFF},        {3, 0xFF0000}, {6, 0xFFFFFF},
        {7, 0xFF00000000}, {13, 0xFF00FFFF00}, {14, 0xFF00FFFFFF}, {15, 0},       {100, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Link::getGenericStreamKeyMask(r.i), r.mask) << r.i;
        EXPECT_EQ(r.mask & 0xFF000000ull, 0u) << "module byte is never a wildcard";
    }
}

// Stream packet kinds, samples and their values.
TEST(StreamPacket, KindsAndSamples) {
    const Bytes ts{0, 0, 0, 1, 0, 0, 0, 2};
    // Lays out a stream packet: three header bytes, the kind, an optional subindex of 9, the eight
    // timestamp bytes, the value and one closing byte. A byte sample without subindex is therefore
    // 4 + 8 + 1 + 1 = 14 bytes long, and one more value byte makes it tErrPacket although its kind
    // still reads as 1.
    auto sample = [&](uint8_t kind, const Bytes& value, bool sub, uint8_t last = 0) {
        Bytes d{3, 4, 0x45, kind};
        if (sub) {
            d.push_back(9);
        }
        d.insert(d.end(), ts.begin(), ts.end());
        d.insert(d.end(), value.begin(), value.end());
        d.push_back(last);
        return d;
    };
    struct Row {
        const char* why;
        Bytes data;
        uint8_t kind;
        tErr result;
        uint32_t value;
        uint8_t subindex;
    };
    const Row rows[] = {
        {"byte", sample(1, {0x7F}, false), 1, tErrNone, 0x7F, 0},
        {"byte, 15 bytes", sample(1, {0x7F, 0}, false), 1, tErrPacket, 0, 0},
        {"short", sample(2, {0x12, 0x34}, false), 2, tErrNone, 0x1234, 0},
        {"int", sample(3, {1, 2, 3, 4}, false), 3, tErrNone, 0x01020304, 0},
        {"byte subindex", sample(5, {0x55}, true), 5, tErrNone, 0x55, 9},
        {"short subindex", sample(6, {0xAB, 0xCD}, true), 6, tErrNone, 0xABCD, 9},
        {"int subindex", sample(7, {0xFF, 0, 0, 1}, true), 7, tErrNone, 0xFF000001, 9},
        {"bytes kind", sample(3, {1, 2, 3, 4}, false, 0x81), 4, tErrSize, 0, 0},
        {"unknown kind", sample(9, {1}, false), 0, tErrPacket, 0, 0},
        {"not a stream packet (get flag)", {3, 0x44, 0x45, 1, 0, 0}, 0, tErrPacket, 0, 0},
        {"not a stream packet (no stream flag)", {3, 4, 5, 1, 0, 0}, 0, tErrPacket, 0, 0},
    };
    for (const Row& r : rows) {
        tPacket* p = tPacket_CreateWithData(2, uint8_t(r.data.size()), r.data.data());
        // The marker 0xEE proves that the call writes kind even for packets it does not recognise,
        // where 0 is expected. A closing byte of 0x81 turns kind 3 into 4, which getStreamSample
        // answers with tErrSize.
        uint8_t kind = 0xEE;
        Link::getStreamPacketType(p, &kind);
        EXPECT_EQ(kind, r.kind) << r.why;
        uint64_t stamp = 0;
        uint32_t value = 0;
        // Starts as a marker too, since samples of the kinds without a subindex must set it to 0.
        uint8_t sub = 0xEE;
        EXPECT_EQ(Link::getStreamSample(p, &stamp, &value, &sub), r.result) << r.why;
        EXPECT_EQ(Link::isStreamSample(p), r.result == tErrNone) << r.why;
        if (r.result == tErrNone) {
            EXPECT_EQ(stamp, 0x0000000100000002ull) << r.why;
            EXPECT_EQ(value, r.value) << r.why;
            EXPECT_EQ(sub, r.subindex) << r.why;
        }
        tPacket_Destroy(&p);
    }
    uint32_t hi = 0, lo = 0;
    Link::getTimestampParts(0x0123456789ABCDEFull, &hi, &lo);
    EXPECT_EQ(hi, 0x01234567u);
    EXPECT_EQ(lo, 0x89ABCDEFu);
}

TEST(LocklessQueue, CapacityOrderAndWrap) {
    // A capacity argument of 5 leaves room for four items, because a ring that filled its last
    // slot would have equal read and write positions and look empty.
    Tornvale::LocklessQueue_SPSC<int> q(5);
    int out = 0;
    EXPECT_FALSE(q.pop(out));
    // Three rounds push 12 items through 5 slots, so both positions pass the end of the storage,
    // and each round starts at a different slot.
    for (int round = 0; round < 3; round++) { // wraps the indices around
        for (int i = 0; i < 4; i++) {
            EXPECT_TRUE(q.push(round * 10 + i));
        }
        EXPECT_FALSE(q.push(99)) << "one slot stays empty";
        for (int i = 0; i < 4; i++) {
            ASSERT_TRUE(q.pop(out));
            EXPECT_EQ(out, round * 10 + i);
        }
        EXPECT_FALSE(q.pop(out));
    }
}

// One producer, one consumer: every item arrives once, in order.
TEST(LocklessQueue, ProducerConsumerStress) {
    Tornvale::LocklessQueue_SPSC<uint32_t> q(500);
    constexpr uint32_t kItems = 200000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kItems;) {
            // The counter moves on only after a successful push, so an item refused by a full
            // queue is tried again and none is skipped.
            if (q.push(i)) {
                i++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint32_t expect = 0;
    while (expect < kItems) {
        uint32_t v = 0;
        if (q.pop(v)) {
            // Comparing with a running counter catches a lost, repeated or reordered item at the
            // first place it happens.
            ASSERT_EQ(v, expect);
            expect++;
        } else {
            std::this_thread::yield();
        }
    }
    // The producer uses q by reference, so it has to finish before q goes out of scope.
    producer.join();
}

} // namespace

// How a connecting caller reads each link-engine status; unknown values are not taken for
// a lost connection.
TEST(LinkStatus, ResultPerStatus) {
    // Only linkRunning counts as connected. Stopped, starting and syncing all read as still in
    // progress, so a caller keeps waiting on them, while stopping reads as busy.
    struct Row {
        uint32_t status;
        tErr want;
    } rows[] = {
        {linkStopped, tErrAsyncReturn},
        {linkStarting, tErrAsyncReturn},
        {linkSyncing, tErrAsyncReturn},
        {linkRunning, tErrNone},
        {linkStopping, tErrBusy},
        {linkNoStream, tErrConnection},
        {linkIOError, tErrConnection},
        {linkReceiveError, tErrConnection},
        {7, tErrDuplicate},
        {9, tErrDuplicate},
        {0xFFFFFFFF, tErrDuplicate},
    };
    for (const Row& r : rows)
        EXPECT_EQ(sLinkStatusResult(r.status), r.want) << r.status;
}
