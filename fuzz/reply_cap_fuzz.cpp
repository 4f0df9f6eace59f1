// The body callback as a hostile server drives it: any run of chunk sizes, up to and past
// the reply cap. Input: records of three bytes, a chunk length in 256-byte units (so a run
// reaches the 64 MiB cap in a few hundred records) with the low byte added as is. The
// callback must take each chunk whole while the body stays within the cap, refuse (return
// 0) the first chunk that would pass it, and never let the body grow beyond the cap.
#include "HTTPRequest.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<char> chunk(1u << 24, 'x'); // the largest chunk a record names
    HTTPResponse response("http://fuzz.invalid/");
    size_t expected = 0;
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const size_t length = (size_t(data[i]) << 16 | size_t(data[i + 1]) << 8) + data[i + 2];
        // libcurl calls with size 1 and the chunk length as count; some callers swap them
        const bool swapped = data[i + 2] & 1;
        const size_t taken = swapped ? HTTPRequest_ReceiveData(chunk.data(), length, 1, &response)
                                     : HTTPRequest_ReceiveData(chunk.data(), 1, length, &response);
        const bool fits = expected + length <= HTTPRequest::kMaxReplyBytes;
        if (taken != (fits ? length : 0))
            std::abort();
        if (!fits)
            break; // libcurl ends the transfer on a short count
        expected += length;
        if (response.size() != expected)
            std::abort();
    }
    if (response.size() > HTTPRequest::kMaxReplyBytes)
        std::abort();
    return 0;
}
