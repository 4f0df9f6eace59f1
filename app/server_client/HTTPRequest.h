// One HTTP GET per update-server request, on libcurl's easy interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

// The result of one GET: the URL asked for, the HTTP status and the whole body.
class HTTPResponse {
  public:
    // Starts with status 0 and an empty body; `url` is copied.
    explicit HTTPResponse(const char* url);

    // The URL and the body as zero-terminated strings, valid while the response lives and
    // is not changed. The body pointer is the response's own buffer: callers may tokenise it.
    const char* get_request() const { return request.c_str(); }
    char* get_response() { return response.data(); }
    const char* get_response() const { return response.c_str(); }
    int64_t get_status() const { return httpStatus; }
    void set_status(int64_t status) { httpStatus = status; }

    // Appends `count` bytes to the body.
    void process(const char* data, size_t count) { response.append(data, count); }
    size_t size() const { return response.size(); }
    // Moves the body out (the response is left with an empty one): large replies are then
    // cut to what the caller needs in place instead of copied.
    std::string take_response() { return std::move(response); }

  private:
    std::string request;
    int64_t httpStatus;
    std::string response;
};

class HTTPRequest {
  public:
    // A server that accepts no connection within this time ends the request.
    static constexpr long kConnectTimeoutMs = 10000;
    // A transfer slower than kLowSpeedLimitBytes per second for kLowSpeedTimeSeconds ends
    // the request: a server that stalls, or trickles its reply a byte at a time, is given
    // up after this plus the few seconds libcurl's speed average needs. Any working server
    // sends far more than 1 KiB a second.
    static constexpr long kLowSpeedLimitBytes = 1024;
    static constexpr long kLowSpeedTimeSeconds = 30;
    // No request lasts longer than this in all: the largest reply (kMaxReplyBytes) at
    // 64 KiB a second, so a server that keeps just above the low-speed limit still ends.
    static constexpr long kTotalTimeoutSeconds = 1024;
    // A reply body beyond this size ends the request, so a runaway server cannot exhaust
    // memory. Firmware images are a few megabytes; their base64 text a third more.
    static constexpr size_t kMaxReplyBytes = 64u * 1024u * 1024u;

    // Sends GET base?k1=v1&k2=v2&... (keys in map order, every pair followed by "&"; no "?"
    // when the map is empty). Keys and values go into the URL unchanged: callers encode them.
    // Returns the response whatever the HTTP status (404 and 500 are not errors here).
    // Blocks for the whole transfer, bounded by the time-outs above.
    // Throws std::runtime_error with libcurl's error text on any transport failure, and with
    // "Could not create curl instance" when libcurl cannot give a handle.
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& params);

    // A file of CA certificates trusted for https servers besides the system's own (a lab's
    // private CA); empty for none. Set once before any request (not guarded by a lock).
    static void SetCaFile(const std::string& path);
    static const std::string& CaFile();

    // Builds the URL that GET requests (exposed for the request builders' checks).
    static std::string BuildUrl(const char* url, const std::map<std::string, std::string>& params);
};

// The transport failure of an https server whose certificate did not verify (or that could
// not be checked): the text says why, in libcurl's words.
class HTTPCertificateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// libcurl body callback: appends size * count bytes to the HTTPResponse `userp` and returns
// that product; returns 0 (which ends the transfer with a write error) only when the body
// would grow beyond HTTPRequest::kMaxReplyBytes.
size_t HTTPRequest_ReceiveData(void* data, size_t size, size_t count, void* userp);
