// A link over one end of a socket pair; the test plays the device on the other.
#pragma once

#include "tLink.h"
#include "tLinkCreate.h"
#include "tOwned.h"
#include "socket_reader.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace linktest {

using Bytes = std::vector<uint8_t>;

// Stream transport over a connected socket descriptor: non-blocking get,
// blocking write, and a readiness wait.
inline tErr pairGet(uint8_t* byte, void* ref) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(ref));
    // MSG_DONTWAIT applies to this one call, so the descriptor itself stays blocking and pairWrite
    // can still wait for buffer space.
    ssize_t n = recv(fd, byte, 1, MSG_DONTWAIT);
    if (n == 1) {
        return tErrNone;
    }
    // A return of 0 means the device end was closed; it sets no errno, so errno counts only when n
    // is negative and the close is reported as tErrIO.
    return (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? tErrNotReady : tErrIO;
}
inline tErr pairWrite(const uint8_t* bytes, size_t n, void* ref) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(ref));
    // With MSG_NOSIGNAL, writing after the device end has closed gives an error instead of a
    // SIGPIPE that would kill the test program. A short write counts as tErrIO too.
    return send(fd, bytes, n, MSG_NOSIGNAL) == ssize_t(n) ? tErrNone : tErrIO;
}
inline tErr pairPut(uint8_t byte, void* ref) {
    return pairWrite(&byte, 1, ref);
}
inline tErr pairDelete(void* ref) {
    close(static_cast<int>(reinterpret_cast<intptr_t>(ref)));
    return tErrNone;
}
inline tErr pairWait(uint32_t timeoutMs, void* ref) {
    pollfd p{static_cast<int>(reinterpret_cast<intptr_t>(ref)), POLLIN, 0};
    // A hang-up also makes poll return above 0, so tErrNone does not promise a byte; the next
    // pairGet then finds the closed end.
    return poll(&p, 1, static_cast<int>(timeoutMs)) > 0 ? tErrNone : tErrNotReady;
}

inline tStream* makePairStream(int fd, bool withWait = true) {
    // The descriptor travels as the pointer value itself, so nothing is allocated and pairDelete
    // only has to close it.
    tStream* s = tStream_Create(pairGet, pairPut, pairWrite, pairDelete,
                                reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    if (withWait) {
        tStream_SetWait(s, pairWait);
    }
    return s;
}

// The device end of the pair.
class FakeDevice {
  public:
    // Takes ownership of fd. Copying is disabled because a second copy would close the same
    // descriptor again.
    explicit FakeDevice(int fd) : fd_(fd) {}
    ~FakeDevice() { close(fd_); }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    void send(const Bytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Exactly n bytes, or fewer when none arrive for timeoutMs.
    Bytes receive(size_t n, int timeoutMs = 2000) {
        std::string got = vctest::readUpTo(fd_, n, timeoutMs);
        return Bytes(got.begin(), got.end());
    }
    // Everything that arrives within quietMs.
    Bytes drain(int quietMs = 150) {
        Bytes out;
        // Each byte gets a fresh quietMs, so the loop ends after a silence of that length, and
        // steady traffic prolongs it.
        for (;;) {
            Bytes more = receive(1, quietMs);
            if (more.empty()) {
                return out;
            }
            out.push_back(more[0]);
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

inline const Bytes kRouteOn = {0xAF, 0x01, 0x01};
inline const Bytes kRouteOff = {0xAF, 0x01, 0x00};

inline Bytes repeat(const Bytes& unit, int times) {
    Bytes out;
    for (int i = 0; i < times; i++) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// A started link over a socket pair whose device end the test drives.
class LinkTest : public ::testing::Test {
  protected:
    tLinkRef link = 0;
    std::unique_ptr<FakeDevice> device;

    void startLink(bool withWait = true) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        device = std::make_unique<FakeDevice>(sv[1]);
        link = tLink_Create(makePairStream(sv[0], withWait));
        ASSERT_NE(link, 0u);
        // Consumes the bytes a new link sends first, so that a test's own receive calls start with
        // what the test caused.
        ASSERT_EQ(device->receive(3), kRouteOn);
    }
    void SetUp() override { startLink(); }
    void TearDown() override {
        // The link is still 0 if startLink failed early, since TearDown runs even then. The device
        // outlives this call, being released with the fixture object, so its end stays open while
        // the link shuts down.
        if (link != 0) {
            tLink_Destroy(&link);
        }
    }
    // Polls the status for up to timeoutMs.
    bool waitStatus(uint32_t status, int timeoutMs = 1000) {
        for (int i = 0; i < timeoutMs / 5; i++) {
            if (tLink_GetStatus(link) == status) {
                return true;
            }
            tTime_MSSleep(5);
        }
        // One last look after the final sleep; with timeoutMs below 5 the loop does not run and
        // this is the only check.
        return tLink_GetStatus(link) == status;
    }
};

inline Bytes wireOf(const tPacket* p) {
    Bytes out(TPACKET_MAX_WIRE);
    size_t n = 0;
    tPacket_GetBytes(p, out.data(), out.size(), &n);
    out.resize(n);
    return out;
}

} // namespace linktest
