// Fleet update figures: N simulated TCP/IP devices updated by one `Updater -U` run with
// --jobs 1 and with --jobs 8, wall time of each and their ratio (bar: at least 4x), every
// device checked to run the new build afterwards. Two ways of choosing the devices: named
// with --devices (discovery ends once all of them answered) and --all (the run lasts at least
// discovery's 2 s window, but devices go to work as they answer, so the updates fill the
// window rather than follow it). Images come from the store (-b), so the update server plays
// no part. The discovery figure of many devices is bench_discover's.
//
//   scripts/netns-run build/bench/bench_fleet [N] [firmware KiB]     (default: 20 32)
#include "firmware_image.h"
#include "process.h"
#include "simulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace vctest;

namespace {

std::string serialOf(int i) {
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", 0x00FE0000 + i);
    return serial;
}

std::string config(int n) {
    std::ostringstream c;
    for (int i = 0; i < n; ++i) {
        c << "[device]\nserial = " << serialOf(i) << "\naddress = " << (2 + 2 * (i % 120))
          << "\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\ntcp = 0\n"
          << "tcp_address = 10.200.0.1\n\n";
    }
    return c.str();
}

// Packs an image of `build` for model 15 with a firmware run of `kib` KiB.
std::string makeImage(const TempDir& dir, uint32_t build, size_t kib) {
    SeededBytes random(build);
    const std::string loader = dir.file("ldr"), fw = dir.file("fw");
    writeFile(loader, random.next(300));
    writeFile(fw, identityRecord(build, "2.12.0") + random.next(kib * 1024));
    const std::string image = dir.file(std::to_string(build) + ".bird");
    ProcessResult r = runProcess({binaryPath("tools/birdtool"), "pack", "-o", image, "--build",
                                  std::to_string(build), "--version", "2.12.0", "--model",
                                  "VC-DIO24", "--loader", loader + "@0x20000000", "--firmware",
                                  fw + "@0x10000", "--serial-offsets", "65792,66048"});
    if (r.exitStatus != 0) {
        std::fprintf(stderr, "birdtool: %s\n", r.err.c_str());
        std::exit(1);
    }
    return image;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20;
    const size_t kib = argc > 2 ? size_t(std::atoi(argv[2])) : 32;
    Simulator sim(config(n));
    TempDir files, home;

    // each device's store holds every build; each run brings the devices one build further
    const std::vector<uint32_t> builds{3412, 3413, 3414, 3415};
    for (uint32_t build : builds) {
        const std::string image = makeImage(files, build, kib);
        for (int i = 0; i < n; ++i) {
            runProcess({"mkdir", "-p", home.file("updater/" + serialOf(i))});
            runProcess({"cp", image, home.file("updater/" + serialOf(i) + "/")});
        }
    }
    std::string named;
    for (int i = 0; i < n; ++i)
        named += (i ? "," : "") + serialOf(i);

    std::printf("%d devices, %zu KiB of firmware each\n", n, kib);
    std::printf("%-10s %6s %10s %10s\n", "devices", "jobs", "wall (s)", "updated");
    bool allUpdated = true;
    size_t run = 0;
    for (const bool all : {false, true}) {
        double wall[2] = {};
        const int jobs[2] = {1, 8};
        for (int k = 0; k < 2; ++k, ++run) {
            ProcessOptions options;
            options.timeout = std::chrono::minutes(20);
            std::vector<std::string> argv{binaryPath("Updater"), "-i", home.path(), "-U"};
            if (all)
                argv.insert(argv.end(), {"--all", "-t", "TCPIP"});
            else
                argv.insert(argv.end(), {"--devices", named});
            argv.insert(argv.end(),
                        {"-b", std::to_string(builds[run]), "--jobs", std::to_string(jobs[k])});
            const auto start = std::chrono::steady_clock::now();
            ProcessResult r = runProcess(argv, options);
            wall[k] = since(start);
            int updated = 0;
            for (int i = 0; i < n; ++i) {
                const std::string info = sim.control("info " + serialOf(i));
                if (info.find("build=" + std::to_string(builds[run])) != std::string::npos)
                    ++updated;
            }
            std::printf("%-10s %6d %10.2f %7d/%d\n", all ? "--all" : "--devices", jobs[k], wall[k],
                        updated, n);
            if (updated != n || r.exitStatus != 0) {
                allUpdated = false;
                std::fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
            }
        }
        std::printf("ratio --jobs 1 / --jobs 8 with %s: %.2fx (bar: at least 4x)\n",
                    all ? "--all" : "--devices", wall[0] / wall[1]);
    }
    return allUpdated ? 0 : 1;
}
