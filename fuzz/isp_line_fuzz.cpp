// ISP chip replies: status-line parsing and uuencoded data lines, as the client meets them
// from an unknown chip. Each CR LF line of the input is one reply line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "NXPSerial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find("\r\n", start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // status line
        int code = NXPSerialClass::GetErrorIndex(line.c_str());
        const char* name = NXPSerialClass::GetErrorText(line.c_str());
        // only a line holding 0 is a success, and every code has a name
        if (name == nullptr || (code == 0) != (std::string(name) == "CMD_SUCCESS"))
            __builtin_trap();
        // data line, with a buffer that is sometimes too small
        uint8_t out[64];
        size_t capacity = line.empty() ? 64 : static_cast<uint8_t>(line[0]) % 65;
        size_t n = NXPSerialClass::uudecode(out, capacity, line.c_str());
        if (n > capacity)
            __builtin_trap();
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return 0;
}
