// Packets as the simulator sees them on the wire: raw bytes, CRC-8 and COBS frames.
#include "SimWire.h"

#include <cctype>
#include <cstdio>

namespace vsim {

// The size byte is data.size() cut to 8 bits, so the caller has to keep data within kMaxData.
// Address 4 with data 01 02 gives 04 02 01 02.
std::vector<uint8_t> Packet::bytes() const {
    std::vector<uint8_t> out;
    out.reserve(2 + data.size());
    out.push_back(address);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::string Packet::hex() const {
    std::string s;
    // Room for a space, two digits and the terminator.
    char buf[4];
    for (uint8_t b : bytes()) {
        std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
        s += buf;
    }
    return s;
}

// Only the size case and the data case reach the length check below; the address case returns
// early, as want_ is not known yet.
RawAssembler::Result RawAssembler::feed(uint8_t byte, Packet& out) {
    switch (state_) {
    case 0:
        if (byte == 0)
            return Result::Bad;
        cur_ = Packet{byte, {}};
        state_ = 1;
        return Result::Partial;
    case 1:
        // The refused size byte is dropped along with the address before it. It is not tried as a
        // new address; that is the next byte's part.
        if (byte > kMaxData) {
            reset();
            return Result::Bad;
        }
        want_ = byte;
        state_ = 2;
        break;
    default:
        cur_.data.push_back(byte);
        break;
    }
    // A size of 0 completes the packet here at once, without waiting for a data byte.
    if (cur_.data.size() < want_)
        return Result::Partial;
    out = cur_;
    reset();
    return Result::Complete;
}

void RawAssembler::reset() {
    state_ = 0;
    want_ = 0;
    cur_ = Packet{};
}

// Works from the lowest bit up, one shift per bit. The single byte 01 runs through 8C, 46, 23, 9D,
// C2, 61, BC and ends as 5E.
uint8_t crc8Maxim(const uint8_t* bytes, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
    }
    return crc;
}

// Each code byte is the distance to the next one. It is known only when its run ends, so a 0 is
// stored at codeAt and overwritten later: 11 00 22 becomes 02 11 02 22.
std::vector<uint8_t> cobsEncode(const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    out.reserve(in.size() + 2 + in.size() / 254);
    size_t codeAt = 0;
    out.push_back(0); // placeholder for the first code byte
    uint8_t code = 1;
    for (uint8_t b : in) {
        if (b != 0) {
            out.push_back(b);
            ++code;
        }
        // A run of 254 non-zero bytes closes with code FF, which stands for no zero. If the input
        // ends there, a last code 01 follows, which the decoder reads as nothing.
        if (b == 0 || code == 0xFF) {
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
        }
    }
    out[codeAt] = code;
    return out;
}

bool cobsDecode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    out.clear();
    size_t i = 0;
    while (i < in.size()) {
        uint8_t code = in[i++];
        if (code == 0)
            return false;
        // Must come before the insert, which would otherwise read past the end of the block.
        if (i + code - 1 > in.size())
            return false;
        out.insert(out.end(), in.begin() + i, in.begin() + i + code - 1);
        i += code - 1;
        // The zero after the last run is not part of the data, and a full FF run never had one.
        if (code != 0xFF && i < in.size())
            out.push_back(0);
    }
    return true;
}

std::vector<uint8_t> serialFrame(const Packet& p) {
    std::vector<uint8_t> raw = p.bytes();
    // The CRC covers address, size and data, and is added before the encoding because it may
    // itself be 0.
    raw.push_back(crc8Maxim(raw.data(), raw.size()));
    std::vector<uint8_t> frame = cobsEncode(raw);
    frame.push_back(0);
    return frame;
}

FrameReceiver::Result FrameReceiver::feed(uint8_t byte, Packet& out) {
    if (byte != 0) {
        // The limit of 32 bytes is a full packet's 28 data bytes plus address, size, CRC and one
        // code byte. Anything longer sets overlong_, and the rest is swallowed up to the next
        // delimiter.
        if (buf_.size() < kMaxFrame - 1)
            buf_.push_back(byte);
        else
            overlong_ = true;
        return Result::Partial;
    }
    if (buf_.empty() && !overlong_)
        return Result::Partial; // empty frame: idle line
    std::vector<uint8_t> dec;
    // The order matters: the length of at least 3 (address, size, CRC) is proved before dec[1] and
    // dec.back() are read.
    bool ok = !overlong_ && cobsDecode(buf_, dec) && dec.size() >= 3 &&
              dec.size() == static_cast<size_t>(dec[1]) + 3 && dec[1] <= kMaxData &&
              crc8Maxim(dec.data(), dec.size() - 1) == dec.back();
    // Cleared for good and bad frames alike, so the next frame starts fresh; dec already holds the
    // decoded copy.
    reset();
    if (!ok)
        return Result::Bad;
    out.address = dec[0];
    out.data.assign(dec.begin() + 2, dec.end() - 1);
    return Result::Complete;
}

// White space may stand only between whole bytes, so "5 ff" is refused while "05ff 3c" is taken.
// Empty text gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> parseHex(const std::string& text) {
    std::vector<uint8_t> out;
    int nibbles = 0;
    unsigned cur = 0;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (nibbles % 2)
                return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        cur = cur * 16 + (std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        if (++nibbles % 2 == 0) {
            out.push_back(static_cast<uint8_t>(cur));
            cur = 0;
        }
    }
    if (nibbles % 2)
        return std::nullopt;
    return out;
}

} // namespace vsim
