/*
 * Writes printf-style debug text to one shared stream, filtered by a bit mask of packages that can
 * be widened and narrowed at run time; nothing is written while no stream is set, and package 0
 * bypasses the mask.
 */
#include "Log.h"

#include <cstdarg>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

void Log::log(uint32_t package, const char* format, ...) {
    if (package != 0 && (package & package_bitmask) == 0)
        return;
    FILE* out = fh;
    if (out == nullptr)
        return;

    char text[2048];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (len <= 0)
        return;
    // vsnprintf returns the untruncated length, so a text of 3000 characters is cut to its first
    // 2047.
    size_t n = static_cast<size_t>(len) < sizeof text ? static_cast<size_t>(len) : sizeof text - 1;
    // one call for the whole text, so concurrent lines do not interleave within themselves
    fwrite(text, 1, n, out);
}

void Log::SetOutput(FILE* stream) {
    fh = stream;
}

void Log::ActivatePackage(uint32_t mask) {
    package_bitmask |= mask;
}

void Log::DeactivatePackage(uint32_t mask) {
    package_bitmask &= ~mask;
}
