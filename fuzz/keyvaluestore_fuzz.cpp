// Feeds arbitrary bytes to the settings-file reader as a file on disk would (through an
// in-memory file). Whatever it stores must follow the syntax rules: keys without "=", keys
// and values without leading or trailing white space, values without a line break.
#include "KeyValueStore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

bool edgeIsSpace(const std::string& s) {
    return !s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) ||
                          std::isspace(static_cast<unsigned char>(s.back())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("settings", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    KeyValueStore kv;
    kv.Load(path.c_str());
    if (kv.IsModified())
        std::abort();
    for (const auto& [key, value] : kv.Values()) {
        if (key.find('=') != std::string::npos || key.find('\n') != std::string::npos ||
            value.find('\n') != std::string::npos || edgeIsSpace(key) || edgeIsSpace(value))
            std::abort();
    }

    // typed getters on every stored key (copy: the numeric getters may insert)
    KeyValueStore copy = kv;
    for (const auto& [key, value] : kv.Values()) {
        (void)copy.GetInt(key, 1);
        (void)copy.GetHex(key, 2);
        (void)copy.GetBOOL(key, true);
        (void)copy.GetDouble(key, 3.0);
        if (copy.GetString(key, "x") != value || !copy[key])
            std::abort();
    }
    if (copy.Values() != kv.Values() || copy.IsModified())
        std::abort();
    return 0;
}
