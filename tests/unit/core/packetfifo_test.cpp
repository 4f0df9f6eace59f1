// Packet FIFO semantics on one thread, plus waits ended by other threads.
#include "packetfifo.h"
#include "tOwned.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

PacketPtr makePacket(uint8_t address, std::vector<uint8_t> data = {}) {
    data.reserve(1); // the constructor wants a buffer even for no data bytes
    return PacketPtr(
        tPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
}

// A FIFO destroyed at the end of the test unless the test destroyed it already.
struct Fifo {
    tPacketFifoRef ref = tPacketFifo_Create();
    ~Fifo() {
        if (ref)
            tPacketFifo_Destroy(&ref);
    }
    void put(uint8_t address, std::vector<uint8_t> data = {}) {
        ASSERT_EQ(tPacketFifo_Put(ref, makePacket(address, data).get()), tErrNone);
    }
};

// Addresses of the queued packets, oldest first, read without disturbing the order.
std::vector<uint8_t> addresses(tPacketFifoRef ref) {
    std::vector<uint8_t> out;
    std::vector<PacketPtr> taken;
    while (PacketPtr p{tPacketFifo_Get(ref)}) {
        out.push_back(p->address);
        taken.push_back(std::move(p));
    }
    for (auto& p : taken)
        tPacketFifo_Put(ref, p.get());
    return out;
}

// Predicate wrapper that counts its calls and remembers which packets it was asked about.
struct Judge {
    explicit Judge(std::function<bool(const tPacket*)> a) : accept(std::move(a)) {}
    std::function<bool(const tPacket*)> accept;
    int calls = 0;
    std::vector<uint8_t> asked;
    static bool proc(const tPacket* p, void* self) {
        auto* j = static_cast<Judge*>(self);
        ++j->calls;
        j->asked.push_back(p->address);
        return j->accept(p);
    }
};

bool acceptAll(const tPacket*, void*) {
    return true;
}
bool acceptNone(const tPacket*, void*) {
    return false;
}

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

// The counter is process-wide, so this runs in a freshly started copy of the test program.
TEST(PacketFifoDeathTest, FirstReferencesOfAProcessAreOneAndTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tPacketFifoRef a = tPacketFifo_Create();
            tPacketFifoRef b = tPacketFifo_Create();
            std::exit(a == 1 && b == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PacketFifo, ReferencesAreDistinctAndNeverZero) {
    Fifo a, b;
    EXPECT_NE(a.ref, 0u);
    EXPECT_NE(b.ref, 0u);
    EXPECT_NE(a.ref, b.ref);
}

TEST(PacketFifo, HandsOutCopiesOldestFirst) {
    Fifo f;
    PacketPtr mine = makePacket(4, {1, 2, 3});
    ASSERT_EQ(tPacketFifo_Put(f.ref, mine.get()), tErrNone);
    // the queue keeps its own copy: later changes by the caller do not reach it
    mine->data[0] = 99;
    mine->address = 8;
    f.put(6);
    f.put(10, {7});
    EXPECT_EQ(tPacketFifo_GetLength(f.ref), 3u);

    PacketPtr first{tPacketFifo_Get(f.ref)};
    ASSERT_TRUE(first);
    EXPECT_NE(first.get(), mine.get());
    EXPECT_TRUE(tPacket_IsComplete(first.get()));
    EXPECT_EQ(first->address, 4);
    ASSERT_EQ(first->dataSize, 3);
    EXPECT_EQ(first->data[0], 1);
    EXPECT_EQ(first->data[2], 3);

    EXPECT_EQ(addresses(f.ref), (std::vector<uint8_t>{6, 10}));
    PacketPtr second{tPacketFifo_Await(f.ref, 0)};
    ASSERT_TRUE(second);
    EXPECT_EQ(second->address, 6);
    PacketPtr third{tPacketFifo_Get(f.ref)};
    ASSERT_TRUE(third);
    EXPECT_EQ(third->address, 10);
    EXPECT_EQ(tPacketFifo_Get(f.ref), nullptr);
    EXPECT_EQ(tPacketFifo_GetLength(f.ref), 0u);
}

TEST(PacketFifo, RefusesInvalidPackets) {
    Fifo f;
    EXPECT_EQ(tPacketFifo_Put(f.ref, nullptr), tErrParam);
    PacketPtr good = makePacket(4);
    tPacket stale = *good;
    stale.check = 0;
    EXPECT_EQ(tPacketFifo_Put(f.ref, &stale), tErrParam);
    EXPECT_EQ(tPacketFifo_GetLength(f.ref), 0u);
}

TEST(PacketFifo, OverflowEmptiesTheQueueAndPutStillSucceeds) {
    Fifo f;
    PacketPtr p = makePacket(4, {0});
    for (int i = 0; i < PACKET_FIFO_LIMIT; ++i) {
        p->data[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(tPacketFifo_Put(f.ref, p.get()), tErrNone);
    }
    EXPECT_EQ(tPacketFifo_GetLength(f.ref), 1000u);
    EXPECT_EQ(tPacketFifo_Put(f.ref, p.get()), tErrNone);
    EXPECT_EQ(tPacketFifo_GetLength(f.ref), 0u);
    EXPECT_EQ(tPacketFifo_Put(f.ref, p.get()), tErrNone);
    EXPECT_EQ(tPacketFifo_GetLength(f.ref), 1u);
}

// Every operation treats a destroyed, never-made or zero reference as unknown.
TEST(PacketFifo, UnknownReferencesAreNotFound) {
    Fifo destroyed;
    destroyed.put(4);
    tPacketFifoRef stale = destroyed.ref;
    ASSERT_EQ(tPacketFifo_Destroy(&destroyed.ref), tErrNone);
    EXPECT_EQ(destroyed.ref, 0u) << "destroy clears the caller's reference";

    struct Row {
        const char* why;
        tPacketFifoRef ref;
    } rows[] = {
        {"destroyed", stale},
        {"never created", 0xFFFFFFFFFFFFull},
        {"zero", 0},
    };
    PacketPtr p = makePacket(4);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(tPacketFifo_Put(row.ref, p.get()), tErrParam);
        EXPECT_EQ(tPacketFifo_Get(row.ref), nullptr);
        EXPECT_EQ(tPacketFifo_Await(row.ref, 10), nullptr);
        EXPECT_EQ(tPacketFifo_GetFirst(row.ref, acceptAll, nullptr), nullptr);
        EXPECT_EQ(tPacketFifo_AwaitFirst(row.ref, acceptAll, nullptr, 10), nullptr);
        EXPECT_EQ(tPacketFifo_DrainPackets(row.ref, acceptAll, nullptr), 0u);
        EXPECT_EQ(tPacketFifo_GetLength(row.ref), 0u);
        tPacketFifoRef copy = row.ref;
        EXPECT_EQ(tPacketFifo_Destroy(&copy), tErrNotFound);
        EXPECT_EQ(copy, row.ref) << "a failed destroy leaves the caller's reference alone";
    }
    EXPECT_EQ(tPacketFifo_Destroy(nullptr), tErrParam);
}

TEST(PacketFifo, AwaitWaitsForAPacketOrTheTimeout) {
    Fifo f;
    auto start = Clock::now();
    EXPECT_EQ(tPacketFifo_Await(f.ref, 0), nullptr);
    EXPECT_LT(msSince(start), 50) << "a zero time-out returns at once";

    start = Clock::now();
    EXPECT_EQ(tPacketFifo_Await(f.ref, 60), nullptr);
    EXPECT_GE(msSince(start), 60);

    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        f.put(12);
    });
    PacketPtr p{tPacketFifo_Await(f.ref, 10000)};
    ASSERT_TRUE(p);
    EXPECT_EQ(p->address, 12);
    later.get();
}

TEST(PacketFifo, GetFirstTakesTheOldestAcceptedAndKeepsTheOrder) {
    struct Row {
        const char* why;
        std::vector<uint8_t> queued;
        uint8_t wanted; // address accepted by the predicate
        int expected;   // address returned, or -1 for none
        std::vector<uint8_t> left;
    } rows[] = {
        {"front", {4, 6, 8}, 4, 4, {6, 8}},
        {"middle, oldest of two", {4, 6, 8, 6}, 6, 6, {4, 8, 6}},
        {"back", {4, 6, 8}, 8, 8, {4, 6}},
        {"none", {4, 6}, 10, -1, {4, 6}},
        {"empty queue", {}, 4, -1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Fifo f;
        for (size_t i = 0; i < row.queued.size(); ++i)
            f.put(row.queued[i], {static_cast<uint8_t>(i)});
        Judge judge([&](const tPacket* p) { return p->address == row.wanted; });
        PacketPtr got{tPacketFifo_GetFirst(f.ref, Judge::proc, &judge)};
        if (row.expected < 0) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->address, row.expected);
            // the first of the equal addresses, not a later one
            EXPECT_EQ(got->data[0], std::find(row.queued.begin(), row.queued.end(), row.wanted) -
                                        row.queued.begin());
        }
        EXPECT_EQ(addresses(f.ref), row.left);
    }
}

TEST(PacketFifo, DrainRemovesAcceptedPacketsAndKeepsTheRestInOrder) {
    struct Row {
        const char* why;
        tPacketFilterProc proc;
        uint32_t removed;
        std::vector<uint8_t> left;
    } rows[] = {
        {"all", acceptAll, 5, {}},
        {"none", acceptNone, 0, {4, 6, 8, 10, 12}},
        {"multiples of four",
         [](const tPacket* p, void*) { return p->address % 4 == 0; },
         3,
         {6, 10}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Fifo f;
        for (uint8_t a : {4, 6, 8, 10, 12})
            f.put(a);
        EXPECT_EQ(tPacketFifo_DrainPackets(f.ref, row.proc, nullptr), row.removed);
        EXPECT_EQ(addresses(f.ref), row.left);
    }
}

// The predicate is asked once per packet however often the wait wakes, and an accepted
// packet is returned even while older rejected ones stay queued.
TEST(PacketFifo, AwaitFirstAsksAboutEachPacketOnce) {
    Fifo f;
    f.put(4);
    f.put(6);
    f.put(8);
    Judge judge([](const tPacket* p) { return p->address == 20; });

    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
        started.set_value();
        return PacketPtr(tPacketFifo_AwaitFirst(f.ref, Judge::proc, &judge, 10000));
    });
    started.get_future().wait();
    // every put wakes the waiter, which must look only at what is new
    for (uint8_t a : {10, 12, 14, 16, 18, 20}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        f.put(a);
    }
    PacketPtr got = waiter.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address, 20);
    EXPECT_EQ(judge.calls, 9);
    EXPECT_EQ(judge.asked, (std::vector<uint8_t>{4, 6, 8, 10, 12, 14, 16, 18, 20}));
    EXPECT_EQ(addresses(f.ref), (std::vector<uint8_t>{4, 6, 8, 10, 12, 14, 16, 18}));
}

TEST(PacketFifo, AwaitFirstTimesOutWithoutAskingAgain) {
    Fifo f;
    f.put(4);
    Judge judge([](const tPacket*) { return false; });
    auto start = Clock::now();
    EXPECT_EQ(tPacketFifo_AwaitFirst(f.ref, Judge::proc, &judge, 0), nullptr);
    EXPECT_LT(msSince(start), 50);
    EXPECT_EQ(tPacketFifo_AwaitFirst(f.ref, Judge::proc, &judge, 50), nullptr);
    EXPECT_GE(msSince(start), 50);
    // a new call starts a new judgement of what is queued
    EXPECT_EQ(judge.calls, 2);
    EXPECT_EQ(tPacketFifo_GetLength(f.ref), 1u);
}

// After the queue was drained or overflowed, packet ids keep counting, so a waiter that
// already judged the old packets judges each later arrival exactly once.
TEST(PacketFifo, AwaitFirstKeepsItsPlaceAcrossDrainAndOverflow) {
    Fifo f;
    Judge judge([](const tPacket* p) { return p->address == 6; });
    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
        started.set_value();
        return PacketPtr(tPacketFifo_AwaitFirst(f.ref, Judge::proc, &judge, 10000));
    });
    started.get_future().wait();
    PacketPtr filler = makePacket(4);
    for (int i = 0; i <= PACKET_FIFO_LIMIT; ++i)
        ASSERT_EQ(tPacketFifo_Put(f.ref, filler.get()), tErrNone);
    EXPECT_EQ(tPacketFifo_GetLength(f.ref), 0u);
    f.put(4);
    f.put(4);
    EXPECT_EQ(tPacketFifo_DrainPackets(f.ref, acceptAll, nullptr), 2u);
    f.put(6);
    PacketPtr got = waiter.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address, 6);
    // at most one question per packet ever put (some were dropped before being seen)
    EXPECT_LE(judge.calls, PACKET_FIFO_LIMIT + 1 + 2 + 1);
    EXPECT_EQ(judge.asked.back(), 6);
}

// Destroying a FIFO ends every wait in it promptly, whichever kind of wait it is.
TEST(PacketFifo, DestroyWakesWaiters) {
    struct Row {
        const char* why;
        bool queueOne; // a queued packet the wait does not want
        std::function<tPacket*(tPacketFifoRef)> wait;
    } rows[] = {
        {"Await", false, [](tPacketFifoRef r) { return tPacketFifo_Await(r, 20000); }},
        {"AwaitFirst", true,
         [](tPacketFifoRef r) { return tPacketFifo_AwaitFirst(r, acceptNone, nullptr, 20000); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Fifo f;
        if (row.queueOne)
            f.put(4);
        tPacketFifoRef ref = f.ref;
        std::promise<void> started;
        auto waiter = std::async(std::launch::async, [&] {
            started.set_value();
            auto start = Clock::now();
            PacketPtr got{row.wait(ref)};
            return std::make_pair(bool(got), msSince(start));
        });
        started.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(tPacketFifo_Destroy(&f.ref), tErrNone);
        auto [got, ms] = waiter.get();
        EXPECT_FALSE(got);
        EXPECT_LT(ms, 5000);
    }
}
