// Shared by the BIRD image fuzz targets: the two forms of their inputs and the in-memory file
// an image is read from.
#pragma once

#include <zlib.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzbird {

// The first input byte picks the form of the rest: 0 is a whole file as stored on disk; 1 is
// a decompressed payload, wrapped here into a file (header and zlib stream) so that mutations
// reach the block scan behind the inflate instead of breaking the stream's checksum. False for
// any other input.
inline bool fileFromInput(const uint8_t* data, size_t size, std::vector<uint8_t>& file) {
    if (size < 1 || data[0] > 1)
        return false;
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
    return true;
}

// Puts `file` into the process's one in-memory file (made on the first call, named `name`)
// and returns a path that opens it. Aborts when it cannot.
inline std::string memoryFilePath(const char* name, const std::vector<uint8_t>& file) {
    static int fd = memfd_create(name, 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, file.data(), file.size(), 0) != ssize_t(file.size()))
        std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace fuzzbird
