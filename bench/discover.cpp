// Discovery over TCP/IP as the user runs it: how long `Updater -D -t TCPIP` takes to list N
// simulated devices, beside the bare enumeration (the multicast request and its 2 s reply
// window) of the same devices, so the per-device cost of connecting to each one and reading
// its version, build and name shows. Each device is asked its questions as soon as its reply
// came, while the window is still open; bar: the whole run stays within 0.3 s of the bare
// enumeration up to 200 devices and within 0.5 s beyond. The enumeration's own bar is
// bench_discovery's.
//
// With --old PATH, another Updater binary (an earlier build) is timed too, alternately with
// this one on the same simulated devices, so that both see the same machine load.
//
//   scripts/netns-run build/bench/bench_discover [--old PATH] [N...]     (default: 1 10 50)
#include "discover.h"
#include "bench_timing.h"
#include "process.h"
#include "simulator.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

bool countOne(const linkSpec*, bool* found, void* reference) {
    *found = true;
    ++*static_cast<int*>(reference);
    return true;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Run {
    double seconds = 0;
    int listed = 0;
    int status = 0;
};

Run discover(const std::string& binary) {
    TempDir home;
    auto start = std::chrono::steady_clock::now();
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(120000);
    ProcessResult r = runProcess({binary, "-i", home.path(), "-D", "-t", "TCPIP"}, options);
    Run run;
    run.seconds = since(start);
    run.status = r.exitStatus;
    std::istringstream out(r.out);
    std::string line;
    while (std::getline(out, line))
        if (line.find("[10.200.0.1]") != std::string::npos)
            ++run.listed;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    std::string old;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--old") == 0 && i + 1 < argc)
            old = argv[++i];
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty())
        sizes = {1, 10, 50};

    std::printf("%8s %8s %14s %14s %10s %14s %10s %6s\n", "devices", "binary", "enumerate (s)",
                "Updater -D (s)", "over (s)", "per device (ms)", "listed", "load");
    bool allListed = true, allWithin = true;
    for (int n : sizes) {
        Simulator sim(config(n));
        const double bar = n <= 200 ? 0.3 : 0.5;
        std::vector<std::pair<std::string, std::string>> binaries{{"new", binaryPath("Updater")}};
        if (!old.empty())
            binaries.insert(binaries.begin(), {"old", old});
        for (const auto& [label, binary] : binaries) {
            int enumerated = 0;
            auto start = std::chrono::steady_clock::now();
            tDiscovery_EnumerateModules(TCPIP, countOne, &enumerated, htonl(INADDR_LOOPBACK));
            double enumerate = since(start);
            Run run = discover(binary);
            const double over = run.seconds - enumerate;
            std::printf("%8d %8s %14.3f %14.3f %10.3f %14.1f %6d/%-4d %6s%s\n", n, label.c_str(),
                        enumerate, run.seconds, over, n ? over * 1000.0 / n : 0.0, run.listed,
                        enumerated, bench::loadAverage().c_str(),
                        over <= bar
                            ? ""
                            : (bar < 0.4 ? "  (over the 0.3 s bar)" : "  (over the 0.5 s bar)"));
            if (label == "new") {
                allListed = allListed && run.listed == n && enumerated == n && run.status == 0;
                allWithin = allWithin && over <= bar;
            }
        }
    }
    if (!allListed)
        std::printf("not every device was listed\n");
    std::printf("bar (within 0.3 s of the enumeration up to 200 devices, 0.5 s beyond): %s\n",
                allWithin ? "met" : "not met");
    return allListed ? 0 : 1;
}
