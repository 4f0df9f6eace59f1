// Outside text made safe for a terminal: control bytes and invalid UTF-8 escaped.
#include "TerminalText.h"

#include <cstdint>

namespace {

// Copies text while escaping what a terminal might act on. TerminalSafe walks the bytes: ASCII is
// judged alone, while anything from 0x80 up goes to utf8Length, which either validates a whole
// sequence or reports 0. escapeByte then writes each rejected byte as four visible characters, and
// the walk resumes behind it.
void escapeByte(std::string& out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0x0F];
}

// Length of the well-formed UTF-8 sequence starting at text[i] (2 to 4), or 0.
size_t utf8Length(std::string_view text, size_t i, uint32_t& codePoint) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t cp, min;
    // C0 and C1 could only start overlong forms, and leads above F4 only values beyond 10FFFF, so
    // they fall through to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (t & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 9B would decode to 1B, an escape character in
    // disguise.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    codePoint = cp;
    return len;
}

} // namespace

std::string TerminalSafe(std::string_view text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bool control = (c < 0x20 && c != '\t' && !(keepNewlines && c == '\n')) || c == 0x7F;
            if (control)
                escapeByte(out, c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t len = utf8Length(text, i, cp);
        if (len == 0 || (cp >= 0x80 && cp <= 0x9F)) {
            // not well-formed, or a C1 control in UTF-8: escape byte by byte
            size_t n = len == 0 ? 1 : len;
            for (size_t k = 0; k < n; ++k)
                escapeByte(out, static_cast<unsigned char>(text[i + k]));
            // After a malformed lead this advances by one only, so the next byte is examined
            // afresh and a valid character there survives.
            i += n;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    return out;
}
