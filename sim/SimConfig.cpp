// The simulator's configuration: keys of each section, their checks, and the file's reader.
#include "SimConfig.h"

#include "SimRouter.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vsim {

namespace {

// Turns configuration text into a checked SimConfig. loadConfig reads a whole file and parseConfig
// runs one ConfigReader over the text, line by line. A section header appends a device or ROM
// entry, and the key lines after it fill that last entry through tables that pair a key name with
// a parsing function. Values are checked as they are read, a section when the next header or the
// end of the text closes it, and relations between sections at the very end. Helpers report
// trouble as a string, empty for success, and ConfigReader turns a non-empty one into an
// exception.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    // A blank or empty string has no first character to keep; without this return, substr would be
    // given npos and throw.
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Whole-text unsigned number in the given base (0: decimal or 0x-hexadecimal).
std::optional<unsigned long> parseNumber(const std::string& text, int base, unsigned long max) {
    // strtoul accepts a sign and wraps negative numbers, so "-1" would otherwise come back as a
    // huge value.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    // strtoul sets errno on overflow but does not clear it on success, so a stale value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, base);
    // Each test catches a different fault: errno an overflow, *end trailing text as in "12x", end
    // == text.c_str() a text without digits, and max a number too large for the caller's field.
    if (errno || *end || end == text.c_str() || v > max)
        return std::nullopt;
    return v;
}

// Spellings are matched exactly and in lower case, so "Yes" yields nullopt, which callers report
// as an error instead of taking it as no.
std::optional<bool> parseBool(const std::string& text) {
    if (text == "yes" || text == "true" || text == "on" || text == "1")
        return true;
    if (text == "no" || text == "false" || text == "off" || text == "0")
        return false;
    return std::nullopt;
}

} // namespace

namespace {

// The field is written only after the value passes, so a refused value leaves the old setting in
// place. Zero is accepted.
std::string setMillis(unsigned& field, const std::string& value) {
    auto v = parseNumber(value, 10, 3600000);
    if (!v)
        return "expected milliseconds (0 to 3600000)";
    field = static_cast<unsigned>(*v);
    return "";
}

// A behaviour key's setter: stores the value, or returns why it is refused.
using BehaviourSetter = std::string (*)(Behaviour&, const std::string& value);

// These setters return only the reason, without the key's name; ConfigReader::checkKey puts the
// name in front. The lambdas capture nothing, which is what lets them convert to plain function
// pointers.
const struct {
    const char* key;
    BehaviourSetter set;
} kBehaviourKeys[] = {
    {"heartbeat_ms",
     [](Behaviour& b, const std::string& value) { return setMillis(b.heartbeatMs, value); }},
    {"garbage_ms",
     [](Behaviour& b, const std::string& value) { return setMillis(b.garbageMs, value); }},
    {"drop_after_ms",
     [](Behaviour& b, const std::string& value) { return setMillis(b.dropAfterMs, value); }},
    {"silent",
     [](Behaviour& b, const std::string& value) -> std::string {
         auto v = parseBool(value);
         if (!v)
             return "expected yes or no";
         b.silent = *v;
         return "";
     }},
    {"heartbeat_values",
     [](Behaviour& b, const std::string& value) -> std::string {
         // Values are collected in a local list first, so a bad word halfway through leaves the
         // previous beat list untouched.
         std::vector<uint8_t> values;
         std::istringstream in(value);
         std::string word;
         while (in >> word) {
             auto v = parseNumber(word, 0, 255);
             if (!v)
                 return "expected beat values 0 to 255";
             values.push_back(static_cast<uint8_t>(*v));
         }
         // Device::nextHeartbeat takes an index modulo the size of this list, so an empty one
         // would divide by zero.
         if (values.empty())
             return "expected at least one beat value";
         b.heartbeatValues = values;
         return "";
     }},
};

// A serial number in hexadecimal (an optional 0x allowed), at most 8 digits.
std::optional<uint32_t> parseSerial(const std::string& value) {
    std::string v = value;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
        v = v.substr(2);
    auto n = parseNumber(v, 16, 0xFFFFFFFFul);
    // The length is checked after the prefix is gone: "0x1234ABCD" leaves 8 characters and passes,
    // while "000000001" has 9 and is refused although its value is small.
    if (!n || v.size() > 8)
        return std::nullopt;
    return static_cast<uint32_t>(*n);
}

// A [device] key's parser: stores the value, or returns the whole error line.
using DeviceKeyParser = std::string (*)(DeviceConfig&, const std::string& value);

// Unlike the behaviour setters, these return the full message with the key named in it, because
// takeDeviceKey passes it to check and not to checkKey.
const struct {
    const char* key;
    DeviceKeyParser parse;
} kDeviceKeys[] = {
    {"serial",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         auto n = parseSerial(value);
         if (!n)
             return "serial must be up to 8 hexadecimal digits";
         d.serial = *n;
         return "";
     }},
    {"address",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         auto n = parseNumber(value, 0, 254);
         // The low bit marks an odd number: 5 & 1 is 1 and is refused, 4 & 1 is 0 and passes. Zero
         // is even, so it needs its own test.
         if (!n || *n == 0 || (*n & 1))
             return "address must be even, 2 to 254";
         d.address = static_cast<uint8_t>(*n);
         return "";
     }},
    {"model",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         auto n = parseNumber(value, 0, 0xFFFFFFFFul);
         if (!n)
             return "model must be a number";
         d.model = static_cast<uint32_t>(*n);
         return "";
     }},
    {"firmware",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         unsigned a, b, c;
         char tail;
         // The final %c is there to catch trailing text: "2.15.3" converts 3 items and passes,
         // "2.15.3x" converts 4 and "2.15" only 2, so both are refused.
         if (std::sscanf(value.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || a > 255 ||
             b > 255 || c > 255)
             return "firmware must be major.minor.patch, each 0 to 255";
         d.fwMajor = static_cast<uint8_t>(a);
         d.fwMinor = static_cast<uint8_t>(b);
         d.fwPatch = static_cast<uint8_t>(c);
         return "";
     }},
    {"build",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         auto n = parseNumber(value, 10, 0xFFFFFFFFul);
         if (!n)
             return "build must be a number";
         d.build = static_cast<uint32_t>(*n);
         return "";
     }},
    {"name",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         d.name = value;
         return "";
     }},
    {"tcp",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         auto n = parseNumber(value, 10, 65535);
         if (!n)
             return "tcp must be a port number 0 to 65535";
         // Port 0 is stored as a present value, not as an absent one; closeSection tests presence,
         // so "tcp = 0" counts as a way to reach the device.
         d.tcpPort = static_cast<uint16_t>(*n);
         return "";
     }},
    {"router",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         auto n = parseSerial(value);
         if (!n)
             return "router must be a serial number, up to 8 hexadecimal digits";
         d.router = *n;
         return "";
     }},
    {"bus_also",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         auto n = parseNumber(value, 0, 254);
         if (!n || (*n & 1) != 0 || *n == 0)
             return "bus_also must be an even bus address 2 to 254";
         d.busAlso = static_cast<uint8_t>(*n);
         return "";
     }},
    {"tcp_address",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         d.tcpAddress = value;
         return "";
     }},
    {"pty",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         // An empty path would still make the optional present, and closeSection would then take
         // the device as reachable.
         if (value.empty())
             return "pty must be a path or auto";
         d.pty = value;
         return "";
     }},
    {"rom",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         // An empty rom means "none" to checkWhole, so an empty value would silently pass as if
         // the key were missing.
         if (value.empty())
             return "rom must name a bootloader";
         d.rom = value;
         return "";
     }},
    {"identifier",
     [](DeviceConfig& d, const std::string& value) -> std::string {
         std::istringstream words(value);
         std::string w;
         int k = 0;
         while (words >> w) {
             auto n = parseNumber(w, 0, 0xFFFFFFFFul);
             // Testing k before the store keeps a fifth word from being written past the end of
             // the four-element array; the test after the loop catches too few words.
             if (!n || k == 4)
                 return "identifier must be four numbers";
             d.identifier[k++] = static_cast<uint32_t>(*n);
         }
         if (k != 4)
             return "identifier must be four numbers";
         return "";
     }},
};

// A [sim] key's parser: stores the value, or returns the whole error line.
using SimKeyParser = std::string (*)(SimConfig&, const std::string& value);

// As with the device keys, messages are complete lines, which is why the one for discovery names
// its key itself.
const struct {
    const char* key;
    SimKeyParser parse;
} kSimKeys[] = {
    {"control",
     [](SimConfig& cfg, const std::string& value) -> std::string {
         cfg.control = value;
         return "";
     }},
    {"status",
     [](SimConfig& cfg, const std::string& value) -> std::string {
         cfg.status = value;
         return "";
     }},
    {"discovery",
     [](SimConfig& cfg, const std::string& value) -> std::string {
         auto v = parseBool(value);
         if (!v)
             return "discovery: expected yes or no";
         cfg.discovery = *v;
         return "";
     }},
};

// The table's entry for key, or null.
template <typename Table> auto findKey(const Table& table, const std::string& key) {
    // The tables are arrays with static storage, taken by reference, so the returned entry pointer
    // stays valid after the call.
    for (const auto& entry : table)
        if (key == entry.key)
            return &entry;
    // The cast gives the null the same pointer type as &entry; the deduced return type needs both
    // returns to agree.
    return static_cast<decltype(&table[0])>(nullptr);
}

} // namespace

// Tries the local table, then the upgrade, stream, store and entity groups in that order. Only the
// exact text "unknown key" passes the key on to the next group; success or a complaint about the
// value ends the search. A group that words its refusal of a foreign key differently would
// therefore hide the groups after it.
std::string applyBehaviour(Behaviour& b, const std::string& key, const std::string& value) {
    if (const auto* entry = findKey(kBehaviourKeys, key))
        return entry->set(b, value);
    std::string why = applyUpgradeBehaviour(b.upgrade, key, value);
    if (why == "unknown key")
        why = applyStreamBehaviour(b.streams, key, value);
    if (why == "unknown key")
        why = applyStoreBehaviour(b.store, key, value);
    if (why == "unknown key")
        why = applyEntityBehaviour(b.entities, key, value);
    return why;
}

namespace {

// One pass over a configuration text: the section being read, the keys it has had and still
// needs, and the line an error points at.
class ConfigReader {
  public:
    explicit ConfigReader(const std::string& origin) : origin(origin) {}

    SimConfig read(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            ++lineNo;
            std::string t = trim(line);
            if (t.empty() || t[0] == '#')
                continue;
            if (t.front() == '[')
                openSection(t);
            else
                takeKey(t);
        }
        // No header follows the last section, so it has to be closed here, or its missing keys and
        // conflicts would go unnoticed.
        closeSection();
        checkWhole();
        return cfg;
    }

  private:
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error(origin + ":" + std::to_string(lineNo) + ": " + why);
    }
    // Fails with why, unless it is empty.
    void check(const std::string& why) const {
        if (!why.empty())
            fail(why);
    }
    // A key's own complaint, named after the key; "unknown key" as such.
    void checkKey(const std::string& key, const std::string& why) const {
        // With key "silent" and reason "expected yes or no", the message reads "silent: expected
        // yes or no".
        if (why == "unknown key")
            fail("unknown key " + key);
        if (!why.empty())
            fail(key + ": " + why);
    }

    void openSection(const std::string& t) {
        if (t.back() != ']')
            fail("malformed section header");
        // Must come before section is reassigned, since the closing checks still read the old name
        // and the last entry added. A fault found here is reported at the line of the new header.
        closeSection();
        section = trim(t.substr(1, t.size() - 2));
        keysSeen.clear();
        if (section == "sim") {
            if (simSeen)
                fail("second [sim] section");
            simSeen = true;
        } else if (section == "device") {
            cfg.devices.emplace_back();
            // closeSection has just made sure this set is empty, so nothing is carried over from
            // an earlier section. takeKey removes each name as it arrives.
            required = {"serial", "address"};
        } else if (isRomSection(section)) {
            cfg.roms.emplace_back();
            cfg.roms.back().kind =
                section == "lpc_isp" ? RomConfig::Kind::LpcIsp : RomConfig::Kind::ImxSdp;
        } else {
            fail("unknown section [" + section + "]");
        }
    }

    // The checks that need the whole section.
    void closeSection() {
        // Names one missing key at a time, the first in alphabetical order: with both absent, it
        // is address. Before the first header the set is empty and the check passes.
        if (!required.empty())
            fail("section [" + section + "] lacks " + *required.begin());
        if (section == "device") {
            const DeviceConfig& d = cfg.devices.back();
            // Tests whether the keys were given, not their values, so even "tcp = 0" conflicts
            // with router.
            if (d.router && (d.tcpPort || d.pty))
                fail("a device on a router's bus has no tcp or pty");
            if (d.busAlso && !d.router)
                fail("bus_also is for a device on a router's bus");
            if (!d.router && !d.tcpPort && !d.pty)
                fail("device has neither tcp nor pty");
        }
        if (isRomSection(section))
            check(checkRom(cfg.roms.back()));
    }

    void takeKey(const std::string& t) {
        // Only the first '=' splits the line, so "name = a=b" gives the value "a=b".
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            fail("expected key = value");
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        if (section.empty())
            fail("key outside a section");
        // The set is cleared at each header, so a key may recur in another section but not within
        // one.
        if (!keysSeen.insert(key).second)
            fail("key " + key + " given twice");
        required.erase(key);
        // openSection refuses other names, so whatever is neither sim nor a ROM section is a
        // device.
        if (section == "sim")
            takeSimKey(key, value);
        else if (isRomSection(section))
            checkKey(key, applyRomKey(cfg.roms.back(), key, value));
        else
            takeDeviceKey(key, value);
    }

    void takeSimKey(const std::string& key, const std::string& value) {
        const auto* entry = findKey(kSimKeys, key);
        if (!entry)
            fail("unknown key " + key);
        check(entry->parse(cfg, value));
    }

    void takeDeviceKey(const std::string& key, const std::string& value) {
        DeviceConfig& d = cfg.devices.back();
        // The device's own keys come first, then the store keys, then the behaviour groups, so a
        // name known to two of them goes to the earlier one.
        if (const auto* entry = findKey(kDeviceKeys, key))
            return check(entry->parse(d, value));
        std::string why = applyStoreKey(d.store, key, value);
        if (why == "unknown key")
            why = applyBehaviour(d.behaviour, key, value);
        checkKey(key, why);
    }

    // The checks across sections, which name the file but no line.
    void checkWhole() const {
        // Throws directly instead of through fail, because lineNo now stands at the last line and
        // would point to the wrong place.
        std::set<uint32_t> serials;
        for (const auto& d : cfg.devices)
            if (!serials.insert(d.serial).second) {
                char buf[64];
                // %08X pads with zeros, so a serial written as 1234 is shown as 00001234.
                std::snprintf(buf, sizeof buf, "%s: serial %08X used twice", origin.c_str(),
                              d.serial);
                throw std::runtime_error(buf);
            }
        std::string why = checkRouters(cfg.devices);
        if (!why.empty())
            throw std::runtime_error(origin + ": " + why);
        for (const auto& d : cfg.devices) {
            if (d.rom.empty())
                continue;
            bool known = false;
            // Name and kind must both match, so an [lpc_isp] section of that name does not count.
            // As all sections have been read by now, the bootloader's may follow the device's.
            for (const auto& r : cfg.roms)
                known = known || (r.name == d.rom && r.kind == RomConfig::Kind::ImxSdp);
            if (!known)
                throw std::runtime_error(origin + ": rom " + d.rom + " names no [imx_sdp] section");
        }
        // A text with only ROM sections is accepted; one with nothing but [sim] is not.
        if (cfg.devices.empty() && cfg.roms.empty())
            throw std::runtime_error(origin + ": no [device] section");
    }

    const std::string origin;
    SimConfig cfg;
    // Empty until the first header, which is how takeKey recognises a key outside a section.
    std::string section;
    int lineNo = 0;
    bool simSeen = false;
    std::set<std::string> keysSeen;
    // Keys the current section still lacks; it has to be empty when the section closes.
    std::set<std::string> required;
};

} // namespace

// Each call uses a fresh reader, so no section or line state survives from one text to the next.
SimConfig parseConfig(const std::string& text, const std::string& origin) {
    return ConfigReader(origin).read(text);
}

SimConfig loadConfig(const std::string& path) {
    std::ifstream f(path);
    if (!f)
        throw std::runtime_error(path + ": cannot read");
    std::stringstream ss;
    // An empty file leaves ss empty, and the parse then fails in checkWhole for want of a device.
    ss << f.rdbuf();
    return parseConfig(ss.str(), path);
}

} // namespace vsim
