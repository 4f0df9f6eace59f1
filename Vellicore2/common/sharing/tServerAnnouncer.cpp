// The link-sharing server's announcer: the beacon, and the multicast responder on the
// loopback interface.
#include "tServerAnnouncer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <string>
#include <vector>

#include "tCzmq.h"
#include "tDiscoveryProtocol.h"
#include "tMulticast.h"
#include "tNetworkDiscovery.h"
#include "unix_time.h"
#include "zBeaconInterface.h"

namespace {

// Makes a server discoverable through one of two actors, chosen when start is called. In beacon
// mode the owner polls beaconSocket, calls onBeacon when it is readable and tick regularly; these
// two share the publishing state without a lock, so they belong on one thread. In the other mode
// responder runs on its actor's thread, answers discovery requests by multicast and shares the
// announcement callback, the port offset and an end flag with the object.
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order
constexpr int kPollMs = 1000;
constexpr int kPublishIntervalMs = 100;
// With one beacon every 100 ms, a request is followed by about 20 of them.
constexpr uint64_t kPublishSpanMs = 2000;
constexpr int kBeaconReceiveMs = 100;
constexpr int kResponderSearches = 50;
constexpr size_t kMaxInterfaces = 50;

std::vector<std::string> sReceiveFrames(zsock_t* socket) {
    std::vector<std::string> frames;
    // Null after a receive time-out or an interruption; callers then see an empty list.
    zmsg_t* msg = zmsg_recv(socket);
    if (msg == nullptr) {
        return frames;
    }
    for (zframe_t* f = zmsg_first(msg); f != nullptr; f = zmsg_next(msg)) {
        // Built with an explicit size because frames are binary and may contain zero bytes.
        frames.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
    }
    zmsg_destroy(&msg);
    return frames;
}

// Opens the receiving endpoint on the first free request port and its
// answering endpoint; false when none could be had.
bool sOpenResponder(MulticastEndpoint** receive, MulticastEndpoint** send, int* offset) {
    in_addr group{};
    inet_pton(AF_INET, DISCOVERY_GROUP, &group);
    // Both endpoints use the same offset: a request port at base + 2 is answered on reply base +
    // 2. If the answering endpoint fails, the receiving one is given up and the search begins
    // again, up to 50 times.
    for (int search = 0; search < kResponderSearches; search++) {
        for (int k = 0; k < DISCOVERY_PORT_COUNT && *receive == nullptr; k++) {
            *receive = tMulticast_Create(kLoopback, group.s_addr,
                                         static_cast<uint16_t>(DISCOVERY_REQUEST_PORT + k),
                                         MULTICAST_MODE_RECEIVE);
            *offset = k;
        }
        if (*receive == nullptr) {
            return false;
        }
        *send = tMulticast_Create(kLoopback, group.s_addr,
                                  static_cast<uint16_t>(DISCOVERY_REPLY_PORT + *offset),
                                  MULTICAST_MODE_SEND);
        if (*send != nullptr) {
            return true;
        }
        tMulticast_Destroy(receive);
    }
    return false;
}

// Beacon on the interface (dotted text): configured for the discovery port and
// subscribed to discovery requests. Null when it cannot be made.
zactor_t* sCreateBeacon(const char* interfaceText, uint32_t* hostAddress) {
    if (!zBeaconInterface_setAndLock(interfaceText)) {
        return nullptr;
    }
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (beacon != nullptr) {
        zsock_send(beacon, "si", "CONFIGURE", DISCOVERY_BEACON_PORT);
        host = zstr_recv(beacon);
    }
    // Held until the beacon has answered CONFIGURE, because the actor handles that command on its
    // own thread and needs the interface setting while doing so.
    zBeaconInterface_unlock();
    in_addr parsed{};
    // zbeacon replies with its own address, or with an empty string when it cannot broadcast,
    // which inet_pton refuses.
    bool ok = host != nullptr && inet_pton(AF_INET, host, &parsed) == 1;
    zstr_free(&host);
    if (!ok) {
        zactor_destroy(&beacon);
        return nullptr;
    }
    zsock_send(beacon, "sb", "SUBSCRIBE", reinterpret_cast<const byte*>(DISCOVERY_BEACON_FILTER),
               size_t(DISCOVERY_BEACON_FILTER_SIZE));
    // Limits the receive in onBeacon to 100 ms, so the polling thread cannot hang there.
    zsock_set_rcvtimeo(zactor_sock(beacon), kBeaconReceiveMs);
    *hostAddress = parsed.s_addr;
    return beacon;
}

} // namespace

tServerAnnouncer::tServerAnnouncer(Announcement announcement)
    : announcement_(std::move(announcement)) {}

bool tServerAnnouncer::choosesBeacon(bool localOnly, uint32_t* interfaceAddress) {
    uint32_t interfaces[kMaxInterfaces];
    size_t count = tDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    bool beacon = !localOnly && count > 0;
    // beacon implies count > 0, so interfaces[0] has been filled in.
    if (beacon && (*interfaceAddress == 0 || *interfaceAddress == kLoopback)) {
        *interfaceAddress = interfaces[0];
    }
    return beacon;
}

std::unique_ptr<tServerAnnouncer> tServerAnnouncer::start(bool beacon, uint32_t interfaceAddress,
                                                          Announcement announcement,
                                                          uint32_t* hostAddress) {
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<tServerAnnouncer> a(new tServerAnnouncer(std::move(announcement)));
    a->beacon_ = beacon;
    if (!beacon) {
        // The actor keeps this raw pointer, so the object must stay at its heap address until the
        // responder ends. zactor_new returns only after the responder has signalled.
        a->actor_ = zactor_new(responder, a.get());
    } else {
        // Fits the longest dotted address, 15 characters, and its terminator.
        char text[16];
        if (tDiscovery_ConvertIPv4Interface(interfaceAddress, text, sizeof text) != 0) {
            a->actor_ = sCreateBeacon(text, hostAddress);
        }
    }
    if (a->actor_ == nullptr) {
        return nullptr;
    }
    return a;
}

tServerAnnouncer::~tServerAnnouncer() {
    if (actor_ != nullptr) {
        zactor_destroy(&actor_);
        // zbeacon does not set responderDone_, so only the responder is waited for.
        if (!beacon_) {
            tCzmq_AwaitActorEnd(responderDone_);
        }
    }
}

void* tServerAnnouncer::beaconSocket() const {
    return beacon_ ? zsock_resolve(actor_) : nullptr;
}

void tServerAnnouncer::onBeacon() {
    std::vector<std::string> frames = sReceiveFrames(zactor_sock(actor_));
    // zbeacon delivers a heard beacon as two frames, the sender's address and then the content.
    if (frames.size() != 2) {
        return;
    }
    const std::string& content = frames[1];
    bool request = content.size() >= DISCOVERY_BEACON_FILTER_SIZE &&
                   content.compare(0, DISCOVERY_BEACON_FILTER_SIZE, DISCOVERY_BEACON_FILTER) == 0;
    linkSpec spec;
    // A request heard while publishing is ignored and does not extend the span: one at 0 ms and
    // another at 1500 ms still end together, just after 2000 ms. The callback is asked last, so it
    // runs only when its result will be published.
    if (request && !publishing_ && announcement_(&spec)) {
        zsock_send(actor_, "sbi", "PUBLISH", reinterpret_cast<const byte*>(&spec), sizeof spec,
                   kPublishIntervalMs);
        publishTime_ = tTime_GetMSTicks();
        publishing_ = true;
    }
}

void tServerAnnouncer::tick() {
    if (publishing_ && tTime_GetMSTicks() - publishTime_ > kPublishSpanMs) {
        zstr_sendx(actor_, "SILENCE", nullptr);
        publishing_ = false;
    }
}

void tServerAnnouncer::responder(zsock_t* pipe, void* args) {
    auto* a = static_cast<tServerAnnouncer*>(args);
    MulticastEndpoint* receive = nullptr;
    MulticastEndpoint* send = nullptr;
    int offset = -1;
    if (sOpenResponder(&receive, &send, &offset)) {
        // Stored only on success, since the search also writes offset for ports that failed, and
        // before the signal, so that it is set when start returns.
        a->responderOffset_ = offset;
    }
    // Sent even without endpoints, because zactor_new blocks until it arrives; the actor then just
    // waits for its stop.
    zsock_signal(pipe, 0);
    // the pipe and the request socket are watched together, so a request is
    // answered at once and a stop is not delayed by the receive time-out
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, receive != nullptr ? receive->socket : -1, ZMQ_POLLIN, 0}};
    int count = receive != nullptr ? 2 : 1;
    while (true) {
        if (zmq_poll(items, count, kPollMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Whatever arrives on the pipe ends the loop; the message itself is not read.
        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            break;
        }
        if (count == 2 && (items[1].revents & ZMQ_POLLIN) != 0) {
            uint8_t request[4] = {};
            int got = tMulticast_Receive(receive, request, sizeof request);
            // Least significant byte first on every host: bytes 01 02 03 04 give 0x04030201.
            uint32_t magic = uint32_t(request[0]) | uint32_t(request[1]) << 8 |
                             uint32_t(request[2]) << 16 | uint32_t(request[3]) << 24;
            linkSpec spec;
            // The length test keeps out short datagrams, whose absent bytes would read as the
            // zeros set above.
            if (got == 4 && magic == DISCOVERY_MAGIC && a->announcement_(&spec)) {
                tMulticast_Send(send, &spec, sizeof spec);
            }
        }
    }
    tMulticast_Destroy(&receive);
    tMulticast_Destroy(&send);
    // Must stay the last use of a, since the destructor may finish and free the object as soon as
    // it sees the flag.
    a->responderDone_.store(true, std::memory_order_release);
}
