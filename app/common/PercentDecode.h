// %XX escapes in text (signature comments, CGI query strings).
#pragma once

#include <optional>
#include <string>

// The text with every %XX replaced by its byte; nothing for a broken escape (a % not
// followed by two hexadecimal digits).
std::optional<std::string> PercentDecode(const std::string& text);
