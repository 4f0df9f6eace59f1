// The CGI request's query string: percent-decoding and its key=value pairs.
#pragma once

#include "PercentDecode.h" // %XX decoding

#include <map>
#include <optional>
#include <string>

// The query's key=value pairs; empty pairs (the client's trailing "&") are skipped. Nothing
// for broken escapes, pairs without "=", or a key given twice.
std::optional<std::map<std::string, std::string>> ParseQuery(const std::string& query);
