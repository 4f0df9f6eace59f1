// Standard base64 encoding and decoding.
#include "base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Converts between bytes and base64 text by way of 24-bit groups: three bytes on one side, four
// 6-bit values on the other. The encoder indexes kAlphabet, and _sextet is its inverse for the
// decoder, so the two must agree. Both directions handle a short last group through "=" padding.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for characters outside the alphabet (the padding "=" included).
int _sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// The result comes from malloc, so the caller releases it with free. Null means null, empty or
// malformed input or no memory, and outLength is then left unwritten.
unsigned char* base64_decode(const char* data, size_t length, size_t* outLength) {
    if (!data || length == 0 || length % 4 != 0)
        return nullptr;

    // padding: at most two "=" and only at the very end
    size_t padding = 0;
    if (data[length - 1] == '=')
        padding++;
    if (data[length - 2] == '=')
        padding++;
    if (padding == 1 && data[length - 2] == '=')
        return nullptr;
    // For "TQ==" this gives 4 / 4 * 3 - 2 = 1 byte.
    const size_t decodedLength = length / 4 * 3 - padding;

    // The extra byte holds a terminating zero that outLength does not count.
    auto* out = static_cast<unsigned char*>(std::malloc(decodedLength + 1));
    if (!out)
        return nullptr;

    size_t o = 0;
    for (size_t i = 0; i < length; i += 4) {
        int s[4];
        for (size_t k = 0; k < 4; k++) {
            const size_t at = i + k;
            // Only the trailing padding reads as 0; an "=" anywhere earlier gets -1 and fails the
            // decode.
            s[k] = (at >= length - padding) ? 0 : _sextet(static_cast<unsigned char>(data[at]));
            if (s[k] < 0) {
                std::free(out);
                return nullptr;
            }
        }
        const uint32_t triple = (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) |
                                (uint32_t(s[2]) << 6) | uint32_t(s[3]);
        if (o < decodedLength)
            out[o++] = static_cast<unsigned char>(triple >> 16);
        if (o < decodedLength)
            out[o++] = static_cast<unsigned char>(triple >> 8);
        if (o < decodedLength)
            out[o++] = static_cast<unsigned char>(triple);
    }
    out[decodedLength] = 0;
    *outLength = decodedLength;
    return out;
}

std::string base64_encode(const unsigned char* data, size_t length) {
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        const size_t n = length - i < 3 ? length - i : 3;
        uint32_t triple = uint32_t(data[i]) << 16;
        if (n > 1)
            triple |= uint32_t(data[i + 1]) << 8;
        if (n > 2)
            triple |= uint32_t(data[i + 2]);
        text += kAlphabet[(triple >> 18) & 0x3F];
        text += kAlphabet[(triple >> 12) & 0x3F];
        // A lone last byte fills two characters and leaves two pads: "M" becomes "TQ==".
        text += n > 1 ? kAlphabet[(triple >> 6) & 0x3F] : '=';
        text += n > 2 ? kAlphabet[triple & 0x3F] : '=';
    }
    return text;
}
