// Feeds arbitrary bytes to BirdFile loading as a file on disk would (through an in-memory
// file), then to every accessor and in-memory edit. Nothing may read or write outside the
// payload, and every block must lie inside it.
//
// The first input byte picks the form of the rest: 0 is a whole file as stored on disk; 1 is
// a decompressed payload, which is wrapped into a file here (header and zlib stream). Without
// the second form, almost every mutation would break the stream's checksum and the block scan
// behind the inflate would never be reached.
#include "BirdFile.h"
#include "fuzz_bird.h"
#include "ImageGate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file;
    if (!fuzzbird::fileFromInput(data, size, file))
        return -1;

    // load through the real path: existence, size, one read, inflate, scan
    const std::string path = fuzzbird::memoryFilePath("bird", file);
    BirdFile bird;
    bird.filePath = path;
    if (!bird.Load())
        return 0;

    // the scan's view of the payload
    const uint8_t* begin = bird.payload.get();
    const uint8_t* end = begin + bird.payloadSize;
    if (bird.blockCount != bird.blocks.size())
        std::abort();
    for (const BirdBlock& b : bird.blocks) {
        if (b.content < begin || b.content > end || uint64_t(end - b.content) < b.length)
            std::abort();
        if (b.type > 31 || b.flags > 7)
            std::abort();
    }

    // the gate's verdict: an image it passes has a block list that matches the payload
    // exactly and holds the blocks the use sends
    for (ImageUse use : {ImageUse::Update, ImageUse::RecoveryLoader, ImageUse::RecoveryImx,
                         ImageUse::RecoveryLpc}) {
        if (!ImageGate_Check(bird, use).empty())
            continue;
        if (!bird.scanProblem.empty() ||
            bird.FindBlocks(use == ImageUse::RecoveryLoader ? BirdFile::BLOCK_LOADER
                                                            : BirdFile::BLOCK_FIRMWARE)
                .empty())
            std::abort();
    }

    // accessors and edits, as the update and recovery flows use them
    (void)bird.GetBuild();
    (void)bird.GetVersion();
    (void)bird.GetSerialNumber();
    (void)bird.ValidateModel("ABC12");
    (void)bird.ValidateModel("");
    (void)bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    bird.FindSerialNumberOffsets();
    bird.ReplaceSerialNumber(0x40F5849A);
    const uint32_t words[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
    bird.DecodeFirmwareBlocks(words);

    BirdFile moved(std::move(bird));
    if (moved.blocks.size() != moved.blockCount || bird.blockCount != 0)
        std::abort();
    return 0;
}
