// Discovery over TCP/IP as the user runs it: how long `Updater -D -t TCPIP` takes to list N
// simulated devices, beside the bare enumeration (the multicast request and its 2 s reply
// window) of the same devices, so the per-device cost of connecting to each one and reading
// its version, build and name shows. Devices are asked a few at a time after the
// enumeration; bar: the whole run stays within 0.3 s of the bare enumeration. The
// enumeration's own bar is bench_discovery's.
//
//   scripts/netns-run build/bench/bench_discover [N...]     (default: 1 10 50)
#include "discover.h"
#include "process.h"
#include "simulator.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace vctest;

namespace {

std::string config(int n) {
    std::ostringstream c;
    for (int i = 0; i < n; ++i) {
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", 0x00BE0000 + i);
        c << "[device]\nserial = " << serial << "\naddress = " << (2 + 2 * (i % 120))
          << "\nmodel = 13\nfirmware = 2.15.3\nbuild = " << 1000 + i << "\nname = Bench " << i
          << "\ntcp = 0\ntcp_address = 10.200.0.1\n\n";
    }
    return c.str();
}

bool countOne(const linkSpec*, bool* found, void*) {
    *found = true;
    return true;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {1, 10, 50};

    std::printf("%8s %14s %14s %12s %14s %10s\n", "devices", "enumerate (s)", "Updater -D (s)",
                "over (s)", "per device (ms)", "listed");
    bool allListed = true;
    for (int n : sizes) {
        Simulator sim(config(n));

        auto start = std::chrono::steady_clock::now();
        int enumerated =
            tDiscovery_EnumerateModules(TCPIP, countOne, nullptr, htonl(INADDR_LOOPBACK));
        double enumerate = since(start);

        TempDir home;
        start = std::chrono::steady_clock::now();
        ProcessOptions options;
        options.timeout = std::chrono::milliseconds(120000);
        ProcessResult r =
            runProcess({binaryPath("Updater"), "-i", home.path(), "-D", "-t", "TCPIP"}, options);
        double updater = since(start);
        int listed = 0;
        std::istringstream out(r.out);
        std::string line;
        while (std::getline(out, line))
            if (line.find("[10.200.0.1]") != std::string::npos)
                ++listed;

        std::printf("%8d %14.3f %14.3f %12.3f %14.1f %7d/%d%s\n", n, enumerate, updater,
                    updater - enumerate, n ? (updater - enumerate) * 1000.0 / n : 0.0, listed,
                    enumerated, updater - enumerate <= 0.3 ? "" : "  (over the 0.3 s bar)");
        if (listed != n || r.exitStatus != 0)
            allListed = false;
    }
    if (!allListed)
        std::printf("not every device was listed\n");
    return allListed ? 0 : 1;
}
