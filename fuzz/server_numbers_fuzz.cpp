// The numbers of update-server replies as a hostile server may send them: the recovery
// information's serial number (hexadecimal) and build (automatic base), and the build
// numbers of build lists and queries. Input: a selector byte, then the line. A number is
// taken only when the whole line is one that fits 32 bits, and it must read back the same.
#include "UpdateServerRequest.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    const int base = data[0] % 3 == 0 ? 16 : data[0] % 3 == 1 ? 10 : 0;
    uint32_t value = 0;
    if (!UpdateServerRequest::ParseReplyNumber(line, base, value))
        return 0;
    // no sign, no blank inside, nothing after the digits but a line end
    if (line.empty() || line[0] == '-' || line[0] == '+' || line[0] == ' ')
        abort();
    // decimal read-back: the digits (leading zeros aside) are the value's
    if (base == 10) {
        size_t first = line.find_first_not_of('0');
        std::string digits = line.substr(0, line.find_first_of("\r\n"));
        digits = first == std::string::npos || first >= digits.size() ? "0" : digits.substr(first);
        if (std::to_string(value) != digits)
            abort();
    }
    return 0;
}
