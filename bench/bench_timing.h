// What the benchmarks share: clocks, loopback sockets, the side-by-side timing of a
// measured path against its reference, and the CPU share of an idle interval.
#pragma once

#include "unix_time.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU seconds (user and system) of the whole process so far.
inline double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A TCP listener on a free loopback port; exits the program when it cannot be had.
inline int listenLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A connected loopback TCP socket with no-delay on; exits the program on failure.
inline int connectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Blocks until n bytes arrived; false when the connection ends first.
inline bool readFull(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += size_t(r);
    }
    return true;
}

struct SideBySide {
    int done = 0;           // trips of each kind that were timed
    double referenceUs = 0; // mean time of one reference trip
    double measuredUs = 0;  // mean time of one measured trip
    double ratio = 0;       // measuredUs / referenceUs
    double median = 0;      // median of the per-block ratios: robust against load spikes
    int blocks = 0;
};

// Times `measured` against `reference` (each runs the given number of trips) in
// alternating blocks, so that both see the same machine load, after a warm-up of each.
inline SideBySide compare(int trips, const std::function<void(int)>& reference,
                          const std::function<void(int)>& measured, int blocks = 20,
                          int warmup = 200) {
    reference(warmup);
    measured(warmup);
    SideBySide r;
    r.blocks = blocks;
    std::vector<double> ratios;
    double refTime = 0, measTime = 0;
    const int perBlock = std::max(1, trips / blocks);
    for (int b = 0; b < blocks; b++) {
        double t0 = now();
        reference(perBlock);
        double t1 = now();
        measured(perBlock);
        double t2 = now();
        refTime += t1 - t0;
        measTime += t2 - t1;
        ratios.push_back((t2 - t1) / (t1 - t0));
    }
    std::sort(ratios.begin(), ratios.end());
    r.done = perBlock * blocks;
    r.referenceUs = 1e6 * refTime / r.done;
    r.measuredUs = 1e6 * measTime / r.done;
    r.ratio = r.measuredUs / r.referenceUs;
    r.median = ratios[ratios.size() / 2];
    return r;
}

// Share of one core (percent) the process used while the caller's threads sat idle
// for `seconds`.
inline double idleCpuPercent(double seconds) {
    double cpu0 = cpuSeconds(), t0 = now();
    tTime_MSSleep(uint64_t(seconds * 1000));
    double cpu = cpuSeconds() - cpu0, wall = now() - t0;
    return 100.0 * cpu / wall;
}

// Appends x big-endian, as BIRD images store their words.
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(uint8_t(x >> s));
}

// Code-like bytes: 8-byte "instructions" drawn from a small vocabulary with a few random
// bytes mixed in, so that deflate reaches roughly the ratio of real firmware (about half).
inline std::vector<uint8_t> firmwareLike(size_t n) {
    std::mt19937 rng(1234);
    std::vector<std::array<uint8_t, 8>> vocabulary(2048);
    for (auto& w : vocabulary)
        for (auto& b : w)
            b = uint8_t(rng());
    std::vector<uint8_t> out;
    out.reserve(n + 8);
    while (out.size() < n) {
        const auto& w = vocabulary[rng() % vocabulary.size()];
        out.insert(out.end(), w.begin(), w.end());
        if (rng() % 4 == 0)
            out[out.size() - 1 - rng() % 8] = uint8_t(rng());
    }
    out.resize(n);
    return out;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace bench
