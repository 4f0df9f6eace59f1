// Checking an image's signature against loading the image.
//
// Builds the same 4 MiB firmware-like image as bench_bird_load_bench, signs it with a fresh
// key, then times, alternately, the whole BirdFile load and the signature check the Updater
// adds before an image is used (read the image file and its .minisig, parse the signature,
// BLAKE2b-512 of the file, the two Ed25519 verifications, the trusted comment against the
// descriptor). Prints medians, minima and their ratio; the bar is a ratio of at most 0.5.
//
// Usage: bench_signature_check [ROUNDS]   (default 30)

#include "BirdFile.h"
#include "bench_timing.h"
#include "FirmwareSignature.h"
#include "Minisign.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

using bench::firmwareLike;
using bench::median;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    const size_t kPayload = 4u << 20;
    if (!Minisign_Init())
        return 1;

    const std::vector<uint8_t> payload =
        bench::birdPayload(firmwareLike(bench::birdImageSize(kPayload)));
    const std::vector<uint8_t> compressed = bench::deflated(payload);
    if (compressed.empty())
        return 1;
    std::vector<uint8_t> file(std::begin(bench::kBirdHeader), std::end(bench::kBirdHeader));
    file.insert(file.end(), compressed.begin(), compressed.end());

    char path[] = "/tmp/signature_check_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, file.data(), file.size()) != ssize_t(file.size()))
        return 1;
    close(fd);
    const std::string sigPath = FirmwareSignature_PathFor(path);

    // sign it
    MinisignPublicKey pub;
    MinisignSecretKey sec;
    Minisign_GenerateKey(pub, sec);
    BirdFile signedImage(path);
    std::string signature;
    if (!Minisign_Sign(sec, file.data(), file.size(), FirmwareSignature_Comment(signedImage),
                       signature))
        return 1;
    std::ofstream(sigPath, std::ios::binary) << signature;
    const std::vector<TrustedKey> keys{{"bench.pub", pub}};

    std::vector<double> load, check;
    uint64_t sink = 0;
    for (int r = 0; r < rounds + 2; ++r) {
        auto t0 = Clock::now();
        BirdFile bird(path);
        auto t1 = Clock::now();
        sink += bird.blockCount + bird.payloadSize;

        auto t2 = Clock::now();
        const std::string bytes = readAll(path);
        const std::string sigText = readAll(sigPath);
        std::string reason;
        const FirmwareSignatureCheck result =
            FirmwareSignature_Check(keys, reinterpret_cast<const uint8_t*>(bytes.data()),
                                    bytes.size(), sigText, bird, reason);
        auto t3 = Clock::now();
        if (result != FirmwareSignatureCheck::Trusted || bird.blockCount != 2) {
            std::fprintf(stderr, "check failed: %s\n", reason.c_str());
            return 1;
        }
        if (r < 2)
            continue; // warm-up: page cache, allocator
        load.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        check.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    unlink(path);
    unlink(sigPath.c_str());

    const double lm = median(load), cm = median(check);
    const double lmin = *std::min_element(load.begin(), load.end());
    const double cmin = *std::min_element(check.begin(), check.end());
    std::printf("BIRD image: payload %zu bytes, file %zu bytes, %d rounds\n", payload.size(),
                file.size(), rounds);
    std::printf("whole load (BirdFile):         median %8.3f ms   min %8.3f ms\n", lm, lmin);
    std::printf("signature check (same file):   median %8.3f ms   min %8.3f ms\n", cm, cmin);
    std::printf("ratio check / load:            median %8.3f      min %8.3f   (bar: <= 0.5)\n",
                cm / lm, cmin / lmin);
    return (sink == 0) ? 2 : 0;
}
