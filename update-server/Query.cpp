// Query strings percent-decoded and split into key=value pairs.
#include "Query.h"

std::optional<std::map<std::string, std::string>> ParseQuery(const std::string& query) {
    std::map<std::string, std::string> params;
    size_t start = 0;
    // The last pair leaves start at size() + 1, which ends the loop; an empty query takes one pass
    // and gives an empty map.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        // Decoding only after the split keeps an escaped %26 or %3D as data, not a separator.
        auto key = PercentDecode(pair.substr(0, eq));
        auto value = PercentDecode(pair.substr(eq + 1));
        // Keys are compared once decoded, so a=1&%61=2 is refused as a duplicate.
        if (!key || !value || !params.emplace(*key, *value).second)
            return std::nullopt;
    }
    return params;
}
