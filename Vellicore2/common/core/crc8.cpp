// The CRC-8 table and the checksum of a block of bytes.
#include "crc8.h"

#include <array>

namespace {

// Computes a reflected CRC-8 through a 256-entry table built at compile time, where entry i is the
// CRC of the single byte i; the block functions chain it over their input.
constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ 0x8C) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint8_t, 256> sTable = makeTable();

} // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
    // The CRC is one byte wide, so each step shifts the old value out completely; from 0, byte 1
    // gives 0x5E.
    return sTable[crc ^ byte];
}

uint8_t crc8_create(const uint8_t* bytes, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = crc8_update(crc, bytes[i]);
    return crc;
}

bool crc8_check(const uint8_t* bytes, size_t length, uint8_t expected) {
    return crc8_create(bytes, length) == expected;
}
