// What the benchmarks share: clocks, loopback sockets, the side-by-side timing of a
// measured path against its reference, the CPU share of an idle interval, and the
// firmware-like bytes and BIRD payloads of the image benchmarks.
#pragma once

#include "BirdFile.h"
#include "unix_time.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The one-minute load average, as the figures of a shared machine are printed with it.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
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

// A device stand-in's loop on an accepted connection: no-delay on, then every packet
// (address, length, data) read whole and handed to `answer(conn, packet)`, until the
// connection ends; closes it. Blocking reads, so it costs nothing while idle.
template <class Answer> void servePackets(int conn, Answer answer) {
    int on = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8_t packet[2 + 255];
    while (readFull(conn, packet, 2) && readFull(conn, packet + 2, packet[1])) {
        answer(conn, packet);
    }
    close(conn);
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

// The header of a BIRD file: the magic and format 1.1; the deflated payload follows it.
constexpr uint8_t kBirdHeader[6] = {'b', 'i', 'r', 'd', 1, 1};

// A BIRD payload: a descriptor, one firmware block of `image` at 0x10000, the checksum.
inline std::vector<uint8_t> birdPayload(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> payload;
    put32(payload, 2);
    payload.push_back(BirdFile::BLOCK_DESCRIPTOR);
    put32(payload, 64);
    const char* desc = "1234            2.12.0          40F5849A        ABC12           ";
    payload.insert(payload.end(), desc, desc + 64);
    payload.push_back(BirdFile::BLOCK_FIRMWARE);
    put32(payload, uint32_t(image.size() + 4));
    put32(payload, 0x00010000);
    payload.insert(payload.end(), image.begin(), image.end());
    put32(payload, uint32_t(crc32(0, payload.data(), uInt(payload.size()))));
    return payload;
}

// The firmware bytes that make a payload of `payloadSize` bytes in birdPayload.
constexpr size_t birdImageSize(size_t payloadSize) {
    return payloadSize - (4 + 5 + 64 + 5 + 4 + 4);
}

// The payload deflated at zlib's level 9, as a BIRD file holds it; empty when zlib fails.
inline std::vector<uint8_t> deflated(const std::vector<uint8_t>& payload) {
    uLongf size = compressBound(uLong(payload.size()));
    std::vector<uint8_t> out(size);
    if (compress2(out.data(), &size, payload.data(), uLong(payload.size()), 9) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace bench
