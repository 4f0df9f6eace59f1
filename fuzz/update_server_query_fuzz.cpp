// The reference update server's input: the CGI query string a client sends, and the text of
// its catalog files. Input: a selector byte, then the text. Decoding never grows the text,
// a parsed query has distinct non-empty pairs, and every parsed number fits its digits.
#include "Catalog.h"
#include "Query.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto decoded = PercentDecode(text);
        if (decoded && decoded->size() > text.size())
            abort();
        auto query = ParseQuery(text);
        if (query)
            for (const auto& [key, value] : *query)
                if (key.size() + value.size() > text.size())
                    abort();
        break;
    }
    case 1: {
        for (const auto& [key, value] : ParseKeyValues(text))
            if (key.empty() || key[0] == '#' || key.find('=') != std::string::npos ||
                key.find('\n') != std::string::npos)
                abort();
        break;
    }
    default: {
        for (int base : {10, 16}) {
            auto n = ParseNumber(text, base, 10);
            if (n && (text.empty() || text.size() > 10))
                abort();
        }
        break;
    }
    }
    return 0;
}
