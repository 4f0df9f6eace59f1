// The update server's request set: one GET to the "/cgi/u" endpoint per request, a few lines
// of text back that begin with "ok" on success.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class UpdateServerRequest {
  public:
    using BuildMap = std::map<std::string, std::string>; // build-number text -> version text
    using BuildEntry = std::pair<std::string, std::string>;

    // Every request below sends one GET (bounded by HTTPRequest's time-outs) to `url`, or to
    // the built-in default when `url` is null, and returns true only for a 200 reply whose
    // first line begins with "ok". Failures log one line (package 0x20) and leave outputs the
    // reply did not provide as they were.

    // op=hi&rv=2: is the server there and answering.
    static bool ping(const char* url);

    // op=qu&sn=SSSSSSSS: the device's current build text (line 2, kept as sent, a trailing
    // carriage return included) and its firmware identifier (line 3, up to the line end).
    static bool QueryBuild(uint32_t serialNumber, std::string& build, std::string& firmware,
                           const char* url);

    // bld=B&fw=F&no_cal=N&op=bird&sn=SSSSSSSS: the image as base64 text (line 2). `image` is
    // cleared once the first line has passed. `firmware` is percent-encoded on the way out.
    static bool GetBuild(uint32_t serialNumber, const char* firmware, const char* build,
                         std::string& image, const char* url, bool noCal);

    // bld=B&fw=F&no_cal=N&op=sig&sn=SSSSSSSS: the build's minisign signature file as base64
    // text (line 2), like GetBuild. A build the server holds no signature for is a failure.
    static bool GetSignature(uint32_t serialNumber, const char* firmware, const char* build,
                             std::string& signature, const char* url, bool noCal);

    // op=builds&sn=SSSSSSSS: every "build;version" line from line 2 on. `builds` is cleared
    // before the request, so a failed list is empty; a repeated build keeps its first version.
    static bool GetBuildList(uint32_t serialNumber, BuildMap& builds, const char* url);

    // brief=true&fp=W0%20W1%20W2%20W3&op=fix: the serial number (line 2, hexadecimal) and the
    // build (line 3, decimal, or hexadecimal/octal by prefix) for a chip fingerprint.
    static bool GetRecoveryInfo(const uint32_t* fingerprint, uint32_t& serialNumber,
                                uint32_t& build, const char* url);

    // Build ordering for the build table: newest version first; builds whose version is not
    // major.minor.patch come last, in build-key order.
    static std::vector<BuildEntry> SortBuildsByVersion(const BuildMap& builds);
    // "a.b.c" -> {"a","b","c"}; anything with other than three dot-separated pieces -> {}.
    static std::vector<std::string> SplitVellicoreVersion(std::string version);
    // Comparator: true when a's version is strictly greater than b's (parts compared as their
    // low 8 bits); a parsable version is greater than an unparsable one.
    static bool _sortVersion(const BuildEntry& a, const BuildEntry& b);

    // Why the last request failed when the server's certificate did not verify; empty when
    // the last request did not fail that way. (Main thread; the download worker's GetBuild
    // follows a ping on the main thread that would have failed the same way.)
    static std::string LastCertificateError();

    // Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~), so text
    // from the server cannot add or change query parameters.
    static std::string EncodeQueryValue(const std::string& value);

    // Splits a reply into lines at "\n", skipping empty ones; a "\r" stays in its line.
    static std::vector<std::string> SplitReplyLines(const std::string& body);
    // Takes one build-list line apart; false for lines that carry no entry.
    // A number line of a reply: digits of the base (16, 10, or 0 for automatic: "0x"
    // hexadecimal, a leading 0 octal, else decimal) and nothing after them but a line end,
    // the value within 32 bits. False for anything else (a sign, blanks, text, a value that
    // does not fit), with value untouched.
    static bool ParseReplyNumber(const std::string& line, int base, uint32_t& value);
    static bool ParseBuildEntry(const std::string& line, std::string& build, std::string& version);
};
