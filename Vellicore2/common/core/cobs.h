// Consistent overhead byte stuffing: a block of bytes re-coded without zero bytes, so that
// a zero can delimit frames. Each piece of the input up to a zero byte, or a run of 254
// non-zero bytes, becomes a code byte (piece length + 1; 0xFF for a full run, which implies
// no zero) followed by the piece's non-zero bytes. The delimiter is not part of the block.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes `length` bytes of `src` into `dst` and returns the encoded length. `dst` must hold
// at least length + 1 + length / 254 bytes and must not overlap `src`.
size_t cobs_encode(const uint8_t* src, size_t length, uint8_t* dst);

// Encodes the first `length` bytes of `buffer` within it and returns the encoded length.
// The buffer must have room for the growth (length + 1 + length / 254 bytes). Input is read
// ahead through a 10-byte ring so the output never overwrites unread input; when it would
// (inputs of more than about 2300 bytes), returns 0 and leaves the buffer undefined.
size_t cobs_encode_inplace(uint8_t* buffer, size_t length);

// Decodes `length` encoded bytes of `src` into `dst` (which holds at least `length` bytes)
// and returns the decoded length. Returns 0 when a code byte claims more bytes than the
// input holds; a code of 1 is always accepted. A zero byte ends the block.
size_t cobs_decode(const uint8_t* src, size_t length, uint8_t* dst);

// Decodes within the buffer; same results as cobs_decode.
size_t cobs_decode_inplace(uint8_t* buffer, size_t length);
