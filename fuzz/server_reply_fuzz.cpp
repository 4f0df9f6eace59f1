// Feeds arbitrary bytes to everything that reads update-server replies: the line splitter,
// the build-list entry parser, the version ordering and the base64 decoder.
#include "UpdateServerRequest.h"
#include "base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    // reply lines and build entries, then the ordering of what was taken
    UpdateServerRequest::BuildMap builds;
    const auto lines = UpdateServerRequest::SplitReplyLines(body);
    for (size_t i = 1; i < lines.size(); i++) {
        std::string build, version;
        if (UpdateServerRequest::ParseBuildEntry(lines[i], build, version))
            builds.emplace(build, version);
    }
    const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    if (sorted.size() != builds.size())
        std::abort();

    // base64: whatever decodes must encode back to the canonical text of the same bytes
    size_t length = 0;
    unsigned char* decoded = base64_decode(body.data(), body.size(), &length);
    if (decoded) {
        if (decoded[length] != 0)
            std::abort();
        const std::string again = base64_encode(decoded, length);
        size_t length2 = 0;
        unsigned char* twice = base64_decode(again.data(), again.size(), &length2);
        if (!twice || length2 != length || std::memcmp(twice, decoded, length) != 0)
            std::abort();
        std::free(twice);
        std::free(decoded);
    }
    return 0;
}
