#include "tStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <czmq.h>
#include <new>

#include "tSharing.h"
#include "unix_time.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kSendTries = 100;
constexpr uint64_t kSendRetryMs = 1;

} // namespace

struct tClientStream {
    uint16_t check = 0;
    zsock_t* serverSocket = nullptr; // relay actor
    // in-process pairs between the link's threads and the relay
    zsock_t* outgoingA = nullptr; // link's sending thread (write)
    zsock_t* outgoingB = nullptr; // relay actor
    zsock_t* incomingA = nullptr; // link's receiving thread (get, wait)
    zsock_t* incomingB = nullptr; // relay actor
    zactor_t* relay = nullptr;
    zframe_t* current = nullptr; // receiving thread
    uint64_t readPosition = 0;
    uint64_t frameSize = 0;
};

namespace {

// Sends without blocking, a bounded number of times; false when the frame
// could not be queued.
bool sSendPatiently(zsock_t* socket, const void* data, size_t length) {
    void* raw = zsock_resolve(socket);
    for (int i = 0; i < kSendTries; i++) {
        if (zmq_send(raw, data, length, ZMQ_DONTWAIT) >= 0) {
            return true;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return false;
        }
        tTime_MSSleep(kSendRetryMs);
    }
    return false;
}

void sRelayTask(zsock_t* pipe, void* args) {
    auto* c = static_cast<tClientStream*>(args);
    void* sockets[3] = {pipe, c->serverSocket, c->outgoingB};
    zsock_signal(pipe, 0);
    while (true) {
        int ready = tSharing_Poll(sockets, 3, kPollMs);
        if (ready < 0 || (ready & 1) != 0) {
            break; // any control message ends the relay
        }
        if ((ready & 2) != 0) {
            zframe_t* frame = zframe_recv(c->serverSocket);
            if (frame != nullptr) {
                sSendPatiently(c->incomingB, zframe_data(frame), zframe_size(frame));
                zframe_destroy(&frame);
            }
        }
        if ((ready & 4) != 0) {
            zframe_t* frame = zframe_recv(c->outgoingB);
            if (frame != nullptr) {
                // a server that is not there (yet) loses the frame, the relay
                // never stalls on it
                zmq_send(zsock_resolve(c->serverSocket), zframe_data(frame), zframe_size(frame),
                         ZMQ_DONTWAIT);
                zframe_destroy(&frame);
            }
        }
    }
}

bool sValid(const tClientStream* c) {
    return c != nullptr && c->check == TCLIENTSTREAM_CHECK;
}

tErr sGet(uint8_t* byte, void* reference) {
    auto* c = static_cast<tClientStream*>(reference);
    if (!sValid(c)) {
        return tErrIO;
    }
    if (c->current == nullptr) {
        c->current = zframe_recv(c->incomingA); // the socket does not wait
        if (c->current == nullptr) {
            return errno == EAGAIN || errno == EINTR ? tErrNotReady : tErrIO;
        }
        c->readPosition = 0;
        c->frameSize = zframe_size(c->current);
        if (c->frameSize == 0) {
            zframe_destroy(&c->current);
            return tErrIndexRange;
        }
    }
    *byte = zframe_data(c->current)[c->readPosition++];
    if (c->readPosition >= c->frameSize) {
        zframe_destroy(&c->current);
    }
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
    sSendPatiently(c->outgoingA, bytes, length); // a lost frame ends as the reply's time-out
    return tErrNone;
}

tErr sWait(uint32_t timeoutMs, void* reference) {
    auto* c = static_cast<tClientStream*>(reference);
    if (!sValid(c)) {
        return tErrIO;
    }
    if (c->current != nullptr) {
        return tErrNone;
    }
    void* sockets[1] = {c->incomingA};
    return tSharing_Poll(sockets, 1, static_cast<int>(timeoutMs)) > 0 ? tErrNone : tErrNotReady;
}

void sRelease(tClientStream* c) {
    zactor_destroy(&c->relay);
    zframe_destroy(&c->current);
    zsock_destroy(&c->serverSocket);
    zsock_destroy(&c->outgoingA);
    zsock_destroy(&c->outgoingB);
    zsock_destroy(&c->incomingA);
    zsock_destroy(&c->incomingB);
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

} // namespace

tErr tStream_CreateClient(uint32_t address, uint16_t port, tStream** stream) {
    if (stream == nullptr) {
        return tErrParam;
    }
    *stream = nullptr;
    tSharing_InitCzmq();
    auto* c = new (std::nothrow) tClientStream;
    if (c == nullptr) {
        return tErrMemory;
    }
    c->check = TCLIENTSTREAM_CHECK;
    // in-process pairs between the link's threads and the relay
    tErr err = tSharing_InprocPair("client", "outgoing", false, &c->outgoingA, &c->outgoingB);
    if (err == tErrNone) {
        err = tSharing_InprocPair("client", "incoming", false, &c->incomingA, &c->incomingB);
    }
    if (err == tErrNone) {
        zsock_set_rcvtimeo(c->incomingA, 0);
        // the server
        char text[INET_ADDRSTRLEN] = {};
        in_addr a{address};
        c->serverSocket = zsock_new(ZMQ_DEALER);
        if (c->serverSocket != nullptr) {
            // a server's frame is a reply packet or a stream batch
            zsock_set_maxmsgsize(c->serverSocket, SHARING_MAX_FRAME);
        }
        if (c->serverSocket == nullptr) {
            err = tErrMemory;
        } else if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr ||
                   zsock_connect(c->serverSocket, "tcp://%s:%u", text, unsigned(port)) != 0) {
            err = tErrConnection;
        }
    }
    if (err == tErrNone) {
        c->relay = zactor_new(sRelayTask, c);
        if (c->relay == nullptr) {
            err = tErrMemory;
        }
    }
    if (err == tErrNone) {
        *stream = tStream_Create(sGet, sPut, sWrite, sDelete, c);
        if (*stream == nullptr) {
            err = tErrResource;
        } else {
            tStream_SetWait(*stream, sWait);
        }
    }
    if (err != tErrNone) {
        sRelease(c);
    }
    return err;
}
