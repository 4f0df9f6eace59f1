// Concurrency of the link engine and table; these also run under ThreadSanitizer.
#include "link_fixture.h"
#include "tLinkCreate.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace linktest;

namespace {

// Device side: echoes every even-addressed packet and mixes in heartbeats.
void echoDevice(int fd, std::atomic<bool>& stop) {
    uint8_t beat = 0;
    Bytes pending;
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
            continue;
        }
        uint8_t buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return;
        }
        pending.insert(pending.end(), buf, buf + n);
        while (pending.size() >= 2 && pending.size() >= size_t(2 + pending[1])) {
            size_t len = 2 + pending[1];
            Bytes packet(pending.begin(), pending.begin() + long(len));
            pending.erase(pending.begin(), pending.begin() + long(len));
            if ((packet[0] & 1) == 0 && !(packet[1] == 2 && packet[2] == 0)) {
                ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
                const uint8_t hb[4] = {packet[0], 2, 0, beat++};
                ::send(fd, hb, sizeof hb, MSG_NOSIGNAL);
            }
        }
    }
}

struct Tag {
    uint8_t thread;
    uint8_t sequence;
};

bool isReplyTo(const tPacket* p, void* ref) {
    auto* tag = static_cast<Tag*>(ref);
    return p->dataSize == 3 && p->data[0] == 0x17 && p->data[1] == tag->thread &&
           p->data[2] == tag->sequence;
}

} // namespace

TEST_F(LinkTest, StressCallersShareALinkAndEachGetsItsOwnReplies) {
    std::atomic<bool> stop{false};
    std::thread device_([&] { echoDevice(device->fd(), stop); });
    const int callers = 4, requests = 150;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < requests; i++) {
                Tag tag{uint8_t(t), uint8_t(i)};
                const uint8_t data[3] = {0x17, tag.thread, tag.sequence};
                PacketPtr req(tPacket_CreateWithData(0x04, 3, data));
                tLink_PutPacket(link, req.get());
                PacketPtr rep(tLink_AwaitFirst(link, isReplyTo, &tag, 2000));
                if (rep) {
                    answered++;
                }
            }
        });
    }
    // meanwhile filters come and go, and the status is read
    std::thread fiddler([&] {
        tLinkUserFilterProc none = [](const tPacket*, void*) { return false; };
        for (int i = 0; i < 200; i++) {
            tLink_InstallUserPacketFilter(link, i % 2 ? none : tLinkUserFilterProc{}, nullptr);
            tLink_GetStatus(link);
            tTime_MSSleep(1);
        }
    });
    for (auto& th : threads) {
        th.join();
    }
    fiddler.join();
    stop = true;
    device_.join();
    EXPECT_EQ(answered.load(), callers * requests);
    EXPECT_EQ(tLink_GetPacket(link), nullptr); // heartbeats never reached the queue
}

TEST_F(LinkTest, StressDestroyWhileCallersWait) {
    std::vector<std::thread> waiters;
    std::atomic<int> returned{0};
    tLinkRef ref = link;
    for (int t = 0; t < 4; t++) {
        waiters.emplace_back([&, t] {
            Tag tag{uint8_t(t), 0};
            tPacket* p =
                t % 2 ? tLink_AwaitFirst(ref, isReplyTo, &tag, 5000) : tLink_AwaitPacket(ref, 5000);
            EXPECT_EQ(p, nullptr);
            returned++;
        });
    }
    tTime_MSSleep(50);
    uint64_t start = tTime_GetMSTicks();
    EXPECT_EQ(tLink_Destroy(&link), tErrNone);
    for (auto& th : waiters) {
        th.join();
    }
    EXPECT_EQ(returned.load(), 4);
    EXPECT_LT(tTime_GetMSTicks() - start, 2000u);
}

TEST(LinkTableStress, ConcurrentCreateAndDestroy) {
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; i++) {
                int sv[2];
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
                tLinkRef l = tLink_Create(makePairStream(sv[0]));
                if (l != 0) {
                    made++;
                    tLink_GetStatus(l);
                    tLinkRef copy = l;
                    EXPECT_EQ(tLink_Destroy(&l), tErrNone);
                    EXPECT_EQ(tLink_Destroy(&copy), tErrParam);
                }
                close(sv[1]);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(made.load(), 40);
}

// A transport that reads from a socket pair and records what is written, each write
// taking a little while, so that writers often find the stream busy.
struct SlowRecorder {
    int fd;
    std::mutex lock;
    Bytes wire;

    // Test packets (command 0x17) written so far.
    size_t callerPackets() {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (size_t at = 0; at + 2 <= wire.size(); at += 2 + wire[at + 1]) {
            n += wire[at + 1] == 3 && wire.size() > at + 2 && wire[at + 2] == 0x17;
        }
        return n;
    }
};
tErr slowGet(uint8_t* byte, void* ref) {
    return pairGet(byte, reinterpret_cast<void*>(intptr_t(static_cast<SlowRecorder*>(ref)->fd)));
}
tErr slowWait(uint32_t ms, void* ref) {
    return pairWait(ms, reinterpret_cast<void*>(intptr_t(static_cast<SlowRecorder*>(ref)->fd)));
}
tErr slowWrite(const uint8_t* bytes, size_t n, void* ref) {
    auto* rec = static_cast<SlowRecorder*>(ref);
    {
        std::lock_guard<std::mutex> hold(rec->lock);
        rec->wire.insert(rec->wire.end(), bytes, bytes + n);
    }
    // busy for a moment: a sleep, or a yield on a loaded machine, would last as long as
    // the scheduler pleases, and the heartbeat answers queued meanwhile would pass the
    // send queue's limit
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
    while (std::chrono::steady_clock::now() < until) {
    }
    return tErrNone;
}
tErr slowPut(uint8_t byte, void* ref) {
    return slowWrite(&byte, 1, ref);
}

// Callers' packets go straight to the stream while nothing is queued and behind the
// queue otherwise; heartbeat answers are queued by the receiving thread meanwhile. Every
// caller's packets must reach the stream complete and in the caller's order.
TEST(LinkPutStress, PutsFromManyThreadsKeepEachCallersOrder) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FakeDevice device(sv[1]);
    SlowRecorder recorder{sv[0], {}, {}};
    tStream* s = tStream_Create(slowGet, slowPut, slowWrite, nullptr, &recorder);
    tStream_SetWait(s, slowWait);
    tLinkRef link = tLink_Create(s);
    ASSERT_NE(link, 0u);

    // all of them together stay below the send queue's limit, past which it would
    // drop what it holds
    const int callers = 4, packets = 100;
    std::atomic<bool> stop{false};
    std::atomic<int> beaten{0};
    std::thread beats([&] {
        for (uint8_t beat = 0; !stop || beaten < 20; beat++, beaten++) {
            device.send({0x04, 2, 0, uint8_t(beat % 2)});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (beaten == 0) {
        std::this_thread::yield();
    }
    const int rounds = 8;
    for (int round = 0; round < rounds; round++) {
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; t++) {
            threads.emplace_back([&, t, round] {
                for (int i = round * packets; i < (round + 1) * packets; i++) {
                    const uint8_t data[3] = {0x17, uint8_t(t), uint8_t(i)};
                    PacketPtr p(tPacket_CreateWithData(0x04, 3, data));
                    EXPECT_EQ(tLink_PutPacket(link, p.get()), tErrNone);
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        // the queue drains before the next round; on a loaded machine that takes as long
        // as the scheduler pleases, so only a drain that stops moving for 5 s fails
        const size_t want = size_t((round + 1) * callers * packets);
        size_t seen = recorder.callerPackets();
        for (int idle = 0; idle < 1000 && seen < want; idle++) {
            tTime_MSSleep(5);
            const size_t now = recorder.callerPackets();
            if (now != seen) {
                idle = 0;
                seen = now;
            }
        }
        if (recorder.callerPackets() != want) {
            ADD_FAILURE() << "round " << round << ": " << recorder.callerPackets() << " of " << want
                          << " packets written";
            break;
        }
    }
    stop = true;
    beats.join();
    tTime_MSSleep(200); // the last queued packets and answers
    tLink_Destroy(&link);

    // parse the wire: callers' packets by thread, heartbeat answers counted
    std::vector<int> next(callers, 0);
    int answers = 0;
    size_t at = 0;
    const Bytes& wire = recorder.wire;
    while (at + 2 <= wire.size() && at + 2 + wire[at + 1] <= wire.size()) {
        const uint8_t* p = &wire[at];
        if (p[0] == 0x04 && p[1] == 3 && p[2] == 0x17) {
            ASSERT_LT(p[3], callers);
            ASSERT_EQ(p[4], uint8_t(next[p[3]])) << "caller " << int(p[3]) << " out of order";
            next[p[3]]++;
        } else if (p[0] == 0x04 && p[1] == 2 && p[2] == 0) {
            answers++;
        }
        at += 2 + p[1];
    }
    EXPECT_EQ(at, wire.size()) << "the wire holds whole packets only";
    for (int t = 0; t < callers; t++) {
        EXPECT_EQ(next[t], rounds * packets) << "caller " << t;
    }
    EXPECT_GT(answers, 0) << wire.size() << " bytes";
}

// Puts racing with the link's destruction either go out or are refused; none touches a
// stream that is gone.
TEST(LinkPutStress, PutsWhileTheLinkIsDestroyed) {
    for (int round = 0; round < 5; round++) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        FakeDevice device(sv[1]);
        tLinkRef link = tLink_Create(makePairStream(sv[0]));
        ASSERT_NE(link, 0u);
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) {
                device.receive(4096, 10);
            }
        });
        tLinkRef shared = link;
        std::vector<std::thread> putters;
        for (int t = 0; t < 3; t++) {
            putters.emplace_back([&] {
                const uint8_t data[2] = {0x17, 1};
                PacketPtr p(tPacket_CreateWithData(0x04, 2, data));
                for (int i = 0; i < 2000; i++) {
                    tErr err = tLink_PutPacket(shared, p.get());
                    if (err != tErrNone) {
                        EXPECT_EQ(err, tErrParam);
                        break;
                    }
                }
            });
        }
        tTime_MSSleep(2);
        EXPECT_EQ(tLink_Destroy(&link), tErrNone);
        for (auto& th : putters) {
            th.join();
        }
        stop = true;
        reader.join();
    }
}
