// Uuencoding and decoding of the ISP bootloader's data lines, and their byte sums.
#include "UuCodec.h"

#include <cstring>

#include "Log.h"

namespace uucodec {

// Converts between raw bytes and printable lines made of a length character and groups of four
// characters per three bytes, and sums bytes for the checkpoints. Encoding and decoding keep no
// state, so a caller walks a buffer by advancing with the returned count.
char character(uint32_t value) {
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

size_t encodeLine(char* out, const uint8_t* bytes, size_t count) {
    size_t n = count < kMaxLineBytes ? count : kMaxLineBytes;
    size_t o = 0;
    out[o++] = character(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i += 3) {
        uint8_t g[3] = {bytes[i], i + 1 < n ? bytes[i + 1] : uint8_t(0),
                        i + 2 < n ? bytes[i + 2] : uint8_t(0)};
        // Spreads 24 bits over four characters: 43 61 74 (hex) becomes 16, 54, 5, 52, written as
        // 0V%T.
        out[o++] = character(g[0] >> 2);
        out[o++] = character(((g[0] & 0x03) << 4) | (g[1] >> 4));
        out[o++] = character(((g[1] & 0x0F) << 2) | (g[2] >> 6));
        out[o++] = character(g[2] & 0x3F);
    }
    out[o] = '\0';
    return n;
}

size_t decodeLine(uint8_t* out, size_t capacity, const char* line) {
    if (line == nullptr || line[0] == '\0')
        return 0;
    // The mask maps both space and grave accent to 0, as 96 - 32 = 64 wraps to 0.
    auto six = [](char c) { return static_cast<uint8_t>((static_cast<uint8_t>(c) - 32) & 0x3F); };
    size_t n = six(line[0]);
    if (capacity < n)
        return 0;
    size_t len = std::strlen(line);
    size_t done = 0;
    for (size_t pos = 1; done < n; pos += 4) {
        if (pos + 4 > len) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            return done;
        }
        uint8_t c0 = six(line[pos]), c1 = six(line[pos + 1]), c2 = six(line[pos + 2]),
                c3 = six(line[pos + 3]);
        uint8_t g[3] = {static_cast<uint8_t>((c0 << 2) | (c1 >> 4)),
                        static_cast<uint8_t>((c1 << 4) | (c2 >> 2)),
                        static_cast<uint8_t>((c2 << 6) | c3)};
        // Stops at the declared length, dropping the padding: for n = 4 the second group yields
        // one byte.
        for (int k = 0; k < 3 && done < n; ++k)
            out[done++] = g[k];
    }
    return done;
}

int32_t byteSum(const uint8_t* bytes, size_t count) {
    uint32_t total = 0; // unsigned arithmetic: wraps instead of overflowing
    for (size_t i = 0; i < count; ++i)
        total += bytes[i];
    return static_cast<int32_t>(total);
}

} // namespace uucodec
