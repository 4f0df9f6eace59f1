#include "tServer_ZeroMQ.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <czmq.h>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tCzmq.h"
#include "tDiscoveryProtocol.h"
#include "tLink.h"
#include "tLinkManagerInternal.h"
#include "tMulticast.h"
#include "tNetworkDiscovery.h"
#include "tServerBroker.h"
#include "tSharing.h"
#include "tUEI.h"
#include "unix_time.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order
constexpr int kPollMs = 1000;
constexpr uint32_t kReplyWaitMs = 2000;
// Device packets that came while no request waited, kept for the next request
// as the device link's receive queue kept them.
constexpr size_t kMaxUnclaimed = 1000;
// How long an answer the device still owes after its request's deadline is
// waited for, and how many such answers are remembered.
constexpr uint64_t kOverdueMs = 10000;
constexpr size_t kMaxOverdue = 64;
// Frames taken from the frontend per hold of the lock, so that replies are not
// held up behind a flood.
constexpr int kBurst = 256;
// Frames a local port keeps for a client that does not read.
constexpr size_t kLocalInbox = 1000;
constexpr int kPublishIntervalMs = 100;
constexpr uint64_t kPublishSpanMs = 2000;
constexpr int kBeaconReceiveMs = 100;
constexpr int kResponderSearches = 50;
constexpr size_t kMaxInterfaces = 50;
// The routing knows each client by a name that says which kind it is: a peer on
// the frontend (its ZeroMQ routing identity follows) or a local port.
constexpr char kRemoteClient = 'R';
constexpr char kLocalClient = 'L';

} // namespace

// What the server shares with the local ports attached to it: the lock of all
// routing state and of every use of the frontend socket, and the server while
// it takes frames (null once it closed). A port keeps it alive, so that it can
// find the server gone.
struct tServerCore {
    std::mutex lock;
    tServer* server = nullptr; // under lock
};

namespace {

// What a reply has in common with its request: the module address and the
// command byte. Address queries and empty packets have no key.
struct ReplyKey {
    bool keyed = false;
    uint8_t address = 0;
    uint8_t command = 0;
    bool operator==(const ReplyKey& o) const {
        return keyed && o.keyed && address == o.address && command == o.command;
    }
};

ReplyKey sKeyOf(const tPacket& packet) {
    ReplyKey key;
    key.keyed = packet.dataSize > 0 && packet.address != TPACKET_ADDRESS_QUERY;
    key.address = packet.address;
    key.command = key.keyed ? packet.data[0] : 0;
    return key;
}

// An answer the device still owes: its request ended at the deadline. A packet
// of its key that comes while no request of that key waits is the late answer,
// and goes to the client that asked instead of to whoever asks next.
struct Overdue {
    ReplyKey key;
    std::string identity;
    uint64_t until = 0; // ms ticks after which the answer is given up
};

// Requests reach the device one at a time, in the order the routing passed
// them on. A request the device answers holds the ones behind it until its
// reply is complete (a multi-packet reply may pause up to 2000 ms between
// packets) or 2000 ms passed without one; the outcome goes back to the routing
// as the commands and reply frames of the sync path. Under the core's lock.
// A packet from the device as the routing needs it, read once.
struct DevicePacket {
    std::string frame; // wire bytes
    ReplyKey key;
    bool more = false; // more packets of the same answer follow
};

struct DeviceQueue {
    std::deque<std::string> requests;   // packet frames not yet put to the device
    std::deque<DevicePacket> unclaimed; // device packets that came while nothing was asked
    bool awaiting = false;              // a request waits for its reply
    uint64_t asked = 0;                 // number of the request that waits
    ReplyKey askedKey;                  // and its key
    uint64_t deadline = 0;              // ms ticks at which it stops waiting
    std::vector<std::string> replies;   // its reply packets so far
    bool putting = false;               // a thread puts requests to the device
    bool putAgain = false;              // new requests came while it did
    std::deque<Overdue> overdue;        // oldest first
};

} // namespace

struct tServer {
    uint16_t check = 0;
    tLinkRef device = 0; // the device link being shared
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    linkType advertisedType = INVALID;
    bool localOnly = true;
    uint32_t interfaceAddress = kLoopback;
    uint32_t serialNumber = 0;
    std::shared_ptr<tServerCore> core = std::make_shared<tServerCore>();
    // under core->lock
    std::unique_ptr<tServerBroker> broker;
    DeviceQueue queue;
    std::map<std::string, tSharingLocalPort*> localPorts; // attached ports by identity
    uint64_t localCount = 0;
    zsock_t* frontend = nullptr;
    // broker task only
    int64_t publishTime = 0;
    bool publishing = false;
    zactor_t* task = nullptr;      // the broker task
    zactor_t* announcer = nullptr; // the beacon or the multicast responder
    bool announcerIsBeacon = false;
    uint16_t frontendPort = 0;
    // Written when the frontend may have frames that its descriptor no longer
    // shows: another thread's send took the socket's notice.
    int wakeFd = -1;
    uint8_t batch[SERVER_BATCH_CAPACITY] = {}; // filter only
    uint16_t batchLength = 0;                  // filter only
    uint32_t hostAddress = kLoopback;
    std::atomic<int> responderOffset{-1};
    // set by each of the server's own threads as it ends, so that what it did
    // is seen to come before the record is freed
    std::atomic<bool> brokerDone{false};
    std::atomic<bool> responderDone{false};
    bool filterInstalled = false;
    bool registered = false; // listed for this process's client streams
};

namespace {

using Held = std::unique_lock<std::mutex>;

bool sValid(const tServer* server) {
    return server != nullptr && server->check == TSERVER_CHECK;
}

linkSpec sAnnouncement(const tServer* s) {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = s->advertisedType;
    spec.serialNumber = s->serialNumber;
    spec.module = s->moduleAddress.load();
    spec.model = s->model.load();
    spec.ipAddress = s->localOnly ? kLoopback : s->hostAddress;
    spec.ipPort = s->frontendPort;
    return spec;
}

// --- clients ---

// A send or receive on the frontend may take in the socket's notice of a
// frame that waits; the broker task, asleep on the socket's descriptor, is then
// told so. Under the lock.
void sKeepFrontendNotice(tServer* s) {
    if ((zsock_events(s->frontend) & ZMQ_POLLIN) != 0) {
        uint64_t one = 1;
        (void)!write(s->wakeFd, &one, sizeof one);
    }
}

// One frame to a client. False only when the client is gone for good; a
// client that does not read loses the frame. Under the lock.
bool sSendToClient(tServer* s, const std::string& identity, const uint8_t* frame, size_t length) {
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

// --- the device side ---

void sSyncCommand(tServer* s, uint8_t command, uint16_t count) {
    const uint8_t frame[SERVER_CMD_SIZE] = {command, static_cast<uint8_t>(count >> 8),
                                            static_cast<uint8_t>(count & 0xFF)};
    s->broker->onSyncFrame(frame, sizeof frame);
}

void sFinishRequest(tServer* s) {
    DeviceQueue& q = s->queue;
    q.awaiting = false;
    if (q.replies.empty()) {
        sSyncCommand(s, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(q.replies.size(), 0xFFFF));
    sSyncCommand(s, SERVER_CMD_INCOMING_PACKETS, count);
    for (uint16_t i = 0; i < count; i++) {
        s->broker->onSyncFrame(reinterpret_cast<const uint8_t*>(q.replies[i].data()),
                               q.replies[i].size());
    }
    q.replies.clear();
}

// One packet of the waiting request's reply.
void sTakeReply(tServer* s, DevicePacket packet) {
    DeviceQueue& q = s->queue;
    q.replies.push_back(std::move(packet.frame));
    if (packet.more) {
        q.deadline = tTime_GetMSTicks() + kReplyWaitMs;
    } else {
        sFinishRequest(s);
    }
}

// Puts requests to the device until one waits for its reply. The lock is let
// go for each put (a transport write may take a while, and the device's answer
// is routed on the link's receiving thread meanwhile); one thread puts at a
// time, so requests keep their order, and a thread that finds another putting
// leaves the new requests to it. False when the server closed meanwhile, after
// which nothing of it may be touched.
bool sPutRequests(tServer* s, Held& held) {
    DeviceQueue& q = s->queue;
    if (q.putting) {
        q.putAgain = true;
        return true;
    }
    tServerCore* core = s->core.get(); // outlives the server for a local port's caller
    q.putting = true;
    do {
        q.putAgain = false;
        while (!q.awaiting && !q.requests.empty()) {
            std::string frame = std::move(q.requests.front());
            q.requests.pop_front();
            tPacket packet;
            if (!tServer_FrameToPacket(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                                       &packet)) {
                continue; // bad packet
            }
            bool due = tServer_ReplyDue(&packet);
            uint64_t asked = 0;
            if (due) {
                q.awaiting = true;
                asked = ++q.asked;
                q.askedKey = sKeyOf(packet);
                q.deadline = tTime_GetMSTicks() + kReplyWaitMs;
                q.replies.clear();
                // what the device said unasked is taken first, as from its queue
                while (q.awaiting && !q.unclaimed.empty()) {
                    DevicePacket early = std::move(q.unclaimed.front());
                    q.unclaimed.pop_front();
                    sTakeReply(s, std::move(early));
                }
            }
            tLinkRef device = s->device;
            held.unlock();
            tErr err = tLink_PutPacket(device, &packet);
            held.lock();
            if (!core->server) {
                return false;
            }
            // only a request the routing waits for may be answered, or the
            // replies of later requests would go to the wrong clients
            if (err != tErrNone && due && q.awaiting && q.asked == asked) {
                q.awaiting = false;
                q.replies.clear();
                sSyncCommand(s, SERVER_CMD_DROPPED_PACKET, 0);
            }
        }
    } while (q.putAgain);
    q.putting = false;
    return true;
}

// Sends the packet to the client whose request it answers late; false when it
// is no such answer.
bool sDeliverLate(tServer* s, const DevicePacket& packet) {
    DeviceQueue& q = s->queue;
    uint64_t now = tTime_GetMSTicks();
    while (!q.overdue.empty() && q.overdue.front().until <= now) {
        q.overdue.pop_front();
    }
    if (q.awaiting && packet.key == q.askedKey) {
        return false; // the same question waits: the answer serves it
    }
    auto late = std::find_if(q.overdue.begin(), q.overdue.end(),
                             [&](const Overdue& o) { return o.key == packet.key; });
    if (late == q.overdue.end()) {
        return false;
    }
    sSendToClient(s, late->identity, reinterpret_cast<const uint8_t*>(packet.frame.data()),
                  packet.frame.size());
    if (packet.more) {
        late->until = now + kReplyWaitMs; // the rest of a multi-packet answer follows
    } else {
        q.overdue.erase(late);
    }
    return true;
}

// A packet from the device that is not a stream packet or a heartbeat.
void sOnDevicePacket(tServer* s, Held& held, DevicePacket packet) {
    DeviceQueue& q = s->queue;
    if (sDeliverLate(s, packet)) {
        return;
    }
    if (q.awaiting) {
        sTakeReply(s, std::move(packet));
        sPutRequests(s, held);
    } else if (q.unclaimed.size() < kMaxUnclaimed) {
        q.unclaimed.push_back(std::move(packet));
    }
}

void sCheckDeadline(tServer* s, Held& held) {
    DeviceQueue& q = s->queue;
    if (q.awaiting && tTime_GetMSTicks() >= q.deadline) {
        const std::string* asker = s->broker->oldestPending();
        if (q.askedKey.keyed && asker != nullptr) {
            if (q.overdue.size() >= kMaxOverdue) {
                q.overdue.pop_front();
            }
            q.overdue.push_back({q.askedKey, *asker, tTime_GetMSTicks() + kOverdueMs});
        }
        sFinishRequest(s);
        sPutRequests(s, held);
    }
}

// How long the broker task may sleep: until the waiting request's deadline at
// most. A request that starts on another thread meanwhile has its deadline
// further off than the task's longest sleep.
int sPollTimeout(const DeviceQueue& q) {
    if (!q.awaiting) {
        return kPollMs;
    }
    uint64_t now = tTime_GetMSTicks();
    return q.deadline <= now ? 0 : static_cast<int>(std::min<uint64_t>(q.deadline - now, kPollMs));
}

// A client's frame: routed, and put to the device when it is its turn. False
// when the server closed meanwhile.
bool sOnClientFrame(tServer* s, Held& held, const std::string& identity, const uint8_t* frame,
                    size_t length) {
    s->broker->onClientFrame(identity, frame, length);
    return sPutRequests(s, held);
}

// --- streaming filter (device link's receiving thread) ---

// Stream packets go to the subscribers in batches, heartbeats stay with the
// link engine (which answers them), and every other packet, the answer to a
// request, is routed at once.
bool sStreamingFilter(const tPacket* packet, void* reference) {
    auto* s = static_cast<tServer*>(reference);
    bool consumed = false;
    bool stream = tUEI_isStreamPacket(packet);
    if (stream) {
        size_t length = 0;
        if (tPacket_GetBytes(packet, s->batch + s->batchLength, sizeof s->batch - s->batchLength,
                             &length) == tErrNone) {
            s->batchLength = static_cast<uint16_t>(s->batchLength + length);
        }
        consumed = true;
    }
    bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
    if ((heartbeat || s->batchLength > SERVER_BATCH_FLUSH) && s->batchLength > 0) {
        Held held(s->core->lock);
        if (s->core->server) {
            s->broker->onStreamBatch(s->batch, s->batchLength);
        }
        s->batchLength = 0;
    }
    if (!stream && !heartbeat) {
        uint8_t wire[TPACKET_MAX_WIRE];
        size_t length = 0;
        if (tPacket_GetBytes(packet, wire, sizeof wire, &length) == tErrNone) {
            DevicePacket read{std::string(reinterpret_cast<char*>(wire), length), sKeyOf(*packet),
                              tServer_MoreFollows(packet)};
            Held held(s->core->lock);
            if (s->core->server != nullptr) {
                sOnDevicePacket(s, held, std::move(read));
            }
        }
        consumed = true;
    }
    return consumed;
}

// --- broker task ---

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

std::vector<std::string> sReceiveFrames(zsock_t* socket) {
    std::vector<std::string> frames;
    zmsg_t* msg = zmsg_recv(socket);
    if (msg == nullptr) {
        return frames;
    }
    for (zframe_t* f = zmsg_first(msg); f != nullptr; f = zmsg_next(msg)) {
        frames.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
    }
    zmsg_destroy(&msg);
    return frames;
}

void sHandleBeacon(tServer* s) {
    std::vector<std::string> frames = sReceiveFrames(zactor_sock(s->announcer));
    if (s->model.load() == 0 || frames.size() != 2) {
        return; // nothing to announce yet
    }
    const std::string& content = frames[1];
    bool request = content.size() >= DISCOVERY_BEACON_FILTER_SIZE &&
                   content.compare(0, DISCOVERY_BEACON_FILTER_SIZE, DISCOVERY_BEACON_FILTER) == 0;
    if (request && !s->publishing) {
        linkSpec spec = sAnnouncement(s);
        zsock_send(s->announcer, "sbi", "PUBLISH", reinterpret_cast<const byte*>(&spec),
                   sizeof spec, kPublishIntervalMs);
        s->publishTime = static_cast<int64_t>(tTime_GetMSTicks());
        s->publishing = true;
    }
}

// Routes the frames other processes sent, a burst at most, and ends a request
// whose time is up. Under the lock; returns whether more frames wait.
bool sServeFrontend(tServer* s, Held& held) {
    std::vector<std::string> frames;
    for (int i = 0; i < kBurst && sReceiveNow(s->frontend, &frames); i++) {
        if (frames.size() == 2 && !frames[0].empty() &&
            !sOnClientFrame(s, held, kRemoteClient + frames[0],
                            reinterpret_cast<const uint8_t*>(frames[1].data()), frames[1].size())) {
            return false;
        }
    }
    sCheckDeadline(s, held);
    return s->core->server && (zsock_events(s->frontend) & ZMQ_POLLIN) != 0;
}

void sBrokerTask(zsock_t* pipe, void* args) {
    auto* s = static_cast<tServer*>(args);
    // The frontend is watched through its descriptor, so that other threads may
    // use the socket under the lock while this one sleeps.
    zmq_pollitem_t items[4] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, zsock_fd(s->frontend), ZMQ_POLLIN, 0},
                               {nullptr, s->wakeFd, ZMQ_POLLIN, 0},
                               {zsock_resolve(s->announcer), 0, ZMQ_POLLIN, 0}};
    int count = s->announcerIsBeacon ? 4 : 3;
    zsock_signal(pipe, 0);
    while (true) {
        int timeout = 0;
        {
            // once closed the task only waits for its stop
            Held held(s->core->lock);
            timeout = !s->core->server          ? kPollMs
                      : sServeFrontend(s, held) ? 0
                                                : sPollTimeout(s->queue);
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
            sHandleBeacon(s);
        }
        if (s->publishing &&
            tTime_GetMSTicks() - static_cast<uint64_t>(s->publishTime) > kPublishSpanMs) {
            zstr_sendx(s->announcer, "SILENCE", nullptr);
            s->publishing = false;
        }
    }
    s->brokerDone.store(true, std::memory_order_release);
}

// --- multicast responder ---

// Opens the receiving endpoint on the first free request port and its
// answering endpoint; false when none could be had.
bool sOpenResponder(MulticastEndpoint** receive, MulticastEndpoint** send, int* offset) {
    in_addr group{};
    inet_pton(AF_INET, DISCOVERY_GROUP, &group);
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

void sMulticastResponder(zsock_t* pipe, void* args) {
    auto* s = static_cast<tServer*>(args);
    MulticastEndpoint* receive = nullptr;
    MulticastEndpoint* send = nullptr;
    int offset = -1;
    if (sOpenResponder(&receive, &send, &offset)) {
        s->responderOffset = offset;
    }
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
        if ((items[0].revents & ZMQ_POLLIN) != 0) {
            break;
        }
        if (count == 2 && (items[1].revents & ZMQ_POLLIN) != 0) {
            uint8_t request[4] = {};
            int got = tMulticast_Receive(receive, request, sizeof request);
            uint32_t magic = uint32_t(request[0]) | uint32_t(request[1]) << 8 |
                             uint32_t(request[2]) << 16 | uint32_t(request[3]) << 24;
            if (got == 4 && magic == DISCOVERY_MAGIC && s->model.load() != 0) {
                linkSpec spec = sAnnouncement(s);
                tMulticast_Send(send, &spec, sizeof spec);
            }
        }
    }
    tMulticast_Destroy(&receive);
    tMulticast_Destroy(&send);
    s->responderDone.store(true, std::memory_order_release);
}

// --- start ---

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
    zBeaconInterface_unlock();
    in_addr parsed{};
    bool ok = host != nullptr && inet_pton(AF_INET, host, &parsed) == 1;
    zstr_free(&host);
    if (!ok) {
        zactor_destroy(&beacon);
        return nullptr;
    }
    zsock_send(beacon, "sb", "SUBSCRIBE", reinterpret_cast<const byte*>(DISCOVERY_BEACON_FILTER),
               size_t(DISCOVERY_BEACON_FILTER_SIZE));
    zsock_set_rcvtimeo(zactor_sock(beacon), kBeaconReceiveMs);
    *hostAddress = parsed.s_addr;
    return beacon;
}

// Beacon mode for a server open to the network when the host has an IPv4
// interface (the first one stands in for the loopback address); else the
// multicast responder on the loopback interface.
void sChooseAnnouncer(tServer* s) {
    uint32_t interfaces[kMaxInterfaces];
    size_t count = tDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    s->announcerIsBeacon = !s->localOnly && count > 0;
    if (s->announcerIsBeacon && (s->interfaceAddress == 0 || s->interfaceAddress == kLoopback)) {
        s->interfaceAddress = interfaces[0];
    }
    if (!s->announcerIsBeacon) {
        s->hostAddress = kLoopback;
    }
}

bool sStartAnnouncer(tServer* s) {
    if (!s->announcerIsBeacon) {
        s->announcer = zactor_new(sMulticastResponder, s);
        return s->announcer != nullptr;
    }
    char text[16];
    if (tDiscovery_ConvertIPv4Interface(s->interfaceAddress, text, sizeof text) == 0) {
        return false;
    }
    s->announcer = sCreateBeacon(text, &s->hostAddress);
    return s->announcer != nullptr;
}

bool sBindFrontend(tServer* s) {
    char text[16] = "127.0.0.1";
    if (!s->localOnly &&
        tDiscovery_ConvertIPv4Interface(s->interfaceAddress, text, sizeof text) == 0) {
        return false;
    }
    zsock_set_router_mandatory(s->frontend, 1);
    // a client's frame is a packet or at most a batch of them
    zsock_set_maxmsgsize(s->frontend, SHARING_MAX_FRAME);
    int port = zsock_bind(s->frontend, "tcp://%s:*", text);
    if (port <= 0) {
        return false;
    }
    s->frontendPort = static_cast<uint16_t>(port);
    return true;
}

// Started servers of this process by the address and port their frontend
// listens at, for the client streams of this process to attach to.
std::mutex gLocalLock;
std::map<std::pair<uint32_t, uint16_t>, std::shared_ptr<tServerCore>>
    gLocalServers; // under gLocalLock

std::pair<uint32_t, uint16_t> sListensAt(const tServer* s) {
    return {s->localOnly ? kLoopback : s->interfaceAddress, s->frontendPort};
}

bool sAcceptAll(const tPacket*, void*) {
    return true;
}

// An actor has reported its end over its pipe; its flag, set as it ended, is
// seen here too (what the actor did comes before the record goes). Bounded, in
// case the actor never ran.
void sAwaitEnd(const std::atomic<bool>& done) {
    for (int i = 0; i < 1000 && !done.load(std::memory_order_acquire); i++) {
        std::this_thread::yield();
    }
}

} // namespace

tServer* tServer_Create(tLinkRef device, uint32_t interfaceAddress, bool localOnly) {
    linkEntryInfo info{};
    if (!tLinkManager_GetInfo(device, &info)) {
        return nullptr;
    }
    linkType advertised = INVALID;
    switch (info.type) {
    case USB:
        advertised = TETHER_USB;
        break;
    case TCPIP:
        advertised = TETHER_TCPIP;
        break;
    case SERIAL:
        advertised = TETHER_SERIAL;
        break;
    default:
        return nullptr;
    }
    auto* s = new (std::nothrow) tServer;
    if (s == nullptr) {
        return nullptr;
    }
    tCzmq_Init();
    s->check = TSERVER_CHECK;
    s->device = device;
    s->advertisedType = advertised;
    s->localOnly = localOnly;
    s->interfaceAddress = interfaceAddress == 0 ? kLoopback : interfaceAddress;
    s->serialNumber = info.ident0;
    return s;
}

tErr tServer_Start(tServer* s) {
    if (!sValid(s)) {
        return tErrParam;
    }
    // sockets
    s->frontend = zsock_new(ZMQ_ROUTER);
    if (s->frontend == nullptr) {
        return tErrResource;
    }
    // the frontend on the interface the announcer settles on, then the
    // announcer, which tells clients the frontend's port
    sChooseAnnouncer(s);
    if (!sBindFrontend(s) || !sStartAnnouncer(s)) {
        return tErrResource;
    }
    s->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wakeFd < 0) {
        return tErrResource;
    }
    s->broker = std::make_unique<tServerBroker>(
        [s](const uint8_t* frame, size_t length) {
            s->queue.requests.emplace_back(reinterpret_cast<const char*>(frame), length);
            return true;
        },
        [s](const std::string& identity, const uint8_t* frame, size_t length) {
            return sSendToClient(s, identity, frame, length);
        });
    {
        Held held(s->core->lock);
        s->core->server = s;
    }
    s->task = zactor_new(sBrokerTask, s);
    if (s->task == nullptr) {
        return tErrResource;
    }
    // stream packets from now on; what the device said before is nobody's reply
    if (tLink_InstallUserPacketFilter(s->device, sStreamingFilter, s) != tErrNone) {
        return tErrResource;
    }
    s->filterInstalled = true;
    tLink_DrainPackets(s->device, sAcceptAll, nullptr);
    std::lock_guard<std::mutex> hold(gLocalLock);
    gLocalServers[sListensAt(s)] = s->core;
    s->registered = true;
    return tErrNone;
}

tErr tServer_Destroy(tServer** server) {
    if (server == nullptr || !sValid(*server)) {
        return tErrParam;
    }
    tServer* s = *server;
    if (s->registered) {
        std::lock_guard<std::mutex> hold(gLocalLock);
        gLocalServers.erase(sListensAt(s));
    }
    if (s->filterInstalled) {
        // waits for a running filter call; fails harmlessly once the link is gone
        tLink_InstallUserPacketFilter(s->device, nullptr, nullptr);
    }
    {
        // from now on no client's frame comes in, and a thread that let the
        // lock go to put a request finds the server gone when it takes it back
        Held held(s->core->lock);
        s->core->server = nullptr;
    }
    if (s->task != nullptr) {
        zactor_destroy(&s->task);
        sAwaitEnd(s->brokerDone);
    }
    if (s->announcer != nullptr) {
        zactor_destroy(&s->announcer);
        if (!s->announcerIsBeacon) {
            sAwaitEnd(s->responderDone);
        }
    }
    zsock_destroy(&s->frontend);
    if (s->wakeFd >= 0) {
        close(s->wakeFd);
    }
    s->check = 0;
    delete s;
    *server = nullptr;
    return tErrNone;
}

tErr tServer_GetPort(tServer* server, uint16_t* port) {
    if (!sValid(server) || port == nullptr) {
        return tErrParam;
    }
    *port = server->frontendPort;
    return tErrNone;
}

tErr tServer_GetInterface(tServer* server, uint32_t* address) {
    if (!sValid(server) || address == nullptr) {
        return tErrParam;
    }
    *address = server->interfaceAddress;
    return tErrNone;
}

tErr tServer_SetModuleAddress(tServer* server, uint8_t address) {
    if (!sValid(server)) {
        return tErrParam;
    }
    server->moduleAddress = address;
    return tErrNone;
}

tErr tServer_SetModel(tServer* server, uint8_t model) {
    if (!sValid(server)) {
        return tErrParam;
    }
    server->model = model;
    return tErrNone;
}

tErr tServer_FlushFIFO(tServer* server) {
    if (!sValid(server)) {
        return tErrParam;
    }
    Held held(server->core->lock);
    if (!server->core->server) {
        return tErrParam;
    }
    server->broker->flush();
    return tErrNone;
}

tErr tServer_GetAnnouncement(tServer* server, linkSpec* spec) {
    if (!sValid(server) || spec == nullptr) {
        return tErrParam;
    }
    *spec = sAnnouncement(server);
    return tErrNone;
}

int tServer_GetResponderOffset(tServer* server) {
    return sValid(server) ? server->responderOffset.load() : -1;
}

std::shared_ptr<tSharingLocalPort> tServer_AttachLocal(uint32_t address, uint16_t port) {
    std::shared_ptr<tServerCore> core;
    {
        std::lock_guard<std::mutex> hold(gLocalLock);
        auto found = gLocalServers.find({address, port});
        if (found == gLocalServers.end()) {
            return nullptr;
        }
        core = found->second;
    }
    auto local = std::make_shared<tSharingLocalPort>();
    if (!local->valid()) {
        return nullptr;
    }
    Held held(core->lock);
    if (!core->server) {
        return nullptr;
    }
    tServer* s = core->server;
    local->identity_ = kLocalClient + std::to_string(++s->localCount);
    local->core_ = core;
    s->localPorts[local->identity_] = local.get();
    return local;
}

// --- local ports ---

tSharingLocalPort::tSharingLocalPort() : notice_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

tSharingLocalPort::~tSharingLocalPort() {
    if (core_) {
        Held held(core_->lock);
        if (core_->server != nullptr) {
            core_->server->localPorts.erase(identity_);
        }
    }
    if (notice_ >= 0) {
        close(notice_);
    }
}

bool tSharingLocalPort::send(const uint8_t* frame, size_t length) {
    if (!core_ || length > SHARING_MAX_FRAME) {
        return false;
    }
    Held held(core_->lock);
    return core_->server != nullptr &&
           sOnClientFrame(core_->server, held, identity_, frame, length);
}

void tSharingLocalPort::deliver(const uint8_t* frame, size_t length) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (inbox_.size() >= kLocalInbox) {
            return;
        }
        inbox_.emplace_back(reinterpret_cast<const char*>(frame), length);
    }
    uint64_t one = 1;
    (void)!write(notice_, &one, sizeof one);
}

bool tSharingLocalPort::take(std::string* frame) {
    std::lock_guard<std::mutex> hold(lock_);
    if (inbox_.empty()) {
        return false;
    }
    *frame = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

bool tSharingLocalPort::waiting() {
    std::lock_guard<std::mutex> hold(lock_);
    return !inbox_.empty();
}

void tSharingLocalPort::clearNotice() {
    uint64_t notices = 0;
    (void)!read(notice_, &notices, sizeof notices);
}
