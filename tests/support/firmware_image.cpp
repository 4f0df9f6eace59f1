/*
 * Builds reproducible firmware images for tests and works out the digest a device should report
 * once a serial number is written in. makeUpdateImage draws bytes from a generator seeded with the
 * build, writes firmware and loader to files and has birdtool pack them; digestFor later patches a
 * copy of the same firmware and hashes it. Both take the serial's place from the same constants,
 * so the offsets given to birdtool and the bytes patched here agree.
 */
#include "firmware_image.h"

#include "process.h"

#include <cstdio>
#include <stdexcept>

namespace vctest {

std::string SeededBytes::next(size_t n) {
    std::string b(n, '\0');
    for (auto& c : b)
        c = char(rng_());
    return b;
}

std::string identityRecord(uint32_t build, const std::string& version) {
    // The text must have at most 16 characters, because the subtraction is unsigned and would wrap
    // for a longer one.
    auto pad = [](std::string t) { return t.append(16 - t.size(), ' '); };
    return "VCFWINFO" + pad(std::to_string(build)) + pad(version);
}

void writeSerial(std::string& firmware, size_t wordAt, size_t textAt, uint32_t serial) {
    for (int i = 0; i < 4; ++i)
        firmware[wordAt + i] = char(uint8_t(serial >> (8 * i)));
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", serial);
    // The bytes between the digits keep their old values. Serial 0x0012ABCD gives the word CD AB
    // 12 00 and the digits 0012ABCD spread over 15 bytes.
    for (int i = 0; i < 8; ++i)
        firmware[textAt + 2 * i] = digits[i];
}

std::string flashDigest(const std::vector<std::pair<uint32_t, std::string>>& runs) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (const auto& [address, bytes] : runs) {
        // Address and length go in ahead of the data, so moving a run or splitting it differently
        // changes what is hashed. Address 0x10000 is mixed as 00 01 00 00.
        for (int s = 24; s >= 0; s -= 8)
            mix(uint8_t(address >> s));
        for (int s = 24; s >= 0; s -= 8)
            mix(uint8_t(bytes.size() >> s));
        for (char c : bytes)
            mix(uint8_t(c));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

void packBird(const std::string& image, const std::vector<std::string>& args) {
    std::vector<std::string> argv{binaryPath("tools/birdtool"), "pack", "-o", image};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runProcess(argv);
    if (r.exitStatus != 0)
        throw std::runtime_error("birdtool: " + r.err);
}

namespace {
constexpr uint32_t kRunAt = 0x10000;
constexpr uint32_t kSerialWordAt = 0x10100;
constexpr uint32_t kSerialTextAt = 0x10200;
} // namespace

std::string UpdateImage::digestFor(uint32_t serial) const {
    std::string fw = firmware;
    // Device addresses become string offsets, here 0x100 and 0x200. The last digit lands at 0x20E,
    // so the firmware must hold at least 527 bytes.
    writeSerial(fw, kSerialWordAt - kRunAt, kSerialTextAt - kRunAt, serial);
    return flashDigest({{kRunAt, fw}});
}

UpdateImage makeUpdateImage(const std::string& dir, const std::string& model, uint32_t build,
                            size_t size) {
    SeededBytes random(build);
    UpdateImage image;
    image.firmware = identityRecord(build, "2.12.0") + random.next(size);
    const std::string stem = dir + "/" + model + "-" + std::to_string(build);
    // Drawn after the firmware bytes from the same generator; swapping the two draws would change
    // both files for a given build.
    writeFile(stem + ".ldr", random.next(300));
    writeFile(stem + ".fw", image.firmware);
    image.path = stem + ".bird";
    packBird(image.path,
             {"--build", std::to_string(build), "--version", "2.12.0", "--model", model, "--loader",
              stem + ".ldr@0x20000000", "--firmware", stem + ".fw@0x10000", "--serial-offsets",
              std::to_string(kSerialWordAt) + "," + std::to_string(kSerialTextAt)});
    return image;
}

} // namespace vctest
