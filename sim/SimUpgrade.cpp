// The simulated device's firmware upgrade command: loading, the loader's block writes, its
// UEI byte path, the flash it writes and the faults a configuration asks for.
#include "SimUpgrade.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vsim {

namespace {

// Acts out a firmware upgrade from the device's side. handle first releases held replies, then
// sends UEI requests to handleUei and looks other sub-commands up in kSteps; the step fills in the
// reply, and answer sends, holds or drops it. The steps share one block and one piece: prepare
// opens the block at an address, data or handleUei gathers the piece, sum reports its total, and
// write puts it into flash. load switches to the loader state, and reboot leaves a mark that
// takeReboot turns into the identity found in flash.
constexpr uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6,
                  kStatus = 7, kDataUei = 10;
constexpr size_t kMaxUeiPiece = 65535; // the largest piece a PREPARE can announce
constexpr uint32_t kLoadBase = 0x10000000;
constexpr char kInfoMarker[] = "VCFWINFO";
// The array itself is one longer because of its terminating zero, which is not part of the record
// in flash.
constexpr size_t kInfoMarkerLength = 8;

// Base 0 accepts 0x numbers, and octal after a leading 0. Signs are refused because strtoull would
// wrap a negative number to a huge one. out is written on success alone, so callers can pass a
// field they want kept on failure.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > max)
        return false;
    out = v;
    return true;
}

void put32(std::vector<uint8_t>& d, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        d.push_back(static_cast<uint8_t>(v >> s));
}

} // namespace

// Splits the data at page edges: 10 bytes starting 4 before the end of a page put 4 there and 6 in
// the next. written_ goes up the first time a byte is written, so overwriting it does not count
// twice.
void Flash::write(uint32_t address, const uint8_t* data, size_t length) {
    size_t i = 0;
    while (i < length) { // page by page
        const uint32_t at = address + static_cast<uint32_t>(i);
        Page& page = pages_[at / kPageSize];
        for (uint32_t offset = at % kPageSize; offset < kPageSize && i < length; ++offset, ++i) {
            page.bytes[offset] = data[i];
            if (!page.written[offset]) {
                page.written[offset] = true;
                ++written_;
            }
        }
    }
}

// byte is left untouched when the address was not written; readFlash relies on this to show such
// bytes as 0xFF.
bool Flash::read(uint32_t address, uint8_t& byte) const {
    auto it = pages_.find(address / kPageSize);
    if (it == pages_.end() || !it->second.written[address % kPageSize])
        return false;
    byte = it->second.bytes[address % kPageSize];
    return true;
}

// Accepts single numbers, closed and open ranges, all and none: "3 7-9 20-" becomes 3 to 3, 7 to 9
// and 20 to the maximum. 0 is refused because requests are counted from 1. ranges_ is replaced at
// the very end, so bad text keeps the old set, and empty text clears it like none.
bool NumberSet::parse(const std::string& text) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::istringstream in(text);
    std::string word;
    bool none = false;
    while (in >> word) {
        if (word == "none") {
            none = true;
            continue;
        }
        if (word == "all") {
            ranges.emplace_back(1, UINT64_MAX);
            continue;
        }
        size_t dash = word.find('-');
        uint64_t lo = 0, hi = 0;
        if (dash == std::string::npos) {
            if (!parseUnsigned(word, UINT64_MAX, lo) || lo == 0)
                return false;
            hi = lo;
        } else {
            if (!parseUnsigned(word.substr(0, dash), UINT64_MAX, lo) || lo == 0)
                return false;
            std::string rest = word.substr(dash + 1);
            if (rest.empty())
                hi = UINT64_MAX;
            else if (!parseUnsigned(rest, UINT64_MAX, hi) || hi < lo)
                return false;
        }
        ranges.emplace_back(lo, hi);
    }
    // none beside a number or range contradicts it, so the whole text is refused whichever came
    // first.
    if (none && !ranges.empty())
        return false;
    ranges_ = std::move(ranges);
    return true;
}

// Both ends of a range belong to it. Ranges may overlap or stand in any order, as one match is
// enough.
bool NumberSet::contains(uint64_t n) const {
    for (const auto& [lo, hi] : ranges_)
        if (n >= lo && n <= hi)
            return true;
    return false;
}

namespace {

std::string setList(NumberSet& set, const std::string& value) {
    return set.parse(value) ? "" : "expected request numbers, ranges, all or none";
}

std::string setMillis(unsigned& field, const std::string& value) {
    uint64_t v = 0;
    if (!parseUnsigned(value, 3600000, v))
        return "expected milliseconds (0 to 3600000)";
    field = static_cast<unsigned>(v);
    return "";
}

// One of two words: field becomes whether value is the first. The error names them.
std::string setChoice(bool& field, const std::string& value, const char* yes, const char* no) {
    if (value != yes && value != no)
        return std::string("expected ") + yes + " or " + no;
    field = value == yes;
    return "";
}

struct UpgradeKey {
    const char* key;
    std::string (*set)(UpgradeBehaviour& b, const std::string& value);
};

// One row per key. The lambdas must not capture anything, or they would no longer convert to the
// plain function pointer in UpgradeKey.
const UpgradeKey kUpgradeKeys[] = {
    {"upgrade_block_size",
     [](UpgradeBehaviour& b, const std::string& value) -> std::string {
         uint64_t v = 0;
         // The upper limit follows from the PREPARE reply, which has two bytes for the block size.
         if (!parseUnsigned(value, 65535, v))
             return "expected a block size 0 to 65535";
         b.blockSize = static_cast<unsigned>(v);
         return "";
     }},
    {"upgrade_refuse_prepare",
     [](UpgradeBehaviour& b, const std::string& v) { return setList(b.refusePrepare, v); }},
    {"upgrade_bad_count",
     [](UpgradeBehaviour& b, const std::string& v) { return setList(b.badCount, v); }},
    {"upgrade_bad_sum",
     [](UpgradeBehaviour& b, const std::string& v) { return setList(b.badSum, v); }},
    {"upgrade_lose_reply",
     [](UpgradeBehaviour& b, const std::string& v) { return setList(b.loseReply, v); }},
    {"upgrade_late_reply",
     [](UpgradeBehaviour& b, const std::string& v) { return setList(b.lateReply, v); }},
    {"loader_restart",
     [](UpgradeBehaviour& b, const std::string& value) -> std::string {
         if (value == "no")
             b.loaderRestart = UpgradeBehaviour::Restart::No;
         else if (value == "yes")
             b.loaderRestart = UpgradeBehaviour::Restart::Yes;
         else if (value == "placeholder")
             b.loaderRestart = UpgradeBehaviour::Restart::Placeholder;
         else
             return "expected no, yes or placeholder";
         return "";
     }},
    {"loader_restart_ms",
     [](UpgradeBehaviour& b, const std::string& v) { return setMillis(b.loaderRestartMs, v); }},
    {"upgrade_uei_data", [](UpgradeBehaviour& b,
                            const std::string& v) { return setChoice(b.ueiData, v, "yes", "no"); }},
    {"reboot_away_ms",
     [](UpgradeBehaviour& b, const std::string& v) { return setMillis(b.rebootAwayMs, v); }},
    {"reboot_into",
     [](UpgradeBehaviour& b, const std::string& value) -> std::string {
         if (value != "new" && value != "old")
             return "expected new or old";
         b.rebootIntoOld = value == "old";
         return "";
     }},
    {"reboot_drop", [](UpgradeBehaviour& b,
                       const std::string& v) { return setChoice(b.rebootDrop, v, "yes", "no"); }},
};

} // namespace

std::string applyUpgradeBehaviour(UpgradeBehaviour& b, const std::string& key,
                                  const std::string& value) {
    for (const UpgradeKey& entry : kUpgradeKeys)
        if (key == entry.key)
            return entry.set(b, value);
    return "unknown key";
}

namespace {

// Replaces everything in the reply, the sub-command included, so it must come before further bytes
// are appended, as in prepare and sum.
void setStatus(Packet& reply, uint8_t status) {
    reply.data = {kCmdUpgrade, kStatus, status};
}

} // namespace

// kStatus is missing because it appears in replies, and kDataUei because it arrives as a UEI
// option through handleUei.
const Upgrade::Step Upgrade::kSteps[] = {
    {kInit, &Upgrade::init},     {kPrepare, &Upgrade::prepare}, {kData, &Upgrade::data},
    {kSum, &Upgrade::sum},       {kWrite, &Upgrade::write},     {kLoad, &Upgrade::load},
    {kReboot, &Upgrade::reboot},
};

void Upgrade::handle(const Packet& in, uint8_t address, const UpgradeBehaviour& b,
                     std::vector<Packet>& replies, Clock::time_point now) {
    if (in.data.size() < 2)
        return; // no sub-command: nothing to answer
    // answers held back come now, before whatever this packet brings
    for (Packet& late : held_)
        replies.push_back(std::move(late));
    held_.clear();
    if (in.data[1] & 0xC0) { // sub-commands are small numbers; these bits make a UEI request
        handleUei(in, address, b, replies);
        return;
    }
    const uint8_t sub = in.data[1];
    // The request numbers in the fault lists start over at INIT, which itself becomes number 1.
    // With upgrade_lose_reply = 3, the sequence INIT, PREPARE, DATA loses the reply to DATA.
    if (sub == kInit)
        nAll_ = nPrepare_ = nData_ = nSum_ = 0;
    // The number goes up once per request, and the next line must read the same number.
    // Sub-commands without a step use up a number too.
    const bool lose = b.loseReply.contains(++nAll_);
    const bool late = b.lateReply.contains(nAll_);
    greetingOwed_ = false; // the host has moved on
    Packet reply{address, {kCmdUpgrade, sub}};
    Request request{in.data, b, now, lose, reply};
    for (const Step& step : kSteps)
        if (step.sub == sub) {
            // A step returns false when the request gets no direct answer, as reboot does and load
            // does when the loader restarts.
            if ((this->*step.run)(request))
                answer(std::move(reply), lose, late, replies);
            return;
        }
    // other sub-commands (the byte-payload path among them) are not simulated
}

// Closing the block makes PREPARE necessary before data is taken again. The flash keeps its
// contents here; they are cleared at the first write after load.
bool Upgrade::init(Request& r) {
    ++inits_;
    state_ = State::Loading;
    piece_.clear();
    pieceSum_ = 0;
    blockOpen_ = false;
    loaderBytes_ = 0;
    put32(r.reply.data, kLoadBase);
    return true;
}

bool Upgrade::prepare(Request& r) {
    const std::vector<uint8_t>& d = r.data;
    ++prepares_;
    // The length test comes first, so a packet of the wrong length is refused without using up a
    // number in refusePrepare.
    if (d.size() != 7 || r.behaviour.refusePrepare.contains(++nPrepare_)) {
        ++refused_;
        setStatus(r.reply, 1);
        blockOpen_ = false;
    } else {
        setStatus(r.reply, 0);
        r.reply.data.push_back(static_cast<uint8_t>(r.behaviour.blockSize >> 8));
        r.reply.data.push_back(static_cast<uint8_t>(r.behaviour.blockSize));
        // The address is sent high byte first. Without the casts a byte of 0x80 or more would be
        // shifted into the sign bit of an int.
        blockAddress_ =
            (uint32_t(d[3]) << 24) | (uint32_t(d[4]) << 16) | (uint32_t(d[5]) << 8) | d[6];
        blockWritten_ = 0;
        blockOpen_ = true;
    }
    // Both outcomes discard the gathered piece, so bytes that were not written before a new
    // PREPARE are lost.
    piece_.clear();
    pieceSum_ = 0;
    return true;
}

// Answers with the number of bytes taken. handle has made sure of two bytes in front, so the
// subtraction cannot go below zero. Data without an open block, or with no bytes, is answered with
// 0 and takes no number in badCount.
bool Upgrade::data(Request& r) {
    const std::vector<uint8_t>& d = r.data;
    ++dataPackets_;
    size_t n = d.size() - 2;
    if (!blockOpen_ || n == 0) {
        r.reply.data.push_back(0);
    } else if (r.behaviour.badCount.contains(++nData_)) {
        ++badCounts_;
        r.reply.data.push_back(static_cast<uint8_t>(n - 1));
    } else {
        for (size_t i = 2; i < d.size(); ++i) {
            piece_.push_back(d[i]);
            pieceSum_ += d[i];
        }
        r.reply.data.push_back(static_cast<uint8_t>(n));
    }
    return true;
}

bool Upgrade::sum(Request& r) {
    ++sums_;
    uint32_t total = pieceSum_;
    // The fault changes the reported total alone: bytes 10, 20 and 30 are reported as 61 while
    // pieceSum_ stays 60, so a repeated sum can be right.
    if (r.behaviour.badSum.contains(++nSum_)) {
        ++badSums_;
        ++total;
    }
    setStatus(r.reply, blockOpen_ ? 0 : 1);
    put32(r.reply.data, total);
    // Loader code is checked, not written: the sum ends its piece.
    if (state_ != State::Loader && blockOpen_) {
        loaderBytes_ += piece_.size();
        piece_.clear();
        pieceSum_ = 0;
    }
    return true;
}

// The request carries the length in two bytes, high byte first, and it must equal the gathered
// piece. A refused write keeps the piece, so a corrected request can still store it.
bool Upgrade::write(Request& r) {
    const std::vector<uint8_t>& d = r.data;
    ++writes_;
    size_t len = d.size() == 4 ? (size_t(d[2]) << 8) | d[3] : 0;
    if (!blockOpen_ || len == 0 || len != piece_.size()) {
        setStatus(r.reply, 1);
        return true;
    }
    // The old contents go once per load, at the first accepted write. Without the flag each write
    // would wipe the pieces before it.
    if (state_ == State::Loader && !erased_) {
        flash_.clear();
        erased_ = true;
    }
    // A block can take several pieces, one behind the other: at address 0x1000, pieces of 256 and
    // 128 bytes land at 0x1000 and 0x1100.
    flash_.write(blockAddress_ + blockWritten_, piece_.data(), len);
    blockWritten_ += static_cast<uint32_t>(len);
    piece_.clear();
    pieceSum_ = 0;
    setStatus(r.reply, 0);
    return true;
}

bool Upgrade::load(Request& r) {
    ++loads_;
    state_ = State::Loader;
    erased_ = false;
    blockOpen_ = false;
    const UpgradeBehaviour& b = r.behaviour;
    if (b.loaderRestart == UpgradeBehaviour::Restart::No)
        return true;
    // the loader starts afresh: the link drops and the greeting comes in place of an answer
    placeholder_ = b.loaderRestart == UpgradeBehaviour::Restart::Placeholder;
    dropRequested_ = true;
    awayUntil_ = r.now + std::chrono::milliseconds(b.loaderRestartMs);
    // handle skips answer when this step returns false, so the lose list is applied to the
    // greeting here.
    greetingOwed_ = !r.lose;
    return false;
}

bool Upgrade::reboot(Request& r) {
    ++reboots_;
    state_ = State::Idle;
    blockOpen_ = false;
    placeholder_ = false;
    rebooted_ = true;
    dropRequested_ = r.behaviour.rebootDrop;
    // An absence implies a dropped link, so a non-zero reboot_away_ms overrides reboot_drop = no.
    if (r.behaviour.rebootAwayMs != 0) {
        dropRequested_ = true;
        awayUntil_ = r.now + std::chrono::milliseconds(r.behaviour.rebootAwayMs);
    }
    return false;
}

// Losing wins when a number is in both lists. A late reply waits in held_ until handle gets its
// next packet with a sub-command, and then goes out ahead of that packet's own reply.
void Upgrade::answer(Packet reply, bool lose, bool late, std::vector<Packet>& replies) {
    if (lose) {
        ++lost_;
    } else if (late) {
        ++late_;
        held_.push_back(std::move(reply));
    } else {
        replies.push_back(std::move(reply));
    }
}

// Collects a payload that may span several packets, each ending in a sequence byte, and answers
// after the last one. Requests other than a write of kDataUei, or with the path switched off, are
// refused at once.
void Upgrade::handleUei(const Packet& in, uint8_t address, const UpgradeBehaviour& b,
                        std::vector<Packet>& replies) {
    std::optional<UeiRequest> r = parseUei(in);
    if (!r)
        return;
    greetingOwed_ = false;
    if (!r->set || r->option != kDataUei || !b.ueiData) {
        replies.push_back(ueiError(
            address, *r, r->option == kDataUei && b.ueiData ? kErrPermission : kErrInvalidOption));
        return;
    }
    if (r->value.empty()) { // no sequence byte
        ueiActive_ = false;
        replies.push_back(ueiError(address, *r, kErrPacket));
        return;
    }
    const uint8_t seq = r->value.back() & 0x7F;
    const bool more = r->value.back() & 0x80;
    // A 0 where another number was expected means the sender began again. Where 0 is expected, it
    // may simply follow 127 in a long payload, so that payload goes on.
    if (!ueiActive_ || (seq == 0 && ueiNext_ != 0)) { // a new payload
        ueiActive_ = true;
        // A payload that begins with another number has lost its start. It is still followed to
        // its last packet, so the sender gets a single error at the end.
        ueiBroken_ = seq != 0;
        ueiPiece_.clear();
    } else if (seq != ueiNext_) {
        ueiBroken_ = true;
    }
    // Seven bits wrap around: after 127 comes 0.
    ueiNext_ = static_cast<uint8_t>((seq + 1) & 0x7F);
    if (!ueiBroken_)
        ueiPiece_.insert(ueiPiece_.end(), r->value.begin(), r->value.end() - 1);
    if (more)
        return;
    ueiActive_ = false;
    if (ueiBroken_ || ueiPiece_.size() > kMaxUeiPiece) {
        replies.push_back(ueiError(address, *r, ueiBroken_ ? kErrPacket : kErrSize));
        return;
    }
    const std::vector<uint8_t> bytes = std::move(ueiPiece_);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    ueiPiece_.clear();

    // the whole piece: taken like that many data packets
    ++ueiPayloads_;
    // However many packets it took, the payload counts as one request, in the same numbering that
    // handle uses. Broken or oversized payloads have returned earlier and take no number.
    const bool lose = b.loseReply.contains(++nAll_);
    const bool late = b.lateReply.contains(nAll_);
    Packet reply = ueiReply(address, *r, {});
    if (r->index != 0) {
        reply = ueiError(address, *r, kErrIndexRange);
    } else if (!blockOpen_ || bytes.empty()) {
        reply = ueiError(address, *r, kErrRange);
    } else {
        // The bytes join the same piece and sum that data fills, so sum and write treat both paths
        // alike.
        for (uint8_t byte : bytes) {
            piece_.push_back(byte);
            pieceSum_ += byte;
        }
        ueiBytes_ += bytes.size();
    }
    answer(std::move(reply), lose, late, replies);
}

// Returns 0 when the access is possible, else the error code. Option, index and access are tested
// in that order, so reading index 1 reports the index.
uint8_t Upgrade::hasUei(uint8_t option, uint8_t index, uint8_t access,
                        const UpgradeBehaviour& b) const {
    if (option != kDataUei || !b.ueiData)
        return kErrInvalidOption;
    if (index != 0)
        return kErrIndexRange;
    return access == 0x40 ? kErrPermission : 0; // written, never read
}

// Enters the loader state without a load request. With erased_ false, the first accepted write
// clears the flash, just as after load.
void Upgrade::startFromRom() {
    state_ = State::Loader;
    placeholder_ = true;
    erased_ = false;
    blockOpen_ = false;
    greetingOwed_ = false;
    piece_.clear();
    pieceSum_ = 0;
}

// The greeting looks like the plain answer to load. greetingOwed_ is not cleared here, so it is
// repeated after further heartbeat replies until an upgrade request arrives.
void Upgrade::afterHeartbeatReply(uint8_t address, std::vector<Packet>& replies) {
    if (greetingOwed_)
        replies.push_back(Packet{address, {kCmdUpgrade, kLoad}});
}

bool Upgrade::takeReboot(FirmwareIdentity& id) {
    // The exchange clears the mark while reading it, so one reboot is reported once. id stays
    // untouched when there was none.
    if (!std::exchange(rebooted_, false))
        return false;
    id = identityOf(flash_);
    return true;
}

FirmwareIdentity Upgrade::identityOf(const Flash& flash) {
    FirmwareIdentity id;
    flash.forEachRun([&](uint32_t, const std::vector<uint8_t>& bytes) {
        if (id.build || id.major || id.minor || id.patch)
            return; // the first record wins
        const size_t need = kInfoMarkerLength + 32;
        // Adding need to i, rather than subtracting it from the size, keeps short runs from
        // wrapping below zero. A record takes 8 + 32 = 40 bytes and must lie within one run.
        for (size_t i = 0; i + need <= bytes.size(); ++i) {
            if (std::memcmp(&bytes[i], kInfoMarker, kInfoMarkerLength) != 0)
                continue;
            // The record holds the marker, 16 bytes of build number and 16 bytes of version text.
            // Copying them into strings adds the terminating zero that strtoul and sscanf need.
            std::string build(bytes.begin() + i + 8, bytes.begin() + i + 24);
            std::string version(bytes.begin() + i + 24, bytes.begin() + i + 40);
            id.build = static_cast<uint32_t>(std::strtoul(build.c_str(), nullptr, 10));
            unsigned ma = 0, mi = 0, pa = 0;
            // Text such as 1.4.2 gives 1, 4 and 2. With fewer than three numbers the version
            // fields stay as they were, while the build number is kept.
            if (std::sscanf(version.c_str(), "%u.%u.%u", &ma, &mi, &pa) == 3) {
                id.major = static_cast<uint8_t>(ma);
                id.minor = static_cast<uint8_t>(mi);
                id.patch = static_cast<uint8_t>(pa);
            }
            return;
        }
    });
    return id;
}

std::vector<uint8_t> Upgrade::readFlash(uint32_t addr, uint32_t length) const {
    std::vector<uint8_t> out;
    // A longer request is cut to 4096 bytes, so the result can be shorter than asked for.
    for (uint32_t i = 0; i < length && i < 4096; ++i) {
        uint8_t byte = 0xFF;
        flash_.read(addr + i, byte);
        out.push_back(byte);
    }
    return out;
}

// FNV-1a over the runs. The start address and length of a run go in before its bytes, so the place
// of the data counts as well as its content.
uint64_t Upgrade::flashDigest() const {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&](uint8_t byte) {
        h ^= byte;
        h *= 0x100000001b3ULL;
    };
    flash_.forEachRun([&](uint32_t start, const std::vector<uint8_t>& bytes) {
        for (int s = 24; s >= 0; s -= 8)
            mix(static_cast<uint8_t>(start >> s));
        for (int s = 24; s >= 0; s -= 8)
            mix(static_cast<uint8_t>(bytes.size() >> s));
        for (uint8_t byte : bytes)
            mix(byte);
    });
    return h;
}

std::string Upgrade::format() const {
    // Indexed by the value of state_, so the order must match the State enumerators.
    static const char* const kStates[] = {"idle", "loading", "loader"};
    size_t runs = 0;
    flash_.forEachRun([&](uint32_t, const std::vector<uint8_t>&) { ++runs; });
    // Sixteen hexadecimal digits and the terminating zero.
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(flashDigest()));
    std::ostringstream o;
    o << "state=" << kStates[static_cast<int>(state_)] << " placeholder=" << (placeholder_ ? 1 : 0)
      << " inits=" << inits_ << " prepares=" << prepares_ << " refused=" << refused_
      << " data=" << dataPackets_ << " bad_counts=" << badCounts_ << " sums=" << sums_
      << " bad_sums=" << badSums_ << " writes=" << writes_ << " loads=" << loads_
      << " reboots=" << reboots_ << " lost=" << lost_ << " late=" << late_
      << " uei_payloads=" << ueiPayloads_ << " uei_bytes=" << ueiBytes_
      << " loader_bytes=" << loaderBytes_ << " flash_bytes=" << flash_.size()
      << " flash_runs=" << runs << " flash_digest=" << digest;
    return o.str();
}

} // namespace vsim
