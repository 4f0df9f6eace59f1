// Link sharing cost: echo round trips to one vellicore-sim device through a
// link-sharing server (a client link, as every sharing program uses it)
// against the same round trips over the direct link, measured in one run.
// Prints both figures and their ratio. Uses loopback only; run it through
// scripts/netns-run. Usage: bench_sharing [round-trips]
#include "tLink.h"
#include "tLinkSharing.h"
#include "unix_time.h"

#include "simulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <vector>

namespace {

constexpr uint8_t kModule = 4;

double sNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds per echo round trip over the link (the best of three rounds), or a
// negative figure when a reply goes missing.
double sRoundTrips(tLinkRef link, int count) {
    double best = 1e9;
    for (int round = 0; round < 3; round++) {
        double start = sNow();
        for (int i = 0; i < count; i++) {
            const uint8_t data[3] = {0x17, uint8_t(i >> 8), uint8_t(i)};
            tPacket* request = tPacket_CreateWithData(kModule, sizeof data, data);
            tLink_PutPacket(link, request);
            tPacket_Destroy(&request);
            tPacket* reply = tLink_AwaitPacket(link, 2000);
            if (reply == nullptr) {
                return -1;
            }
            tPacket_Destroy(&reply);
        }
        best = std::min(best, (sNow() - start) / count);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    vctest::Simulator sim("[device]\nserial = 0B00000C\naddress = 4\nmodel = 0x21\ntcp = 0\n"
                          "heartbeat_ms = 0\n");
    uint16_t devicePort = uint16_t(sim.tcpPort("0B00000C"));
    uint32_t loopback = htonl(INADDR_LOOPBACK);

    // direct link first, then the same device behind a server
    tLinkRef direct = tLink_CreateTCPIP(0x0B00000C, loopback, devicePort);
    double directTrip = sRoundTrips(direct, count);
    tLink_Destroy(&direct);

    tLinkRef device = tLink_CreateTCPIP(0x0B00000C, loopback, devicePort);
    uint16_t port = 0;
    uint32_t iface = loopback;
    tLinkRef shared = tLink_CreateServer(device, &port, &iface, true);
    if (shared == 0) {
        std::fprintf(stderr, "bench_sharing: the server did not start\n");
        return 1;
    }
    double sharedTrip = sRoundTrips(shared, count);
    tLink_Destroy(&shared);
    if (directTrip < 0 || sharedTrip < 0) {
        std::fprintf(stderr, "bench_sharing: a reply went missing\n");
        return 1;
    }
    std::printf("echo round trip, direct link:          %8.1f us\n", directTrip * 1e6);
    std::printf("echo round trip, through the server:   %8.1f us\n", sharedTrip * 1e6);
    std::printf("overhead ratio (server / direct):      %8.2f\n", sharedTrip / directTrip);
    return 0;
}
