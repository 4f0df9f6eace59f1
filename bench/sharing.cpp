// Link sharing cost: echo round trips to one vellicore-sim device through a
// link-sharing server (a client link, as every sharing program uses it)
// against the same round trips over the direct link, measured in one run.
// Prints both figures and their ratio, and the round trip of a bare DEALER on
// the server's TCP frontend, the path of a client in another process. Then
// stream throughput: two client
// links subscribe to the device's streams, the simulator streams samples as
// fast as it can for a while, and the rate is printed when both
// subscribers received every sample, in order (one subscriber on the direct
// link for comparison). Uses loopback only; run it through scripts/netns-run.
// Usage: bench_sharing [round-trips] [stream-ms] ["subindexes"]
#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkSharing.h"
#include "tStreamsocket.h"
#include "unix_time.h"

#include "bench_timing.h"
#include "simulator.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <czmq.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kModule = 4;

// Seconds per echo round trip over the link in one round of `count`, or a
// negative figure when a reply goes missing.
double sRoundTrips(tLinkRef link, int count) {
    double start = bench::now();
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
    return (bench::now() - start) / count;
}

// As sRoundTrips, over a DEALER socket connected to the server's frontend.
double sFrontendRoundTrips(zsock_t* dealer, int count) {
    double start = bench::now();
    for (int i = 0; i < count; i++) {
        const uint8_t frame[5] = {kModule, 3, 0x17, uint8_t(i >> 8), uint8_t(i)};
        zmq_send(zsock_resolve(dealer), frame, sizeof frame, 0);
        uint8_t reply[32];
        if (zmq_recv(zsock_resolve(dealer), reply, sizeof reply, 0) < 0) {
            return -1;
        }
    }
    return (bench::now() - start) / count;
}

// Subscribes the link to every option the device streams; false when the
// device does not confirm.
bool sSubscribe(tLinkRef link) {
    const uint8_t data[7] = {0x5D, 0x81, 0x20, kModule, 3, 0xFF, 0};
    tPacket* request = tPacket_CreateWithData(kModule, sizeof data, data);
    tLink_PutPacket(link, request);
    tPacket_Destroy(&request);
    tPacket* reply = tLink_AwaitPacket(link, 2000);
    bool ok = reply != nullptr && reply->dataSize >= 2 && reply->data[0] == 0x5D &&
              reply->data[1] == 0xC1;
    tPacket_Destroy(&reply);
    return ok;
}

// What one subscriber received: samples, and whether every stream (option
// and subindex) came in order without a gap.
struct Received {
    std::atomic<long> samples{0};
    bool inOrder = true;
};

// Reads stream samples (C O I|0x40 KIND SUB TIME(8) VALUE(4) 00) until `stop`
// is set and the link has been silent for a second.
void sReceive(tLinkRef link, const std::atomic<bool>* stop, Received* got) {
    std::map<uint16_t, uint32_t> last; // option and subindex -> last value
    while (true) {
        tPacket* p = tLink_AwaitPacket(link, 1000);
        if (p == nullptr) {
            if (stop->load()) {
                break;
            }
            continue;
        }
        if (p->dataSize == 18 && (p->data[2] & 0x40) != 0) {
            uint16_t key = uint16_t(p->data[1] << 8 | p->data[4]);
            uint32_t value = uint32_t(p->data[13]) << 24 | uint32_t(p->data[14]) << 16 |
                             uint32_t(p->data[15]) << 8 | p->data[16];
            auto seen = last.find(key);
            if (seen != last.end() && value != seen->second + 1) {
                got->inOrder = false;
            }
            last[key] = value;
            got->samples++;
        }
        tPacket_Destroy(&p);
    }
}

long sSamplesSent(vctest::Simulator& sim, const std::string& serial) {
    std::string reply = sim.control("streams " + serial);
    size_t at = reply.find("samples=");
    return at == std::string::npos ? -1 : std::atol(reply.c_str() + at + 8);
}

// The simulator streams as fast as it can for `ms` milliseconds (a round of
// every stream each millisecond); returns the samples per second it produced
// when every subscriber, each on its own link, received every one of them in
// order, else a negative figure.
double sStreamRate(vctest::Simulator& sim, const std::string& serial,
                   const std::vector<tLinkRef>& links, int ms, long* sent) {
    for (tLinkRef link : links) {
        if (!sSubscribe(link)) {
            std::fprintf(stderr, "bench_sharing: the device refused a subscription\n");
            return -1;
        }
    }
    std::atomic<bool> stop{false};
    std::vector<Received> got(links.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < links.size(); i++) {
        readers.emplace_back(sReceive, links[i], &stop, &got[i]);
    }
    sim.control("set " + serial + " heartbeat_ms 50"); // sends the last partial batch
    long before = sSamplesSent(sim, serial);
    double start = bench::now();
    sim.control("set " + serial + " stream_ms 1");
    tTime_MSSleep(uint64_t(ms));
    sim.control("set " + serial + " stream_ms 0");
    double end = bench::now();
    *sent = sSamplesSent(sim, serial) - before;
    // the heartbeats send what the server gathered last
    for (int i = 0; i < 300; i++) {
        bool all = true;
        for (const Received& r : got) {
            all = all && r.samples.load() >= *sent;
        }
        if (all) {
            break;
        }
        tTime_MSSleep(10);
    }
    stop = true;
    bool whole = true;
    for (size_t i = 0; i < links.size(); i++) {
        readers[i].join();
        if (got[i].samples.load() != *sent || !got[i].inOrder) {
            std::fprintf(stderr, "bench_sharing: subscriber %zu got %ld of %ld samples%s\n", i,
                         got[i].samples.load(), *sent, got[i].inOrder ? "" : ", out of order");
            whole = false;
        }
    }
    const uint8_t off[7] = {0x5D, 0x82, 0x20, kModule, 3, 0xFF, 0};
    tPacket* request = tPacket_CreateWithData(kModule, sizeof off, off);
    tLink_PutPacket(links[0], request);
    tPacket_Destroy(&request);
    tTime_MSSleep(200);
    return whole ? double(*sent) / (end - start) : -1;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    int streamMs = argc > 2 ? std::atoi(argv[2]) : 2000;
    // two options, ten subindexes: twenty samples a round, a round every millisecond
    // at most
    std::string subindexes = argc > 3 ? argv[3] : "0 1 2 3 4 5 6 7 8 9";
    // one device reached directly, one through a server: both are open at once, so
    // that their rounds take turns and see the same load
    std::string device = "address = 4\nmodel = 0x21\ntcp = 0\nheartbeat_ms = 0\n"
                         "stream_ms = 0\nstream_subindexes = " +
                         subindexes + "\n";
    vctest::Simulator sim("[device]\nserial = 0B00000C\n" + device +
                          "\n[device]\nserial = 0B00000D\n" + device);
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    tLinkRef direct = tLink_CreateTCPIP(0x0B00000C, loopback, uint16_t(sim.tcpPort("0B00000C")));
    tLinkRef behind = tLink_CreateTCPIP(0x0B00000D, loopback, uint16_t(sim.tcpPort("0B00000D")));
    uint16_t port = 0;
    uint32_t iface = loopback;
    tLinkRef shared =
        direct != 0 && behind != 0 ? tLink_CreateServer(behind, &port, &iface, true) : 0;
    if (shared == 0) {
        std::fprintf(stderr, "bench_sharing: the links or the server did not start\n");
        return 1;
    }
    zsock_t* dealer = zsock_new(ZMQ_DEALER);
    zsock_set_rcvtimeo(dealer, 2000);
    zsock_connect(dealer, "tcp://127.0.0.1:%u", unsigned(port));
    // echo round trips: the best of five rounds each, taking turns
    double directTrip = 1e9, sharedTrip = 1e9, frontendTrip = 1e9;
    for (int round = 0; round < 5 && directTrip > 0 && sharedTrip > 0 && frontendTrip > 0;
         round++) {
        double d = sRoundTrips(direct, count);
        double s = sRoundTrips(shared, count);
        double f = sFrontendRoundTrips(dealer, count);
        directTrip = d < 0 ? d : std::min(directTrip, d);
        sharedTrip = s < 0 ? s : std::min(sharedTrip, s);
        frontendTrip = f < 0 ? f : std::min(frontendTrip, f);
    }
    zsock_destroy(&dealer);
    if (directTrip < 0 || sharedTrip < 0 || frontendTrip < 0) {
        std::fprintf(stderr, "bench_sharing: a reply went missing\n");
        return 1;
    }
    std::printf("echo round trip, direct link:          %8.1f us\n", directTrip * 1e6);
    std::printf("echo round trip, through the server:   %8.1f us\n", sharedTrip * 1e6);
    std::printf("overhead ratio (server / direct):      %8.2f\n", sharedTrip / directTrip);
    std::printf("echo round trip, frontend over TCP:    %8.1f us (ratio to direct %.2f)\n",
                frontendTrip * 1e6, frontendTrip / directTrip);
    std::fflush(stdout);

    long directSent = 0;
    double directRate = sStreamRate(sim, "0B00000C", {direct}, streamMs, &directSent);
    tLinkRef subscribers[2] = {tLink_CreateClient(loopback, port, 0),
                               tLink_CreateClient(loopback, port, 0)};
    long sharedSent = 0;
    double sharedRate =
        sStreamRate(sim, "0B00000D", {subscribers[0], subscribers[1]}, streamMs, &sharedSent);
    tLink_Destroy(&subscribers[0]);
    tLink_Destroy(&subscribers[1]);
    tLink_Destroy(&shared);
    tLink_Destroy(&direct);
    std::printf("stream samples, every one received in order (negative: some lost):\n");
    std::printf("  one subscriber on the direct link:   %8.0f samples/s (%ld)\n", directRate,
                directSent);
    std::printf("  two subscribers through the server:  %8.0f samples/s each (%ld)\n", sharedRate,
                sharedSent);
    return directRate < 0 || sharedRate < 0 ? 1 : 0;
}
