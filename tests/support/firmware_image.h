// Test helper: firmware-like bytes and the BIRD images birdtool packs from them, for the tests
// that update simulated devices. A simulated device reports the build and version written in
// the identity record at the start of the firmware it runs.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vctest {

// Pseudo-random bytes drawn from one seeded generator: the same seed and the same sequence of
// calls give the same bytes, so a test can make an image again and compare.
class SeededBytes {
  public:
    explicit SeededBytes(uint32_t seed) : rng_(seed) {}
    std::string next(size_t n);

  private:
    std::mt19937 rng_;
};

// "VCFWINFO", then the build and the version, each padded with spaces to 16 characters
// (40 bytes for the lengths the simulator accepts).
std::string identityRecord(uint32_t build, const std::string& version);

// The serial number as an update writes it into a firmware run: the number (little-endian) at
// offset `wordAt`, its 8 upper-case hexadecimal digits in every other byte from `textAt`.
void writeSerial(std::string& firmware, size_t wordAt, size_t textAt, uint32_t serial);

// The flash digest a simulated device reports: 64-bit FNV-1a over each written run's start
// address and length (big-endian words) and its bytes, as 16 lower-case hexadecimal digits.
std::string flashDigest(const std::vector<std::pair<uint32_t, std::string>>& runs);

// Runs `birdtool pack -o IMAGE ARGS...`; throws std::runtime_error with birdtool's message
// when it fails.
void packBird(const std::string& image, const std::vector<std::string>& args);

// An update image packed by birdtool: a loader of 300 bytes at 0x20000000 and a firmware run at
// 0x10000 that begins with the identity record of its build (version 2.12.0), so a simulated
// device that boots it reports that build, with the serial number offsets an update fills in.
struct UpdateImage {
    std::string path;
    std::string firmware; // at 0x10000

    // The flash digest of a device that holds this image with its serial number written in.
    std::string digestFor(uint32_t serial) const;
};

// Packs one into the directory (files MODEL-BUILD.*): `size` pseudo-random bytes, seeded by the
// build, follow the identity record.
UpdateImage makeUpdateImage(const std::string& dir, const std::string& model, uint32_t build,
                            size_t size);

} // namespace vctest
