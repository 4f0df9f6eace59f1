// A client stream to a link-sharing server over a ZeroMQ socket or a local port.
#include "tStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <czmq.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "tCzmq.h"
#include "tSharingLocalPort.h"
#include "tSharing.h"
#include "unix_time.h"

namespace {

constexpr int kSendTries = 100;
constexpr uint64_t kSendRetryMs = 1;

} // namespace

// The link's sending thread writes and its receiving thread reads the one
// socket to the server, each under `lock`; no thread of its own stands between
// them and the server. The receiving thread sleeps on the socket's readiness
// descriptor and on `wakeFd`. A server of this process is reached through a
// local port instead of the socket.
struct tClientStream {
    uint16_t check = 0;
    std::shared_ptr<tSharingLocalPort> local; // null for a server elsewhere
    std::string frame;                        // receiving thread: the frame being delivered
    size_t position = 0;                      // next byte of `frame` to deliver
    std::mutex lock;
    zsock_t* serverSocket = nullptr; // under lock; non-null while valid
    int socketFd = -1;               // the socket's readiness descriptor
    // Written when a read may have become possible without socketFd saying so
    // (a send took the socket's notice), and by a wake.
    int wakeFd = -1;
};

namespace {

bool sValid(const tClientStream* c) {
    return c != nullptr && c->check == TCLIENTSTREAM_CHECK;
}

void sSignal(tClientStream* c) {
    uint64_t one = 1;
    (void)!write(c->wakeFd, &one, sizeof one);
}

// Whether a frame waits on the socket. The caller holds the lock.
bool sFrameWaits(tClientStream* c) {
    return (zsock_events(c->serverSocket) & ZMQ_POLLIN) != 0;
}

// Sends without blocking, a bounded number of times (the queue towards the
// server is full only when the server does not read); false when the frame
// could not be queued.
bool sSendPatiently(tClientStream* c, const void* data, size_t length) {
    for (int i = 0; i < kSendTries; i++) {
        {
            std::lock_guard<std::mutex> hold(c->lock);
            if (zmq_send(zsock_resolve(c->serverSocket), data, length, ZMQ_DONTWAIT) >= 0) {
                // sending may have taken in the socket's notice of a reply, which
                // the reader's descriptor then never shows
                if (sFrameWaits(c)) {
                    sSignal(c);
                }
                return true;
            }
            if (errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
        tTime_MSSleep(kSendRetryMs);
    }
    return false;
}

// The next frame from the server into c->frame, without waiting: from the local
// port or the socket. tErrNotReady when none waits, tErrIO when receiving fails.
tErr sNextFrame(tClientStream* c) {
    if (c->local) {
        return c->local->take(&c->frame) ? tErrNone : tErrNotReady;
    }
    zmq_msg_t message;
    zmq_msg_init(&message);
    int got = 0;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        got = zmq_msg_recv(&message, zsock_resolve(c->serverSocket), ZMQ_DONTWAIT);
    }
    int error = errno;
    if (got >= 0) {
        c->frame.assign(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message));
    }
    zmq_msg_close(&message);
    if (got < 0) {
        return error == EAGAIN || error == EINTR ? tErrNotReady : tErrIO;
    }
    return tErrNone;
}

tErr sGet(uint8_t* byte, void* reference) {
    auto* c = static_cast<tClientStream*>(reference);
    if (!sValid(c)) {
        return tErrIO;
    }
    if (c->position >= c->frame.size()) {
        if (tErr err = sNextFrame(c); err != tErrNone) {
            return err;
        }
        c->position = 0;
        if (c->frame.empty()) {
            return tErrIndexRange;
        }
    }
    *byte = static_cast<uint8_t>(c->frame[c->position++]);
    return tErrNone;
}

tErr sPut(uint8_t, void*) {
    return tErrUnimplemented;
}

tErr sWrite(const uint8_t* bytes, size_t length, void* reference) {
    auto* c = static_cast<tClientStream*>(reference);
    if (!sValid(c)) {
        return tErrParam;
    }
    // The server takes one packet a frame; a link that pools its packets writes several at
    // once, each its address, its size and that many data bytes. A lost frame ends as the
    // reply's time-out; bytes that make no whole packet go as they are (the server drops them).
    auto send = [c](const uint8_t* frame, size_t size) {
        if (c->local) {
            c->local->send(frame, size);
        } else {
            sSendPatiently(c, frame, size);
        }
    };
    size_t at = 0;
    while (at + 2 <= length && at + 2 + size_t(bytes[at + 1]) <= length) {
        const size_t packet = 2 + size_t(bytes[at + 1]);
        send(bytes + at, packet);
        at += packet;
    }
    if (at < length) {
        send(bytes + at, length - at);
    }
    return tErrNone;
}

// Whether a frame waits: the rest of one being delivered, one in the local port,
// or one on the socket (its descriptor shows only that the socket has news).
bool sFrameReady(tClientStream* c) {
    if (c->position < c->frame.size()) {
        return true;
    }
    if (c->local) {
        return c->local->waiting();
    }
    std::lock_guard<std::mutex> hold(c->lock);
    return sFrameWaits(c);
}

tErr sWait(uint32_t timeoutMs, void* reference) {
    auto* c = static_cast<tClientStream*>(reference);
    if (!sValid(c)) {
        return tErrIO;
    }
    const int notice = c->local ? c->local->noticeFd() : c->socketFd;
    uint64_t start = tTime_GetMSTicks();
    while (!sFrameReady(c)) {
        uint64_t elapsed = tTime_GetMSTicks() - start;
        if (elapsed >= timeoutMs) {
            return tErrNotReady;
        }
        pollfd fds[2] = {{notice, POLLIN, 0}, {c->wakeFd, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(timeoutMs - elapsed));
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!read(c->wakeFd, &count, sizeof count);
            return tErrNone;
        }
        if (ready > 0 && c->local && (fds[0].revents & POLLIN) != 0) {
            c->local->clearNotice();
        } else if (ready < 0 && errno != EINTR) {
            return tErrNotReady;
        }
    }
    return tErrNone;
}

tErr sWake(void* reference) {
    auto* c = static_cast<tClientStream*>(reference);
    if (!sValid(c)) {
        return tErrParam;
    }
    sSignal(c);
    return tErrNone;
}

void sRelease(tClientStream* c) {
    zsock_destroy(&c->serverSocket);
    c->local.reset();
    if (c->wakeFd >= 0) {
        close(c->wakeFd);
    }
    c->check = 0;
    delete c;
}

tErr sDelete(void* reference) {
    auto* c = static_cast<tClientStream*>(reference);
    if (!sValid(c)) {
        return tErrIO;
    }
    sRelease(c);
    return tErrNone;
}

// The socket to a server elsewhere, over TCP.
tErr sConnect(tClientStream* c, uint32_t address, uint16_t port) {
    c->serverSocket = zsock_new(ZMQ_DEALER);
    if (c->serverSocket == nullptr) {
        return tErrMemory;
    }
    // a server's frame is a reply packet or a stream batch
    zsock_set_maxmsgsize(c->serverSocket, SHARING_MAX_FRAME);
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{address};
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr ||
        zsock_connect(c->serverSocket, "tcp://%s:%u", text, unsigned(port)) != 0) {
        return tErrConnection;
    }
    return tErrNone;
}

} // namespace

tErr tStream_CreateClient(uint32_t address, uint16_t port, tStream** stream) {
    if (stream == nullptr) {
        return tErrParam;
    }
    *stream = nullptr;
    tCzmq_Init();
    auto* c = new (std::nothrow) tClientStream;
    if (c == nullptr) {
        return tErrMemory;
    }
    c->check = TCLIENTSTREAM_CHECK;
    c->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    c->local = tServer_AttachLocal(address, port);
    tErr err = c->wakeFd < 0 ? tErrMemory : c->local ? tErrNone : sConnect(c, address, port);
    if (err == tErrNone && !c->local) {
        c->socketFd = zsock_fd(c->serverSocket);
        if (c->socketFd < 0) {
            err = tErrMemory;
        }
    }
    if (err == tErrNone) {
        *stream = tStream_Create(sGet, sPut, sWrite, sDelete, c);
        if (*stream == nullptr) {
            err = tErrResource;
        } else {
            tStream_SetWait(*stream, sWait);
            tStream_SetWake(*stream, sWake);
        }
    }
    if (err != tErrNone) {
        sRelease(c);
    }
    return err;
}
