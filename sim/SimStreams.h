// Streams of a simulated device: the stream command (command byte 0x5D) switches the
// unasked sending of UEI values on and off, and every enabled value then goes out as
// stream packets on the device's own schedule. Written from the wire form.
//
// Device side of the exchange (all numbers big-endian):
//   5D 81 20 KEY(4)  -> 5D C1 00 KEY(4)   stream the values KEY selects
//   5D 82 20 KEY(4)  -> 5D C2 00 KEY(4)   stop the streams KEY selects
//   5D 41 20         -> 5D 01 00 ON       ON: 1 while any stream runs, else 0
// KEY is module(8) command(8) option(8) index(8); 0xFF in the command, option or index
// selects any. Enabling expands it: command 3 for any command, index 0 for any index and
// the options of stream_any_options for any option. A module byte other than the device's
// own (or 0xFF) is refused with error code 3, more than 32 streams with 30; other options
// of the command are refused with 29. Error replies carry the request's reply option, the
// index with bit 7 set, and the code.
//
// A stream packet (one sample) from module M for command C, option O, index I:
//   C O I|0x40 KIND [SUB] TIME(8) VALUE(1, 2 or 4) 00
// KIND 1, 2, 3 for 1-, 2- and 4-byte values, 5, 6, 7 for the same with a subindex byte
// SUB; TIME is milliseconds since the device started, high word first. The n-th sample of
// a stream (from 1) carries n + 1000 * SUB, cut to the value's width. With
// stream_kind = bytes every sample is a bytes stream instead:
//   C O I|0x40 04 CHUNK(up to 23) SEQ   SEQ: bit 7 while more packets follow, then the
// packet's number; the payload is stream_bytes_length bytes counting up from the sample
// number.
//
// Behaviour keys (configuration file and the control channel's "set"):
//   stream_ms = 100             every enabled stream sends a sample this often (0: never)
//   stream_kind = int           byte, short, int or bytes
//   stream_bytes_length = 40    payload of a bytes sample (1 to 1024)
//   stream_subindexes =         one sample per listed subindex (0 to 255) each time; empty:
//                               samples without subindex
//   stream_any_options = 22 27  options a wildcard option streams
//   stream_fault = none         length: every sample one byte longer than its kind;
//                               sequence: every sample's last byte 0x05 instead of 0
#pragma once

#include "SimWire.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

constexpr uint8_t kCmdStream = 0x5D;

struct StreamBehaviour {
    unsigned periodMs = 100;
    enum class Kind { Byte, Short, Int, Bytes } kind = Kind::Int;
    unsigned bytesLength = 40;
    std::vector<uint8_t> subindexes;
    std::vector<uint8_t> anyOptions{22, 27};
    enum class Fault { None, Length, Sequence } fault = Fault::None;
};

// Sets one stream behaviour key. "" on success, else the reason; "unknown key" for keys
// that are not stream keys.
std::string applyStreamBehaviour(StreamBehaviour& b, const std::string& key,
                                 const std::string& value);

class Streams {
  public:
    using Clock = std::chrono::steady_clock;

    Streams() : start_(Clock::now()) {}

    // Handles one stream command packet (data[0] == 0x5D) to module `address`. Returns
    // false when the packet is not a stream request at all (too short).
    bool handle(const Packet& in, uint8_t address, const StreamBehaviour& b,
                std::vector<Packet>& replies, Clock::time_point now);

    // When the next samples are due; time_point::max() while nothing streams.
    Clock::time_point nextDue(const StreamBehaviour& b) const;
    // The samples due at `now`, one round of every enabled stream, appended to `out`.
    void tick(uint8_t address, const StreamBehaviour& b, Clock::time_point now,
              std::vector<Packet>& out);
    // `count` rounds at once, as fast as they can be made (a flood). Enables the device's
    // first wildcard option on command 3 index 0 when nothing streams yet.
    void flood(uint8_t address, const StreamBehaviour& b, Clock::time_point now, unsigned count,
               std::vector<Packet>& out);
    // Stops every stream (the host that asked for them has gone).
    void clear();

    // "enabled=N samples=N" followed by one "KEY/SUB=VALUE" word per stream and subindex
    // sent so far (KEY 8 hexadecimal digits, SUB "-" without subindex, VALUE the last value).
    std::string format() const;

  private:
    struct Stream {
        uint8_t module, command, option, index;
        uint64_t samples = 0;
        std::vector<std::pair<int, uint32_t>> last; // subindex (-1: none) and last value
    };
    void sample(Stream& s, uint8_t address, const StreamBehaviour& b, Clock::time_point now,
                std::vector<Packet>& out);
    static uint32_t keyOf(const Stream& s);

    Clock::time_point start_;
    Clock::time_point due_ = Clock::time_point::max();
    std::vector<Stream> streams_;
    uint64_t samplesSent_ = 0;
};

} // namespace vsim
