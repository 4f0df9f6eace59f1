/*
 * Links two DEALER sockets inside the process and polls sockets for input. tSharing_InprocPair
 * binds one socket to a fresh endpoint, connects the other, then has tSharing_AwaitPair pass an
 * empty frame across, waiting through tSharing_Poll. The atomic endpoint counter is the only
 * shared state.
 */
#include "tSharing.h"

#include <atomic>
#include <cerrno>
#include <czmq.h>

namespace {
constexpr int kMaxSockets = 8;
constexpr int kPairWaitMs = 5000;
std::atomic<unsigned> gInprocCount{0};
} // namespace

bool tSharing_AwaitPair(void* bound, void* connected) {
    // the connected side queues at once; its frame arriving proves the link
    if (zmq_send(zsock_resolve(connected), "", 0, 0) < 0) {
        return false;
    }
    void* sockets[1] = {bound};
    if (tSharing_Poll(sockets, 1, kPairWaitMs) <= 0) {
        return false;
    }
    char none = 0;
    // The probe is empty, so success is 0 bytes; taking it here keeps it out of later traffic.
    return zmq_recv(zsock_resolve(bound), &none, sizeof none, ZMQ_DONTWAIT) >= 0;
}

int tSharing_Poll(void* const* sockets, int count, int timeoutMs) {
    zmq_pollitem_t items[kMaxSockets] = {};
    if (count <= 0 || count > kMaxSockets) {
        return -1;
    }
    for (int i = 0; i < count; i++) {
        items[i].socket = zsock_resolve(sockets[i]);
        items[i].events = ZMQ_POLLIN;
    }
    if (zmq_poll(items, count, timeoutMs) < 0) {
        // A signal counts as nothing ready, not as a failure.
        return errno == EINTR ? 0 : -1;
    }
    int ready = 0;
    for (int i = 0; i < count; i++) {
        if ((items[i].revents & ZMQ_POLLIN) != 0) {
            // Bit i stands for sockets[i]: first and third ready give 1 + 4 = 5.
            ready |= 1 << i;
        }
    }
    return ready;
}

std::string tSharing_InprocEndpoint(const char* owner, const char* pair) {
    return "inproc://vellicore-" + std::string(owner) + "-" + std::to_string(++gInprocCount) + "-" +
           pair;
}

tErr tSharing_InprocPair(const char* owner, const char* pair, bool unbounded, zsock_t** bound,
                         zsock_t** connected) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    // On failure, here or below, sockets already made stay in the outputs for the caller to
    // destroy.
    if (*bound == nullptr || *connected == nullptr) {
        return tErrMemory;
    }
    if (unbounded) {
        // 0 means no limit; set before bind and connect, since later changes miss existing
        // connections.
        zsock_set_sndhwm(*bound, 0);
        zsock_set_rcvhwm(*bound, 0);
        zsock_set_sndhwm(*connected, 0);
        zsock_set_rcvhwm(*connected, 0);
    }
    std::string endpoint = tSharing_InprocEndpoint(owner, pair);
    if (zsock_bind(*bound, "%s", endpoint.c_str()) != 0 ||
        zsock_connect(*connected, "%s", endpoint.c_str()) != 0 ||
        !tSharing_AwaitPair(*bound, *connected)) {
        return tErrConnection;
    }
    return tErrNone;
}
