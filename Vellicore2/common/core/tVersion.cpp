// Version numbers packed, parsed and compared.
#include "tVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Converts version numbers to and from one 32-bit word in two layouts and answers questions about
// the library's own version and features. The top byte of a word tells the layouts apart, so
// tVersion_Pack and the three field parsers must agree on the 2.15 boundary. The own version comes
// from the constants below, and the feature queries walk one shared table.
constexpr uint8_t kMajor = 2;
constexpr uint8_t kMinor = 12;
constexpr uint8_t kPatch = 0;
constexpr const char* kPhase = ".";

struct Feature {
    const char* name;
    const char* description;
};
constexpr Feature kFeatures[] = {
    {"VERSION", "Version Query API"},
};

} // namespace

// 2.12.0 packs to 0x2C000000 and 2.15.0 to 0x2F020F00. Legacy minors wrap at 16, so 1.17.0 packs
// like 1.1.0.
uint32_t tVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    if (major > 2 || (major == 2 && minor > 14)) {
        return 0x2F000000u + major * 0x10000u + minor * 0x100u + patch;
    }
    return major * 0x10000000u + (minor % 16u) * 0x1000000u + patch;
}

// Patch 255 on the right makes equality fail, so this is a strict "below 2.15": top byte 0x2E
// passes as legacy, 0x2F does not.
bool tVersion_IsLegacyFormat(uint32_t word) {
    return tVersion_IsAtLeastCompare(2, 15, 0, static_cast<uint8_t>(word >> 28),
                                     static_cast<uint8_t>((word >> 24) & 0xF), 255);
}

uint32_t tVersion_ParseMajor(uint32_t word) {
    return tVersion_IsLegacyFormat(word) ? word >> 28 : (word >> 16) & 0xFF;
}

uint32_t tVersion_ParseMinor(uint32_t word) {
    return tVersion_IsLegacyFormat(word) ? (word >> 24) & 0xF : (word >> 8) & 0xFF;
}

uint32_t tVersion_ParsePatch(uint32_t word) {
    return tVersion_IsLegacyFormat(word) ? word & 0xFFFFFF : word & 0xFF;
}

// A result of capacity or more means the text was cut.
int tVersion_ParseString(uint32_t word, char* buffer, size_t capacity) {
    return std::snprintf(buffer, capacity, "%d.%d.%d", static_cast<int>(tVersion_ParseMajor(word)),
                         static_cast<int>(tVersion_ParseMinor(word)),
                         static_cast<int>(tVersion_ParsePatch(word)));
}

uint32_t tVersion_GetMajor() {
    return kMajor;
}
uint32_t tVersion_GetMinor() {
    return kMinor;
}
uint32_t tVersion_GetPatch() {
    return kPatch;
}

const char* tVersion_GetString() {
    static char text[15];
    static std::once_flag built;
    // Threads that race on the first call wait here until the text is complete.
    std::call_once(built, [] {
        std::snprintf(text, sizeof(text), "%d.%d%s%d", kMajor, kMinor, kPhase, kPatch);
    });
    return text;
}

bool tVersion_IsAtLeastCompare(uint8_t a1, uint8_t a2, uint8_t a3, uint8_t b1, uint8_t b2,
                               uint8_t b3) {
    // The first differing field decides: 2.12.0 is at least 2.9.50 because 12 > 9, whatever the
    // patches.
    if (a1 != b1) {
        return a1 > b1;
    }
    if (a2 != b2) {
        return a2 > b2;
    }
    return a3 >= b3;
}

bool tVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return tVersion_IsAtLeastCompare(kMajor, kMinor, kPatch, major, minor, patch);
}

bool tVersion_HasFeature(const char* name) {
    if (name == nullptr) {
        return false;
    }
    for (const Feature& f : kFeatures) {
        if (std::strcmp(f.name, name) == 0) {
            return true;
        }
    }
    return false;
}

char* tVersion_GetFeatureList() {
    // size: per feature the name, the separator text and the description, one
    // line feed between entries and the terminator, so any description fits
    size_t size = 1;
    for (const Feature& f : kFeatures) {
        // The sum exceeds the text: 49 bytes for the present table, where 28 are needed.
        size += std::strlen(f.name) + 20 + 3 + std::strlen(f.description) + 1;
    }
    auto* list = static_cast<char*>(std::malloc(size));
    if (list == nullptr) {
        return nullptr;
    }
    // strcat looks for a terminator, so the fresh memory must start as an empty string.
    list[0] = '\0';
    bool first = true;
    for (const Feature& f : kFeatures) {
        if (!first) {
            std::strcat(list, "\n");
        }
        std::strcat(list, f.name);
        std::strcat(list, " - ");
        std::strcat(list, f.description);
        first = false;
    }
    return list;
}

void tVersion_DestroyFeatureList(char** list) {
    if (list == nullptr) {
        return;
    }
    // free accepts null, so a list that could not be allocated may be passed too.
    std::free(*list);
    *list = nullptr;
}
