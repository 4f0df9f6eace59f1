// The update server's requests: the query text of each and the parsing of its reply.
#include "UpdateServerRequest.h"

#include "HTTPRequest.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>

namespace {

using Params = std::map<std::string, std::string>;

// Requests can run on a worker thread while another thread reads the text, so every access to it
// takes this lock. It is held just long enough to clear, store or copy the text.
std::mutex sCertificateLock;
std::string sCertificateError; // guarded by sCertificateLock

// Pads with zeros to eight upper-case digits, so 0x1A2B becomes "00001A2B"; a 32-bit value cannot
// need more, which is why nine characters hold it with its terminating zero.
std::string _hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// GET and demand status 200. Returns the reply's body on success, nothing (after one log
// line) on failure.
std::optional<std::string> _exchange_body(const char* name, const char* url, Params& params) {
    // Only a null pointer selects the default; an empty string is used as given.
    const char* base = url ? url : VC_UPDATE_SERVER_URL;
    // Declared outside the try block because the reply is still needed after it, and optional
    // because HTTPResponse has no default constructor.
    std::optional<HTTPResponse> reply;
    {
        // The inner scope releases the lock before the transfer starts. Held across GET, it would
        // block LastCertificateError for the whole transfer, and the handler below would lock the
        // same non-recursive mutex twice.
        std::lock_guard<std::mutex> lock(sCertificateLock);
        sCertificateError.clear();
    }
    try {
        reply.emplace(HTTPRequest::GET(base, params));
    } catch (const HTTPCertificateError& e) {
        // This handler has to stand before the one for std::exception: HTTPCertificateError
        // derives from std::runtime_error, so the general handler would otherwise take it and the
        // reason would not be stored.
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        std::lock_guard<std::mutex> lock(sCertificateLock);
        sCertificateError = e.what();
        return std::nullopt;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return std::nullopt;
    }

    // GET returns normally for any HTTP status, so a 404 or 500 becomes a failure only here.
    // Redirections are not followed, so a 301 ends here too.
    if (reply->get_status() != 200) {
        const int status = static_cast<int>(reply->get_status());
        if (std::string(name) == "ping")
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", status, reply->get_response());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, status, reply->get_response());
        return std::nullopt;
    }
    // Moves the body out of the response, so a large image is not duplicated on its way to the
    // caller.
    return reply->take_response();
}

// Where the next non-empty line of body begins at or after `from`, and its length (without
// the line feed); false when there is none. Lines as SplitReplyLines cuts them.
bool _next_line(const std::string& body, size_t from, size_t& start, size_t& length) {
    // With from equal to the size, find reports nothing, end equals from, and the step below ends
    // the loop. A start beyond the size is allowed as well and yields false at once.
    while (from <= body.size()) {
        size_t end = body.find('\n', from);
        if (end == std::string::npos)
            end = body.size();
        if (end > from) {
            start = from;
            length = end - from;
            return true;
        }
        // Steps over an empty line: in "ok\n\nabc" a search from 3 finds nothing at 3, moves on to
        // 4 and returns start 4, length 3.
        from = end + 1;
    }
    return false;
}

// Rebuilds the URL with the same null fallback as _exchange_body, so the log shows the address
// that was really asked.
void _log_not_ok(const char* name, const char* url, const Params& params) {
    Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
             HTTPRequest::BuildUrl(url ? url : VC_UPDATE_SERVER_URL, params).c_str());
}

// The common request pattern: GET, demand status 200 and a first line beginning with "ok".
// Returns the reply's lines on success, nothing (after one log line) on failure.
std::optional<std::vector<std::string>> _exchange(const char* name, const char* url,
                                                  Params& params) {
    std::optional<std::string> body = _exchange_body(name, url, params);
    if (!body)
        return std::nullopt;
    std::vector<std::string> lines = UpdateServerRequest::SplitReplyLines(*body);
    // Only the first two characters are compared, so "ok\r" passes too. The test for an empty list
    // must come first, since lines[0] does not exist for a blank body.
    if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
        _log_not_ok(name, url, params);
        return std::nullopt;
    }
    return lines;
}

// One version part as a number, reduced to 8 bits; throws on text that is not a number.
uint8_t _versionPart(const std::string& text) {
    // The cast keeps the low 8 bits: "300" becomes 44. Empty text makes stoi throw, as does a
    // number too large for int; _parseVersion catches both.
    return static_cast<uint8_t>(std::stoi(text));
}

std::optional<uint32_t> _parseVersion(const std::string& version) {
    std::vector<std::string> parts = UpdateServerRequest::SplitVellicoreVersion(version);
    if (parts.size() != 3)
        return std::nullopt;
    try {
        // Packs the parts so that one integer comparison orders versions: 1.2.10 becomes 0x01020A
        // and 1.2.9 becomes 0x010209, whereas a text comparison would put "1.2.10" below "1.2.9".
        return (uint32_t(_versionPart(parts[0])) << 16) | (uint32_t(_versionPart(parts[1])) << 8) |
               uint32_t(_versionPart(parts[2]));
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return std::nullopt;
    }
}

} // namespace

std::string UpdateServerRequest::LastCertificateError() {
    // The returned copy is made while the lock is held, so the caller's text cannot change under a
    // later request.
    std::lock_guard<std::mutex> lock(sCertificateLock);
    return sCertificateError;
}

std::vector<std::string> UpdateServerRequest::SplitReplyLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        // Keeps only lines with content: "ok\n\n12;1.0.0\n" gives "ok" and "12;1.0.0", and the
        // final line feed adds no empty entry.
        if (end > start)
            lines.emplace_back(body, start, end - start);
        start = end + 1;
    }
    return lines;
}

bool UpdateServerRequest::ParseReplyNumber(const std::string& line, int base, uint32_t& value) {
    const std::string text = line.substr(0, line.find_first_of("\r\n"));
    // The cast matters because isxdigit is undefined for negative char values. A letter passes
    // this test in any base; where it is no digit of the base, strtoull consumes nothing and the
    // end check rejects it.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0])))
        return false; // strtoull would take a sign or leading blanks
    // (a zero byte inside ends strtoull early: the end must be the text's own)
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // strtoull reports overflow through errno only beyond the range of unsigned long long, so the
    // explicit limit is needed as well: "100000000" in base 16 is 4294967296 and is refused here.
    if (errno != 0 || end != text.c_str() + text.size() || v > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool UpdateServerRequest::ParseBuildEntry(const std::string& line, std::string& build,
                                          std::string& version) {
    static const char kDelimiters[] = ";\r\n";
    if (line.size() < 3)
        return false;
    // For "1234;1.2.3\r" the build ends at 4, the version starts at 5 and ends before the carriage
    // return. Text after a further delimiter is ignored.
    const size_t firstEnd = line.find_first_of(kDelimiters);
    if (firstEnd == 0)
        return false;
    build = line.substr(0, firstEnd);
    version.clear();
    // A line without any delimiter is a valid entry with an empty version; SortBuildsByVersion
    // places such builds last.
    if (firstEnd == std::string::npos)
        return true;
    // A run of delimiters counts as one, so "1234;;1.0.0" still yields "1.0.0", and "1234;\r"
    // yields an empty version.
    const size_t second = line.find_first_not_of(kDelimiters, firstEnd);
    if (second == std::string::npos)
        return true;
    const size_t secondEnd = line.find_first_of(kDelimiters, second);
    version = line.substr(second,
                          secondEnd == std::string::npos ? std::string::npos : secondEnd - second);
    return true;
}

std::string UpdateServerRequest::EncodeQueryValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would fail to index kHex correctly after the
    // shift. The two UTF-8 bytes C3 A9 become "%C3%A9", and "a b&c" becomes "a%20b%26c".
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool UpdateServerRequest::ping(const char* url) {
    Params params{{"op", "hi"}, {"rv", "2"}};
    return _exchange("ping", url, params).has_value();
}

bool UpdateServerRequest::QueryBuild(uint32_t serialNumber, std::string& build,
                                     std::string& firmware, const char* url) {
    Params params{{"op", "qu"}, {"sn", _hex8(serialNumber)}};
    auto lines = _exchange("QueryBuild", url, params);
    if (!lines)
        return false;
    // A reply may stop after "ok": the request still succeeds, and the missing value keeps what
    // the caller passed in.
    if (lines->size() > 1)
        build = (*lines)[1];
    if (lines->size() > 2) {
        const std::string& id = (*lines)[2];
        firmware = id.substr(0, id.find_first_of("\r\n"));
    }
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serialNumber, const char* firmware, const char* build,
                                   std::string& image, const char* url, bool noCal) {
    Params params{{"bld", build ? build : ""},
                  {"fw", EncodeQueryValue(firmware ? firmware : "")},
                  {"no_cal", noCal ? "true" : "false"},
                  {"op", "bird"},
                  {"sn", _hex8(serialNumber)}};
    // an image is large: its line is cut out of the body in place, never copied
    std::optional<std::string> body = _exchange_body("GetBuild", url, params);
    if (!body)
        return false;
    size_t start = 0, length = 0;
    // Finds the first line by position instead of through _exchange, which would copy the image
    // into a vector of lines.
    if (!_next_line(*body, 0, start, length) || body->compare(start, 2, "ok") != 0) {
        _log_not_ok("GetBuild", url, params);
        return false;
    }
    image.clear();
    // The added 1 skips the line feed. If the body ends with its first line, the search starts
    // beyond the end and finds nothing, so the image stays empty and the result is still true.
    if (_next_line(*body, start + length + 1, start, length)) {
        // The tail goes first, because erasing the front would shift the positions. For
        // "ok\nQUJD\n", start is 3 and length 4: erase(7) leaves "ok\nQUJD", then erase(0, 3)
        // leaves "QUJD".
        body->erase(start + length);
        body->erase(0, start);
        image = std::move(*body);
    }
    return true;
}

bool UpdateServerRequest::GetSignature(uint32_t serialNumber, const char* firmware,
                                       const char* build, std::string& signature, const char* url,
                                       bool noCal) {
    Params params{{"bld", build ? build : ""},
                  {"fw", EncodeQueryValue(firmware ? firmware : "")},
                  {"no_cal", noCal ? "true" : "false"},
                  {"op", "sig"},
                  {"sn", _hex8(serialNumber)}};
    // A signature goes through the line-copying _exchange, unlike the image in GetBuild.
    auto lines = _exchange("GetSignature", url, params);
    if (!lines)
        return false;
    signature.clear();
    if (lines->size() > 1)
        signature = (*lines)[1];
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serialNumber, BuildMap& builds, const char* url) {
    static const char kName[] = "GetBuildList";
    builds.clear();
    Params params{{"op", "builds"}, {"sn", _hex8(serialNumber)}};
    auto lines = _exchange(kName, url, params);
    if (!lines)
        return false;
    for (size_t i = 1; i < lines->size(); i++) {
        const std::string& line = (*lines)[i];
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", kName, line.c_str());
        std::string build, version;
        if (!ParseBuildEntry(line, build, version))
            continue;
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", kName, build.c_str(), version.c_str());
        // emplace does not overwrite an existing key, which is what lets the first version of a
        // repeated build win.
        builds.emplace(build, version);
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t& serialNumber,
                                          uint32_t& build, const char* url) {
    static const char kName[] = "GetRecoveryInfo";
    char fp[64];
    // Reads four words, so the caller must supply at least that many. "%%20" prints "%20", a blank
    // already encoded, because GET puts values into the URL unchanged. The text takes 4 * 8 + 3 *
    // 3 = 41 characters and fits.
    std::snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
                  fingerprint[2], fingerprint[3]);
    Params params{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
    auto lines = _exchange(kName, url, params);
    if (!lines)
        return false;
    // Gives an empty string for a line the reply lacks, so the log call can name three lines
    // whatever came back. The pointers belong to lines and last as long as it does.
    auto line = [&](size_t i) { return i < lines->size() ? (*lines)[i].c_str() : ""; };
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", kName, line(0), line(1), line(2));
    // a serial number or build that is no number would recover the chip as another device
    // (strtoul turns "-1" into FFFFFFFF and cuts what does not fit)
    uint32_t serial = serialNumber, recoveryBuild = build;
    // Both numbers are parsed into locals first, so a bad build line cannot leave the caller with
    // a new serial number and an old build. Absent lines keep the caller's values.
    if ((lines->size() > 1 && !ParseReplyNumber(line(1), 16, serial)) ||
        (lines->size() > 2 && !ParseReplyNumber(line(2), 0, recoveryBuild))) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [not a number]\n", kName);
        return false;
    }
    serialNumber = serial;
    build = recoveryBuild;
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitVellicoreVersion(std::string version) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = version.find('.', start);
        // For the last piece dot is npos, which substr takes as the rest of the text. "1.2."
        // therefore gives "1", "2" and an empty third piece, which _parseVersion then rejects.
        parts.push_back(version.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 3)
        parts.clear();
    return parts;
}

bool UpdateServerRequest::_sortVersion(const BuildEntry& a, const BuildEntry& b) {
    const auto va = _parseVersion(a.second);
    const auto vb = _parseVersion(b.second);
    // This test must come first: two unparsable versions then compare false both ways and count as
    // equal, as the strict weak ordering of the sort demands.
    if (!va)
        return false; // unparsable: never before anything
    if (!vb)
        return true; // parsable before unparsable
    return *va > *vb;
}

std::vector<UpdateServerRequest::BuildEntry>
UpdateServerRequest::SortBuildsByVersion(const BuildMap& builds) {
    std::vector<BuildEntry> sorted(builds.begin(), builds.end());
    // The map delivers entries in key order as text, "10" before "9", and the stable sort keeps
    // that order among equal or unparsable versions.
    std::stable_sort(sorted.begin(), sorted.end(), _sortVersion);
    return sorted;
}
