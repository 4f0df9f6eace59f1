// Version numbers: packing into 32 bits, parsing, and the library's own version.
#pragma once

#include <cstddef>
#include <cstdint>

// Packs a version. From 2.15 on: 0x2F, major, minor, patch in the four bytes;
// before: major in bits 31..28, minor (low 4 bits) in 27..24, patch in 23..0.
uint32_t tVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

// True when the word is in the legacy form (its top byte, read as a legacy
// major and minor, is below 2.15).
bool tVersion_IsLegacyFormat(uint32_t word);
uint32_t tVersion_ParseMajor(uint32_t word);
uint32_t tVersion_ParseMinor(uint32_t word);
uint32_t tVersion_ParsePatch(uint32_t word);

// Formats "major.minor.patch" into buffer (truncated to capacity) and returns
// snprintf's count.
int tVersion_ParseString(uint32_t word, char* buffer, size_t capacity);

// The library's own version, 2.12.0.
uint32_t tVersion_GetMajor();
uint32_t tVersion_GetMinor();
uint32_t tVersion_GetPatch();
// "2.12.0"; built on first call into static storage and never freed.
const char* tVersion_GetString();

// True when a1.a2.a3 >= b1.b2.b3, major first.
bool tVersion_IsAtLeastCompare(uint8_t a1, uint8_t a2, uint8_t a3, uint8_t b1, uint8_t b2,
                               uint8_t b3);
// True when the library version is at least major.minor.patch.
bool tVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

// True for a feature name this library offers ("VERSION").
bool tVersion_HasFeature(const char* name);
// Heap text "name - description" per feature, separated by line feeds; the
// caller frees it with tVersion_DestroyFeatureList. Null when memory runs out.
char* tVersion_GetFeatureList();
// Frees the text and nulls the caller's pointer; ignores null.
void tVersion_DestroyFeatureList(char** list);
