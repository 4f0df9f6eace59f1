#include "tSharing.h"

#include <cerrno>
#include <czmq.h>
#include <mutex>

namespace {
std::once_flag gCzmqReady;
constexpr int kMaxSockets = 8;
constexpr int kPairWaitMs = 5000;
} // namespace

void tSharing_InitCzmq() {
    std::call_once(gCzmqReady, [] {
        zsys_handler_set(nullptr); // a null handler keeps CZMQ away from SIGINT and SIGTERM
        zsys_init();
    });
}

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
        return errno == EINTR ? 0 : -1;
    }
    int ready = 0;
    for (int i = 0; i < count; i++) {
        if ((items[i].revents & ZMQ_POLLIN) != 0) {
            ready |= 1 << i;
        }
    }
    return ready;
}
