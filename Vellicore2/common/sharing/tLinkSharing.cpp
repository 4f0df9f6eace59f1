// Client links to link-sharing servers, and the server around a device link.
#include "tLinkSharing.h"

#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkManagerInternal.h"
#include "tOwned.h"
#include "tServer_ZeroMQ.h"
#include "tStream_ZeroMQClient.h"
#include "tUEI.h"
#include "unix_time.h"

namespace {

// Opens client links to servers and wraps a device link in a server. tLink_CreateServer registers
// a server with the device's entry, starts it, connects a client to it and pairs the two links;
// sLearnServerDetails then queries the device through that client and hands the results to the
// server. The order matters for clean-up, because pairing changes what destroying the client takes
// with it.
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order
constexpr int kLearnAttempts = 5;
constexpr uint64_t kLearnRetryMs = 10;
constexpr uint32_t kLearnWaitMs = 1000;
// Model request: a get of system option 8, entity 0.
constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kModelOption = 0x48;
constexpr uint8_t kModelIndex = 0x20;

tStream* sReopenClient(const linkEntryInfo* entry, tErr* error) {
    tStream* stream = nullptr;
    *error = tStream_CreateClient(entry->ident0, static_cast<uint16_t>(entry->ident1), &stream);
    return stream;
}

struct ServerTarget {
    uint32_t address;
    uint16_t port;
};

tErr sOpenClient(void* reference, tStream** stream) {
    auto* target = static_cast<ServerTarget*>(reference);
    return tStream_CreateClient(target->address, target->port, stream);
}

void sDestroyServer(tServer** server) {
    tServer_Destroy(server);
}

// Sends the packet and waits for whatever comes back next.
PacketPtr sAsk(tLinkRef client, uint8_t address, uint8_t size, const uint8_t* data) {
    // Gives the packet constructor a non-null pointer even when there is no data to send.
    static const uint8_t kNone = 0;
    PacketPtr request(tPacket_CreateWithData(address, size, data != nullptr ? data : &kNone));
    // A packet that cannot be made or sent gives null just as a missing answer does, so the caller
    // reports each of these as tErrTimeout.
    if (!request || tLink_PutPacket(client, request.get()) != tErrNone) {
        return nullptr;
    }
    return PacketPtr(tLink_AwaitPacket(client, kLearnWaitMs));
}

// Asks the device, through the server, for its module address and model and
// tells the server both (0 for what could not be learnt).
tErr sLearnServerDetails(tLinkRef client, tServer* server) {
    tErr err = tErrNone;
    uint8_t module = 0;
    PacketPtr reply = sAsk(client, TPACKET_ADDRESS_QUERY, 0, nullptr);
    if (!reply) {
        err = tErrTimeout;
    } else if (reply->dataSize != 0 || reply->address == 0) {
        err = tErrIO;
    } else {
        // The module address is taken from the sender field of the empty reply; 0 is refused above
        // because it stands for "not learnt".
        module = reply->address;
    }
    // Also stored after a failure, so a failed retry resets the server's value to 0.
    tServer_SetModuleAddress(server, module);
    uint8_t model = 0;
    if (err == tErrNone) {
        const uint8_t request[3] = {kSystemCommand, kModelOption, kModelIndex};
        reply = sAsk(client, module, sizeof request, request);
        if (!reply) {
            err = tErrTimeout;
        } else if (reply->dataSize == 4 && reply->address == module &&
                   reply->data[0] == kSystemCommand) {
            // Taken only from a four-byte reply that comes from the module just learnt and repeats
            // the command byte.
            model = reply->data[3];
        } else {
            err = tErrIO;
        }
    }
    tServer_SetModel(server, model);
    if (err != tErrNone) {
        tServer_FlushFIFO(server); // a late answer must not meet the next request
    }
    return err;
}

} // namespace

tLinkRef tLink_CreateClient(uint32_t address, uint16_t port, tLinkRef existing) {
    ServerTarget target{address, port};
    tLinkBlueprint bp;
    bp.ident0 = address;
    bp.ident1 = port;
    bp.type = TETHER;
    bp.existing = existing;
    bp.reopen = sReopenClient;
    bp.open = sOpenClient;
    // Points into this call's stack frame, so sOpenClient can use it only while tLink_CreateFrom
    // runs; sReopenClient reads the address and port from the link entry instead.
    bp.openReference = &target;
    if (existing == 0) {
        // A fresh count tells this entry apart from others with the same address and port.
        bp.ident2 = tLinkManager_NextClientCount();
    }
    return tLink_CreateFrom(bp);
}

tLinkRef tLink_CreateServer(tLinkRef device, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
    linkEntryInfo info{};
    if (port == nullptr || interfaceAddress == nullptr || device == 0 ||
        !tLinkManager_GetInfo(device, &info)) {
        return 0;
    }
    // server on the device link
    tServer* server = tServer_Create(device, *interfaceAddress, localOnly);
    if (server == nullptr) {
        return 0;
    }
    tLinkManager_SetServer(device, server, sDestroyServer);
    if (tServer_Start(server) != tErrNone) {
        // The entry lets go of the server before it is destroyed, so it keeps no pointer to freed
        // memory. The device link itself stays open.
        tLinkManager_SetServer(device, nullptr, nullptr);
        tServer_Destroy(&server);
        return 0;
    }
    uint32_t serving = 0;
    tServer_GetPort(server, port);
    tServer_GetInterface(server, &serving);
    // a client of it, which from now on holds the device link
    tLinkRef client = tLink_CreateClient(localOnly ? kLoopback : serving, *port, 0);
    if (client == 0) {
        tLinkManager_SetServer(device, nullptr, nullptr);
        tServer_Destroy(&server);
        return 0;
    }
    tLinkManager_SetPairedLink(client, device);
    tErr err = tErrTimeout;
    // err starts as a time-out so that the first attempt runs; the first success ends the loop.
    for (int attempt = 0; attempt < kLearnAttempts && err != tErrNone; attempt++) {
        if (attempt > 0) {
            tTime_MSSleep(kLearnRetryMs);
        }
        err = sLearnServerDetails(client, server);
    }
    if (err != tErrNone) {
        // After pairing, the client holds the device link, so this one call also ends the device
        // link and the server. The failure paths above came before pairing and had to destroy the
        // server themselves.
        tLink_Destroy(&client);
        return 0;
    }
    *interfaceAddress = serving;
    return client;
}
