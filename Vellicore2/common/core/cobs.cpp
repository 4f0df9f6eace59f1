// COBS encoding and decoding of one block of bytes.
#include "cobs.h"

size_t cobs_encode(const uint8_t* src, size_t length, uint8_t* dst) {
    size_t out = 1, codeAt = 0;
    uint8_t code = 1;
    for (size_t i = 0; i < length; ++i) {
        if (src[i] != 0) {
            dst[out++] = src[i];
            ++code;
        }
        if (src[i] == 0 || code == 0xFF) {
            dst[codeAt] = code;
            code = 1;
            codeAt = out;
            // A full run at the very end needs no further block.
            if (src[i] == 0 || i + 1 < length)
                ++out;
        }
    }
    if (codeAt < out)
        dst[codeAt] = code;
    return out;
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length) {
    constexpr size_t kRing = 10;
    uint8_t ring[kRing];
    size_t ringHead = 0, ringCount = 0, readPos = 0;

    // Moves input bytes below `end` into the ring before their places are written.
    auto readAhead = [&](size_t end) {
        while (readPos < end && readPos < length) {
            if (ringCount == kRing)
                return false;
            ring[(ringHead + ringCount++) % kRing] = buffer[readPos++];
        }
        return true;
    };

    size_t out = 1, codeAt = 0;
    uint8_t code = 1;
    for (size_t i = 0; i < length; ++i) {
        if (!readAhead(i + 1))
            return 0;
        uint8_t b = ring[ringHead];
        ringHead = (ringHead + 1) % kRing;
        --ringCount;
        if (b != 0) {
            if (!readAhead(out + 1))
                return 0;
            buffer[out++] = b;
            ++code;
        }
        if (b == 0 || code == 0xFF) {
            buffer[codeAt] = code; // codeAt < out, so already read
            code = 1;
            codeAt = out;
            if (b == 0 || i + 1 < length) {
                if (!readAhead(out + 1))
                    return 0;
                ++out;
            }
        }
    }
    if (codeAt < out)
        buffer[codeAt] = code;
    return out;
}

size_t cobs_decode(const uint8_t* src, size_t length, uint8_t* dst) {
    size_t in = 0, out = 0;
    while (in < length) {
        uint8_t code = src[in++];
        if (code == 0)
            break;
        if (in + code - 1 > length)
            return 0;
        for (uint8_t k = 1; k < code; ++k)
            dst[out++] = src[in++];
        if (code != 0xFF && in < length && src[in] != 0)
            dst[out++] = 0;
    }
    return out;
}

size_t cobs_decode_inplace(uint8_t* buffer, size_t length) {
    // The output never passes the input: every code byte read frees one place.
    return cobs_decode(buffer, length, buffer);
}
