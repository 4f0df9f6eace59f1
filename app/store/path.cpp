// Joining path components with "/".
#include "path.h"

#include <cstdarg>

// Joins by plain appending, so an empty component still adds its slash: "a", "" gives "a/".
std::string BuildPath(const char* first, ...) {
    if (first == nullptr)
        return std::string();
    std::string out(first);
    va_list args;
    va_start(args, first);
    // Only the null ends the list; without it va_arg would read past the arguments.
    for (const char* part = va_arg(args, const char*); part != nullptr;
         part = va_arg(args, const char*)) {
        out += '/';
        out += part;
    }
    va_end(args);
    return out;
}
