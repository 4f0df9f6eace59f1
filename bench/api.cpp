// Device API figures, each measured side by side with its reference:
//  1. UEI get round trips (SystemClass::getSerialNumber through a Module) over TCP against
//     a raw socket ping-pong of the same request and reply bytes to the same peer code
//     (bar: at most twice the raw cost);
//  2. CPU cost of a connected Module with no traffic (bar: under 1 % of a core).
// Uses loopback only. Usage: bench_api [round-trips] [seconds-idle]
#include "SystemClass.h"
#include "bench_timing.h"
#include "sim_module.h"
#include "unix_time.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace Tornvale::Vellicore;

namespace {

// Device stand-in at module address 2: answers address queries and system gets with a
// 32-bit value; ignores everything else.
void sUEIPeer(int conn) {
    bench::servePackets(conn, [](int peer, const uint8_t* p) {
        if (p[0] == 0xAD) {
            const uint8_t here[2] = {2, 0};
            send(peer, here, sizeof here, MSG_NOSIGNAL);
        } else if (p[0] == 2 && p[1] >= 3 && p[2] == 3 && (p[3] & 0x40) != 0) {
            const uint8_t reply[9] = {
                2, 7, 3, uint8_t(p[3] & 0x3F), uint8_t(p[4] & 0x1F), 0x01, 0x23, 0xAB, 0xCD};
            send(peer, reply, sizeof reply, MSG_NOSIGNAL);
        }
    });
}

// A Module connected to the peer listening on `port` (sharing and fallback off).
void sConnectModule(Module& module, uint16_t port) {
    module.setConfig(vctest::unsharedConfig());
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0xB0000003;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = port;
    tErr err = module.connectFromSpec(spec);
    if (err != tErrNone) {
        std::printf("module could not connect: %u\n", unsigned(err));
        std::exit(1);
    }
}

void sRoundTripFigure(int trips) {
    uint16_t port = 0;
    int lfd = bench::listenLoopback(&port);
    int raw = bench::connectLoopback(port);
    std::thread rawPeer(sUEIPeer, accept(lfd, nullptr, nullptr));
    Module module(2, false, 0);
    std::thread linkPeer;
    std::thread connector([&] { sConnectModule(module, port); });
    linkPeer = std::thread(sUEIPeer, accept(lfd, nullptr, nullptr));
    connector.join();
    SystemClass sys;
    sys.init(&module, 0);

    auto rawTrips = [&](int n) {
        const uint8_t req[5] = {2, 3, 3, 0x49, 0x20};
        uint8_t rep[9];
        for (int i = 0; i < n; i++) {
            send(raw, req, sizeof req, MSG_NOSIGNAL);
            if (!bench::readFull(raw, rep, sizeof rep) || rep[5] != 0x01) {
                std::printf("raw get failed\n");
                std::exit(1);
            }
        }
    };
    auto apiTrips = [&](int n) {
        for (int i = 0; i < n; i++) {
            uint32_t serial = 0;
            if (sys.getSerialNumber(&serial) != tErrNone || serial != 0x0123ABCD) {
                std::printf("UEI get failed\n");
                std::exit(1);
            }
        }
    };
    bench::SideBySide r = bench::compare(trips, rawTrips, apiTrips);
    std::printf("UEI get round trip, %d gets: raw socket %.1f us (%.0f/s), SystemClass get "
                "%.1f us (%.0f/s), ratio %.2f (median of %d blocks %.2f, bar <= 2) %s\n",
                r.done, r.referenceUs, 1e6 / r.referenceUs, r.measuredUs, 1e6 / r.measuredUs,
                r.ratio, r.blocks, r.median, r.median <= 2.0 ? "PASS" : "FAIL");
    module.disconnect();
    shutdown(raw, SHUT_RDWR);
    close(raw);
    rawPeer.join();
    linkPeer.join();
    close(lfd);
}

void sIdleFigure(double seconds) {
    uint16_t port = 0;
    int lfd = bench::listenLoopback(&port);
    Module module(2, false, 0);
    std::thread connector([&] { sConnectModule(module, port); });
    std::thread peer(sUEIPeer, accept(lfd, nullptr, nullptr));
    connector.join();
    tTime_MSSleep(200); // past the start-up
    double percent = bench::idleCpuPercent(seconds);
    module.disconnect();
    peer.join();
    close(lfd);
    std::printf("idle connected Module: %.3f %% of one core over %.1f s (bar < 1 %%) %s\n", percent,
                seconds, percent < 1.0 ? "PASS" : "FAIL");
}

} // namespace

int main(int argc, char** argv) {
    int trips = argc > 1 ? std::atoi(argv[1]) : 4000;
    double idle = argc > 2 ? std::atof(argv[2]) : 5.0;
    sRoundTripFigure(std::max(trips, 20));
    sIdleFigure(idle);
    return 0;
}
