// Unasked UEI streams of a simulated device: which values go out, when, and their keys.
#include "SimStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vsim {

namespace {

// Plays the sending side of the stream protocol. handle turns start, stop and query commands into
// changes to streams_ and pushes the replies; tick and flood then have sample build the packets
// for those entries. The settings that applyStreamBehaviour fills are passed in anew at handle,
// nextDue, tick and flood, so a changed setting acts from the next call on. due_ ties them
// together: the first start sets it, nextDue adds the period, and tick moves it on.
constexpr uint8_t kAny = 0xFF;
constexpr size_t kMaxStreams = 32;
constexpr size_t kBytesChunk = 23; // 28 data bytes less command, option, index, kind, sequence

// Device error codes of the stream command.
constexpr uint8_t kErrNotFound = 3;
constexpr uint8_t kErrResource = 30;
constexpr uint8_t kErrOption = 29;

// Takes decimal, 0x hexadecimal and, after a leading 0, octal, so 010 is 8. A sign is refused up
// front because strtoul would accept -1 and wrap it to a huge value. out may be written even when
// the result is false.
bool parseWord(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 0);
    return !errno && !*end && out <= max;
}

// The list is built aside, so a bad word leaves out as it was. Blank text gives an empty list and
// true; a caller that needs an entry must check for that.
bool parseByteList(const std::string& value, std::vector<uint8_t>& out) {
    std::vector<uint8_t> list;
    std::istringstream in(value);
    std::string word;
    unsigned long v = 0;
    while (in >> word) {
        if (!parseWord(word, 255, v))
            return false;
        list.push_back(static_cast<uint8_t>(v));
    }
    out = list;
    return true;
}

void putBig(std::vector<uint8_t>& d, uint32_t v, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        d.push_back(uint8_t(v >> shift));
}

Packet reply(uint8_t address, uint8_t option, uint8_t index, std::vector<uint8_t> value) {
    Packet p{address, {kCmdStream, option, index}};
    p.data.insert(p.data.end(), value.begin(), value.end());
    return p;
}

} // namespace

std::string applyStreamBehaviour(StreamBehaviour& b, const std::string& key,
                                 const std::string& value) {
    unsigned long v = 0;
    if (key == "stream_ms") {
        if (!parseWord(value, 3600000, v))
            return "expected milliseconds (0 to 3600000)";
        b.periodMs = static_cast<unsigned>(v);
        return "";
    }
    if (key == "stream_kind") {
        if (value == "byte")
            b.kind = StreamBehaviour::Kind::Byte;
        else if (value == "short")
            b.kind = StreamBehaviour::Kind::Short;
        else if (value == "int")
            b.kind = StreamBehaviour::Kind::Int;
        else if (value == "bytes")
            b.kind = StreamBehaviour::Kind::Bytes;
        else
            return "expected byte, short, int or bytes";
        return "";
    }
    if (key == "stream_bytes_length") {
        if (!parseWord(value, 1024, v) || v == 0)
            return "expected a length 1 to 1024";
        b.bytesLength = static_cast<unsigned>(v);
        return "";
    }
    if (key == "stream_subindexes")
        return parseByteList(value, b.subindexes) ? "" : "expected subindexes 0 to 255";
    if (key == "stream_any_options") {
        std::vector<uint8_t> list;
        // flood takes anyOptions.front() unchecked and unmasked, so neither an empty list nor an
        // option above six bits may get in here.
        if (!parseByteList(value, list) || list.empty() ||
            std::any_of(list.begin(), list.end(), [](uint8_t o) { return o > 0x3F; }))
            return "expected one or more options 0 to 63";
        b.anyOptions = list;
        return "";
    }
    if (key == "stream_fault") {
        if (value == "none")
            b.fault = StreamBehaviour::Fault::None;
        else if (value == "length")
            b.fault = StreamBehaviour::Fault::Length;
        else if (value == "sequence")
            b.fault = StreamBehaviour::Fault::Sequence;
        else
            return "expected none, length or sequence";
        return "";
    }
    return "unknown key";
}

// Module 1, command 3, option 22, index 0 gives 0x01031600, the byte order of KEY in the command.
// handle treats streams with equal keys as the same stream.
uint32_t Streams::keyOf(const Stream& s) {
    return uint32_t(s.module) << 24 | uint32_t(s.command) << 16 | uint32_t(s.option) << 8 | s.index;
}

// Every path past the length check pushes one reply and returns true, errors included. The first
// failed test decides the error code, and a refused request leaves streams_ unchanged.
bool Streams::handle(const Packet& in, uint8_t address, const StreamBehaviour& b,
                     std::vector<Packet>& replies, Clock::time_point now) {
    if (in.data.size() < 3)
        return false;
    const uint8_t option = in.data[1], index = in.data[2] & 0x1F;
    const bool set = (option & 0x80) != 0;
    const uint8_t replyOption = set ? uint8_t(option | 0xC0) : uint8_t(option & 0x3F);
    auto fail = [&](uint8_t code) {
        replies.push_back(reply(address, replyOption, uint8_t(index | 0x80), {code}));
        return true;
    };

    // streaming at all?
    if (option == 0x41) {
        replies.push_back(reply(address, 0x01, index, {uint8_t(streams_.empty() ? 0 : 1)}));
        return true;
    }
    if (option != 0x81 && option != 0x82)
        return fail(kErrOption);
    if (in.data.size() != 7)
        return fail(kErrOption);

    const uint8_t module = in.data[3], command = in.data[4], opt = in.data[5], idx = in.data[6];
    if (module != address && module != kAny)
        return fail(kErrNotFound);
    std::vector<uint8_t> key(in.data.begin() + 3, in.data.end());

    // stop what the key selects
    if (option == 0x82) {
        // A stop that matches nothing is still answered as a success. due_ may keep an old time
        // when the last stream goes, since nextDue looks for an empty list first and the next
        // start sets it afresh.
        std::erase_if(streams_, [&](const Stream& s) {
            return (command == kAny || s.command == command) && (opt == kAny || s.option == opt) &&
                   (idx == kAny || s.index == idx);
        });
        replies.push_back(reply(address, 0xC2, index, key));
        return true;
    }

    // start what the key selects
    std::vector<uint8_t> options = opt == kAny ? b.anyOptions : std::vector<uint8_t>{opt};
    std::vector<Stream> fresh;
    for (uint8_t o : options) {
        Stream s{address,
                 command == kAny ? uint8_t(3) : command,
                 uint8_t(o & 0x3F),
                 idx == kAny ? uint8_t(0) : uint8_t(idx & 0x1F),
                 0,
                 {}};
        // A stream that already runs is left out, so starting it again keeps its sample count and
        // still gets the normal answer.
        bool known = std::any_of(streams_.begin(), streams_.end(),
                                 [&](const Stream& e) { return keyOf(e) == keyOf(s); });
        if (!known)
            fresh.push_back(s);
    }
    // Checked before inserting, so a wildcard start is taken whole or not at all: 31 running
    // streams and two new options make 33, and neither is added.
    if (streams_.size() + fresh.size() > kMaxStreams)
        return fail(kErrResource);
    // The first sample comes one period after this moment. Streams added while others run join the
    // existing schedule.
    if (streams_.empty())
        due_ = now;
    streams_.insert(streams_.end(), fresh.begin(), fresh.end());
    replies.push_back(reply(address, 0xC1, index, key));
    return true;
}

Streams::Clock::time_point Streams::nextDue(const StreamBehaviour& b) const {
    // The empty check must come before the addition: due_ can be time_point::max() while nothing
    // streams, and adding a period to that would overflow.
    if (streams_.empty() || b.periodMs == 0)
        return Clock::time_point::max();
    return due_ + std::chrono::milliseconds(b.periodMs);
}

void Streams::tick(uint8_t address, const StreamBehaviour& b, Clock::time_point now,
                   std::vector<Packet>& out) {
    if (now < nextDue(b))
        return;
    // Missed rounds are not made up: with a period of 100 ms, a round planned for 100 but run at
    // 130 puts the next one at 230.
    due_ = now;
    for (Stream& s : streams_)
        sample(s, address, b, now, out);
}

void Streams::flood(uint8_t address, const StreamBehaviour& b, Clock::time_point now,
                    unsigned count, std::vector<Packet>& out) {
    // The stream added here stays enabled after the flood. With streams already running due_ is
    // left alone, so their regular schedule goes on.
    if (streams_.empty()) {
        streams_.push_back(Stream{address, 3, b.anyOptions.front(), 0, 0, {}});
        due_ = now;
    }
    for (unsigned i = 0; i < count; ++i)
        for (Stream& s : streams_)
            sample(s, address, b, now, out);
}

void Streams::clear() {
    streams_.clear();
    due_ = Clock::time_point::max();
}

void Streams::sample(Stream& s, uint8_t address, const StreamBehaviour& b, Clock::time_point now,
                     std::vector<Packet>& out) {
    ++s.samples;
    const uint64_t ms =
        uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    const uint8_t last = b.fault == StreamBehaviour::Fault::Sequence ? 0x05 : 0x00;
    const uint8_t head[3] = {s.command, s.option, uint8_t(s.index | 0x40)};

    // bytes: one payload cut into sequence-numbered packets
    if (b.kind == StreamBehaviour::Kind::Bytes) {
        std::vector<uint8_t> payload(b.bytesLength);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(s.samples + i);
        // Rounds up: the default 40 bytes give (40 + 22) / 23 = 2 packets of 23 and 17 bytes,
        // ending in 0x80 and 0x01. The longest payload, 1024 bytes, takes 45 packets, so the
        // number fits in seven bits.
        size_t packets = (payload.size() + kBytesChunk - 1) / kBytesChunk;
        for (size_t n = 0; n < packets; ++n) {
            Packet p{address, {head[0], head[1], head[2], 4}};
            size_t from = n * kBytesChunk, to = std::min(payload.size(), from + kBytesChunk);
            p.data.insert(p.data.end(), payload.begin() + from, payload.begin() + to);
            p.data.push_back(uint8_t((n + 1 < packets ? 0x80 : 0) | (n & 0x7F)));
            out.push_back(std::move(p));
        }
        ++samplesSent_;
        return;
    }

    // single values, one per subindex
    const int width = b.kind == StreamBehaviour::Kind::Byte    ? 1
                      : b.kind == StreamBehaviour::Kind::Short ? 2
                                                               : 4;
    const uint8_t baseKind = width == 1 ? 1 : width == 2 ? 2 : 3;
    std::vector<int> subs;
    for (uint8_t sub : b.subindexes)
        subs.push_back(sub);
    // -1 stands for no subindex, which lets one loop serve both forms and keeps the entry in last
    // apart from subindex 0.
    if (subs.empty())
        subs.push_back(-1);
    for (int sub : subs) {
        uint32_t value = uint32_t(s.samples + 1000u * uint32_t(std::max(sub, 0)));
        // At four bytes the shift would be by 32, which is undefined for a 32-bit value. Example:
        // the 5th byte sample of subindex 1 is 1005, cut to 237.
        if (width < 4)
            value &= (1u << (8 * width)) - 1;
        Packet p{address, {head[0], head[1], head[2], uint8_t(sub < 0 ? baseKind : baseKind + 4)}};
        if (sub >= 0)
            p.data.push_back(uint8_t(sub));
        putBig(p.data, uint32_t(ms >> 32), 4);
        putBig(p.data, uint32_t(ms), 4);
        putBig(p.data, value, width);
        // Goes in before the final byte, so the packet grows by one and still ends in its usual
        // last byte.
        if (b.fault == StreamBehaviour::Fault::Length)
            p.data.push_back(0xEE);
        p.data.push_back(last);
        out.push_back(std::move(p));
        ++samplesSent_;
        auto it = std::find_if(s.last.begin(), s.last.end(),
                               [&](const auto& e) { return e.first == sub; });
        if (it == s.last.end())
            s.last.emplace_back(sub, value);
        else
            it->second = value;
    }
}

std::string Streams::format() const {
    std::ostringstream o;
    o << "enabled=" << streams_.size() << " samples=" << samplesSent_;
    char word[64];
    for (const Stream& s : streams_)
        for (const auto& [sub, value] : s.last) {
            std::snprintf(word, sizeof word, " %08X/%s=%u", keyOf(s),
                          sub < 0 ? "-" : std::to_string(sub).c_str(), value);
            o << word;
        }
    return o.str();
}

} // namespace vsim
