// The simulator's own view of the wire: packets, their raw byte form, CRC-8 and COBS
// frames. Written independently of the device library so that the simulator checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vsim {

constexpr uint8_t kAddressQuery =
    0xAD;                              // host asks "who is there"; answered from the module address
constexpr uint8_t kRoutePacket = 0xAF; // host switches routing on (1) or off (0)
constexpr size_t kMaxData = 28;        // data bytes in one packet
constexpr size_t kMaxFrame = 33;       // COBS block of a full packet plus its delimiter

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;

    // Wire form: address, size, data.
    std::vector<uint8_t> bytes() const;
    std::string hex() const;
};

// Collects a host's raw byte stream (TCP) into packets. A size byte above 28 or an
// address byte of 0 cannot start or size a packet: the bytes so far are thrown away and
// counted, and collection starts again with the next byte.
class RawAssembler {
  public:
    enum class Result { Partial, Complete, Bad };
    // Takes one byte; on Complete the packet is in `out`.
    Result feed(uint8_t byte, Packet& out);
    void reset();

  private:
    int state_ = 0; // 0: wants address, 1: wants size, 2: collecting data
    Packet cur_;
    size_t want_ = 0;
};

// CRC-8 with the Dallas/Maxim parameters (reflected polynomial 0x8C, start 0), computed bit
// by bit.
uint8_t crc8Maxim(const uint8_t* bytes, size_t length);

// Consistent overhead byte stuffing, without the trailing delimiter.
std::vector<uint8_t> cobsEncode(const std::vector<uint8_t>& in);
// Returns false when a code byte runs past the end of the block.
bool cobsDecode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

// Serial frame of a packet: COBS(address, size, data, CRC-8) followed by 0x00.
std::vector<uint8_t> serialFrame(const Packet& p);

// Collects COBS frames from a serial byte stream. A frame is accepted when it decodes,
// its size byte matches its length and its CRC-8 is right; anything else is a bad frame.
class FrameReceiver {
  public:
    enum class Result { Partial, Complete, Bad };
    Result feed(uint8_t byte, Packet& out);
    void reset() {
        buf_.clear();
        overlong_ = false;
    }

  private:
    std::vector<uint8_t> buf_;
    bool overlong_ = false;
};

// Parses "05 ff 3c" or "05ff3c" into bytes; nullopt on anything that is not hex.
std::optional<std::vector<uint8_t>> parseHex(const std::string& text);

} // namespace vsim
