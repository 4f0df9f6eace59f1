// TCP/IP discovery of many simulated devices: the time until the last device is listed
// and the time the whole enumeration takes (it ends with its 2-second receive time-out).
// Bar: all 50 devices listed in under 3 seconds.
// Needs the test network namespace: scripts/netns-run build/bench/bench_discovery [devices] [runs]
#include "discover.h"

#include "simulator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// State of one enumeration, filled by onDevice through its untyped reference. Serials form a set,
// so a device reported twice counts once.
struct Walk {
    std::chrono::steady_clock::time_point start, last;
    std::set<uint32_t> serials;
};

// The reference must point to a Walk that outlives the enumeration. A repeated report adds no
// serial but still moves the last time forward.
bool onDevice(const linkSpec* candidate, bool* found, void* reference) {
    auto* walk = static_cast<Walk*>(reference);
    walk->serials.insert(candidate->serialNumber);
    walk->last = std::chrono::steady_clock::now();
    *found = true;
    return true;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv) {
    int devices = argc > 1 ? std::atoi(argv[1]) : 50;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Text that is not a number becomes 0 through atoi and is refused here. The upper limit of 200
    // also fits the 8-bit count returned below.
    if (devices < 1 || devices > 200 || runs < 1) {
        std::fprintf(stderr, "usage: bench_discovery [devices 1..200] [runs]\n");
        return 2;
    }
    std::string config;
    char buf[160];
    for (int i = 0; i < devices; ++i) {
        // Addresses are even, from 2 to 252, and repeat after 126 devices: i = 125 gives 252 and i
        // = 126 gives 2 again. Serials stay distinct, so they identify the devices.
        std::snprintf(buf, sizeof buf,
                      "[device]\nserial = %08X\naddress = %d\nmodel = 0x21\ntcp = 0\n"
                      "tcp_address = 10.200.0.2\nheartbeat_ms = 0\n",
                      0xD0000 + i, 2 + 2 * (i % 126));
        config += buf;
    }
    vctest::Simulator sim(config);

    std::printf("discovery of %d simulated devices over TCP/IP, %d runs\n", devices, runs);
    bool allListed = true;
    double worst = 0;
    for (int r = 0; r < runs; ++r) {
        Walk walk;
        // Both times start equal, so a run that finds nothing prints 0.000 s for the last listing.
        walk.start = walk.last = std::chrono::steady_clock::now();
        uint8_t count = tDiscovery_EnumerateModules(TCPIP, onDevice, &walk, 0);
        auto end = std::chrono::steady_clock::now();
        // One incomplete run fails the whole benchmark; the returned count is only printed.
        allListed = allListed && int(walk.serials.size()) == devices;
        worst = std::max(worst, seconds(end - walk.start));
        std::printf("  run %d: %3zu distinct of %d (count %u), last listed after %.3f s, "
                    "enumeration %.3f s\n",
                    r + 1, walk.serials.size(), devices, count, seconds(walk.last - walk.start),
                    seconds(end - walk.start));
    }
    bool met = allListed && worst < 3.0;
    std::printf("bar (all listed, whole enumeration under 3 s): %s, slowest enumeration %.3f s\n",
                met ? "met" : "NOT met", worst);
    return met ? 0 : 1;
}
