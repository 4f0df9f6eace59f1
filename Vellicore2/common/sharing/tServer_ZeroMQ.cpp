#include "tServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <czmq.h>
#include <mutex>
#include <new>
#include <string>
#include <vector>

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
constexpr uint32_t kWaitSliceMs = 50; // how soon a waiting sync worker notices a stop
constexpr int kPublishIntervalMs = 100;
constexpr uint64_t kPublishSpanMs = 2000;
constexpr int kBeaconReceiveMs = 100;
constexpr int kResponderSearches = 50;
constexpr size_t kMaxInterfaces = 50;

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
    // broker task only
    int64_t publishTime = 0;
    bool publishing = false;
    zactor_t* broker = nullptr;
    zactor_t* syncWorker = nullptr;
    zactor_t* announcer = nullptr; // the beacon or the multicast responder
    bool announcerIsBeacon = false;
    uint16_t frontendPort = 0;
    zsock_t* frontend = nullptr; // broker task
    // the sync and streaming pairs join threads of this process only, over
    // in-process endpoints that no other process can reach
    zsock_t* syncWorkerSide = nullptr;         // sync worker
    zsock_t* syncBrokerSide = nullptr;         // broker task
    zsock_t* streamingFilterSide = nullptr;    // device link's receiving thread (filter)
    zsock_t* streamingBrokerSide = nullptr;    // broker task
    uint8_t batch[SERVER_BATCH_CAPACITY] = {}; // filter only
    uint16_t batchLength = 0;                  // filter only
    uint32_t hostAddress = kLoopback;
    std::atomic<int> responderOffset{-1};
    std::atomic<bool> stopping{false};
    bool filterInstalled = false;
};

namespace {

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

// --- streaming filter (device link's receiving thread) ---

bool sStreamingFilter(const tPacket* packet, void* reference) {
    auto* s = static_cast<tServer*>(reference);
    bool consumed = false;
    if (tUEI_isStreamPacket(packet)) {
        size_t length = 0;
        if (tPacket_GetBytes(packet, s->batch + s->batchLength, sizeof s->batch - s->batchLength,
                             &length) == tErrNone) {
            s->batchLength = static_cast<uint16_t>(s->batchLength + length);
        }
        consumed = true;
    }
    bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
    if ((heartbeat || s->batchLength > SERVER_BATCH_FLUSH) && s->batchLength > 0) {
        // a broker that cannot keep up loses the batch rather than stall the link
        zmq_send(zsock_resolve(s->streamingFilterSide), s->batch, s->batchLength, ZMQ_DONTWAIT);
        s->batchLength = 0;
    }
    return consumed;
}

// --- broker task ---

// One frame to a client. False only when the client is gone for good; a
// client that does not read loses the frame.
bool sSendToClient(tServer* s, const std::string& identity, const uint8_t* frame, size_t length) {
    void* socket = zsock_resolve(s->frontend);
    if (zmq_send(socket, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
        return errno != EHOSTUNREACH;
    }
    zmq_send(socket, frame, length, ZMQ_DONTWAIT);
    return true;
}

// Reads one message from a socket as its frames' bytes.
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

void sBrokerTask(zsock_t* pipe, void* args) {
    auto* s = static_cast<tServer*>(args);
    void* syncSocket = zsock_resolve(s->syncBrokerSide);
    tServerBroker broker(
        [&](const uint8_t* frame, size_t length) {
            return zmq_send(syncSocket, frame, length, ZMQ_DONTWAIT) >= 0;
        },
        [&](const std::string& identity, const uint8_t* frame, size_t length) {
            return sSendToClient(s, identity, frame, length);
        });
    void* sockets[5] = {pipe, s->syncBrokerSide, s->frontend, s->streamingBrokerSide, s->announcer};
    int count = s->announcerIsBeacon ? 5 : 4;
    zsock_signal(pipe, 0);
    while (true) {
        int ready = tSharing_Poll(sockets, count, kPollMs);
        if (ready < 0) {
            break;
        }
        if ((ready & 1) != 0) {
            zmsg_t* msg = zmsg_recv(pipe);
            int signal = msg != nullptr ? zmsg_signal(msg) : -1;
            zmsg_destroy(&msg);
            if (signal != TSERVER_SIGNAL_FLUSH) {
                break;
            }
            broker.flush();
        }
        if ((ready & 2) != 0) {
            zframe_t* frame = zframe_recv(s->syncBrokerSide);
            if (frame != nullptr) {
                broker.onSyncFrame(zframe_data(frame), zframe_size(frame));
                zframe_destroy(&frame);
            }
        }
        if ((ready & 4) != 0) {
            std::vector<std::string> frames = sReceiveFrames(s->frontend);
            if (frames.size() == 2) {
                broker.onClientFrame(frames[0], reinterpret_cast<const uint8_t*>(frames[1].data()),
                                     frames[1].size());
            }
        }
        if ((ready & 8) != 0) {
            zframe_t* frame = zframe_recv(s->streamingBrokerSide);
            if (frame != nullptr) {
                broker.onStreamBatch(zframe_data(frame), zframe_size(frame));
                zframe_destroy(&frame);
            }
        }
        if ((ready & 16) != 0) {
            sHandleBeacon(s);
        }
        if (s->publishing &&
            tTime_GetMSTicks() - static_cast<uint64_t>(s->publishTime) > kPublishSpanMs) {
            zstr_sendx(s->announcer, "SILENCE", nullptr);
            s->publishing = false;
        }
    }
}

// --- sync worker ---

// Waits for the device's next packet, in slices so that a stop is noticed.
tPacket* sAwaitDevice(tServer* s, uint32_t timeoutMs) {
    uint64_t start = tTime_GetMSTicks();
    while (!s->stopping.load()) {
        uint64_t elapsed = tTime_GetMSTicks() - start;
        if (elapsed >= timeoutMs) {
            return nullptr;
        }
        uint32_t slice =
            static_cast<uint32_t>(std::min<uint64_t>(timeoutMs - elapsed, kWaitSliceMs));
        tPacket* packet = tLink_AwaitPacket(s->device, slice);
        if (packet != nullptr) {
            return packet;
        }
        if (!tLinkManager_GetRecord(s->device)) {
            tTime_MSSleep(slice); // the link is gone: wait out the time all the same
        }
    }
    return nullptr;
}

void sSendCommand(void* socket, uint8_t command, uint16_t count) {
    const uint8_t frame[SERVER_CMD_SIZE] = {command, static_cast<uint8_t>(count >> 8),
                                            static_cast<uint8_t>(count & 0xFF)};
    zmq_send(socket, frame, sizeof frame, 0);
}

void sSyncRequest(tServer* s, void* socket, const uint8_t* frame, size_t length) {
    tPacket packet;
    if (!tServer_FrameToPacket(frame, length, &packet)) {
        return; // bad packet
    }
    bool due = tServer_ReplyDue(&packet);
    if (tLink_PutPacket(s->device, &packet) != tErrNone) {
        // only a request the broker waits for may be answered, or the replies
        // of later requests would go to the wrong clients
        if (due) {
            sSendCommand(socket, SERVER_CMD_DROPPED_PACKET, 0);
        }
        return;
    }
    if (!due) {
        return;
    }
    std::vector<tPacket*> replies;
    tPacket* reply = sAwaitDevice(s, kReplyWaitMs);
    while (reply != nullptr) {
        replies.push_back(reply);
        bool more = tUEI_isUEIPayload(reply) && tUEI_getBytesFullPacket(reply) &&
                    tUEI_getBytesContinue(reply) != 0;
        reply = more ? sAwaitDevice(s, kReplyWaitMs) : nullptr;
    }
    if (replies.empty()) {
        sSendCommand(socket, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(replies.size(), 0xFFFF));
    sSendCommand(socket, SERVER_CMD_INCOMING_PACKETS, count);
    for (size_t i = 0; i < replies.size(); i++) {
        uint8_t wire[TPACKET_MAX_WIRE];
        size_t size = 0;
        if (i < count && tPacket_GetBytes(replies[i], wire, sizeof wire, &size) == tErrNone) {
            zmq_send(socket, wire, size, 0);
        }
        tPacket_Destroy(&replies[i]);
    }
}

void sSyncWorker(zsock_t* pipe, void* args) {
    auto* s = static_cast<tServer*>(args);
    void* socket = zsock_resolve(s->syncWorkerSide);
    void* sockets[2] = {pipe, s->syncWorkerSide};
    zsock_signal(pipe, 0);
    while (true) {
        int ready = tSharing_Poll(sockets, 2, kPollMs);
        if (ready < 0 || (ready & 1) != 0) {
            break; // any control message ends the worker
        }
        if ((ready & 2) != 0) {
            zframe_t* frame = zframe_recv(s->syncWorkerSide);
            if (frame != nullptr) {
                sSyncRequest(s, socket, zframe_data(frame), zframe_size(frame));
                zframe_destroy(&frame);
            }
        }
    }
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

bool sAcceptAll(const tPacket*, void*) {
    return true;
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
    tSharing_InitCzmq();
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
    // in-process pairs: the sync pair is limited by the broker's pending bound
    if (tSharing_InprocPair("server", "streaming", false, &s->streamingBrokerSide,
                            &s->streamingFilterSide) != tErrNone ||
        tSharing_InprocPair("server", "sync", true, &s->syncBrokerSide, &s->syncWorkerSide) !=
            tErrNone) {
        return tErrResource;
    }
    s->broker = zactor_new(sBrokerTask, s);
    s->syncWorker = zactor_new(sSyncWorker, s);
    if (s->broker == nullptr || s->syncWorker == nullptr) {
        return tErrResource;
    }
    // stream packets from now on; what the device said before is nobody's reply
    if (tLink_InstallUserPacketFilter(s->device, sStreamingFilter, s) != tErrNone) {
        return tErrResource;
    }
    s->filterInstalled = true;
    tLink_DrainPackets(s->device, sAcceptAll, nullptr);
    return tErrNone;
}

tErr tServer_Destroy(tServer** server) {
    if (server == nullptr || !sValid(*server)) {
        return tErrParam;
    }
    tServer* s = *server;
    if (s->filterInstalled) {
        // waits for a running filter call; fails harmlessly once the link is gone
        tLink_InstallUserPacketFilter(s->device, nullptr, nullptr);
    }
    s->stopping = true;
    zactor_destroy(&s->syncWorker);
    zactor_destroy(&s->broker);
    zactor_destroy(&s->announcer);
    zsock_destroy(&s->frontend);
    zsock_destroy(&s->syncWorkerSide);
    zsock_destroy(&s->syncBrokerSide);
    zsock_destroy(&s->streamingFilterSide);
    zsock_destroy(&s->streamingBrokerSide);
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
    if (!sValid(server) || server->broker == nullptr) {
        return tErrParam;
    }
    zsock_signal(server->broker, TSERVER_SIGNAL_FLUSH);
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
