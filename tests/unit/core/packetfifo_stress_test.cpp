// Packet FIFOs under many threads. These also run under ThreadSanitizer (scripts/test.sh
// selects the suites whose names contain "Stress" or "Concurrency").
#include "packetfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 250; // 1000 in all: the queue never overflows, nothing is lost
constexpr int kWaiters = 3;

// Packet from producer p with sequence number s: address 2 * (p + 1), data s (big-endian).
tPacket* makePacket(int producer, int seq) {
    uint8_t data[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    return tPacket_CreateWithData(static_cast<uint8_t>(2 * (producer + 1)), 2, data);
}
int producerOf(const tPacket* p) {
    return p->address / 2 - 1;
}
int seqOf(const tPacket* p) {
    return p->data[0] << 8 | p->data[1];
}

// A waiter takes the packets whose sequence number falls to it, and counts the packets one
// AwaitFirst call asked it about more than once.
struct Waiter {
    int index;
    std::set<std::pair<int, int>> askedThisCall; // cleared before every call
    int askedTwice = 0;
    static bool wants(const tPacket* p, void* self) {
        auto* w = static_cast<Waiter*>(self);
        if (!w->askedThisCall.emplace(producerOf(p), seqOf(p)).second)
            ++w->askedTwice;
        return seqOf(p) % kWaiters == w->index;
    }
};

} // namespace

// Producers put while waiters pick their own packets with AwaitFirst: every packet reaches
// exactly the waiter it belongs to, in each producer's order, and no single wait asks
// twice about the same packet.
static void runProducersAndSelectiveWaiters() {
    tPacketFifoRef ref = tPacketFifo_Create();
    ASSERT_NE(ref, 0u);

    std::vector<Waiter> waiters(kWaiters);
    std::vector<std::future<std::vector<std::pair<int, int>>>> received;
    for (int w = 0; w < kWaiters; ++w) {
        waiters[w].index = w;
        received.push_back(std::async(std::launch::async, [ref, &waiter = waiters[w]] {
            std::vector<std::pair<int, int>> got;
            int expected = 0;
            for (int s = 0; s < kPerProducer; ++s)
                expected += s % kWaiters == waiter.index;
            expected *= kProducers;
            while (static_cast<int>(got.size()) < expected) {
                waiter.askedThisCall.clear();
                tPacket* p = tPacketFifo_AwaitFirst(ref, Waiter::wants, &waiter, 10000);
                if (!p)
                    break; // a lost packet: the counts below will show it
                got.emplace_back(producerOf(p), seqOf(p));
                tPacket_Destroy(&p);
            }
            return got;
        }));
    }
    std::vector<std::thread> producers;
    for (int pr = 0; pr < kProducers; ++pr) {
        producers.emplace_back([ref, pr] {
            for (int s = 0; s < kPerProducer; ++s) {
                tPacket* p = makePacket(pr, s);
                EXPECT_EQ(tPacketFifo_Put(ref, p), tErrNone);
                tPacket_Destroy(&p);
                if (s % 16 == 0)
                    std::this_thread::yield();
            }
        });
    }
    for (auto& t : producers)
        t.join();

    for (int w = 0; w < kWaiters; ++w) {
        SCOPED_TRACE(w);
        auto got = received[w].get();
        std::vector<int> last(kProducers, -1);
        std::set<std::pair<int, int>> seen;
        for (auto [pr, s] : got) {
            EXPECT_EQ(s % kWaiters, w);
            EXPECT_GT(s, last[pr]) << "order of producer " << pr;
            last[pr] = s;
            seen.insert({pr, s});
        }
        EXPECT_EQ(seen.size(), got.size());
        int expected = 0;
        for (int s = 0; s < kPerProducer; ++s)
            expected += s % kWaiters == w;
        EXPECT_EQ(static_cast<int>(got.size()), expected * kProducers);
        EXPECT_EQ(waiters[w].askedTwice, 0) << "one wait judged a packet twice";
    }
    EXPECT_EQ(tPacketFifo_GetLength(ref), 0u);
    EXPECT_EQ(tPacketFifo_Destroy(&ref), tErrNone);
}

TEST(PacketFifoStress, ProducersAndSelectiveWaitersLoseNothing) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        runProducersAndSelectiveWaiters();
    }
}

// Destroying a FIFO while producers put and waiters wait ends every thread promptly: puts
// fail cleanly once the reference is gone and every wait returns.
TEST(PacketFifoStress, DestroyWhileProducersAndWaitersRun) {
    for (int round = 0; round < 20; ++round) {
        tPacketFifoRef ref = tPacketFifo_Create();
        ASSERT_NE(ref, 0u);
        std::atomic<bool> stop{false};
        std::vector<std::future<void>> threads;
        for (int pr = 0; pr < 2; ++pr) {
            threads.push_back(std::async(std::launch::async, [ref, pr, &stop] {
                for (int s = 0; !stop; ++s) {
                    tPacket* p = makePacket(pr, s & 0xFFFF);
                    tErr e = tPacketFifo_Put(ref, p);
                    tPacket_Destroy(&p);
                    EXPECT_TRUE(e == tErrNone || e == tErrParam) << e;
                    if (e == tErrParam)
                        return; // gone
                }
            }));
        }
        for (int w = 0; w < 3; ++w) {
            threads.push_back(std::async(std::launch::async, [ref, w] {
                int want = w;
                for (;;) {
                    tPacket* p = w == 0 ? tPacketFifo_Await(ref, 20000)
                                        : tPacketFifo_AwaitFirst(
                                              ref,
                                              [](const tPacket* q, void* x) {
                                                  return seqOf(q) % 7 == *static_cast<int*>(x);
                                              },
                                              &want, 20000);
                    if (!p)
                        return; // only destruction ends a 20 s wait this early
                    tPacket_Destroy(&p);
                }
            }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(tPacketFifo_Destroy(&ref), tErrNone);
        for (auto& t : threads)
            EXPECT_EQ(t.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        stop = true;
    }
}

// References are created and destroyed while other threads hammer them and stale ones: a
// stale reference is simply not found, never a crash or a race.
TEST(PacketFifoStress, ConcurrentCreateDestroyAndStaleReferences) {
    std::atomic<tPacketFifoRef> newest{0};
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < 2000; ++i) {
            tPacketFifoRef r = tPacketFifo_Create();
            newest = r;
            std::this_thread::yield();
            EXPECT_EQ(tPacketFifo_Destroy(&r), tErrNone);
        }
        stop = true;
    });
    std::vector<std::thread> users;
    for (int u = 0; u < 3; ++u) {
        users.emplace_back([&, u] {
            tPacket* p = makePacket(u, 0);
            while (!stop) {
                tPacketFifoRef r = newest.load() - (u == 2 ? 1 : 0);
                tErr e = tPacketFifo_Put(r, p);
                EXPECT_TRUE(e == tErrNone || e == tErrParam);
                tPacket* q = tPacketFifo_Await(r, 1);
                tPacket_Destroy(&q);
                tPacketFifo_DrainPackets(
                    r, [](const tPacket*, void*) { return true; }, nullptr);
                tPacketFifo_GetLength(r);
            }
            tPacket_Destroy(&p);
        });
    }
    churn.join();
    for (auto& t : users)
        t.join();
}
