// A streaming pass over a BIRD image: inflates its payload in small pieces and walks the block
// list as it goes, keeping only the first descriptor. Memory stays a few hundred kilobytes
// whatever the image's size, so listings and checks of large images do not hold a second,
// inflated copy of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct BirdImageScan {
    bool header = false;      // "bird" and a format version of two non-zero bytes
    bool inflated = false;    // the zlib stream ended properly (only when scanned to the end)
    bool complete = false;    // the scan went to the end of the stream (not stopped early)
    bool blocksMatch = false; // blocks as declared, then exactly the checksum word
    uint64_t payloadSize = 0; // inflated bytes seen
    uint32_t declaredBlocks = 0;
    uint32_t blocksFound = 0;
    bool hasDescriptor = false; // the first descriptor block holds at least 64 bytes
    uint8_t descriptor[64] = {};
    std::string problem; // why the image is refused, in words ("" when it is not)

    // Descriptor fields, read the way BirdFile reads them; 0 or "" without a descriptor.
    uint32_t Build() const;
    std::string Version() const;
    std::string Model() const; // trailing blanks and anything after a zero byte dropped
};

// Largest payload a scan accepts; a stream inflating beyond it is refused.
constexpr uint64_t BIRD_IMAGE_SCAN_PAYLOAD_MAX = 64ull << 20;

// Scans the image held in memory (the whole file: header and zlib stream). With
// stopAtDescriptor the inflation ends as soon as the first descriptor block's 64 bytes are
// read. Returns true when the header is right and the stream inflated without error up to
// where the scan ended (to its proper end unless stopped early); problem says why otherwise.
bool BirdImageScan_Memory(const uint8_t* data, size_t length, bool stopAtDescriptor,
                          BirdImageScan& scan);
// The same for the image file at path, read in pieces.
bool BirdImageScan_File(const char* path, bool stopAtDescriptor, BirdImageScan& scan);
