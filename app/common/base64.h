// Standard base64 (RFC 4648 alphabet, "=" padding) for firmware images sent as text.
#pragma once

#include <cstddef>
#include <string>

// Decodes `length` characters of `data`. Returns a buffer from malloc (the caller frees it
// with free()) holding the decoded bytes followed by one zero byte, and stores the decoded
// length in *outLength. Returns null, leaving *outLength alone, for null or empty text, a
// length that is not a multiple of 4, a character outside the alphabet, or "=" anywhere but
// in the last two places.
unsigned char* base64_decode(const char* data, size_t length, size_t* outLength);

// Encodes `length` bytes as padded base64 text on one line.
std::string base64_encode(const unsigned char* data, size_t length);
