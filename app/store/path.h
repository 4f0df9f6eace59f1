// Path joining for the tool's own directory layout.
#pragma once

#include <string>

// Returns first, then "/" and each further component in turn; the list ends with a null
// pointer. Separators are never dropped or merged: BuildPath("a/", "b", nullptr) is "a//b".
// A null first component gives the empty string.
std::string BuildPath(const char* first, ...) __attribute__((sentinel));
