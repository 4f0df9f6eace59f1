// Feeds arbitrary bytes to the streaming BIRD scan, from memory and from a file, and holds it
// against a full load of the same bytes: where both accept an image whose blocks are as
// declared, they must read the same payload size and descriptor; a scan that stops at the
// descriptor must read the descriptor the full scan reads.
//
// Inputs have the form of the birdfile target's (and share its seeds): a first byte 0 means a
// whole file as stored; 1 means a decompressed payload, wrapped into a file here.
#include "BirdFile.h"
#include "BirdImageScan.h"

#include <zlib.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int memoryFile() {
    static int fd = memfd_create("birdscan", 0);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || data[0] > 1)
        return -1;
    std::vector<uint8_t> file;
    if (data[0] == 0) {
        file.assign(data + 1, data + size);
    } else {
        uLongf n = compressBound(uLong(size - 1));
        file = {'b', 'i', 'r', 'd', 1, 1};
        file.resize(6 + n);
        if (compress2(file.data() + 6, &n, data + 1, uLong(size - 1), 1) != Z_OK)
            std::abort();
        file.resize(6 + n);
    }

    BirdImageScan full, early, fromFile;
    const bool ok = BirdImageScan_Memory(file.data(), file.size(), false, full);
    const bool earlyOk = BirdImageScan_Memory(file.data(), file.size(), true, early);
    if (ok != full.problem.empty())
        std::abort();
    if (ok && (!earlyOk || early.hasDescriptor != full.hasDescriptor ||
               std::memcmp(early.descriptor, full.descriptor, sizeof full.descriptor) != 0))
        std::abort();

    const int fd = memoryFile();
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size()))
        std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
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
