// A program of the family that shares a device or uses a shared one, for the
// link-sharing tests' separate processes. Each mode prints one "result ..."
// line on standard output and exits 0 when its own checks held.
//
//   serve DEVICE_PORT SERIAL [INTERFACE]   share the vellicore-sim device on
//       127.0.0.1:DEVICE_PORT (local-only, or open on INTERFACE); prints
//       "serving PORT", then waits for SIGTERM and takes the server down.
//   echo PORT TAG COUNT       COUNT pipelined echo requests; every reply must be
//       this process's own, in order
//   name PORT TEXT ROUNDS     sets the device name (a multi-packet bytes value)
//       ROUNDS times; prints how many sets the device refused
//   stream PORT MS            subscribes to the device's streams for MS, stops
//       them, and prints how many stream packets arrived
//   lose PORT                 sends a request the device does not answer
//   timed PORT                one echo; prints how long the program waited for it
//   route PORT                sends route-on and route-off packets, then an echo
//   junk INTERFACE SIZE MS    publishes a beacon of SIZE bytes on INTERFACE for MS
#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkSharing.h"
#include "tStreamsocket.h"
#include "tUEI.h"
#include "unix_time.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
volatile sig_atomic_t gStop = 0;

bool put(tLinkRef link, uint8_t address, const Bytes& data) {
    static const uint8_t kNone = 0; // an empty packet still needs a data pointer
    tPacket* p =
        tPacket_CreateWithData(address, uint8_t(data.size()), data.empty() ? &kNone : data.data());
    tErr err = tLink_PutPacket(link, p);
    tPacket_Destroy(&p);
    return err == tErrNone;
}

Bytes next(tLinkRef link, uint32_t timeoutMs, uint8_t* from = nullptr) {
    tPacket* p = tLink_AwaitPacket(link, timeoutMs);
    if (p == nullptr) {
        return {};
    }
    Bytes data(p->data, p->data + p->dataSize);
    if (from != nullptr) {
        *from = p->address;
    }
    tPacket_Destroy(&p);
    return data;
}

// The device's module address, asked through the server.
uint8_t moduleOf(tLinkRef link) {
    put(link, TPACKET_ADDRESS_QUERY, {});
    uint8_t from = 0;
    tPacket* p = tLink_AwaitPacket(link, 3000);
    if (p != nullptr) {
        from = p->address;
        tPacket_Destroy(&p);
    }
    return from;
}

int serve(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    uint16_t devicePort = uint16_t(std::atoi(argv[2]));
    uint32_t serial = uint32_t(std::strtoul(argv[3], nullptr, 16));
    uint32_t iface = htonl(INADDR_LOOPBACK);
    bool localOnly = argc < 5;
    if (!localOnly) {
        inet_pton(AF_INET, argv[4], &iface);
    }
    std::signal(SIGTERM, [](int) { gStop = 1; });
    // the device may still be starting
    tLinkRef device = 0;
    for (int i = 0; i < 50 && device == 0; i++) {
        device = tLink_CreateTCPIP(serial, htonl(INADDR_LOOPBACK), devicePort);
        if (device == 0) {
            tTime_MSSleep(100);
        }
    }
    if (device == 0) {
        std::printf("result no-device\n");
        return 1;
    }
    uint16_t port = 0;
    tLinkRef client = tLink_CreateServer(device, &port, &iface, localOnly);
    if (client == 0) {
        std::printf("result no-server\n");
        return 1;
    }
    std::printf("serving %u\n", unsigned(port));
    std::fflush(stdout);
    while (gStop == 0) {
        pause();
    }
    tLink_Destroy(&client);
    std::printf("result stopped\n");
    return 0;
}

int echo(tLinkRef link, uint8_t module, uint8_t tag, int count) {
    for (int i = 0; i < count; i++) {
        put(link, module, {UEI_CMD_ECHO, tag, uint8_t(i)});
    }
    for (int i = 0; i < count; i++) {
        Bytes reply = next(link, 5000);
        if (reply != Bytes{UEI_CMD_ECHO, tag, uint8_t(i)}) {
            std::printf("result mismatch at %d (%zu bytes, tag %d)\n", i, reply.size(),
                        reply.size() > 1 ? reply[1] : -1);
            return 1;
        }
    }
    Bytes stray = next(link, 300);
    std::printf("result %s\n", stray.empty() ? "ok" : "stray");
    return stray.empty() ? 0 : 1;
}

// Sends a bytes value of system option 32 (the name) in 24-byte chunks and
// waits for the one reply.
int name(tLinkRef link, uint8_t module, const std::string& text, int rounds) {
    int refused = 0;
    for (int r = 0; r < rounds; r++) {
        size_t chunks = (text.size() + 23) / 24;
        for (size_t c = 0; c < chunks; c++) {
            Bytes data{3, 0x80 | 32, 0x20};
            std::string part = text.substr(c * 24, 24);
            data.insert(data.end(), part.begin(), part.end());
            data.push_back(uint8_t((c + 1 < chunks ? 0x80 : 0) | (c & 0x7F)));
            put(link, module, data);
        }
        Bytes reply = next(link, 5000);
        if (reply.size() < 3 || reply[0] != 3) {
            std::printf("result no-reply in round %d\n", r);
            return 1;
        }
        refused += (reply[2] & 0x80) != 0 ? 1 : 0;
    }
    std::printf("result refused %d\n", refused);
    return 0;
}

int stream(tLinkRef link, uint8_t module, int ms) {
    // every option of the system entity that the device streams
    const Bytes key{module, 3, 0xFF, 0};
    Bytes on{0x5D, 0x81, 0x20};
    on.insert(on.end(), key.begin(), key.end());
    put(link, module, on);
    uint64_t end = tTime_GetMSTicks() + uint64_t(ms);
    long samples = 0;
    bool switched = false;
    auto count = [&](const Bytes& p) {
        if (p.size() > 4 && p[0] == 3 && (p[2] & 0x40) != 0) {
            samples++;
        } else if (p.size() >= 2 && p[0] == 0x5D) {
            switched = true;
        }
    };
    while (tTime_GetMSTicks() < end) {
        count(next(link, 50));
    }
    Bytes off{0x5D, 0x82, 0x20};
    off.insert(off.end(), key.begin(), key.end());
    put(link, module, off);
    // what was streamed before the stop still comes, with the next heartbeat
    uint64_t drain = tTime_GetMSTicks() + 2500;
    while (tTime_GetMSTicks() < drain) {
        count(next(link, 50));
    }
    std::printf("result samples %ld switched %d\n", samples, switched ? 1 : 0);
    return 0;
}

// A beacon that is not a server's: the size tells it apart.
int junk(const char* iface, size_t size, int ms) {
    zsys_handler_set(nullptr);
    zsys_set_interface(iface);
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    zsock_send(beacon, "si", "CONFIGURE", 8585);
    char* host = zstr_recv(beacon);
    zstr_free(&host);
    Bytes content(size, 0x42);
    zsock_send(beacon, "sbi", "PUBLISH", content.data(), content.size(), 100);
    tTime_MSSleep(uint64_t(ms));
    zactor_destroy(&beacon);
    std::printf("result published\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sharing_peer MODE PORT ...\n");
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "serve") {
        return serve(argc, argv);
    }
    if (mode == "junk" && argc >= 5) {
        return junk(argv[2], size_t(std::atoi(argv[3])), std::atoi(argv[4]));
    }
    uint64_t began = tTime_GetMSTicks();
    tLinkRef link = tLink_CreateClient(htonl(INADDR_LOOPBACK), uint16_t(std::atoi(argv[2])), 0);
    uint8_t module = link != 0 ? moduleOf(link) : 0;
    if (module == 0) {
        std::printf("result no-server\n");
        tLink_Destroy(&link);
        return 1;
    }
    int status = 2;
    if (mode == "echo" && argc >= 5) {
        status = echo(link, module, uint8_t(std::atoi(argv[3])), std::atoi(argv[4]));
    } else if (mode == "name" && argc >= 5) {
        status = name(link, module, argv[3], std::atoi(argv[4]));
    } else if (mode == "stream" && argc >= 4) {
        status = stream(link, module, std::atoi(argv[3]));
    } else if (mode == "lose") {
        put(link, module, {3, 0x40 | 43, 0x20}); // the device is told to ignore it
        status = next(link, 2500).empty() ? 0 : 1;
        std::printf("result %s\n", status == 0 ? "unanswered" : "answered");
    } else if (mode == "timed") { // from the start: the address query waits as well
        put(link, module, {UEI_CMD_ECHO, 0x7E, 1});
        Bytes reply = next(link, 6000);
        std::printf("result %s %llu\n", reply.empty() ? "timeout" : "echo",
                    static_cast<unsigned long long>(tTime_GetMSTicks() - began));
        status = reply.empty() ? 1 : 0;
    } else if (mode == "route") {
        tLink_ForceRoute(link, true);
        tLink_ForceRoute(link, false);
        status = echo(link, module, 0x55, 1);
    }
    tLink_Destroy(&link);
    return status;
}
