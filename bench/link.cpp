// Link engine figures, each measured side by side with its reference:
//  1. CPU cost of an open TCP link to a silent peer (bar: under 1 % of a core);
//  2. request/reply round trip through the link engine over TCP against a raw
//     socket ping-pong of the same bytes to the same echo peer (bar: <= 2x);
//  3. pooled against unpooled sending of many small packets: batch sizes and
//     throughput.
// Uses loopback only. Usage: bench_link [seconds-idle] [round-trips] [figures: iesp]
#include "bench_timing.h"
#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkManagerInternal.h"
#include "tLinkRecord.h"
#include "tStreamsocket.h"
#include "unix_time.h"

#include "process.h"
#include "simulator.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kSimSerialRaw = "0B00000A";
constexpr const char* kSimSerialLink = "0B00000B";

// A device stand-in: answers every packet whose address is even with the same
// bytes (an echo), ignores the link's own odd-addressed packets, and stops
// when the connection ends.
void sEchoPeer(int conn) {
    bench::servePackets(conn, [](int peer, const uint8_t* packet) {
        if ((packet[0] & 1) == 0) {
            send(peer, packet, 2u + packet[1], MSG_NOSIGNAL);
        }
    });
}

// A silent peer: accepts and reads whatever comes, never answers.
void sSilentPeer(int conn) {
    uint8_t buf[256];
    while (recv(conn, buf, sizeof buf, 0) > 0) {
    }
    close(conn);
}

void sIdleFigure(double seconds) {
    uint16_t port = 0;
    int lfd = bench::listenLoopback(&port);
    tLinkRef link = tLink_CreateTCPIP(0xB0000001, htonl(INADDR_LOOPBACK), port);
    int conn = accept(lfd, nullptr, nullptr);
    std::thread peer(sSilentPeer, conn);
    if (link == 0) {
        std::printf("idle: link could not be made\n");
        std::exit(1);
    }
    tTime_MSSleep(200); // past the start-up
    double percent = bench::idleCpuPercent(seconds);
    tLink_Destroy(&link);
    peer.join();
    close(lfd);
    std::printf("idle link to a silent peer: %.3f %% of one core over %.1f s (bar < 1 %%) %s\n",
                percent, seconds, percent < 1.0 ? "PASS" : "FAIL");
}

bool sIsEcho(const tPacket* p, void* ref) {
    return p->dataSize == 3 && p->data[0] == 0x17 && p->data[2] == *static_cast<uint8_t*>(ref);
}

// Round trips of the same echo request, raw and through the link engine, in
// alternating blocks so that both see the same machine load. The peers are two
// in-process echo threads (simulator == nullptr) or two simulated devices of
// one simulator process, so that both paths meet the same peer code.
void sRoundTripFigure(int trips, vctest::Simulator* simulator) {
    uint16_t rawPort = 0, linkPort = 0;
    int lfd = -1;
    if (simulator != nullptr) {
        rawPort = uint16_t(simulator->tcpPort(kSimSerialRaw));
        linkPort = uint16_t(simulator->tcpPort(kSimSerialLink));
    } else {
        lfd = bench::listenLoopback(&rawPort);
        linkPort = rawPort;
    }
    const char* peerName = simulator != nullptr ? "simulator" : "in-process echo";
    std::thread rawPeer, linkPeer;

    int raw = bench::connectLoopback(rawPort);
    if (simulator == nullptr) {
        rawPeer = std::thread(sEchoPeer, accept(lfd, nullptr, nullptr));
    }
    tLinkRef link = tLink_CreateTCPIP(0xB0000002, htonl(INADDR_LOOPBACK), linkPort);
    if (simulator == nullptr) {
        linkPeer = std::thread(sEchoPeer, accept(lfd, nullptr, nullptr));
    }
    if (link == 0) {
        std::printf("round trip: link could not be made\n");
        std::exit(1);
    }
    tTime_MSSleep(100);

    auto rawTrips = [&](int n) {
        uint8_t req[5] = {0x04, 0x03, 0x17, 0x00, 0x00}, rep[5];
        for (int i = 0; i < n; i++) {
            req[4] = uint8_t(i);
            send(raw, req, sizeof req, MSG_NOSIGNAL);
            if (!bench::readFull(raw, rep, sizeof rep) || rep[4] != req[4]) {
                std::printf("raw echo failed\n");
                std::exit(1);
            }
        }
    };
    auto linkTrips = [&](int n) {
        uint8_t data[3] = {0x17, 0x00, 0x00};
        for (int i = 0; i < n; i++) {
            data[2] = uint8_t(i);
            tPacket* req = tPacket_CreateWithData(0x04, 3, data);
            tLink_PutPacket(link, req);
            tPacket_Destroy(&req);
            tPacket* rep = tLink_AwaitFirst(link, sIsEcho, &data[2], 1000);
            if (rep == nullptr) {
                std::printf("link echo timed out\n");
                std::exit(1);
            }
            tPacket_Destroy(&rep);
        }
    };
    bench::SideBySide r = bench::compare(trips, rawTrips, linkTrips);
    std::printf("round trip to %s, %d echoes of 5 bytes: raw socket %.1f us, link engine "
                "%.1f us, ratio %.2f (median of %d blocks %.2f, bar <= 2) %s\n",
                peerName, r.done, r.referenceUs, r.measuredUs, r.ratio, r.blocks, r.median,
                r.median <= 2.0 ? "PASS" : "FAIL");
    tLink_Destroy(&link);
    shutdown(raw, SHUT_RDWR);
    close(raw);
    if (rawPeer.joinable()) {
        rawPeer.join();
    }
    if (linkPeer.joinable()) {
        linkPeer.join();
    }
    if (lfd >= 0) {
        close(lfd);
    }
}

// Counts the writes of a sink stream over one end of a socket pair.
struct CountingSink {
    int fd;
    std::mutex lock;
    std::vector<size_t> writes;
};

tErr sSinkWrite(const uint8_t* bytes, size_t n, void* ref) {
    auto* sink = static_cast<CountingSink*>(ref);
    {
        std::lock_guard<std::mutex> hold(sink->lock);
        sink->writes.push_back(n);
    }
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = send(sink->fd, bytes + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0) {
            return tErrIO;
        }
        sent += size_t(r);
    }
    return tErrNone;
}
tErr sSinkPut(uint8_t b, void* ref) {
    return sSinkWrite(&b, 1, ref);
}
tErr sSinkGet(uint8_t*, void*) {
    return tErrNotReady;
}
tErr sSinkWait(uint32_t ms, void*) {
    tTime_MSSleep(ms);
    return tErrNotReady;
}

void sPooledFigure() {
    const int packets = 200000;
    double rates[2] = {0, 0};
    for (int pooled = 0; pooled < 2; pooled++) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        int bufSize = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
        CountingSink sink{sv[0], {}, {}};
        std::atomic<size_t> received{0};
        std::thread drain([&] {
            uint8_t buf[65536];
            ssize_t r;
            while ((r = recv(sv[1], buf, sizeof buf, 0)) > 0) {
                received += size_t(r);
            }
        });
        tStream* s = tStream_Create(sSinkGet, sSinkPut, sSinkWrite, nullptr, &sink);
        tStream_SetWait(s, sSinkWait);
        tLinkRef link = tLink_Create(s);
        tLink_EnablePooledPackets(link, pooled != 0);
        auto rec = tLinkManager_GetRecord(link);
        const uint8_t data[3] = {1, 2, 3};
        tPacket* p = tPacket_CreateWithData(0x04, 3, data);
        tTime_MSSleep(50);
        size_t base = received;
        double t0 = bench::now();
        for (int i = 0; i < packets; i++) {
            // stay below the queue limit, which would empty the queue
            while (tPacketFifo_GetLength(rec->outFifo) > 900) {
                std::this_thread::yield();
            }
            tLink_PutPacket(link, p);
        }
        while (received - base < size_t(packets) * 5) {
            std::this_thread::yield();
        }
        double took = bench::now() - t0;
        rates[pooled] = packets / took;
        size_t batches = 0, biggest = 0;
        {
            std::lock_guard<std::mutex> hold(sink.lock);
            for (size_t n : sink.writes) {
                biggest = std::max(biggest, n);
            }
            batches = sink.writes.size();
        }
        std::printf("%s: %d packets of 5 wire bytes in %.3f s, %.0f packets/s, %zu writes, "
                    "largest %zu bytes\n",
                    pooled ? "pooled  " : "unpooled", packets, took, rates[pooled], batches,
                    biggest);
        tPacket_Destroy(&p);
        rec.reset();
        tLink_Destroy(&link);
        shutdown(sv[0], SHUT_RDWR);
        drain.join();
        close(sv[0]);
        close(sv[1]);
    }
    std::printf("pooled sending is %.1fx the unpooled throughput\n", rates[1] / rates[0]);
}

} // namespace

int main(int argc, char** argv) {
    double idleSeconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
    // figures to run: i idle, e echo round trips, s simulator round trips, p pooled
    std::string which = argc > 3 ? argv[3] : "iesp";
    auto wanted = [&](char c) { return which.find(c) != std::string::npos; };
    if (wanted('i')) {
        sIdleFigure(idleSeconds);
    }
    if (wanted('e')) {
        sRoundTripFigure(trips, nullptr);
    }
    if (!wanted('s')) {
        // skipped
    } else if (vctest::fileExists(vctest::binaryPath("sim/vellicore-sim"))) {
        std::string device = "\naddress = 4\ntcp = 0\nheartbeat_ms = 0\n";
        vctest::Simulator simulator(std::string("[device]\nserial = ") + kSimSerialRaw + device +
                                    "[device]\nserial = " + kSimSerialLink + device);
        sRoundTripFigure(trips, &simulator);
    } else {
        std::printf("round trip to the simulator: skipped, vellicore-sim is not built\n");
    }
    if (wanted('p')) {
        sPooledFigure();
    }
    return 0;
}
