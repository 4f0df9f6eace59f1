// Packet debug ring: capacity rules, dropping old entries, wrap-around, short buffers.
#include "tPacketDebug.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

// Lets unique_ptr release a ring through the C interface. The deleter gets the pointer by value,
// so the null that Destroy stores lands in this local copy.
struct RingFree {
    void operator()(tPacketLog* r) const { tPacketLog_Destroy(&r); }
};
using Ring = std::unique_ptr<tPacketLog, RingFree>;

struct Entry {
    uint8_t kind;
    std::vector<uint8_t> body;
    bool operator==(const Entry&) const = default;
};

// Fills the body with consecutive values that wrap modulo 256, so bodyOf(4, 10) is 10, 11, 12, 13.
// A lost, doubled or shifted byte then shows in a comparison.
std::vector<uint8_t> bodyOf(size_t n, uint8_t first) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// An empty body may pass a null data pointer here, which the ring accepts as long as the length is
// 0.
tErr put(tPacketLog* ring, const Entry& e) {
    return tPacketLog_Put(ring, e.kind, static_cast<uint32_t>(e.body.size()), e.body.data());
}

// Everything left in the ring, oldest first.
std::vector<Entry> drain(tPacketLog* ring) {
    std::vector<Entry> out;
    for (;;) {
        // The length is stored in one byte, so 255 bytes of room are enough for whatever entry
        // comes next.
        Entry e{0, std::vector<uint8_t>(255)};
        // Carries the room in the buffer into the call and the real body length out of it, so it
        // has to be set again for each entry.
        uint32_t length = 255;
        tErr err = tPacketLog_Get(ring, &e.kind, &length, e.body.data());
        if (err == tErrNotFound)
            return out;
        // An entry that can't be fetched may stay in the ring, so the loop gives up after
        // recording the error rather than asking for it forever.
        EXPECT_EQ(err, tErrNone);
        if (err != tErrNone)
            return out;
        e.body.resize(length);
        out.push_back(e);
    }
}

} // namespace

// An entry costs its body plus 2 bytes, and one byte of the storage stays free, so 16 bytes hold
// at most 15. With two 6-byte entries 12 are used; a third would make 18, so the oldest goes. In
// the row with the big entry 2 + 3 + 4 = 9 bytes are used and 12 are needed: dropping the first
// two still leaves 4 + 12 = 16, one too many, so the third goes as well.
TEST(PacketLog, CapacityAndDroppingOldEntries) {
    struct Row {
        const char* why;
        uint32_t size;
        std::vector<Entry> puts;
        // One result per put, matched by position.
        std::vector<tErr> results;
        std::vector<Entry> left;
    } rows[] = {
        {"largest body that fits: 13 + 2 bytes and one free byte in 16",
         16,
         {{1, bodyOf(13, 0)}},
         {tErrNone},
         {{1, bodyOf(13, 0)}}},
        {"a 14-byte body can never fit in 16", 16, {{2, bodyOf(14, 0)}}, {tErrOverrun}, {}},
        {"three 6-byte entries in 16 keep the last two",
         16,
         {{1, bodyOf(4, 10)}, {2, bodyOf(4, 20)}, {3, bodyOf(4, 30)}},
         {tErrNone, tErrNone, tErrNone},
         {{2, bodyOf(4, 20)}, {3, bodyOf(4, 30)}}},
        {"one big entry drops several small ones",
         16,
         {{1, {}}, {1, {7}}, {2, {8, 9}}, {3, bodyOf(10, 0)}},
         {tErrNone, tErrNone, tErrNone, tErrNone},
         {{3, bodyOf(10, 0)}}},
        {"a refused entry leaves the ring as it was",
         16,
         {{1, {5}}, {2, bodyOf(20, 0)}},
         {tErrNone, tErrOverrun},
         {{1, {5}}}},
        {"empty bodies and caller-defined kinds",
         8,
         {{0, {}}, {200, {}}, {3, {}}},
         {tErrNone, tErrNone, tErrNone},
         {{0, {}}, {200, {}}, {3, {}}}},
        {"a ring too small for any entry", 2, {{1, {}}}, {tErrOverrun}, {}},
        {"full 255-byte bodies in the default size",
         TPACKETLOG_DEFAULT_SIZE,
         {{1, bodyOf(255, 1)}, {2, bodyOf(255, 2)}},
         {tErrNone, tErrNone},
         {{1, bodyOf(255, 1)}, {2, bodyOf(255, 2)}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Ring ring(tPacketLog_Create(row.size));
        ASSERT_TRUE(ring);
        // A new ring starts with the flag at zero, and the puts below still have to succeed, so
        // Put itself does not depend on it.
        EXPECT_EQ(ring->enabled, 0u);
        for (size_t i = 0; i < row.puts.size(); ++i)
            EXPECT_EQ(put(ring.get(), row.puts[i]), row.results[i]) << "put " << i;
        EXPECT_EQ(drain(ring.get()), row.left);
    }
}

// Entries of every length, starting at every offset of the storage, come back intact.
TEST(PacketLog, EntriesWrapAroundTheEnd) {
    // Small enough to try every start offset with every body length that fits.
    const uint32_t size = 23;
    for (uint32_t start = 0; start < size; ++start) {
        // The largest body is 20 bytes: with its 2 header bytes it fills the 22 usable bytes.
        for (uint32_t n = 0; n + 2 < size; ++n) {
            Ring ring(tPacketLog_Create(size));
            // move both indices to `start` with entries of that many bytes in all
            std::vector<uint32_t> moves;
            // The smallest entry takes 2 bytes, so offset 1 can't be reached with one entry. Two
            // entries of 12 bytes move the indices by 24, which is 1 modulo 23.
            if (start == 1)
                moves = {12, 12};
            else if (start > 1)
                moves = {start};
            for (uint32_t m : moves) {
                ASSERT_EQ(put(ring.get(), {0, bodyOf(m - 2, 0)}), tErrNone);
                // Emptying the ring after each move brings the read index up to the write index,
                // so the entry under test starts in an empty ring.
                ASSERT_EQ(drain(ring.get()).size(), 1u);
            }
            ASSERT_EQ(ring->readIndex, start);

            Entry e{static_cast<uint8_t>(n), bodyOf(n, static_cast<uint8_t>(start * 11))};
            ASSERT_EQ(put(ring.get(), e), tErrNone);
            // From offset 20 a 5-byte body takes 7 bytes and ends at 27 % 23 = 4, so the entry is
            // split across the end of the storage.
            EXPECT_EQ(ring->writeIndex, (start + n + 2) % size);
            ASSERT_EQ(drain(ring.get()), std::vector<Entry>{e}) << start << " " << n;
        }
    }
}

// A refused get must not consume the entry, so a caller can learn the needed length, provide a
// larger buffer and ask again.
TEST(PacketLog, ShortBufferKeepsTheEntryAndTellsItsLength) {
    Ring ring(tPacketLog_Create(64));
    ASSERT_EQ(put(ring.get(), {2, {1, 2, 3, 4, 5}}), tErrNone);
    uint8_t kind = 0;
    uint8_t buffer[5] = {};
    uint32_t length;
    for (uint32_t capacity : {0u, 2u, 4u}) {
        // The call before has overwritten length with 5, so each attempt must state its capacity
        // anew.
        length = capacity;
        EXPECT_EQ(tPacketLog_Get(ring.get(), &kind, &length, buffer), tErrOverrun) << capacity;
        EXPECT_EQ(length, 5u);
        EXPECT_EQ(kind, 2);
    }
    length = 5;
    EXPECT_EQ(tPacketLog_Get(ring.get(), &kind, &length, buffer), tErrNone);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The successful get removed the entry, so the same request now finds nothing.
    length = 5;
    EXPECT_EQ(tPacketLog_Get(ring.get(), &kind, &length, buffer), tErrNotFound);
}

TEST(PacketLog, RefusesBadArguments) {
    Ring ring(tPacketLog_Create(64));
    uint8_t bytes[300] = {};
    uint8_t kind;
    uint32_t length = 10;
    EXPECT_EQ(tPacketLog_Put(nullptr, 1, 1, bytes), tErrParam);
    EXPECT_EQ(tPacketLog_Put(ring.get(), 1, 256, bytes), tErrParam) << "length byte holds 255";
    EXPECT_EQ(tPacketLog_Put(ring.get(), 1, 3, nullptr), tErrParam);
    // A null body is accepted when the length is 0, since there is nothing to read from it.
    EXPECT_EQ(tPacketLog_Put(ring.get(), 1, 0, nullptr), tErrNone);
    EXPECT_EQ(tPacketLog_Get(nullptr, &kind, &length, bytes), tErrParam);
    EXPECT_EQ(tPacketLog_Get(ring.get(), nullptr, &length, bytes), tErrParam);
    EXPECT_EQ(tPacketLog_Get(ring.get(), &kind, nullptr, bytes), tErrParam);
    // The output buffer is required even though the one entry put into this ring has an empty
    // body.
    EXPECT_EQ(tPacketLog_Get(ring.get(), &kind, &length, nullptr), tErrParam);

    tPacketLog* none = nullptr;
    // Destroying nothing counts as success, both for a null ring and for a null address of one.
    EXPECT_EQ(tPacketLog_Destroy(&none), tErrNone);
    EXPECT_EQ(tPacketLog_Destroy(nullptr), tErrNone);
    tPacketLog* r = tPacketLog_Create(16);
    EXPECT_EQ(tPacketLog_Destroy(&r), tErrNone);
    EXPECT_EQ(r, nullptr);
}

// Long random mixes of puts and gets agree with a plain list of entries that drops from
// the front whenever the ring's byte budget (size - 1) would be exceeded.
TEST(PacketLog, AgreesWithAListModel) {
    // The fixed seed makes a failing step come up again at the same place.
    std::mt19937 random(12345);
    for (uint32_t size : {3u, 16u, 17u, 64u, 300u, 1024u}) {
        SCOPED_TRACE(size);
        Ring ring(tPacketLog_Create(size));
        std::deque<Entry> model;
        size_t used = 0;
        for (int step = 0; step < 5000; ++step) {
            // Two of three steps on average are puts, so the ring tends to fill up and has to drop
            // entries.
            if (random() % 3) {
                // In small rings this yields some bodies that are too long, for example 0 to 4
                // bytes for size 3, where just the empty body fits. The cap at 256 keeps n within
                // 255, because a longer body would be refused with tErrParam instead of
                // tErrOverrun.
                size_t n = random() % std::min<uint32_t>(size + 2, 256);
                Entry e{static_cast<uint8_t>(random()), bodyOf(n, static_cast<uint8_t>(step))};
                tErr err = put(ring.get(), e);
                // An entry may use at most size - 1 bytes: in a ring of 16, n = 13 is accepted and
                // n = 14 is refused. A refused put leaves the model alone too.
                if (n + 2 >= size) {
                    ASSERT_EQ(err, tErrOverrun);
                    continue;
                }
                ASSERT_EQ(err, tErrNone);
                // With size 16, 12 bytes used and n = 4, the sum 18 exceeds 15, so a 6-byte entry
                // goes and 12 remain after the push. The check above guarantees that the new entry
                // fits an empty ring, so the loop ends before it could pop from an empty list.
                while (used + n + 2 > size - 1) {
                    used -= model.front().body.size() + 2;
                    model.pop_front();
                }
                model.push_back(e);
                used += n + 2;
            } else {
                Entry got{0, std::vector<uint8_t>(255)};
                uint32_t length = 255;
                tErr err = tPacketLog_Get(ring.get(), &got.kind, &length, got.body.data());
                if (model.empty()) {
                    ASSERT_EQ(err, tErrNotFound);
                    continue;
                }
                ASSERT_EQ(err, tErrNone);
                got.body.resize(length);
                ASSERT_EQ(got, model.front()) << "step " << step;
                used -= model.front().body.size() + 2;
                model.pop_front();
            }
        }
    }
}
