#include "tStreamsocket.h"
#include "unix_time.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using vctest::LoopbackListener;

namespace {

class SocketStreamTest : public ::testing::Test {
  protected:
    std::unique_ptr<LoopbackListener> listener = std::make_unique<LoopbackListener>();
    tStream* stream = nullptr;
    int peer = -1;

    void SetUp() override {
        ASSERT_EQ(tStream_CreateSocket(LoopbackListener::address(), listener->port(), &stream),
                  tErrNone);
        peer = listener->accept();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        tStream_Destroy(&stream);
        if (peer >= 0) {
            close(peer);
        }
    }
    void peerSends(const std::string& bytes) {
        ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    // Reads n bytes, waiting for readiness the way the link engine does.
    tErr readWaiting(uint8_t* buf, size_t n, uint32_t patienceMs = 2000) {
        uint64_t until = tTime_GetMSTicks() + patienceMs;
        tErr err;
        while ((err = tStream_Read(stream, buf, n)) == tErrNotReady && tTime_GetMSTicks() < until) {
            tStream_WaitReadable(stream, 50);
        }
        return err;
    }
};

} // namespace

TEST(SocketStream, RefusedConnectIsAResourceError) {
    uint16_t port;
    {
        LoopbackListener gone;
        port = gone.port();
    }
    tStream* s = reinterpret_cast<tStream*>(1);
    EXPECT_EQ(tStream_CreateSocket(LoopbackListener::address(), port, &s), tErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(tStream_CreateSocket(LoopbackListener::address(), port, nullptr), tErrParam);
}

TEST_F(SocketStreamTest, PartialArrivalIsPushedBackUntilComplete) {
    uint8_t buf[4] = {};
    EXPECT_EQ(tStream_Read(stream, buf, 4), tErrNotReady);
    peerSends("\x01\x02\x03");
    EXPECT_EQ(tStream_WaitReadable(stream, 1000), tErrNone);
    tTime_MSSleep(20);
    EXPECT_EQ(tStream_Read(stream, buf, 4), tErrNotReady);
    EXPECT_EQ(buf[0], 0);
    peerSends("\x04");
    ASSERT_EQ(readWaiting(buf, 4), tErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "\x01\x02\x03\x04");
}

TEST_F(SocketStreamTest, WritesReachThePeer) {
    const uint8_t one = 0x42;
    EXPECT_EQ(tStream_Write(stream, &one, 1), tErrNone);
    std::string block(3000, 'b');
    EXPECT_EQ(tStream_Write(stream, reinterpret_cast<const uint8_t*>(block.data()), block.size()),
              tErrNone);
    EXPECT_EQ(LoopbackListener::readBytes(peer, 3001), "\x42" + block);
}

TEST_F(SocketStreamTest, IdleWaitSleepsForItsBound) {
    uint64_t start = tTime_GetMSTicks();
    EXPECT_EQ(tStream_WaitReadable(stream, 150), tErrNotReady);
    EXPECT_GE(tTime_GetMSTicks() - start, 140u);
}

// A reader told to stop must not sit out its wait: a wake ends a wait in progress on
// another thread, and a wake that comes before the wait ends the next one only.
TEST_F(SocketStreamTest, WakeEndsOneWait) {
    std::atomic<uint64_t> waited{0};
    tErr result = tErrUnknown;
    std::thread reader([&] {
        uint64_t start = tTime_GetMSTicks();
        result = tStream_WaitReadable(stream, 10000);
        waited = tTime_GetMSTicks() - start;
    });
    tTime_MSSleep(50);
    EXPECT_EQ(tStream_Wake(stream), tErrNone);
    reader.join();
    EXPECT_EQ(result, tErrNone);
    EXPECT_LT(waited.load(), 5000u);

    EXPECT_EQ(tStream_Wake(stream), tErrNone);
    EXPECT_EQ(tStream_WaitReadable(stream, 5000), tErrNone);
    EXPECT_EQ(tStream_WaitReadable(stream, 50), tErrNotReady); // the wake was used up
}

// A device that restarts ends its connection in order. The stream must report that
// instead of reading "nothing yet" for ever, and must not quietly open a new connection
// on the next write: its holder decides when to reach the device again.
TEST_F(SocketStreamTest, PeerCloseIsReportedAndNotReconnected) {
    peerSends("ab");
    close(peer);
    peer = -1;
    uint8_t two[2];
    ASSERT_EQ(readWaiting(two, 2), tErrNone); // what came before the close is delivered
    uint8_t b;
    EXPECT_EQ(readWaiting(&b, 1), tErrConnection);
    EXPECT_EQ(tStream_Read(stream, &b, 1), tErrConnection);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(tStream_Write(stream, bytes, 3), tErrConnection);
    EXPECT_EQ(tStream_Write(stream, bytes, 1), tErrConnection);
    EXPECT_EQ(listener->accept(200), -1) << "the stream reconnected by itself";
}

TEST_F(SocketStreamTest, ResetByPeerReconnectsOnRead) {
    LoopbackListener::resetConnection(peer);
    peer = -1;
    tTime_MSSleep(20);
    uint8_t b = 0;
    // the read notices the reset and reconnects; the new connection is empty
    EXPECT_EQ(tStream_Read(stream, &b, 1), tErrNotReady);
    peer = listener->accept();
    ASSERT_GE(peer, 0);
    peerSends("Z");
    ASSERT_EQ(readWaiting(&b, 1), tErrNone);
    EXPECT_EQ(b, 'Z');
}

TEST_F(SocketStreamTest, WriteAfterPeerGoneReconnects) {
    LoopbackListener::resetConnection(peer);
    peer = -1;
    tTime_MSSleep(20);
    const uint8_t bytes[] = {1, 2, 3};
    // a send into a reset connection reconnects and delivers the bytes there
    EXPECT_EQ(tStream_Write(stream, bytes, 3), tErrNone);
    peer = listener->accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(LoopbackListener::readBytes(peer, 3), "\x01\x02\x03");
}

TEST_F(SocketStreamTest, ReconnectFailureIsReported) {
    // no listener any more: the reconnect is refused and the stream stays down
    LoopbackListener::resetConnection(peer);
    peer = -1;
    listener.reset();
    tTime_MSSleep(20);
    uint8_t b;
    EXPECT_EQ(tStream_Read(stream, &b, 1), tErrConnection);
    EXPECT_EQ(tStream_Read(stream, &b, 1), tErrConnection);
    EXPECT_EQ(tStream_Write(stream, &b, 1), tErrConnection);
}

TEST_F(SocketStreamTest, ResetNoticedThroughTheWaitStillReconnects) {
    peerSends("ab");
    uint8_t two[2];
    ASSERT_EQ(readWaiting(two, 2), tErrNone);
    LoopbackListener::resetConnection(peer);
    peer = -1;
    // the way the link engine reads: wait first, then get
    EXPECT_EQ(tStream_WaitReadable(stream, 1000), tErrNone);
    uint8_t b = 0;
    EXPECT_EQ(tStream_Read(stream, &b, 1), tErrNotReady); // reconnected, nothing yet
    peer = listener->accept();
    ASSERT_GE(peer, 0);
    peerSends("Q");
    ASSERT_EQ(readWaiting(&b, 1), tErrNone);
    EXPECT_EQ(b, 'Q');
}

// The peer resets every connection soon after accepting it, so the reading and the
// writing thread both notice resets and reconnect while the other one is in a call on
// the descriptor. A descriptor closed under a running send can be handed out again at
// once, here to the peer's next accepted connection, and the writer's bytes would come
// back to the reader; the peer itself never sends. (Under ThreadSanitizer the close
// racing with the send is reported directly.)
TEST_F(SocketStreamTest, ConcurrencyReconnectWhileTheOtherSideIsInACall) {
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread device([&] {
        int fd = peer;
        peer = -1;
        while (!stop) {
            if (fd >= 0) {
                uint64_t drainUntil = tTime_GetMSTicks() + 15;
                char sink[4096];
                while (tTime_GetMSTicks() < drainUntil) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 5) > 0 && recv(fd, sink, sizeof sink, 0) <= 0) {
                        break;
                    }
                }
                LoopbackListener::resetConnection(fd);
            }
            fd = listener->accept(100);
            if (fd >= 0) {
                accepted++;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    std::atomic<int> written{0};
    std::thread writer([&] {
        const std::vector<uint8_t> block(256, 0xA5);
        while (!stop) {
            if (tStream_Write(stream, block.data(), block.size()) == tErrNone) {
                written++;
            }
            tTime_MSSleep(1);
        }
    });
    int echoed = 0;
    uint64_t until = tTime_GetMSTicks() + 1500;
    while (tTime_GetMSTicks() < until) {
        uint8_t b = 0;
        tErr err = tStream_Read(stream, &b, 1);
        if (err == tErrNone) {
            echoed++;
        } else if (err == tErrNotReady) {
            tStream_WaitReadable(stream, 10);
        } else {
            tTime_MSSleep(5);
        }
    }
    stop = true;
    writer.join();
    device.join();
    EXPECT_EQ(echoed, 0) << "bytes written by this stream came back to it";
    EXPECT_GE(accepted.load(), 3) << "too few reconnects to exercise the race";
    EXPECT_GT(written.load(), 0);
}
