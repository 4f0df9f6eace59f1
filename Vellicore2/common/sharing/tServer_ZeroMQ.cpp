// The link-sharing server's life: made for a device link, started (frontend, announcer,
// broker task, the link's filter), its settings read and set, and destroyed.
#include "tServer_ZeroMQ.h"

#include <cstring>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

#include "tCzmq.h"
#include "tLink.h"
#include "tLinkManagerInternal.h"
#include "tNetworkDiscovery.h"
#include "tServer_private.h"

using sharing::Held;
using sharing::kLoopback;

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

// The announcer tells what sAnnouncement says once the model is known.
bool sStartAnnouncer(tServer* s) {
    s->announcer = tServerAnnouncer::start(
        s->announcerIsBeacon, s->interfaceAddress,
        [s](linkSpec* spec) {
            if (s->model.load() == 0) {
                return false;
            }
            *spec = sAnnouncement(s);
            return true;
        },
        &s->hostAddress);
    return s->announcer != nullptr;
}

sharing::ListenAt sListensAt(const tServer* s) {
    return {s->localOnly ? kLoopback : s->interfaceAddress, s->frontendPort};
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
    s->announcerIsBeacon = tServerAnnouncer::choosesBeacon(s->localOnly, &s->interfaceAddress);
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
            return sharing::sendToClient(s, identity, frame, length);
        });
    {
        Held held(s->core->lock);
        s->core->server = s;
    }
    s->task = zactor_new(sharing::brokerTask, s);
    if (s->task == nullptr) {
        return tErrResource;
    }
    // stream packets from now on; what the device said before is nobody's reply
    if (tLink_InstallUserPacketFilter(s->device, sharing::streamingFilter, s) != tErrNone) {
        return tErrResource;
    }
    s->filterInstalled = true;
    tLink_DrainPackets(s->device, sAcceptAll, nullptr);
    sharing::registerServer(sListensAt(s), s->core);
    s->registered = true;
    return tErrNone;
}

tErr tServer_Destroy(tServer** server) {
    if (server == nullptr || !sValid(*server)) {
        return tErrParam;
    }
    tServer* s = *server;
    if (s->registered) {
        sharing::unregisterServer(sListensAt(s));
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
        tCzmq_AwaitActorEnd(s->brokerDone);
    }
    s->announcer.reset();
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
    return sValid(server) && server->announcer ? server->announcer->responderOffset() : -1;
}
