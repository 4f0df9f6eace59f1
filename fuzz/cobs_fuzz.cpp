// Feeds arbitrary bytes to the COBS decoder (as received from a serial port) and checks
// that whatever it accepts survives re-encoding, in both the separate and in-place forms.
#include "cobs.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> decoded(size + 1);
    size_t n = cobs_decode(data, size, decoded.data());
    if (n > size)
        std::abort();
    decoded.resize(n);

    std::vector<uint8_t> inPlace(data, data + size);
    if (cobs_decode_inplace(inPlace.data(), inPlace.size()) != n ||
        std::memcmp(inPlace.data(), decoded.data(), n) != 0)
        std::abort();

    // re-encode what was decoded and decode it again
    std::vector<uint8_t> encoded(n + 1 + n / 254);
    size_t e = cobs_encode(decoded.data(), n, encoded.data());
    if (e > encoded.size() || std::memchr(encoded.data(), 0, e))
        std::abort();
    std::vector<uint8_t> again(e + 1);
    if (cobs_decode(encoded.data(), e, again.data()) != n ||
        std::memcmp(again.data(), decoded.data(), n) != 0)
        std::abort();
    return 0;
}
