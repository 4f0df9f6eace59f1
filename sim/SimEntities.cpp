// The device's entities on the wire: UEI gets and sets of the system and I2C entities, module
// information, and the faults a configuration asks of them.
#include "SimEntities.h"

#include "SimDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace vsim {

namespace {

// With the three UEI header bytes and the trailing sequence byte, a full packet carries 28 data
// bytes.
constexpr size_t kChunk = 24; // payload bytes of one packet of a byte value
constexpr size_t kMaxName = 64;
constexpr size_t kMaxPowerConfig = 32; // 8 items of 4 bytes
constexpr uint8_t kNack = 0x80 | kErrIO;

// The type fixes how many value bytes a set must carry. Bytes values are the exception: they are
// split over several packets and go through BytesAssembly.
enum class Type { U8, U32, S32, Bytes, Call };

struct OptionInfo {
    uint8_t option;
    Type type;
    bool get, set;
};

// The system entity's options (see the header comment for their meaning).
constexpr OptionInfo kSystemOptions[] = {
    {1, Type::U8, true, false},    {2, Type::U8, true, true},
    {3, Type::U8, true, true},     {4, Type::U8, true, true},
    {6, Type::U8, true, true},     {7, Type::U32, true, false},
    {8, Type::U8, true, false},    {9, Type::U32, true, false},
    {10, Type::Call, false, true}, {11, Type::Call, false, true},
    {12, Type::U32, true, false},  {13, Type::U8, true, false},
    {14, Type::U8, true, false},   {15, Type::U8, true, true},
    {16, Type::U8, true, false},   {20, Type::U8, false, true},
    {21, Type::U32, true, false},  {22, Type::U32, true, false},
    {23, Type::S32, true, false},  {24, Type::Call, false, true},
    {25, Type::S32, true, false},  {26, Type::S32, true, false},
    {27, Type::S32, true, false},  {28, Type::S32, true, false},
    {29, Type::U8, true, false},   {30, Type::U8, true, true},
    {31, Type::Bytes, true, true}, {32, Type::Bytes, true, true},
    {33, Type::U32, true, false},  {34, Type::U32, true, true},
    {35, Type::U32, true, false},  {37, Type::Call, false, true},
    {38, Type::U8, true, true},    {40, Type::U32, true, false},
    {41, Type::U32, true, false},  {42, Type::U8, true, true},
    {43, Type::U32, true, false},  {45, Type::U32, true, false},
    {39, Type::U32, true, false}, // chip identifier, a word per sub-index
};

// Fixed readings of the simulated hardware (millivolts, milliamperes, milli-degrees).
constexpr uint32_t kInputVoltage = 12000, kInputCurrent = 350, kPowerLimit = 15000;
// Signed readings travel as two's complement words: -5250 is sent as 0xFFFFEB7E.
constexpr int32_t kMaxTemperature = 41500, kTemperature = 36250, kMinTemperature = -5250;
constexpr int32_t kUnregulatedVoltage = 12100, kUnregulatedCurrent = 380;
constexpr uint8_t kPowerSource = 1;
constexpr uint32_t kHardwareVersion = 0x00010002;

// A linear search, so the table needs no particular order. nullptr means the device has no such
// option.
const OptionInfo* findOption(uint8_t option) {
    for (const OptionInfo& o : kSystemOptions)
        if (o.option == option)
            return &o;
    return nullptr;
}

std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Big-endian, the reverse of be32(). The caller must pass at least four bytes; nothing is checked
// here.
uint32_t load32(const std::vector<uint8_t>& b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

size_t valueSize(Type t) {
    switch (t) {
    case Type::U8:
        return 1;
    case Type::U32:
    case Type::S32:
        return 4;
    // A Call takes no value, so 0 is its exact size. For Bytes the 0 means nothing, and
    // handleSystem() leaves that type out of its size check.
    default:
        return 0;
    }
}

bool parseByte(const std::string& text, uint8_t& out) {
    // strtoul() accepts a minus sign and negates the result as an unsigned number, so signs are
    // refused up front.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // strtoul() sets errno on overflow but never clears it, so an old error would otherwise be
    // taken for a new one.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads the prefix: 0x11, 17 and 021 all give 17. Anything left after the digits fails
    // the *end test below.
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno || *end || v > 255)
        return false;
    out = static_cast<uint8_t>(v);
    return true;
}

// "CMD/OPT" into its two numbers.
bool parseKey(const std::string& word, std::pair<uint8_t, uint8_t>& key) {
    size_t slash = word.find('/');
    return slash != std::string::npos && parseByte(word.substr(0, slash), key.first) &&
           parseByte(word.substr(slash + 1), key.second);
}

// The current value of a gettable option.
std::vector<uint8_t> systemValue(Device& dev, uint8_t option) {
    const SystemSettings& s = dev.system().live;
    const DeviceConfig& c = dev.config();
    auto u8 = [](unsigned v) { return std::vector<uint8_t>{static_cast<uint8_t>(v)}; };
    auto s32 = [](int32_t v) { return be32(static_cast<uint32_t>(v)); };
    switch (option) {
    case 1:
        return u8(c.address);
    case 2:
        return u8(s.router);
    case 3:
        // The wire unit is 100 ms in one byte. 250 ms reads back as 2, and 30000 ms would be 300
        // and is capped at 255.
        return u8(std::min(255u, dev.behaviour().heartbeatMs / 100));
    case 4:
        return u8(s.led);
    case 6:
        return u8(s.bootSlot);
    case 7:
        return be32(packVersion(c.fwMajor, c.fwMinor, c.fwPatch));
    case 8:
        return u8(c.model & 0xFF);
    case 9:
        return be32(dev.serial());
    case 12:
        return be32(kInputVoltage);
    case 13:
        return u8(0);
    case 14:
        return u8(c.address);
    case 15:
        return u8(s.softwareOffset);
    case 16:
        return u8(s.router);
    case 21:
        return be32(kInputCurrent);
    case 22: {
        // Counts from `started`, which reboot() sets anew, so the uptime falls back to 0 after a
        // restart.
        auto up = std::chrono::steady_clock::now() - dev.system().started;
        return be32(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()));
    }
    case 23:
        return s32(kMaxTemperature);
    case 25:
        return s32(kUnregulatedVoltage);
    case 26:
        return s32(kUnregulatedCurrent);
    case 27:
        return s32(kTemperature);
    case 28:
        return s32(kMinTemperature);
    case 29:
        return u8(kPowerSource);
    case 30:
        return u8(s.powerBehaviour);
    case 31:
        return s.powerConfig;
    case 32:
        return std::vector<uint8_t>(s.name.begin(), s.name.end());
    case 33:
        return be32(kPowerLimit);
    case 34:
        return be32(s.powerLimitMax);
    case 35:
        return be32(0);
    case 38:
        return u8(s.linkInterface);
    case 40:
        return be32(kHardwareVersion);
    case 41:
        return be32(0);
    case 42:
        return u8(s.ledMaxBrightness);
    case 43:
        return be32(c.build);
    case 45:
        return be32(dev.behaviour().entities.protocolFeatures);
    default:
        return {};
    }
}

// Carries out a set or call; returns 0 or the device error code.
uint8_t systemSet(Device& dev, uint8_t option, const std::vector<uint8_t>& v) {
    SystemState& st = dev.system();
    SystemSettings& s = st.live;
    // Calls carry no value, so b falls back to 0 for them.
    uint8_t b = v.empty() ? 0 : v[0];
    switch (option) {
    case 2:
        if (b & 1)
            return kErrRange; // module addresses are even
        s.router = b;
        return 0;
    case 3:
        // Goes through the device instead of writing the setting, because the transport has to
        // learn of the change and re-arm its timer. A value of 5 means 500 ms, 0 turns heartbeats
        // off.
        dev.setHeartbeatMs(b * 100u);
        return 0;
    case 4:
        s.led = b;
        return 0;
    case 6:
        if (b > 3)
            return kErrRange;
        s.bootSlot = b;
        return 0;
    case 10:
        st.saved = s;
        ++st.saves;
        return 0;
    case 11:
        // Drops every live change since the last save. routeToMe is not part of the settings and
        // is cleared separately.
        s = st.saved;
        ++st.resets;
        st.routeToMe = 0;
        return 0;
    case 15:
        s.softwareOffset = b;
        return 0;
    case 20:
        if (b > 1)
            return kErrRange;
        st.routeToMe = b;
        return 0;
    case 24:
        ++st.logEvents;
        return 0;
    case 30:
        if (b > 3)
            return kErrRange;
        s.powerBehaviour = b;
        return 0;
    case 31:
        // Whole items of 4 bytes only: 8 bytes pass, 6 are refused. An empty value passes too and
        // clears the list.
        if (v.size() % 4 || v.size() > kMaxPowerConfig)
            return kErrSize;
        s.powerConfig = v;
        return 0;
    case 32:
        if (v.size() > kMaxName)
            return kErrSize;
        s.name.assign(v.begin(), v.end());
        return 0;
    case 34: {
        uint32_t w = load32(v);
        if (w > 100000)
            return kErrRange;
        s.powerLimitMax = w;
        return 0;
    }
    case 37:
        // Live and saved are both overwritten; if saved were left out, the next reset or reboot
        // would bring the old settings back.
        st.live = st.saved = st.factory;
        ++st.factoryResets;
        return 0;
    case 38:
        if (b > 3)
            return kErrRange;
        s.linkInterface = b;
        return 0;
    case 42:
        s.ledMaxBrightness = b;
        return 0;
    default:
        return kErrInvalidOption;
    }
}

// A list of COMMAND/OPTION keys, or none, into keys (left as it was on an error).
std::string parseKeySet(std::istream& in, std::set<std::pair<uint8_t, uint8_t>>& keys) {
    std::set<std::pair<uint8_t, uint8_t>> parsed;
    std::string word;
    while (in >> word) {
        // "none" adds nothing, so on its own it yields an empty set and thereby clears the keys.
        if (word == "none")
            continue;
        std::pair<uint8_t, uint8_t> k;
        if (!parseKey(word, k))
            return "expected COMMAND/OPTION entries or none";
        parsed.insert(k);
    }
    keys = std::move(parsed);
    return "";
}

} // namespace

// Applies one configuration key and returns an empty string, or the message to show on bad input.
// A list replaces the earlier one as a whole, it is not merged. Each value is parsed completely
// before it is stored, so an error leaves the behaviour unchanged.
std::string applyEntityBehaviour(EntityBehaviour& b, const std::string& key,
                                 const std::string& value) {
    std::istringstream in(value);
    std::string word;
    if (key == "uei_fault") {
        std::map<std::pair<uint8_t, uint8_t>, uint8_t> faults;
        while (in >> word) {
            if (word == "none")
                continue;
            size_t eq = word.find('=');
            std::pair<uint8_t, uint8_t> k;
            uint8_t code = 0;
            if (eq == std::string::npos || !parseKey(word.substr(0, eq), k) ||
                !parseByte(word.substr(eq + 1), code))
                return "expected COMMAND/OPTION=CODE entries or none";
            // If a key is listed twice, the later code wins.
            faults[k] = code;
        }
        b.faults = std::move(faults);
        return "";
    }
    if (key == "uei_endless")
        return parseKeySet(in, b.endless);
    if (key == "uei_lose")
        return parseKeySet(in, b.lose);
    if (key == "protocol_features") {
        errno = 0;
        char* end = nullptr;
        unsigned long long v = std::strtoull(value.c_str(), &end, 0);
        // unsigned long long is wider than 32 bits, so values above 0xFFFFFFFF need their own
        // test; errno only catches overflow of the wide type.
        if (value.empty() || value[0] == '-' || errno || *end || v > 0xFFFFFFFFull)
            return "expected a 32-bit number";
        b.protocolFeatures = static_cast<uint32_t>(v);
        return "";
    }
    return "unknown key";
}

// Two layouts share the word. Up to 2.14 the major is in the top four bits and the minor in the
// next four: 1.9.4 gives 0x19000004. From 2.15 on, the top byte is the fixed mark 0x2F and each
// part has its own byte: 2.15.1 gives 0x2F020F01. 2.15 has to switch because its minor, 0xF, would
// produce that mark in the short layout.
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | uint32_t(major) << 16 | uint32_t(minor) << 8 | patch;
    return uint32_t(major) << 28 | uint32_t(minor & 0x0F) << 24 | patch;
}

// The top two bits of the option byte hold the access, and exactly one must be set: 0x60 is a get
// of option 32, 0xA0 a set of it, while 0x20 and 0xE0 are no UEI. The index keeps its low five
// bits. The bytes from the fourth on become the value, which may be empty.
std::optional<UeiRequest> parseUei(const Packet& in) {
    if (in.data.size() < 3)
        return std::nullopt;
    uint8_t flags = in.data[1] & 0xC0;
    if (flags != 0x40 && flags != 0x80)
        return std::nullopt;
    UeiRequest r;
    r.command = in.data[0];
    r.option = in.data[1] & 0x3F;
    r.index = in.data[2] & 0x1F;
    r.set = flags == 0x80;
    r.value.assign(in.data.begin() + 3, in.data.end());
    return r;
}

Packet ueiReply(uint8_t address, const UeiRequest& r, const std::vector<uint8_t>& value) {
    Packet p{address, {r.command, r.replyOption(), r.index}};
    p.data.insert(p.data.end(), value.begin(), value.end());
    return p;
}

// Bit 7 of the index byte marks an error, and the code follows as the fourth byte. parseUei()
// limits the index to 0x1F, so the bit is free. Index 0 with code 5 ends in 80 05.
Packet ueiError(uint8_t address, const UeiRequest& r, uint8_t code) {
    return Packet{address,
                  {r.command, r.replyOption(), static_cast<uint8_t>(r.index | 0x80), code}};
}

// Splits a value into chunks, each followed by a sequence byte whose bit 7 says that more follow.
// 60 bytes go out as 24, 24 and 12 bytes with sequence bytes 0x80, 0x81 and 0x02.
void ueiBytesReply(uint8_t address, const UeiRequest& r, const std::vector<uint8_t>& bytes,
                   std::vector<Packet>& replies) {
    size_t at = 0;
    uint8_t seq = 0;
    // The body runs at least once, so an empty value still gets a packet, holding just the
    // sequence byte 0. Without it the host would get no answer.
    do {
        size_t n = std::min(kChunk, bytes.size() - at);
        std::vector<uint8_t> chunk(bytes.begin() + at, bytes.begin() + at + n);
        // Must advance before the flag is computed, since the flag tells whether bytes remain
        // after this chunk. A value of exactly 48 bytes therefore ends with its second packet.
        at += n;
        chunk.push_back(static_cast<uint8_t>((seq & 0x7F) | (at < bytes.size() ? 0x80 : 0)));
        replies.push_back(ueiReply(address, r, chunk));
        seq = static_cast<uint8_t>((seq + 1) & 0x7F);
    } while (at < bytes.size());
}

// Collects a payload that the host sends in the packet format of ueiBytesReply(). `out` is written
// only on Done; the other results leave it alone. Errors are remembered in broken_ and tooLong_
// until the packet without the more bit arrives.
BytesAssembly::Result BytesAssembly::take(const UeiRequest& r, size_t limit,
                                          std::vector<uint8_t>& out) {
    if (r.value.empty()) { // no sequence byte: a payload cannot end any other way
        active_ = false;
        return Result::OutOfSequence;
    }
    uint8_t seqByte = r.value.back();
    uint8_t seq = seqByte & 0x7F;
    bool more = seqByte & 0x80;
    bool sameKey = active_ && command_ == r.command && option_ == r.option && index_ == r.index;
    // Sequence 0 restarts even in the middle of a payload, so a host that gave up can simply begin
    // again. A packet for another command, option or index also drops what was collected.
    if (seq == 0 || !sameKey) { // a new payload; one that does not start at 0 is broken
        active_ = true;
        broken_ = seq != 0;
        tooLong_ = false;
        command_ = r.command;
        option_ = r.option;
        index_ = r.index;
        bytes_.clear();
    } else if (seq != next_) {
        // Stays set for the rest of the payload, even if later numbers fit again. After 0x80 a
        // final 0x02 arrives where 1 was expected, and the result is OutOfSequence.
        broken_ = true;
    }
    if (!broken_) {
        // The last byte is the sequence byte and not part of the payload.
        bytes_.insert(bytes_.end(), r.value.begin(), r.value.end() - 1);
        if (bytes_.size() > limit)
            tooLong_ = true;
    }
    next_ = static_cast<uint8_t>((seq + 1) & 0x7F);
    if (more)
        return Result::More;
    // Faults are answered once, on the last packet, which is what the host waits for.
    active_ = false;
    if (broken_)
        return Result::OutOfSequence;
    if (tooLong_)
        return Result::TooLong;
    // The collected bytes already lack their sequence bytes, so the caller gets the bare value.
    out = std::move(bytes_);
    bytes_.clear();
    return Result::Done;
}

// Live settings that were not saved are lost, while the event counters keep counting. A
// half-received payload is dropped, so packets sent after the restart cannot continue it.
void SystemState::reboot() {
    live = saved;
    routeToMe = 0;
    started = std::chrono::steady_clock::now();
    pending = BytesAssembly{};
}

std::string SystemState::format() const {
    std::ostringstream o;
    // The int() casts matter for byte-sized fields: a stream would print a uint8_t as a character.
    // The name consists of arbitrary bytes from the host and may contain spaces, so it has to stay
    // last for the words before it to be split reliably.
    o << "route_to_me=" << int(routeToMe) << " router=" << int(live.router)
      << " led=" << int(live.led) << " boot_slot=" << int(live.bootSlot)
      << " software_offset=" << int(live.softwareOffset)
      << " power_behaviour=" << int(live.powerBehaviour)
      << " power_limit_max=" << live.powerLimitMax << " link_interface=" << int(live.linkInterface)
      << " led_max_brightness=" << int(live.ledMaxBrightness) << " saves=" << saves
      << " resets=" << resets << " factory_resets=" << factoryResets << " log_events=" << logEvents
      << " name=" << live.name;
    return o.str();
}

std::string I2cBus::format() const {
    std::ostringstream o;
    o << "speed=" << int(speed) << " pullups=" << (pullups ? 1 : 0) << " reads=" << reads
      << " writes=" << writes << " nacks=" << nacks << " targets=";
    bool first = true;
    char buf[8];
    for (const auto& t : targets) {
        std::snprintf(buf, sizeof buf, "%s%02X", first ? "" : ",", t.first);
        o << buf;
        first = false;
    }
    // `first` is still true only if the loop printed nothing; the dash keeps the word from having
    // an empty value.
    if (first)
        o << "-";
    o << " probed=";
    first = true;
    // Holds one entry per accepted transfer, so an address that was tried twice appears twice.
    for (uint8_t a : probed) {
        std::snprintf(buf, sizeof buf, "%s%02X", first ? "" : ",", a);
        o << buf;
        first = false;
    }
    if (first)
        o << "-";
    return o.str();
}

// Answers whether an option exists without touching its value. The tests run in the same order as
// in handleSystem(): index, option, permission. An access other than 0x40 or 0x80 skips the
// permission test and asks for existence alone.
uint8_t systemHasUei(uint8_t option, uint8_t index, uint8_t access) {
    if (index != 0)
        return kErrIndexRange;
    const OptionInfo* o = findOption(option);
    if (!o)
        return kErrInvalidOption;
    if ((access == 0x40 && !o->get) || (access == 0x80 && !o->set))
        return kErrPermission;
    return 0;
}

// Returns false if the packet is not a UEI request. True means it was dealt with, which includes
// staying silent for lost keys and unfinished payloads.
bool handleSystem(Device& dev, const Packet& in, std::vector<Packet>& replies) {
    auto r = parseUei(in);
    if (!r)
        return false;
    const uint8_t addr = dev.address();
    const EntityBehaviour& eb = dev.behaviour().entities;
    // Null for an unknown option and also for any index other than 0, so the code below must test
    // the index before it concludes that the option is unknown.
    const OptionInfo* info = r->index == 0 ? findOption(r->option) : nullptr;

    // any request ends an endless reply; a get of an endless key starts one (the server's
    // timer sends its packets)
    dev.system().endless.on = false;
    // Comes before the lose and fault lookups, so for a get an endless key takes precedence over
    // both.
    if (!r->set && eb.endless.count({r->command, r->option})) {
        dev.system().endless = {true, r->command, r->option, r->index, 0};
        return true;
    }

    // a byte payload is answered once it is complete
    std::vector<uint8_t> value = r->value;
    if (info && info->type == Type::Bytes && r->set) {
        size_t limit = r->option == 32 ? kMaxName : kMaxPowerConfig;
        // On Done, `value` holds the joined payload instead of this packet's bytes, and the set
        // continues below like a single-packet one.
        switch (dev.system().pending.take(*r, limit, value)) {
        case BytesAssembly::Result::More:
            return true;
        case BytesAssembly::Result::OutOfSequence:
            // A lost key hides assembly errors too; the host sees plain silence.
            if (!eb.lose.count({r->command, r->option}))
                replies.push_back(ueiError(addr, *r, kErrPacket));
            return true;
        case BytesAssembly::Result::TooLong:
            if (!eb.lose.count({r->command, r->option}))
                replies.push_back(ueiError(addr, *r, kErrSize));
            return true;
        case BytesAssembly::Result::Done:
            break;
        }
    }

    // Checked before anything is carried out, so a lost set changes no setting. Payload packets
    // were still assembled above.
    if (eb.lose.count({r->command, r->option}))
        return true;
    auto fault = eb.faults.find({r->command, r->option});
    uint8_t code = 0;
    if (fault != eb.faults.end())
        code = fault->second;
    else if (r->index != 0)
        code = kErrIndexRange;
    else if (!info)
        code = kErrInvalidOption;
    else if (r->set ? !info->set : !info->get)
        code = kErrPermission;
    else if (r->set && info->type != Type::Bytes && value.size() != valueSize(info->type))
        code = kErrSize;
    if (code) {
        replies.push_back(ueiError(addr, *r, code));
        return true;
    }

    // This get carries an argument, so it cannot go through systemValue(), which sees only the
    // option. No argument means word 0; words 0 to 3 exist.
    if (!r->set && r->option == 39) { // the chip identifier: the sub-index picks the word
        uint8_t word = r->value.empty() ? 0 : r->value[0];
        if (word > 3)
            replies.push_back(ueiError(addr, *r, kErrRange));
        else
            replies.push_back(ueiReply(addr, *r, be32(dev.config().identifier[word])));
        return true;
    }
    if (!r->set) {
        std::vector<uint8_t> v = systemValue(dev, r->option);
        if (info->type == Type::Bytes)
            ueiBytesReply(addr, *r, v, replies);
        else
            replies.push_back(ueiReply(addr, *r, v));
        return true;
    }
    // A set may still be refused here for its range or size. Success is answered with the three
    // header bytes and no value.
    code = systemSet(dev, r->option, value);
    replies.push_back(code ? ueiError(addr, *r, code) : ueiReply(addr, *r, {}));
    return true;
}

// The packet is command, index, address, length, speed and then the bytes to write. One of exactly
// four bytes is the pull-up switch instead. False means the packet has neither form; a refused
// transfer is still answered, with bit 7 set in the status.
bool handleI2c(Device& dev, const Packet& in, std::vector<Packet>& replies) {
    const std::vector<uint8_t>& d = in.data;
    if (d.size() < 4)
        return false;
    I2cBus& bus = dev.i2c();
    const uint8_t index = d[1], addr = d[2];
    auto reply = [&](uint8_t a, uint8_t count, uint8_t status, const std::vector<uint8_t>& data) {
        Packet p{dev.address(), {kCmdI2c, index, a, count, status}};
        p.data.insert(p.data.end(), data.begin(), data.end());
        replies.push_back(p);
    };

    // pull-ups
    if (d.size() == 4) {
        if (addr != 1 || d[3] > 1)
            return false;
        if (index != 0)
            return reply(1, 0, 0x80 | kErrIndexRange, {}), true;
        bus.pullups = d[3] == 1;
        reply(1, 0, 0, {});
        return true;
    }

    // The low address bit gives the direction: 0x41 reads from target 0x40, 0x40 writes to it.
    const bool read = addr & 1;
    const uint8_t length = d[3], speed = d[4];
    const uint8_t target = addr & 0xFE;
    uint8_t status = 0;
    if (index != 0)
        status = 0x80 | kErrIndexRange;
    else if (length > 23 || (read ? d.size() != 5 : d.size() != 5u + length))
        status = 0x80 | kErrSize;
    else if (speed > 3)
        status = 0x80 | kErrRange;
    // Refused before the bus is touched: speed, counters and the probed list stay as they were.
    if (status) {
        reply(addr, 0, status, {});
        return true;
    }

    // the transfer
    bus.speed = speed;
    // Recorded before the lookup, so addresses where no target answers are listed as well.
    bus.probed.push_back(target);
    ++(read ? bus.reads : bus.writes);
    auto t = bus.targets.find(target);
    if (t == bus.targets.end()) {
        ++bus.nacks;
        reply(addr, 0, kNack, {});
        return true;
    }
    I2cBus::Target& tg = t->second;
    if (read) {
        std::vector<uint8_t> out;
        // The register pointer belongs to the target and persists between transfers. Writing the
        // single byte 0x10 and then reading 2 bytes returns registers 0x10 and 0x11, and the next
        // read goes on from there.
        for (uint8_t i = 0; i < length; ++i)
            out.push_back(tg.registers[tg.pointer++]);
        reply(addr, length, 0, out);
        return true;
    }
    // The first data byte selects the register and the rest fill it and those after it. A write of
    // length 0 skips the loop and is still acknowledged, leaving the pointer alone.
    for (size_t i = 5; i < d.size(); ++i) {
        if (i == 5)
            tg.pointer = d[i];
        else
            tg.registers[tg.pointer++] = d[i];
    }
    reply(addr, 0, 0, {});
    return true;
}

// Answers the queries about what the module offers. False means an unknown sub-command or a wrong
// length, and nothing is sent.
bool handleModuleInfo(Device& dev, const Packet& in, std::vector<Packet>& replies) {
    const std::vector<uint8_t>& d = in.data;
    if (d.size() < 2)
        return false;
    const uint8_t sub = d[1];
    // Exact packet sizes, with the command and sub-command bytes included. The size test protects
    // the fixed accesses to d[2] up to d[5] below.
    static const std::map<uint8_t, size_t> kLength{{0xFF, 2}, {1, 6}, {4, 3}, {5, 4}, {6, 4}};
    auto len = kLength.find(sub);
    if (len == kLength.end() || len->second != d.size())
        return false;
    // The sub-command takes the place of the option in the key.
    if (dev.behaviour().entities.lose.count({kCmdModuleInfo, sub}))
        return true;

    Packet p{dev.address(), {kCmdModuleInfo, sub}};
    switch (sub) {
    case 0xFF: {
        auto b = be32(dev.config().build);
        p.data.insert(p.data.end(), b.begin(), b.end());
        break;
    }
    case 1: {
        uint8_t access = d[5];
        // Only the top two bits may be used, and not both: 0x00, 0x40 and 0x80 are accepted, 0x41
        // and 0xC0 give a range error. Option and index are masked as in parseUei() for the
        // lookup, but the reply repeats the bytes as they came.
        uint8_t status = (access & 0x3F) || access == 0xC0
                             ? uint8_t(kErrRange)
                             : dev.hasUei(d[2], d[3] & 0x3F, d[4] & 0x1F, access);
        p.data.insert(p.data.end(), {d[2], d[3], d[4], status});
        break;
    }
    case 4:
        p.data.insert(p.data.end(), {d[2], dev.entityCount(d[2])});
        break;
    // Reached by 5 and 6 only, since kLength admits no other sub-command.
    default:
        p.data.insert(p.data.end(), {d[2], d[3], 0});
        break; // no subclasses or groups
    }
    replies.push_back(p);
    return true;
}

} // namespace vsim
