// CRC-8 of serial frames: the Dallas/Maxim parameters (polynomial 0x31 reflected as 0x8C,
// initial value 0, no final XOR), table driven.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the CRC after feeding one more byte into `crc`.
uint8_t crc8_update(uint8_t crc, uint8_t byte);
// Returns the CRC of `length` bytes, starting from 0. `bytes` may be null when length is 0.
uint8_t crc8_create(const uint8_t* bytes, size_t length);
// True when the CRC of the block equals `expected`.
bool crc8_check(const uint8_t* bytes, size_t length, uint8_t expected);
