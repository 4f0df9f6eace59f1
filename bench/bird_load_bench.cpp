// Loading a BIRD image against zlib's own inflate of the same payload.
//
// Two 4 MiB images: firmware-like code (compressing to about half) and mostly erased flash
// (compressing some 50:1, past the first 8x inflate buffer). For each, times alternately the
// whole BirdFile load (open, size, one read, inflate into a buffer that grows as needed, block
// scan) and a bare uncompress() of the same compressed bytes into a buffer that is already
// allocated and touched (the strictest baseline). Prints the medians, the minima and their
// ratio; the bar is a ratio of at most 1.3.
//
// Usage: bench_bird_load_bench [ROUNDS]   (default 30)

#include "BirdFile.h"
#include "bench_timing.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

using bench::firmwareLike;
using bench::median;

// Flash as firmware often leaves it: code in a few regions, the rest erased (0xFF). The share
// of code sets the ratio; about 2 % gives some 50:1.
std::vector<uint8_t> mostlyErased(size_t n) {
    std::vector<uint8_t> out(n, 0xFF);
    const std::vector<uint8_t> code = firmwareLike(n * 20 / 1000);
    const size_t regions = 16, piece = code.size() / regions;
    for (size_t r = 0; r < regions; ++r)
        std::copy(code.begin() + r * piece, code.begin() + (r + 1) * piece,
                  out.begin() + r * (n / regions));
    return out;
}

// Times, alternately, the whole BirdFile load of the image and a bare uncompress() of the same
// bytes into a buffer already allocated and touched; prints medians, minima and their ratio.
// Returns false when a load is wrong.
bool measure(const char* label, const std::vector<uint8_t>& payload, int rounds, uint64_t& sink) {
    const std::vector<uint8_t> compressed = bench::deflated(payload);
    if (compressed.empty())
        return false;

    char path[] = "/tmp/bird_load_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    if (write(fd, bench::kBirdHeader, 6) != 6 ||
        write(fd, compressed.data(), compressed.size()) != ssize_t(compressed.size()))
        return false;
    close(fd);

    std::vector<uint8_t> out(payload.size());
    std::vector<double> load, inflate;
    for (int r = 0; r < rounds + 2; ++r) {
        auto t0 = Clock::now();
        BirdFile bird(path);
        auto t1 = Clock::now();
        sink += bird.blockCount + bird.payloadSize;

        uLongf outLen = uLongf(out.size());
        auto t2 = Clock::now();
        const int z = uncompress(out.data(), &outLen, compressed.data(), uLong(compressed.size()));
        auto t3 = Clock::now();
        if (z != Z_OK || outLen != payload.size() || bird.payloadSize != payload.size() ||
            bird.blockCount != 2)
            return false;
        sink += out[outLen / 2];
        if (r < 2)
            continue; // warm-up: page cache, allocator
        load.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        inflate.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    unlink(path);

    const double lm = median(load), im = median(inflate);
    const double lmin = *std::min_element(load.begin(), load.end());
    const double imin = *std::min_element(inflate.begin(), inflate.end());
    std::printf("%s: payload %zu bytes, compressed %zu bytes (%.1f:1), %d rounds\n", label,
                payload.size(), compressed.size(), double(payload.size()) / compressed.size(),
                rounds);
    std::printf("  whole load (BirdFile):       median %8.3f ms   min %8.3f ms\n", lm, lmin);
    std::printf("  zlib uncompress (same data): median %8.3f ms   min %8.3f ms\n", im, imin);
    std::printf("  ratio load / uncompress:     median %8.3f      min %8.3f   (bar: <= 1.3)\n",
                lm / im, lmin / imin);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    const size_t kPayload = 4u << 20;
    const size_t kImage = bench::birdImageSize(kPayload);
    uint64_t sink = 0;
    if (!measure("firmware-like image", bench::birdPayload(firmwareLike(kImage)), rounds, sink))
        return 1;
    if (!measure("mostly erased image", bench::birdPayload(mostlyErased(kImage)), rounds, sink))
        return 1;
    return (sink == 0) ? 2 : 0;
}
