// Feeds arbitrary bytes to the streaming BIRD scan, from memory and from a file, and holds it
// against a full load of the same bytes: where both accept an image whose blocks are as
// declared, they must read the same payload size and descriptor; a scan that stops at the
// descriptor must read the descriptor the full scan reads.
//
// Inputs have the form of the birdfile target's (and share its seeds): a first byte 0 means a
// whole file as stored; 1 means a decompressed payload, wrapped into a file here.
#include "BirdFile.h"
#include "fuzz_bird.h"
#include "BirdImageScan.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file;
    if (!fuzzbird::fileFromInput(data, size, file))
        return -1;

    BirdImageScan full, early, fromFile;
    const bool ok = BirdImageScan_Memory(file.data(), file.size(), false, full);
    const bool earlyOk = BirdImageScan_Memory(file.data(), file.size(), true, early);
    if (ok != full.problem.empty())
        std::abort();
    if (ok && (!earlyOk || early.hasDescriptor != full.hasDescriptor ||
               std::memcmp(early.descriptor, full.descriptor, sizeof full.descriptor) != 0))
        std::abort();

    const std::string path = fuzzbird::memoryFilePath("birdscan", file);
    if (BirdImageScan_File(path.c_str(), false, fromFile) != ok ||
        fromFile.payloadSize != full.payloadSize || fromFile.blocksMatch != full.blocksMatch)
        std::abort();

    BirdFile bird;
    bird.filePath = path;
    if (!ok || !full.blocksMatch || !bird.Load())
        return 0;
    if (bird.payloadSize != full.payloadSize || bird.GetBuild() != full.Build() ||
        bird.GetVersion() != full.Version())
        std::abort();
    return 0;
}
