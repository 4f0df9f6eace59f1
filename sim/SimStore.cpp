// Store slots and factory data of a simulated device, and their configuration keys.
#include "SimStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace vsim {

namespace {

// With the three header bytes of a store-slot packet this makes 28 bytes; a factory read reply
// reaches the same size with two header bytes and 26 of data.
constexpr size_t kSlotChunk = 25;
constexpr size_t kFactoryChunk = 26;
constexpr size_t kFactoryMax = 1024;

// Device error codes.
constexpr uint8_t kErrParam = 2;
constexpr uint8_t kErrNotFound = 3;
constexpr uint8_t kErrMode = 7;
constexpr uint8_t kErrSize = 14;
constexpr uint8_t kErrOption = 29;
constexpr uint8_t kErrResource = 30;
constexpr uint8_t kErrMedia = 31;

// Accepts a word only if all of it is a number from 0 to max. A sign is refused first because
// strtoul would accept "-1" and wrap it to a huge value. Base 0 also takes hexadecimal (0x10) and
// octal (010 is 8). `out` may be overwritten even on failure.
bool parseWord(const std::string& text, int base, unsigned long max, unsigned long& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // strtoul reports overflow only through errno and never clears it, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, base);
    return !errno && !*end && out <= max;
}

} // namespace

// Words are collected in a local map that replaces the configured one only after the last word
// parses, so an error leaves the configuration as it was. An empty value gives an empty map, and a
// repeated slot or selector keeps its last entry.
std::string applyStoreKey(StoreConfig& c, const std::string& key, const std::string& value) {
    std::istringstream in(value);
    std::string word;
    if (key == "slots") {
        std::map<std::pair<uint8_t, uint8_t>, uint16_t> slots;
        while (in >> word) {
            unsigned long st = 0, sl = 0, cap = 0;
            // For "0:1:64", a is 1 and b is 3, giving store 0, slot 1, capacity 64. Without a
            // first colon the second search also finds nothing, and the test below stops before
            // any substr.
            size_t a = word.find(':'), b = word.find(':', a == std::string::npos ? a : a + 1);
            if (a == std::string::npos || b == std::string::npos ||
                !parseWord(word.substr(0, a), 0, 254, st) ||
                !parseWord(word.substr(a + 1, b - a - 1), 0, 254, sl) ||
                !parseWord(word.substr(b + 1), 0, 65535, cap))
                return "expected STORE:SLOT:CAPACITY words (0 to 254, capacity to 65535)";
            slots[{uint8_t(st), uint8_t(sl)}] = uint16_t(cap);
        }
        c.slots = slots;
        return "";
    }
    if (key == "factory") {
        std::map<uint8_t, std::vector<uint8_t>> blocks;
        while (in >> word) {
            unsigned long sel = 0;
            size_t a = word.find(':');
            std::optional<std::vector<uint8_t>> bytes;
            if (a != std::string::npos)
                bytes = parseHex(word.substr(a + 1));
            if (a == std::string::npos || !parseWord(word.substr(0, a), 0, 15, sel) || !bytes ||
                bytes->size() > kFactoryMax)
                return "expected SELECTOR:HEX words (selector 0 to 15, at most 1024 bytes)";
            blocks[uint8_t(sel)] = *bytes;
        }
        c.factory = blocks;
        return "";
    }
    return "unknown key";
}

std::string applyStoreBehaviour(StoreBehaviour& b, const std::string& key,
                                const std::string& value) {
    if (key == "slot_fault") {
        using F = StoreBehaviour::SlotFault;
        if (value == "none")
            b.slotFault = F::None;
        else if (value == "sum")
            b.slotFault = F::Sum;
        else if (value == "length")
            b.slotFault = F::Length;
        else if (value == "silent")
            b.slotFault = F::Silent;
        else
            return "expected none, sum, length or silent";
        return "";
    }
    if (key == "factory_fault") {
        using F = StoreBehaviour::FactoryFault;
        if (value == "none")
            b.factoryFault = F::None;
        else if (value == "length")
            b.factoryFault = F::Length;
        else if (value == "error")
            b.factoryFault = F::Error;
        else if (value == "silent")
            b.factoryFault = F::Silent;
        else
            return "expected none, length, error or silent";
        return "";
    }
    return "unknown key";
}

Store::Store(const StoreConfig& c) : factory_(c.factory) {
    for (const auto& [where, capacity] : c.slots)
        slots_[where].capacity = capacity;
}

// Sends the error form of the reply: sub-command 3 comes back as 0x83, then the store and slot or
// the handle, then the code. Returns true because a refused request is still a handled one, which
// lets handlers return the call directly.
bool Store::SlotRequest::fail(uint8_t code) const {
    ++errors;
    Packet p{address, {kCmdStoreSlot, uint8_t(data[1] | 0x80), data[2]}};
    if (bySlot)
        p.data.push_back(data[3]);
    p.data.push_back(code);
    replies.push_back(std::move(p));
    return true;
}

bool Store::SlotRequest::answer(const std::vector<uint8_t>& tail) const {
    Packet p{address, {kCmdStoreSlot, data[1], data[2]}};
    if (bySlot)
        p.data.push_back(data[3]);
    p.data.insert(p.data.end(), tail.begin(), tail.end());
    replies.push_back(std::move(p));
    return true;
}

// Checks the length first, so the handlers may read data[2], and data[3] for sub-commands 1 to 4,
// unchecked. A true result means the packet was a request, not that a reply was added.
bool Store::handleSlot(const Packet& in, uint8_t address, const StoreBehaviour& b,
                       std::vector<Packet>& replies) {
    const auto& d = in.data;
    if (d.size() < 3)
        return false;
    const uint8_t sub = d[1];
    const bool bySlot = sub >= 1 && sub <= 4;
    if (bySlot && d.size() < 4)
        return false;
    if (b.slotFault == StoreBehaviour::SlotFault::Silent)
        return true;
    const bool longer = b.slotFault == StoreBehaviour::SlotFault::Length;
    const SlotRequest request{address, d, bySlot, replies, errors_};
    // Sub-commands 0, 5 and above 8 also go to handleByHandle, which refuses them as unknown.
    return bySlot ? handleBySlot(request, longer) : handleByHandle(request, b, longer);
}

bool Store::handleBySlot(const SlotRequest& r, bool longer) {
    const uint8_t sub = r.data[1];
    auto found = slots_.find({r.data[2], r.data[3]});
    if (found == slots_.end())
        return r.fail(kErrNotFound);
    Slot& s = found->second;
    if (sub == 1 || sub == 2) {
        // The size fits 16 bits because writes never take a slot past its capacity. The high byte
        // goes first: 256 is sent as 01 00.
        uint16_t v = sub == 1 ? s.capacity : uint16_t(s.bytes.size());
        std::vector<uint8_t> tail{uint8_t(v >> 8), uint8_t(v)};
        if (longer)
            tail.push_back(0);
        return r.answer(tail);
    }
    auto freeHandle =
        std::find_if(handles_.begin(), handles_.end(), [](const Handle& h) { return !h.open; });
    if (freeHandle == handles_.end())
        return r.fail(kErrResource);
    *freeHandle = Handle{true, sub == 4, found->first, 0};
    // Emptied only once a handle has been found, so an open refused for want of handles keeps the
    // contents.
    if (sub == 4)
        s.bytes.clear();
    ++opens_;
    return r.answer({uint8_t(freeHandle - handles_.begin())});
}

bool Store::handleByHandle(const SlotRequest& r, const StoreBehaviour& b, bool longer) {
    const auto& d = r.data;
    const uint8_t sub = d[1];
    if (sub < 6 || sub > 8)
        return r.fail(kErrOption);
    if (d[2] >= handles_.size() || !handles_[d[2]].open)
        return r.fail(kErrParam);
    Handle& h = handles_[d[2]];
    // An open handle holds a key copied from slots_, and entries are never removed, so this lookup
    // does not create a slot.
    Slot& s = slots_[h.slot];
    if (sub == 8) {
        h.open = false;
        ++closes_;
        return r.answer(longer ? std::vector<uint8_t>{0, 0} : std::vector<uint8_t>{0});
    }
    if (sub == 6) {
        if (h.writing)
            return r.fail(kErrMode);
        // A 60-byte slot is read as 25, 25 and 10 bytes, then as empty replies that mark the end.
        size_t n = std::min(kSlotChunk, s.bytes.size() - std::min(h.position, s.bytes.size()));
        std::vector<uint8_t> chunk(s.bytes.begin() + long(h.position),
                                   s.bytes.begin() + long(h.position + n));
        h.position += n;
        ++reads_;
        return r.answer(chunk);
    }
    if (!h.writing)
        return r.fail(kErrMode);
    if (d.size() < 4 || d.size() - 3 > kSlotChunk)
        return r.fail(kErrParam);
    // A chunk is stored whole or not at all: with 50 of 64 bytes used, 14 more fit but 15 are
    // refused and nothing is appended.
    if (s.bytes.size() + (d.size() - 3) > s.capacity)
        return r.fail(kErrSize);
    // The sum wraps at 8 bits: F0 and 20 give 10.
    uint8_t sum = 0;
    for (size_t i = 3; i < d.size(); ++i)
        sum = uint8_t(sum + d[i]);
    s.bytes.insert(s.bytes.end(), d.begin() + 3, d.end());
    ++writes_;
    // Only the reply is falsified; the slot already holds the right bytes.
    if (b.slotFault == StoreBehaviour::SlotFault::Sum)
        ++sum;
    return r.answer({sum});
}

// The high bits of the second byte choose the step: 0x20 ends a transfer, 0x10 writes, 0x40
// starts, and none continues a read. One transfer exists at a time, kept between packets in
// transfer_, selector_, cursor_ and incoming_.
bool Store::handleFactory(const Packet& in, uint8_t address, const StoreBehaviour& b,
                          std::vector<Packet>& replies) {
    const auto& d = in.data;
    if (d.size() < 2)
        return false;
    using F = StoreBehaviour::FactoryFault;
    if (b.factoryFault == F::Silent)
        return true;
    const uint8_t flags = d[1] & 0xF0;
    const bool closing = (flags & 0x20) != 0;
    // The closing request does not name its block, so the selector remembered from the start is
    // used.
    const uint8_t sel = closing ? selector_ : uint8_t(d[1] & 0x0F);
    auto fail = [&](uint8_t code) {
        ++errors_;
        // An error abandons the transfer, so the host must start again rather than continue.
        transfer_ = Transfer::None;
        replies.push_back(Packet{address, {kCmdFactoryData, uint8_t(sel | 0x80), code}});
        return true;
    };
    auto answer = [&](std::vector<uint8_t> tail) {
        Packet p{address, {kCmdFactoryData, sel}};
        p.data.insert(p.data.end(), tail.begin(), tail.end());
        replies.push_back(std::move(p));
        return true;
    };
    if (b.factoryFault == F::Error)
        return fail(kErrMedia);

    // end of a transfer
    if (closing) {
        if (d.size() < 4)
            return fail(kErrParam);
        size_t length = size_t(d[2]) << 8 | d[3];
        // The transfer is over whatever the outcome, so a second end request gets the mode error.
        Transfer t = std::exchange(transfer_, Transfer::None);
        if (t == Transfer::None)
            return fail(kErrMode);
        if (t == Transfer::Write) {
            if (length != incoming_.size())
                return fail(kErrSize);
            // Written bytes reach the block only here; until then, or if the length differs, the
            // old block stays.
            factory_[sel] = incoming_;
            ++factoryWrites_;
        } else {
            ++factoryReads_;
        }
        return answer({});
    }

    // writing
    if (flags & 0x10) {
        if (flags & 0x40) {
            // A start silently replaces a transfer in progress, and its own data bytes are added
            // below like those of a continuation.
            transfer_ = Transfer::Write;
            selector_ = sel;
            incoming_.clear();
        } else if (transfer_ != Transfer::Write || selector_ != sel) {
            return fail(kErrMode);
        }
        if (incoming_.size() + (d.size() - 2) > kFactoryMax)
            return fail(kErrSize);
        incoming_.insert(incoming_.end(), d.begin() + 2, d.end());
        return answer(b.factoryFault == F::Length ? std::vector<uint8_t>{0}
                                                  : std::vector<uint8_t>{});
    }

    // reading
    if (flags & 0x40) {
        transfer_ = Transfer::Read;
        selector_ = sel;
        cursor_ = 0;
    } else if (flags != 0 || transfer_ != Transfer::Read || selector_ != sel) {
        return fail(kErrMode);
    }
    // A selector without a block gets an empty one here, so reading it gives an empty reply, not
    // an error.
    const std::vector<uint8_t>& block = factory_[sel];
    // A 60-byte block goes out as 26, 26 and 8 bytes, then empty. The block cannot change during a
    // read, since starting a write ends the read.
    size_t n = std::min(kFactoryChunk, block.size() - std::min(cursor_, block.size()));
    std::vector<uint8_t> chunk(block.begin() + long(cursor_), block.begin() + long(cursor_ + n));
    cursor_ += n;
    return answer(chunk);
}

// An existing but empty slot gives an empty vector, distinct from nullopt.
std::optional<std::vector<uint8_t>> Store::slot(uint8_t store, uint8_t slot) const {
    auto found = slots_.find({store, slot});
    if (found == slots_.end())
        return std::nullopt;
    return found->second.bytes;
}

std::vector<uint8_t> Store::factory(uint8_t selector) const {
    auto found = factory_.find(selector);
    return found == factory_.end() ? std::vector<uint8_t>{} : found->second;
}

// Bytes already written to slots stay, whereas an unfinished factory write is lost because it was
// never copied to its block. Counters are kept.
void Store::closeAll() {
    for (Handle& h : handles_)
        h.open = false;
    transfer_ = Transfer::None;
}

// Slot reads and writes count chunks, empty read replies included; the factory counts rise only
// when a transfer is properly ended.
std::string Store::format() const {
    std::ostringstream o;
    o << "opens=" << opens_ << " writes=" << writes_ << " reads=" << reads_ << " closes=" << closes_
      << " errors=" << errors_ << " factory_reads=" << factoryReads_
      << " factory_writes=" << factoryWrites_;
    return o.str();
}

} // namespace vsim
