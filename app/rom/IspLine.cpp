// Timed line input and output for the ISP bootloader's text protocol.
#include "IspLine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Log.h"
#include "unix_time.h"

namespace {

// Reads of a number line before it is given up.
constexpr int kWordTries = 100;
// Failed reads of an echo before it is given up.
constexpr int kEchoTries = 100;
// How long a reply may come late past its computed wait (a busy host runs the far side late;
// a USB-serial adapter holds bytes for its latency timer). A chip that says nothing costs it
// once per reply.
constexpr uint32_t kResponseGraceMs = 500;
// Every read loop also ends by byte count and by time, so a line that keeps sending junk
// (bytes that never match, never end a line, or are skipped) ends as surely as a silent
// one: bytes read beyond what the loop can use, and time beyond its tries and the line time.
constexpr size_t kJunkBytes = 64;
constexpr uint64_t kLoopGraceMs = 500;
// A failed read of an echo or a line costs a try only once the bytes have had this long to
// come: a USB-serial adapter holds them back for its latency timer, and a busy host may run
// the far side late, so tries of 1 ms alone can run out before a healthy chip's answer.
constexpr uint64_t kMinReplyWaitMs = 500;

// Logs bytes as hex and as characters (CR and LF spelled out, other unprintables blank).
void traceBytes(const char* title, const uint8_t* bytes, size_t n) {
    if ((Log::package_bitmask & DEBUG_NXPSerial_SR) == 0)
        return;
    std::string hex, text;
    char b[8];
    for (size_t i = 0; i < n && i < 600; ++i) {
        std::snprintf(b, sizeof b, "%02X ", bytes[i]);
        hex += b;
        if (bytes[i] == '\r')
            text += "\\r";
        else if (bytes[i] == '\n')
            text += "\\n";
        else
            text += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : ' ';
    }
    Log::log(DEBUG_NXPSerial_SR, "%s%s] [%s]\n", title, hex.c_str(), text.c_str());
}

} // namespace

uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate) {
    if (rate == 0)
        return 1;
    return static_cast<uint32_t>((static_cast<uint64_t>(n) * 9000 + 18000) / rate + 1);
}

tErr IspLine::ReadByte(uint8_t& byte) const {
    if (stream == nullptr)
        return tErrParam;
    return tStream_Read(stream, &byte, 1);
}

bool IspLine::WaitReadable(uint32_t ms) const {
    return tStream_WaitReadable(stream, ms) == tErrNone;
}

tErr IspLine::Write(const char* text) const {
    if (stream == nullptr)
        return tErrParam;
    size_t len = std::strlen(text);
    traceBytes("Sending:[", reinterpret_cast<const uint8_t*>(text), len);
    tErr e = tStream_Write(stream, reinterpret_cast<const uint8_t*>(text), len);
    if (e != tErrNone)
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", tError_GetErrorText(e));
    return e;
}

tErr IspLine::Send(const char* text, bool readEcho) const {
    tErr e = Write(text);
    size_t len = std::strlen(text);
    if (e == tErrNone && readEcho && len > 1) {
        size_t got = 0;
        GetEcho(text, len - 1, got);
    }
    return e;
}

uint64_t IspLine::LoopDeadline(size_t bytes, int tries) const {
    return tTime_GetMSTicks() + static_cast<uint64_t>(tries > 0 ? tries : 0) +
           WAIT_TIME_MS(static_cast<uint32_t>(bytes), rate) + kLoopGraceMs;
}

tErr IspLine::GetEcho(const char* expected, size_t length, size_t& count) const {
    count = 0;
    int failed = 0;
    size_t dropped = 0;
    const uint64_t start = tTime_GetMSTicks();
    const uint64_t deadline = LoopDeadline(length + kJunkBytes, kEchoTries) + kMinReplyWaitMs;
    while (count < length && failed < kEchoTries) {
        if (dropped > kJunkBytes || tTime_GetMSTicks() > deadline) {
            Log::log(DEBUG_NXPSerial_E, "GetEcho() gave up after %d stray bytes\n",
                     static_cast<int>(dropped));
            break;
        }
        uint8_t b = 0;
        tErr e = ReadByte(b);
        if (e != tErrNone) {
            if (tTime_GetMSTicks() - start >= kMinReplyWaitMs)
                ++failed;
            tTime_MSSleep(1);
            continue;
        }
        if (b == static_cast<uint8_t>(expected[count])) {
            ++count;
        } else {
            ++dropped;
            Log::log(DEBUG_NXPSerial_E, "GetEcho() dropped [%02X] expected [%02X]\n", b,
                     static_cast<uint8_t>(expected[count]));
        }
    }
    return count == length ? tErrNone : tErrTimeout;
}

tErr IspLine::GetLine(char* buffer, size_t capacity, size_t& count, int tries,
                      bool* terminated) const {
    static const char kTerm[] = "\r\n";
    count = 0;
    int match = 0;
    tErr e = tErrNone;
    bool term = false;
    if (capacity == 0)
        return tErrParam;
    // bytes are bounded by the capacity; a line that trickles is bounded by time
    const uint64_t start = tTime_GetMSTicks();
    const uint64_t deadline = LoopDeadline(capacity, tries) + kMinReplyWaitMs;
    while (count + 1 < capacity && tries > 0) {
        if (tTime_GetMSTicks() > deadline) {
            e = tErrTimeout;
            break;
        }
        uint8_t b = 0;
        e = ReadByte(b);
        if (e != tErrNone) {
            if (tTime_GetMSTicks() - start >= kMinReplyWaitMs)
                --tries;
            tTime_MSSleep(1);
            continue;
        }
        if (count == 0 && b == '\n') { // the tail of an echo we left behind
            --tries;
            continue;
        }
        buffer[count++] = static_cast<char>(b);
        if (b == static_cast<uint8_t>(kTerm[match])) {
            if (++match == 2) {
                term = true;
                break;
            }
        } else {
            match = b == '\r' ? 1 : 0;
        }
    }
    buffer[count] = '\0';
    if (terminated != nullptr)
        *terminated = term;
    if (Log::package_bitmask & DEBUG_NXPSerial_E) {
        std::string shown;
        for (size_t i = 0; i < count; ++i) {
            char c = buffer[i];
            shown += c == '\r'   ? std::string("\\r")
                     : c == '\n' ? std::string("\\n")
                                 : std::string(1, c);
        }
        Log::log(DEBUG_NXPSerial_E, "GetLine() Received: [%s] %d %s [%s]\n", shown.c_str(),
                 static_cast<int>(count), term ? "term" : "non-term", tError_GetErrorText(e));
    }
    return e;
}

tErr IspLine::Response(char* buffer, size_t capacity, size_t& count, const char* expected,
                       size_t expectedLength) const {
    count = 0;
    if (capacity == 0)
        return tErrParam;
    uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), rate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(expectedLength), static_cast<int>(rate), static_cast<int>(wait));
    tTime_MSSleep(wait);
    size_t limit = capacity - 1;
    if (expected != nullptr && expectedLength < limit)
        limit = expectedLength;
    tErr e = tErrNone;
    // A reply late past the computed wait (a busy host) still gets a bounded grace period
    // when the stream can wait for readiness; a chip that says nothing costs it once.
    uint64_t graceEnd = tTime_GetMSTicks() + kResponseGraceMs;
    const uint64_t deadline = LoopDeadline(limit + kJunkBytes, 0) + kResponseGraceMs;
    size_t skipped = 0;
    while (count < limit) {
        if (skipped > kJunkBytes || tTime_GetMSTicks() > deadline) {
            e = tErrTimeout;
            break;
        }
        uint8_t b = 0;
        e = ReadByte(b);
        if (e == tErrNotReady) {
            uint64_t now = tTime_GetMSTicks();
            if (now < graceEnd &&
                tStream_WaitReadable(stream, static_cast<uint32_t>(graceEnd - now)) == tErrNone)
                continue;
        }
        if (e != tErrNone)
            break;
        if ((count == 0 && (b == '\n' || b == '\r')) || (b == 0 && count < 3)) {
            ++skipped;
            continue;
        }
        if (expected != nullptr && count < expectedLength &&
            b != static_cast<uint8_t>(expected[count]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(count), b, std::isprint(b) ? b : ' ',
                     std::isprint(static_cast<uint8_t>(expected[count])) ? expected[count] : ' ',
                     static_cast<uint8_t>(expected[count]));
        buffer[count++] = static_cast<char>(b);
        if (count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n')
            break;
    }
    buffer[count] = '\0';
    traceBytes("Received:[", reinterpret_cast<const uint8_t*>(buffer), count);
    return e;
}

tErr IspLine::ReadNumberLine(int64_t& value) const {
    char line[32];
    size_t n = 0;
    bool terminated = false;
    tErr e = GetLine(line, sizeof line, n, kWordTries, &terminated);
    char* end = line;
    value = std::strtoll(line, &end, 0);
    if (!terminated)
        return e != tErrNone ? e : tErrIO;
    // a line that lost a byte on the way is not the number it now looks like
    bool number = end != line && (std::strcmp(end, "\r\n") == 0 || *end == '\0');
    return number ? tErrNone : tErrIO;
}

void IspLine::Drain(uint32_t quietMs) const {
    const uint64_t deadline = tTime_GetMSTicks() + 1000;
    size_t dropped = 0;
    while (dropped < 4096 && tTime_GetMSTicks() < deadline) {
        uint8_t b = 0;
        if (ReadByte(b) == tErrNone) {
            ++dropped;
            continue;
        }
        if (tStream_WaitReadable(stream, quietMs) != tErrNone)
            break;
    }
    if (dropped != 0)
        Log::log(DEBUG_NXPSerial_E, "Drain() dropped %d bytes\n", static_cast<int>(dropped));
}
