// The reference update server under load: a bounded number of concurrent clients (50 by
// default) against lighttpd on loopback, each sending one request after another for a fixed
// time. Phases, alternated over the rounds so that all see the same machine load:
//   static   lighttpd serving the bytes of a `bird` reply of a 1 MiB image as a plain file
//   bird     op=bird of that image through the update-server program
//   mix      builds, qu and bird in turn
// For each: requests per second, latency p50 and p99, and errors (a status other than 200 or
// 503, a reply shorter than its Content-Length, a failed connection); 503 replies (the server
// declining work it cannot keep up with) are counted apart. Then `builds` from one client,
// alternately against a catalog of 10 builds and one of 10,000 (10 of the device's model,
// the rest of other models).
// Bars: bird >= 0.5x the static rate; in the bird and mix phases zero errors and p99 < 1 s;
// builds at 10,000 within 1.5x.
//
// The program serves each phase twice: "cgi", started by lighttpd for every request, and
// "fcgi", kept running by lighttpd (FastCGI), the way update-server-run.sh serves it. With
// --old PATH, an older update-server program serves the same phases beside them (as CGI).
// The bars apply to "fcgi".
//
//   scripts/netns-run build/bench/bench_server_load [--old PATH] [CLIENTS] [SECONDS] [ROUNDS]
#include "bench_timing.h"
#include "process.h"
#include "update_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vctest;
namespace fs = std::filesystem;

namespace {

const char* kDevice = "40F5849A";
const uint32_t kBuild = 3412;

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

enum class Outcome { Ok, Busy, Error };

// One HTTP/1.0 GET; the whole reply is read and checked against its Content-Length.
Outcome get(int port, const std::string& target, std::string* body = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return Outcome::Error;
    }
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        close(fd);
        return Outcome::Error;
    }
    std::string reply;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            close(fd);
            return Outcome::Error;
        }
        if (n == 0)
            break;
        reply.append(buf, size_t(n));
    }
    close(fd);
    const size_t end = reply.find("\r\n\r\n");
    int status = 0;
    if (end == std::string::npos || std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &status) != 1)
        return Outcome::Error;
    const size_t lengthAt = reply.find("Content-Length: ");
    if (lengthAt == std::string::npos || lengthAt > end)
        return Outcome::Error;
    const size_t length = std::strtoul(reply.c_str() + lengthAt + 16, nullptr, 10);
    if (reply.size() - end - 4 != length)
        return Outcome::Error; // a cut reply
    if (status == 503)
        return Outcome::Busy;
    if (status != 200)
        return Outcome::Error;
    if (body)
        *body = reply.substr(end + 4);
    return Outcome::Ok;
}

struct Figures {
    double rps = 0, p50 = 0, p99 = 0;
    long done = 0, busy = 0, errors = 0;
};

Figures load(int port, const std::vector<std::string>& targets, int clients, double seconds) {
    std::mutex lock;
    std::vector<double> latencies;
    std::atomic<long> busy{0}, errors{0};
    const double start = bench::now(), until = start + seconds;
    std::vector<std::thread> pool;
    for (int c = 0; c < clients; ++c)
        pool.emplace_back([&, c] {
            std::vector<double> mine;
            for (size_t i = size_t(c); bench::now() < until; ++i) {
                const double t0 = bench::now();
                Outcome o = get(port, targets[i % targets.size()]);
                if (o == Outcome::Ok)
                    mine.push_back(bench::now() - t0);
                else if (o == Outcome::Busy)
                    ++busy;
                else
                    ++errors;
            }
            std::lock_guard<std::mutex> hold(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (std::thread& t : pool)
        t.join();
    const double took = bench::now() - start;
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    f.done = long(latencies.size());
    f.busy = busy;
    f.errors = errors;
    f.rps = double(f.done) / took;
    if (!latencies.empty()) {
        f.p50 = latencies[latencies.size() / 2];
        f.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return f;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// lighttpd with the update-server program on a catalog, through the project's script.
struct Server {
    Server(const std::string& program, bool cgi, const std::string& catalog,
           const std::string& runDir)
        : port(freePort()) {
        ProcessOptions opts;
        if (cgi)
            opts.env["VC_UPDATE_SERVER_CGI"] = "1";
        process = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{sourcePath("scripts/update-server-run.sh"), "fg", program,
                                     catalog, std::to_string(port), runDir},
            runDir + ".log", opts);
        for (int i = 0; i < 200 && get(port, "/cgi/u?op=hi&rv=2&") != Outcome::Ok; ++i)
            usleep(50000);
    }
    int port;
    std::unique_ptr<BackgroundProcess> process;
};

void row(const char* name, const std::string& label, const Figures& f) {
    std::printf("%-8s %-5s %9.1f %9.1f %9.1f %8ld %6ld %7ld %6s\n", name, label.c_str(), f.rps,
                f.p50 * 1000, f.p99 * 1000, f.done, f.busy, f.errors, bench::loadAverage().c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::string old;
    std::vector<double> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--old") == 0 && i + 1 < argc)
            old = argv[++i];
        else
            numbers.push_back(std::atof(argv[i]));
    }
    const int clients = numbers.size() > 0 ? int(numbers[0]) : 50;
    const double seconds = numbers.size() > 1 ? numbers[1] : 4;
    const int rounds = numbers.size() > 2 ? int(numbers[2]) : 2;

    const std::string cgi = binaryPath("update-server/update-server");
    TempDir dir;
    const std::string small = dir.file("small"), big = dir.file("big");
    // 9,990 builds of 999 other models in the big catalog, written as publish leaves them
    // (before the publishing below, whose index then names them)
    const std::string filler = readFile(makeBird(dir, 1, "1.0.0", "VC-X", 256));
    fs::create_directories(big + "/images");
    for (uint32_t b = 100000; b < 100000 + 9990; ++b) {
        const std::string base = big + "/images/" + std::to_string(b);
        writeText(base + ".bird", filler);
        writeText(base + ".info", "listed=yes\nmodel=VC-X" + std::to_string(b % 999) +
                                      "\nversion=1.0." + std::to_string(b) + "\n");
    }

    // the catalog: the device's model has 10 builds, 3412 (1 MiB) is current
    for (const std::string& catalog : {small, big}) {
        for (uint32_t b = 0; b < 10; ++b) {
            const uint32_t build = kBuild - 9 + b;
            const std::string image = makeBird(dir, build, "2.12." + std::to_string(b), "VC-A",
                                               build == kBuild ? 1024 * 1024 : 4096);
            std::vector<std::string> args{cgi, "publish", catalog, image};
            if (build == kBuild)
                args.push_back("--current");
            if (runProcess(args).exitStatus != 0) {
                std::fprintf(stderr, "publish failed\n");
                return 1;
            }
        }
        if (runProcess({cgi, "device", catalog, kDevice, "VC-A"}).exitStatus != 0)
            return 1;
    }
    // the bytes of the bird reply, as a static file
    std::vector<std::pair<std::string, std::string>> programs{{"cgi", cgi}, {"fcgi", cgi}};
    if (!old.empty())
        programs.insert(programs.begin(), {"old", old});
    std::map<std::string, std::unique_ptr<Server>> smallServers, bigServers;
    for (const auto& [label, program] : programs) {
        const bool asCgi = label != "fcgi";
        smallServers[label] =
            std::make_unique<Server>(program, asCgi, small, dir.file("run-small-" + label));
        bigServers[label] =
            std::make_unique<Server>(program, asCgi, big, dir.file("run-big-" + label));
    }
    const int port = smallServers["fcgi"]->port;
    const std::string birdTarget = "/cgi/u?bld=" + std::to_string(kBuild) +
                                   "&fw=VC-A&no_cal=false&op=bird&sn=" + kDevice + "&";
    std::string reply;
    if (get(port, birdTarget, &reply) != Outcome::Ok || reply.size() < 1024 * 1024) {
        std::fprintf(stderr, "the bird request failed (%zu bytes)\n", reply.size());
        return 1;
    }
    for (const auto& [label, program] : programs)
        writeText(dir.file("run-small-" + label + "/htdocs/bird.txt"), reply);
    std::printf("bird reply: %zu bytes; %d clients, %.0f s a phase, %d rounds\n", reply.size(),
                clients, seconds, rounds);

    const std::vector<std::string> mix{"/cgi/u?op=builds&sn=" + std::string(kDevice) + "&",
                                       "/cgi/u?op=qu&sn=" + std::string(kDevice) + "&", birdTarget};
    std::printf("%-8s %-5s %9s %9s %9s %8s %6s %7s %6s\n", "phase", "", "req/s", "p50 ms", "p99 ms",
                "done", "503", "errors", "load");
    std::map<std::string, std::vector<Figures>> all;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& [label, program] : programs) {
            const int p = smallServers[label]->port;
            Figures s = load(p, {"/bird.txt"}, clients, seconds);
            Figures b = load(p, {birdTarget}, clients, seconds);
            Figures m = load(p, mix, clients, seconds);
            row("static", label, s);
            row("bird", label, b);
            row("mix", label, m);
            all[label + " static"].push_back(s);
            all[label + " bird"].push_back(b);
            all[label + " mix"].push_back(m);
        }
    }

    // builds: one client, alternately against the 10 and the 10,000 build catalogs
    const std::string buildsTarget = "/cgi/u?op=builds&sn=" + std::string(kDevice) + "&";
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> buildsTimes;
    for (int i = 0; i < 20; ++i)
        for (const auto& [label, program] : programs)
            for (int which = 0; which < 2; ++which) {
                const int p = (which == 0 ? smallServers : bigServers)[label]->port;
                const double t0 = bench::now();
                std::string body;
                if (get(p, buildsTarget, &body) != Outcome::Ok ||
                    body.find("\n3412;") == std::string::npos) {
                    std::fprintf(stderr, "builds failed\n");
                    return 1;
                }
                (which == 0 ? buildsTimes[label].first : buildsTimes[label].second)
                    .push_back(bench::now() - t0);
            }

    bool met = true;
    std::printf("\n");
    for (const auto& [label, program] : programs) {
        double staticRps = 0, birdRps = 0, worstP99 = 0;
        long errors = 0;
        // the static file is the yardstick; the bars are the program's
        for (const char* phase : {" bird", " mix"})
            for (const Figures& f : all[label + phase]) {
                errors += f.errors;
                worstP99 = std::max(worstP99, f.p99);
            }
        for (const Figures& f : all[label + " static"])
            staticRps += f.rps;
        for (const Figures& f : all[label + " bird"])
            birdRps += f.rps;
        const double small10 = bench::median(buildsTimes[label].first);
        const double big10k = bench::median(buildsTimes[label].second);
        const bool ok =
            birdRps >= 0.5 * staticRps && errors == 0 && worstP99 < 1.0 && big10k <= 1.5 * small10;
        std::printf("%s: bird/static %.2f, errors %ld, worst p99 %.0f ms, builds %.1f ms (10) "
                    "vs %.1f ms (10,000) = %.2fx, load %s: %s\n",
                    label.c_str(), birdRps / staticRps, errors, worstP99 * 1000, small10 * 1000,
                    big10k * 1000, big10k / small10, bench::loadAverage().c_str(),
                    ok ? "bar met" : "bar not met");
        if (label == "fcgi")
            met = ok;
    }
    return met ? 0 : 1;
}
