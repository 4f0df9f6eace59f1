// Decoding %XX escapes in text.
#include "PercentDecode.h"

namespace {

// Decodes %XX escapes in one left-to-right pass, using _hexDigit for both digits and giving up at
// the first broken escape.
int _hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::optional<std::string> PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A digit past the end counts as -1, so a trailing "%4" fails.
        const int hi = i + 1 < text.size() ? _hexDigit(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? _hexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // Output is not rescanned: "%2541" becomes "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}
