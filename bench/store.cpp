// Commands that read one device of a large store, at 100 and at 10,000 stored devices: `-L`
// of one device, `--history` of one device (when the build has that command), `-G` of one
// device from the reference update server, and the bash completion of `-d` after a typed
// prefix (and, for the record, with nothing typed). The two stores are made by
// bench/make-store.sh and timed alternately, so that both see the same machine load. Bar:
// each figure at 10,000 devices within 1.5x of the one at 100, and the completion under
// 0.2 s.
//
// With --old PATH another Updater binary is timed alongside; with --old-completion FILE, an
// older completion script.
//
//   scripts/netns-run build/bench/bench_store [--old PATH] [--old-completion FILE] [ROUNDS]
#include "bench_timing.h"
#include "process.h"
#include "update_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace vctest;

namespace {

const char* kDevice = "10000000";

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One timed run; exits the benchmark when the command fails (a figure of a failure is none).
double timed(const std::vector<std::string>& argv, const std::string& what) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = runProcess(argv);
    double took = since(start);
    if (r.exitStatus != 0) {
        std::fprintf(stderr, "%s failed (%d):\n%s%s", what.c_str(), r.exitStatus, r.out.c_str(),
                     r.err.c_str());
        std::exit(1);
    }
    return took;
}

// The completion of `Updater -i HOME -d PREFIX` by the script, in a fresh bash.
std::vector<std::string> completion(const std::string& script, const std::string& home,
                                    const std::string& prefix) {
    return {"/bin/bash",
            "-c",
            "source \"$1\"; COMP_WORDS=(Updater -i \"$2\" -d \"$3\"); COMP_CWORD=4; _Updater; "
            "echo ${#COMPREPLY[@]}",
            "completion",
            script,
            home,
            prefix};
}

} // namespace

int main(int argc, char** argv) {
    std::string old, oldCompletion;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--old") == 0 && i + 1 < argc)
            old = argv[++i];
        else if (std::strcmp(argv[i], "--old-completion") == 0 && i + 1 < argc)
            oldCompletion = argv[++i];
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    const std::string source = VC_SOURCE_DIR;
    const std::string maker = source + "/bench/make-store.sh";
    const std::string script = source + "/packaging/bash-completion/Updater";

    TempDir images;
    UpdateServer server;
    const std::string image = makeBird(images, 1234, "2.12.0", "VC-A", 20000);
    if (server.publish(image, {"--current"}).exitStatus != 0 ||
        server.device(kDevice, "VC-A").exitStatus != 0) {
        std::fprintf(stderr, "the update server could not be set up\n");
        return 1;
    }

    const std::vector<int> sizes{100, 10000};
    std::map<int, std::unique_ptr<TempDir>> homes;
    for (int n : sizes) {
        homes[n] = std::make_unique<TempDir>();
        auto start = std::chrono::steady_clock::now();
        if (runProcess({"/bin/bash", maker, homes[n]->path(), std::to_string(n), image})
                .exitStatus != 0) {
            std::fprintf(stderr, "make-store.sh failed\n");
            return 1;
        }
        std::printf("store of %d devices made in %.1f s\n", n, since(start));
    }

    std::vector<std::pair<std::string, std::string>> binaries{{"new", binaryPath("Updater")}};
    if (!old.empty())
        binaries.insert(binaries.begin(), {"old", old});
    std::vector<std::pair<std::string, std::string>> scripts{{"new", script}};
    if (!oldCompletion.empty())
        scripts.insert(scripts.begin(), {"old", oldCompletion});

    // does this build have --history?
    const bool history =
        runProcess({binaryPath("Updater"), "-i", homes[100]->path(), "--history", "-d", kDevice})
            .exitStatus == 0;

    // figure name -> size -> times
    std::map<std::string, std::map<int, std::vector<double>>> times;
    std::vector<std::string> order;
    auto record = [&](const std::string& name, int n, double t) {
        if (std::find(order.begin(), order.end(), name) == order.end())
            order.push_back(name);
        times[name][n].push_back(t);
    };
    for (int round = 0; round < rounds; ++round) {
        for (int n : sizes) {
            const std::string home = homes[n]->path();
            for (const auto& [label, binary] : binaries) {
                record(label + " -L", n, timed({binary, "-i", home, "-L", "-d", kDevice}, "-L"));
                if (history)
                    record(label + " --history", n,
                           timed({binary, "-i", home, "--history", "-d", kDevice}, "--history"));
                // each -G downloads anew: the image is taken away first
                unlink((home + "/updater/" + kDevice + "/1234.bird").c_str());
                record(label + " -G", n,
                       timed({binary, "-u", server.url(), "-i", home, "-G", "-d", kDevice}, "-G"));
            }
            for (const auto& [label, file] : scripts) {
                record(label + " completion -d 1000000", n,
                       timed(completion(file, home, "1000000"), "completion"));
                record(label + " completion -d (empty)", n,
                       timed(completion(file, home, ""), "completion"));
            }
        }
    }

    const std::string heading = "median of " + std::to_string(rounds) + " (s)";
    std::printf("%-30s %12s %12s %8s %6s  %s\n", heading.c_str(), "100", "10,000", "ratio", "load",
                "bar");
    bool met = true;
    for (const std::string& name : order) {
        const double small = median(times[name][100]), large = median(times[name][10000]);
        const double ratio = large / small;
        const bool isCompletion = name.find("completion") != std::string::npos;
        const bool bounded = name.find("(empty)") == std::string::npos; // lists every device
        std::string bar = "(no bar: lists every device)";
        if (bounded) {
            const bool ok = ratio <= 1.5 && (!isCompletion || large < 0.2);
            bar = ok ? "met" : "not met";
            if (name.rfind("new ", 0) == 0)
                met = met && ok;
        }
        std::printf("%-30s %12.3f %12.3f %8.2f %6s  %s\n", name.c_str(), small, large, ratio,
                    bench::loadAverage().c_str(), bar.c_str());
    }
    if (!history)
        std::printf("--history: not in this build\n");
    std::printf("bar (within 1.5x at 10,000 devices; completion under 0.2 s): %s\n",
                met ? "met" : "not met");
    return 0;
}
