// Timed line input and output over the serial stream of an LPC ISP bootloader: text sent
// with its trace, and echoes, lines, replies and number lines read back under bounds.
//
// Every read is bounded: single-byte reads that find nothing cost one try and a 1 ms sleep,
// and every reader gives up after a fixed number of tries, a number of stray bytes and a
// time, so a silent or garbling chip ends in an error code, never in a hang.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tError.h"
#include "tStream.h"

// Milliseconds that n bytes take on the line at rate bits per second, with a margin of two
// bytes and 1 ms: (n * 9000 + 18000) / rate + 1. 1 when rate is 0.
uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate);

// A view of one stream at one rate; it owns nothing and is cheap to make for each exchange.
class IspLine {
  public:
    // The rate only sizes the waits. A null stream makes every operation tErrParam.
    IspLine(tStream* s, uint32_t bitsPerSecond) : stream(s), rate(bitsPerSecond) {}

    // Writes text (traced under DEBUG_NXPSerial_SR). Returns the write's code, logged on
    // failure.
    tErr Write(const char* text) const;
    // Writes text and, with readEcho, reads the echo of all but its last character.
    // Returns the write's code.
    tErr Send(const char* text, bool readEcho) const;
    // Reads until length bytes have matched expected in order (a byte that does not match is
    // logged and skipped), or 100 reads have failed, or 64 stray bytes or the loop's time are
    // spent. count: bytes matched. 0 when all matched, else tErrTimeout.
    tErr GetEcho(const char* expected, size_t length, size_t& count) const;
    // Collects a line ended by CR LF (or capacity - 1 bytes, or tries spent); *terminated
    // tells which. A failed read costs a try once the reply has had 500 ms to come. Returns
    // the last read's code (tErrTimeout when the loop's time ran out).
    tErr GetLine(char* buffer, size_t capacity, size_t& count, int tries, bool* terminated) const;
    // Waits the line time of expectedLength bytes plus 20 ms, then reads up to expectedLength
    // bytes (capacity - 1 without expected) or to CR LF, with 500 ms of grace for a late
    // reply. Leading line ends and early zero bytes are dropped; bytes that differ from
    // expected are logged and kept. Returns the failed read's code, or 0.
    tErr Response(char* buffer, size_t capacity, size_t& count, const char* expected,
                  size_t expectedLength) const;
    // Reads a line holding one number (automatic base). 0 for a whole number line; tErrIO for
    // a line that is not one; the read's code when no line ended.
    tErr ReadNumberLine(int64_t& value) const;
    // Reads and drops whatever arrives until the line has been quiet for quietMs (at most
    // a second and 4 KiB).
    void Drain(uint32_t quietMs) const;
    // Whether a byte arrives within ms.
    bool WaitReadable(uint32_t ms) const;

  private:
    tErr ReadByte(uint8_t& byte) const;
    // When a read loop that may read `bytes` bytes after `tries` failed reads must end at
    // the latest: those tries and the bytes' line time, plus a grace period.
    uint64_t LoopDeadline(size_t bytes, int tries) const;

    tStream* stream;
    uint32_t rate;
};
