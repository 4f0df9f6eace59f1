// Server discovery by multicast on the loopback interface and by beacons on a network.
#include "tNetworkDiscovery.h"

#include <arpa/inet.h>
#include <cstring>
#include <czmq.h>
#include <vector>

#include "tCzmq.h"
#include "tDiscoveryProtocol.h"
#include "tMulticast.h"
#include "zBeaconInterface.h"

namespace {

// Finds link-sharing servers and hands each new specifier to a caller's callback, by one of two
// routes that tDiscovery_Enumerate_tEtherModules picks. The local route asks each server number in
// turn over loopback multicast; the network route publishes a CZMQ beacon on one interface and
// listens for others. Both pass received bytes to sOffer, which parses them, drops repeats and
// calls the callback. A Run carries the callback, the specifiers already offered and the count
// through one enumeration. The beacon route must hold the interface lock, because CZMQ reads a
// process-wide setting when the beacon is configured.
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order
constexpr size_t kMaxInterfaces = 50;
// Bounds the listening time: 22 rounds of at most 100 ms each give up to 2.2 s.
constexpr int kBeaconRounds = 22;
constexpr int kBeaconReceiveMs = 100;
constexpr int kBeaconIntervalMs = 100;

// One discovery run: what was taken so far and how to hand on the next one.
struct Run {
    ModuleFoundCallback callback;
    void* reference;
    bool localOnly;
    uint32_t hostAddress; // beacon runs: the address the beacon reported
    std::vector<linkSpec> seen;
    uint8_t count = 0;
};

// All four fields must match for a repeat, so one device shared on two ports counts as two
// specifiers.
bool _isNewSpec(const Run& run, const linkSpec& spec) {
    for (const linkSpec& s : run.seen) {
        if (s.serialNumber == spec.serialNumber && s.ipAddress == spec.ipAddress &&
            s.ipPort == spec.ipPort && s.type == spec.type) {
            return false;
        }
    }
    return true;
}

// Offers one received specifier; returns false when the callback asks to stop.
bool sOffer(Run& run, const uint8_t* bytes, size_t length) {
    linkSpec spec;
    if (!tDiscovery_ParseOffer(bytes, length, &spec)) {
        return true; // not a specifier (our own beacon among others), or not a server's
    }
    if (!_isNewSpec(run, spec)) {
        return true;
    }
    if (run.localOnly && spec.ipAddress != kLoopback &&
        (run.hostAddress == 0 || spec.ipAddress != run.hostAddress)) {
        return true;
    }
    // Recorded before the callback and whatever it answers, so a server that repeats its beacon is
    // offered once, even if the callback did not take it.
    run.seen.push_back(spec);
    bool found = false;
    bool goOn = run.callback(&spec, &found, run.reference);
    // Taking a specifier and going on are separate answers: the callback can take this one and
    // still end the run.
    if (found) {
        run.count++;
    }
    return goOn;
}

uint8_t _findLinkSpecs_multicast(Run& run) {
    in_addr group{};
    inet_pton(AF_INET, DISCOVERY_GROUP, &group);
    bool goOn = true;
    // Server number i owns a pair of ports, the request port plus i and the reply port plus i; the
    // two offsets must stay equal for an answer to arrive where it is awaited.
    for (int i = 0; i < DISCOVERY_PORT_COUNT && goOn; i++) {
        // a free request port means no server holds this number
        auto requestPort = static_cast<uint16_t>(DISCOVERY_REQUEST_PORT + i);
        MulticastEndpoint* probe =
            tMulticast_Create(kLoopback, group.s_addr, requestPort, MULTICAST_MODE_RECEIVE);
        if (probe != nullptr) {
            // The probe has to release the port at once, or a server starting now could not bind
            // it.
            tMulticast_Destroy(&probe);
            continue;
        }
        // the reply endpoint first, so that no answer is missed
        MulticastEndpoint* reply = tMulticast_Create(
            kLoopback, group.s_addr, static_cast<uint16_t>(DISCOVERY_REPLY_PORT + i),
            MULTICAST_MODE_RECEIVE);
        MulticastEndpoint* request =
            reply != nullptr
                ? tMulticast_Create(kLoopback, group.s_addr, requestPort, MULTICAST_MODE_SEND)
                : nullptr;
        // The magic goes out lowest byte first whatever the host's byte order; a value of
        // 0x11223344 would be sent as 44 33 22 11.
        const uint8_t magic[4] = {DISCOVERY_MAGIC & 0xFF, (DISCOVERY_MAGIC >> 8) & 0xFF,
                                  (DISCOVERY_MAGIC >> 16) & 0xFF, DISCOVERY_MAGIC >> 24};
        if (request != nullptr && tMulticast_Send(request, magic, sizeof magic) == 4) {
            // one byte more than a specifier tells a longer datagram apart
            uint8_t answer[sizeof(linkSpec) + 1];
            // Waits up to the 1 s time-out for a single answer. A 128-byte specifier gives 128,
            // while a 200-byte datagram is cut to 129 and refused by tDiscovery_ParseOffer for its
            // length.
            int got = tMulticast_Receive(reply, answer, sizeof answer);
            if (got > 0) {
                goOn = sOffer(run, answer, static_cast<size_t>(got));
            }
        }
        // Also reached when one or both endpoints could not be made; tMulticast_Destroy just
        // returns -2 for a null one.
        tMulticast_Destroy(&request);
        tMulticast_Destroy(&reply);
    }
    return run.count;
}

// Runs the beacon actor through configure, publish, subscribe and listen. Call it with the
// interface lock held and the interface set, as _findLinkSpecs_beaconHelper does.
uint8_t _findLinkSpecs_beacon(Run& run) {
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) {
        return 0;
    }
    zsock_send(beacon, "si", "CONFIGURE", DISCOVERY_BEACON_PORT);
    // The actor answers CONFIGURE with its host address, or with empty text when it could not set
    // up its socket. This reply must be read first, or the loop below would take it for a beacon.
    char* host = zstr_recv(beacon);
    in_addr parsed{};
    if (host != nullptr && inet_pton(AF_INET, host, &parsed) == 1) {
        run.hostAddress = parsed.s_addr;
    }
    bool configured = host != nullptr && host[0] != '\0';
    zstr_free(&host);
    if (configured) {
        zsock_send(beacon, "sbi", "PUBLISH", reinterpret_cast<const byte*>(DISCOVERY_BEACON_FILTER),
                   size_t(DISCOVERY_BEACON_FILTER_SIZE), kBeaconIntervalMs);
        // The zero-length filter lets every beacon on the port through; sOffer does the choosing.
        zsock_send(beacon, "sb", "SUBSCRIBE", reinterpret_cast<const byte*>(""), size_t(0));
        zsock_set_rcvtimeo(zactor_sock(beacon), kBeaconReceiveMs);
        bool goOn = true;
        for (int round = 0; round < kBeaconRounds && goOn; round++) {
            zmsg_t* msg = zmsg_recv(beacon); // sender's address, then the beacon
            // No beacon came within 100 ms; the round is used up and listening goes on.
            if (msg == nullptr) {
                continue;
            }
            // The frame still belongs to msg, so sOffer has to finish with its bytes before
            // zmsg_destroy; it copies them into a linkSpec.
            zframe_t* content = zmsg_size(msg) == 2 ? zmsg_last(msg) : nullptr;
            if (content != nullptr) {
                goOn = sOffer(run, zframe_data(content), zframe_size(content));
            }
            zmsg_destroy(&msg);
        }
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zactor_destroy(&beacon);
    return run.count;
}

// The lock is held for the whole run, callback calls included. The callback must therefore not
// call a locking zBeaconInterface function, since the mutex is not recursive.
uint8_t _findLinkSpecs_beaconHelper(Run& run, const char* interfaceText) {
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) {
        return 0;
    }
    uint8_t count = _findLinkSpecs_beacon(run);
    zBeaconInterface_restoreAndUnlock();
    return count;
}

} // namespace

bool tDiscovery_ParseOffer(const uint8_t* bytes, size_t length, linkSpec* spec) {
    if (bytes == nullptr || spec == nullptr || length != sizeof(linkSpec)) {
        return false;
    }
    linkSpec offered;
    // Copying avoids reading a linkSpec through a pointer that may not be aligned for it.
    std::memcpy(&offered, bytes, sizeof offered);
    // only what a server announces: a shared link of a device with a serial number
    if (!isTETHER(offered.type) || offered.serialNumber == 0) {
        return false;
    }
    *spec = offered;
    return true;
}

size_t tDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity) {
    if (addresses == nullptr) {
        return 0;
    }
    tCzmq_Init();
    ziflist_t* list = ziflist_new();
    size_t count = 0;
    for (const char* name = ziflist_first(list); name != nullptr && count < capacity;
         name = ziflist_next(list)) {
        in_addr parsed{};
        const char* text = ziflist_address(list);
        // Addresses that are not IPv4 are passed over without using up a place in the array.
        if (text != nullptr && inet_pton(AF_INET, text, &parsed) == 1) {
            addresses[count++] = parsed.s_addr;
        }
    }
    ziflist_destroy(&list);
    return count;
}

size_t tDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length) {
    if (buffer == nullptr || length < INET_ADDRSTRLEN) {
        return 0;
    }
    std::memset(buffer, 0, length);
    in_addr a{address};
    if (inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(length)) == nullptr) {
        return 0;
    }
    return std::strlen(buffer);
}

uint8_t tDiscovery_Enumerate_tEtherModules(ModuleFoundCallback callback, void* reference,
                                           uint32_t networkInterface) {
    if (callback == nullptr) {
        return 0;
    }
    bool local = networkInterface == 0 || networkInterface == kLoopback;
    uint32_t interfaces[kMaxInterfaces];
    size_t count = tDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    // A host that lists no IPv4 interface is searched locally too, whatever interface was asked
    // for.
    if (local || count == 0) {
        Run run{callback, reference, true, kLoopback, {}, 0};
        return _findLinkSpecs_multicast(run);
    }
    char text[INET_ADDRSTRLEN];
    if (tDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) {
        return 0;
    }
    Run run{callback, reference, false, 0, {}, 0};
    return _findLinkSpecs_beaconHelper(run, text);
}
