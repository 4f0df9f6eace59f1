// The checks every image passes before any of its bytes reaches a device.
#include "ImageGate.h"

#include "BirdFile.h"

#include <string>
#include <vector>

// Decides from a loaded image alone whether it may be used for one purpose, and answers with a
// sentence for the user or an empty string for yes. The gate checks the payload, the scan's
// verdict and the block count before it looks into single blocks, and the first problem found ends
// the check. The tests that depend on the use come last, and nothing here changes the image.
const char* ImageUse_Name(ImageUse use) {
    switch (use) {
    case ImageUse::Update:
        return "update";
    case ImageUse::RecoveryLoader:
        return "recovery loader";
    case ImageUse::RecoveryImx:
        return "i.MX recovery";
    case ImageUse::RecoveryLpc:
        return "LPC recovery";
    }
    return "unknown use";
}

namespace {

// Loader and firmware blocks start with their 32-bit address; one without it cannot be placed.
std::string _short_image_block(const BirdFile& image) {
    for (size_t i = 0; i < image.blocks.size(); ++i) {
        const BirdBlock& b = image.blocks[i];
        // A firmware block of 3 bytes at index 2 gives "block 2 (firmware) holds 3 bytes"; other
        // block types may be shorter.
        if ((b.type == BirdFile::BLOCK_LOADER || b.type == BirdFile::BLOCK_FIRMWARE) &&
            b.length < 4)
            return std::string("block ") + std::to_string(i) + " (" +
                   (b.type == BirdFile::BLOCK_LOADER ? "loader" : "firmware") + ") holds " +
                   std::to_string(b.length) + " bytes, less than its 4-byte address";
    }
    return "";
}

// The firmware blocks after an LPC end marker would never be written.
std::string _blocks_after_end_marker(const BirdFile& image) {
    const std::vector<BirdBlock> firmware = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The last firmware block is left out because a marker may stand there; i + 1 also keeps an
    // empty list from wrapping around.
    for (size_t i = 0; i + 1 < firmware.size(); ++i)
        if (ImageGate_IsLpcEndMarker(firmware[i]))
            return "firmware block " + std::to_string(i + 1) + " of " +
                   std::to_string(firmware.size()) +
                   " is an end marker (8 bytes) but more firmware blocks follow it";
    // True just for a lone block: with more, the loop has already reported a marker in front.
    if (!firmware.empty() && ImageGate_IsLpcEndMarker(firmware.front()))
        return "the only firmware block is an end marker: nothing to write";
    return "";
}

} // namespace

bool ImageGate_IsLpcEndMarker(const BirdBlock& block) {
    // Type and length alone decide; the 8 bytes are not read.
    return block.type == BirdFile::BLOCK_FIRMWARE && block.length == 8;
}

std::string ImageGate_Check(const BirdFile& image, ImageUse use) {
    // the block list, exactly as declared
    if (!image.payload || image.payloadSize == 0)
        return "the image holds no payload";
    if (!image.scanProblem.empty())
        return image.scanProblem;
    if (image.blockCount != image.blocks.size())
        return "the block list is incomplete";
    std::string problem = _short_image_block(image);
    if (!problem.empty())
        return problem;

    // what the operation sends
    const bool needsLoader = use == ImageUse::RecoveryLoader;
    const BirdFile::BLOCK_TYPE needed =
        needsLoader ? BirdFile::BLOCK_LOADER : BirdFile::BLOCK_FIRMWARE;
    if (image.FindBlocks(needed).empty())
        return std::string("no ") + (needsLoader ? "loader" : "firmware") + " block for the " +
               ImageUse_Name(use);
    // For the other uses an 8-byte firmware block has no special meaning here.
    if (use == ImageUse::RecoveryLpc)
        return _blocks_after_end_marker(image);
    return "";
}
