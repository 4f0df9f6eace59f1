// Fleet update figures: N simulated TCP/IP devices updated by one `Updater -U` run at each
// --jobs count, every device checked to run the new build afterwards. For each run: the wall
// time, the speed-up over --jobs 1, the peak memory of the whole run (the maximum resident
// set of the Updater, whose workers are threads of the one process, as /usr/bin/time -v
// reports it), its processor time, and the most file descriptors it held at once (sampled
// every 20 ms).
// Bars, at the largest fleet of at least 200 devices: --jobs 32 at least 16x --jobs 1, and
// at most 8 MiB more memory per concurrent worker than --jobs 1.
// Devices are named with --devices (discovery ends once all of them answered), or with --all
// chosen by discovery (a run lasts at least its 2 s window). Images come from the store (-b),
// so the update server plays no part. The discovery figure of many devices is bench_discover's.
//
//   scripts/netns-run build/bench/bench_fleet [--all] [--kib K] [--jobs 1,8,32,64] [N...]
//   (defaults: 8 KiB of firmware, N = 100 200)
#include "bench_timing.h"
#include "firmware_image.h"
#include "process.h"
#include "simulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace vctest;
namespace fs = std::filesystem;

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

// The first child of `pid` (the Updater under /usr/bin/time), 0 when there is none yet.
int childOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = 0;
    in >> child;
    return child;
}

int openDescriptors(int pid) {
    std::error_code ec;
    int count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

struct Run {
    double wall = 0;
    long maxRssKiB = 0;
    double cpu = 0; // user and system seconds of the Updater
    int maxFds = 0;
    int updated = 0;
    bool ok = false;
};

// One `Updater -U` of every device to `build` with `jobs` workers under /usr/bin/time -v.
Run updateAll(Simulator& sim, const std::string& home, int n, const std::string& named, bool all,
              uint32_t build, int jobs) {
    std::vector<std::string> argv{"/usr/bin/time", "-v", binaryPath("Updater"), "-i", home, "-U"};
    if (all)
        argv.insert(argv.end(), {"--all", "-t", "TCPIP"});
    else
        argv.insert(argv.end(), {"--devices", named});
    argv.insert(argv.end(), {"-b", std::to_string(build), "--jobs", std::to_string(jobs)});
    const std::string log = home + "/run.log";
    Run run;
    const double start = bench::now();
    BackgroundProcess p(argv, log);
    while (p.running()) {
        if (const int updater = childOf(p.pid()))
            run.maxFds = std::max(run.maxFds, openDescriptors(updater));
        usleep(20000);
    }
    const int status = p.stop();
    run.wall = bench::now() - start;
    const std::string out = readFile(log);
    const size_t rss = out.find("Maximum resident set size (kbytes): ");
    if (rss != std::string::npos)
        run.maxRssKiB = std::atol(out.c_str() + rss + 36);
    for (const char* field : {"User time (seconds): ", "System time (seconds): "}) {
        const size_t at = out.find(field);
        if (at != std::string::npos)
            run.cpu += std::atof(out.c_str() + at + std::strlen(field));
    }
    for (int i = 0; i < n; ++i)
        if (sim.control("info " + serialOf(i)).find("build=" + std::to_string(build)) !=
            std::string::npos)
            ++run.updated;
    run.ok = status == 0 && run.updated == n && run.maxRssKiB > 0;
    if (!run.ok)
        std::fprintf(stderr, "%s\n", out.c_str());
    return run;
}

} // namespace

int main(int argc, char** argv) {
    bool all = false;
    size_t kib = 8;
    std::vector<int> jobsList{1, 8, 32, 64}, fleets;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0) {
            all = true;
        } else if (std::strcmp(argv[i], "--kib") == 0 && i + 1 < argc) {
            kib = size_t(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
            jobsList.clear();
            std::istringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                jobsList.push_back(std::atoi(item.c_str()));
        } else {
            fleets.push_back(std::atoi(argv[i]));
        }
    }
    if (fleets.empty())
        fleets = {100, 200};
    if (jobsList.empty() || jobsList[0] != 1) {
        std::fprintf(stderr, "bench_fleet: the --jobs list begins with 1 (the yardstick)\n");
        return 2;
    }

    std::printf("%zu KiB of firmware a device, devices %s\n", kib,
                all ? "found with --all" : "named with --devices");
    std::printf("%7s %5s %9s %9s %8s %10s %12s %6s %8s %6s\n", "devices", "jobs", "wall (s)",
                "speed-up", "cpu (s)", "peak MiB", "MiB/worker", "fds", "updated", "load");
    bool met = true, ok = true;
    for (const int n : fleets) {
        Simulator sim(config(n));
        TempDir files, home;
        // each device's store holds every build; each run brings the devices one build further
        std::vector<uint32_t> builds;
        for (size_t k = 0; k < jobsList.size(); ++k) {
            builds.push_back(3412 + uint32_t(k));
            const std::string image = makeImage(files, builds.back(), kib);
            for (int i = 0; i < n; ++i) {
                const std::string store = home.file("updater/" + serialOf(i));
                fs::create_directories(store);
                fs::copy_file(image, store + "/" + fs::path(image).filename().string());
            }
        }
        std::string named;
        for (int i = 0; i < n; ++i)
            named += (i ? "," : "") + serialOf(i);

        std::map<int, Run> runs;
        for (size_t k = 0; k < jobsList.size(); ++k) {
            const int jobs = jobsList[k];
            const Run run = updateAll(sim, home.path(), n, named, all, builds[k], jobs);
            runs[jobs] = run;
            ok = ok && run.ok;
            const int workers = std::min(jobs, n);
            const double perWorker =
                workers > 1 ? double(run.maxRssKiB - runs[1].maxRssKiB) / 1024 / (workers - 1) : 0;
            std::printf("%7d %5d %9.2f %8.2fx %8.2f %10.1f %12.2f %6d %4d/%-3d %6s\n", n, jobs,
                        run.wall, runs[1].wall / run.wall, run.cpu, double(run.maxRssKiB) / 1024,
                        perWorker, run.maxFds, run.updated, n, bench::loadAverage().c_str());
            std::fflush(stdout);
        }
        if (n >= 200 && n == *std::max_element(fleets.begin(), fleets.end()) && runs.count(32)) {
            const double speedUp = runs[1].wall / runs[32].wall;
            double worstPerWorker = 0;
            for (const auto& [jobs, run] : runs)
                if (std::min(jobs, n) > 1)
                    worstPerWorker =
                        std::max(worstPerWorker, double(run.maxRssKiB - runs[1].maxRssKiB) / 1024 /
                                                     (std::min(jobs, n) - 1));
            const bool here = speedUp >= 16 && worstPerWorker <= 8;
            std::printf("%d devices: --jobs 32 %.2fx --jobs 1 (bar: at least 16x), at most "
                        "%.2f MiB per worker (bar: 8), load %s: %s\n",
                        n, speedUp, worstPerWorker, bench::loadAverage().c_str(),
                        here ? "bar met" : "bar not met");
            met = met && here;
        }
    }
    if (!ok)
        std::printf("some devices were not updated (their runs' output is above)\n");
    return ok && met ? 0 : 1;
}
