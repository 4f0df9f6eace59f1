// The link-sharing server's broker task: the frames of other processes taken from the
// frontend socket, the frames sent back to clients, the time-outs, and the beacon's
// requests.
#include <cerrno>
#include <unistd.h>

#include "tServer_private.h"
#include "tSharingLocalPort.h"

namespace sharing {

namespace {

// Frames taken from the frontend per hold of the lock, so that replies are not
// held up behind a flood.
constexpr int kBurst = 256;

// A send or receive on the frontend may take in the socket's notice of a
// frame that waits; the broker task, asleep on the socket's descriptor, is then
// told so. Under the lock.
void sKeepFrontendNotice(tServer* s) {
    if ((zsock_events(s->frontend) & ZMQ_POLLIN) != 0) {
        uint64_t one = 1;
        (void)!write(s->wakeFd, &one, sizeof one);
    }
}

// Takes one message from a socket without waiting, as its frames' bytes.
// False when none waits.
bool sReceiveNow(zsock_t* socket, std::vector<std::string>* frames) {
    frames->clear();
    void* raw = zsock_resolve(socket);
    zmq_msg_t part;
    zmq_msg_init(&part);
    int flags = ZMQ_DONTWAIT;
    while (zmq_msg_recv(&part, raw, flags) >= 0) {
        frames->emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
        if (!zmq_msg_more(&part)) {
            break;
        }
        flags = 0; // the parts of a message arrive together
    }
    zmq_msg_close(&part);
    return !frames->empty();
}

// Routes the frames other processes sent, a burst at most, and ends a request
// whose time is up. Under the lock; returns whether more frames wait.
bool sServeFrontend(tServer* s, Held& held) {
    std::vector<std::string> frames;
    for (int i = 0; i < kBurst && sReceiveNow(s->frontend, &frames); i++) {
        if (frames.size() == 2 && !frames[0].empty() &&
            !onClientFrame(s, held, kRemoteClient + frames[0],
                           reinterpret_cast<const uint8_t*>(frames[1].data()), frames[1].size())) {
            return false;
        }
    }
    checkDeadline(s, held);
    return s->core->server && (zsock_events(s->frontend) & ZMQ_POLLIN) != 0;
}

} // namespace

bool sendToClient(tServer* s, const std::string& identity, const uint8_t* frame, size_t length) {
    if (identity.empty()) {
        return false;
    }
    if (identity[0] == kLocalClient) {
        auto port = s->localPorts.find(identity);
        if (port == s->localPorts.end()) {
            return false;
        }
        port->second->deliver(frame, length);
        return true;
    }
    void* socket = zsock_resolve(s->frontend);
    bool reachable = true;
    if (zmq_send(socket, identity.data() + 1, identity.size() - 1, ZMQ_SNDMORE | ZMQ_DONTWAIT) <
        0) {
        reachable = errno != EHOSTUNREACH;
    } else {
        zmq_send(socket, frame, length, ZMQ_DONTWAIT);
    }
    sKeepFrontendNotice(s);
    return reachable;
}

void brokerTask(zsock_t* pipe, void* args) {
    auto* s = static_cast<tServer*>(args);
    // The frontend is watched through its descriptor, so that other threads may
    // use the socket under the lock while this one sleeps.
    zmq_pollitem_t items[4] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, zsock_fd(s->frontend), ZMQ_POLLIN, 0},
                               {nullptr, s->wakeFd, ZMQ_POLLIN, 0},
                               {s->announcer->beaconSocket(), 0, ZMQ_POLLIN, 0}};
    int count = s->announcerIsBeacon ? 4 : 3;
    zsock_signal(pipe, 0);
    while (true) {
        int timeout = 0;
        {
            // once closed the task only waits for its stop
            Held held(s->core->lock);
            timeout = !s->core->server          ? kPollMs
                      : sServeFrontend(s, held) ? 0
                                                : pollTimeout(s->queue);
        }
        if (zmq_poll(items, count, timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            break; // the only message on the pipe is the stop
        }
        if ((items[2].revents & ZMQ_POLLIN) != 0) {
            uint64_t notices = 0;
            (void)!read(s->wakeFd, &notices, sizeof notices);
        }
        if (count == 4 && (items[3].revents & ZMQ_POLLIN) != 0) {
            s->announcer->onBeacon();
        }
        s->announcer->tick();
    }
    s->brokerDone.store(true, std::memory_order_release);
}

} // namespace sharing
