// Uuencoded lines as the LPC ISP bootloader moves data: a length character, then four
// characters for every three bytes, and a byte sum as the checkpoint of a block of lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace uucodec {

// Data bytes one line carries at the most.
constexpr size_t kMaxLineBytes = 45;
// Characters of the longest line, without its terminating zero.
constexpr size_t kMaxLineChars = 1 + (kMaxLineBytes + 2) / 3 * 4;

// Character of a six-bit value: value + 32, with 0 as the grave accent (never a blank).
char character(uint32_t value);
// Encodes min(count, 45) bytes as one line (no line end) into out, which needs room for
// kMaxLineChars + 1 characters; the text is zero-terminated. Returns the bytes consumed.
size_t encodeLine(char* out, const uint8_t* bytes, size_t count);
// Decodes one line into out. Returns the bytes the line declares when all were decoded;
// 0 when capacity is below that count; the bytes decoded so far when the line is too
// short for its count (logged as "Error buffer overrun").
size_t decodeLine(uint8_t* out, size_t capacity, const char* line);
// Sum of the bytes as unsigned values, wrapping.
int32_t byteSum(const uint8_t* bytes, size_t count);

} // namespace uucodec
