// The upgrade command (command byte 0x5F) of a simulated device: upgrade start, blocks
// prepared at an address, data pieces with counts, byte sums, flash writes, the start of a
// received loader and the reboot into the received firmware. Written from the wire form.
//
// Device side of the exchange (all numbers big-endian):
//   5F 00                   -> 5F 00 BASE(4)             upgrade starts; RAM and pieces cleared
//   5F 03 FLAGS ADDR(4)     -> 5F 07 STATUS SIZE(2)      block at ADDR; SIZE: piece size
//   5F 01 DATA(1..26)       -> 5F 01 COUNT               COUNT bytes taken into the piece
//   5F 04                   -> 5F 07 STATUS SUM(4)       byte sum of the piece so far
//   5F 05 LEN(2)            -> 5F 07 STATUS              piece of LEN bytes goes to flash
//   5F 02                   -> 5F 02  or a restart       the received loader starts
//   5F 06                   -> (nothing), link drops     reboot into the flash's firmware
//   5F 8A 20|IDX CHUNK SEQ  -> 5F CA IDX                 UEI set of option 10: a whole piece
//                                                        as one byte payload (chunks of up to
//                                                        24 bytes, SEQ as in every UEI byte
//                                                        payload, counting on from 0 after
//                                                        127); the reply once it is complete
// Before the loader starts, pieces are loader code and stay in RAM (the sum ends the
// piece); after it, every write goes to flash at the block address plus the bytes the
// block has written so far. The first write after a loader start erases the flash.
//
// Firmware identity: after a reboot the device reports the version and build that the
// flash holds: the first (lowest address) occurrence of the 8 ASCII bytes "VCFWINFO",
// followed by 16 bytes of build number in decimal and 16 bytes of version text
// "major.minor.patch", both padded with spaces. Flash without that record reports build 0
// and version 0.0.0.
//
// Behaviour keys (configuration file and the control channel's "set"):
//   upgrade_block_size = 512     piece size announced by PREPARE (0..65535)
//   upgrade_refuse_prepare = L   PREPARE requests answered with status 1
//   upgrade_bad_count = L        DATA requests answered with a count one short; the data
//                                is not taken
//   upgrade_bad_sum = L          SUM requests answered with the sum plus one
//   upgrade_lose_reply = L       upgrade requests (any sub-command) handled but not answered
//   upgrade_late_reply = L       upgrade requests handled, their answer held back until the
//                                next upgrade packet comes and sent before anything else:
//                                it arrives after the host has given up waiting for it
//   loader_restart = no          no: LOAD is answered at once; yes: the device drops the
//                                link, stays away loader_restart_ms and answers 5F 02 on
//                                the next connection (after each heartbeat reply,
//                                until the next upgrade request: keep heartbeats on);
//                                placeholder: the same, and the loader runs under the
//                                serial number DEADDEAD until reboot
//   loader_restart_ms = 500
//   reboot_drop = yes            no: the link stays up after REBOOT (the device still runs
//                                the new firmware)
//   reboot_into = new            old: after REBOOT the device starts the firmware it ran
//                                before (its flash holds the new one; it reports the old
//                                version and build), as a device whose boot fails over does
//   reboot_away_ms = 0           after REBOOT the device stays away this long (refuses
//                                connections, answers no discovery), as one that needs
//                                its power cycled before it is seen again
//   upgrade_uei_data = no        yes: the device takes pieces as UEI byte payloads (option
//                                10) and says so to the module information's UEI query
// A byte payload counts as one upgrade request (for upgrade_lose_reply and upgrade_late_reply)
// once it is complete.
// A list L numbers the requests of its kind since the last 5F 00 from 1: "3", "2 5",
// "4-6", "7-" (from 7 on), "all", or "none".
#pragma once

#include "SimEntities.h"
#include "SimWire.h"

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vsim {

constexpr uint8_t kCmdUpgrade = 0x5F;
constexpr uint32_t kPlaceholderSerial = 0xDEADDEAD;

// A set of 1-based request numbers.
class NumberSet {
  public:
    // Parses the list syntax above; returns false (and leaves the set as it was) on errors.
    bool parse(const std::string& text);
    bool contains(uint64_t n) const;
    bool empty() const { return ranges_.empty(); }

  private:
    std::vector<std::pair<uint64_t, uint64_t>> ranges_; // inclusive
};

struct UpgradeBehaviour {
    unsigned blockSize = 512;
    NumberSet refusePrepare, badCount, badSum, loseReply, lateReply;
    enum class Restart { No, Yes, Placeholder } loaderRestart = Restart::No;
    unsigned loaderRestartMs = 500;
    bool rebootDrop = true;
    bool rebootIntoOld = false;
    unsigned rebootAwayMs = 0;
    bool ueiData = false;
};

// Sets one upgrade behaviour key. "" on success, else the reason; "unknown key" for keys
// that are not upgrade keys.
std::string applyUpgradeBehaviour(UpgradeBehaviour& b, const std::string& key,
                                  const std::string& value);

// Flash contents by 4 KiB page: the bytes and which of them were ever written.
class Flash {
  public:
    static constexpr uint32_t kPageSize = 4096;

    void clear() {
        pages_.clear();
        written_ = 0;
    }
    // Writes length bytes from address on (addresses wrap at 2^32).
    void write(uint32_t address, const uint8_t* data, size_t length);
    // The byte at address; false when it was never written.
    bool read(uint32_t address, uint8_t& byte) const;
    // Number of written bytes.
    size_t size() const { return written_; }
    // f(start, bytes) for every run of consecutive written addresses, in address order.
    template <typename F> void forEachRun(F f) const {
        std::vector<uint8_t> run;
        uint32_t start = 0;
        for (const auto& [index, page] : pages_) {
            for (uint32_t i = 0; i < kPageSize; ++i) {
                if (!page.written[i])
                    continue;
                const uint32_t address = index * kPageSize + i;
                if (!run.empty() && address != start + run.size()) {
                    f(start, run);
                    run.clear();
                }
                if (run.empty())
                    start = address;
                run.push_back(page.bytes[i]);
            }
        }
        if (!run.empty())
            f(start, run);
    }

  private:
    struct Page {
        std::array<uint8_t, kPageSize> bytes{};
        std::bitset<kPageSize> written;
    };
    std::map<uint32_t, Page> pages_; // by address / kPageSize
    size_t written_ = 0;
};

// What the firmware in flash says it is.
struct FirmwareIdentity {
    uint8_t major = 0, minor = 0, patch = 0;
    uint32_t build = 0;
};

class Upgrade {
  public:
    using Clock = std::chrono::steady_clock;

    // Handles one upgrade packet (data[0] == 0x5F) addressed to module `address`.
    void handle(const Packet& in, uint8_t address, const UpgradeBehaviour& b,
                std::vector<Packet>& replies, Clock::time_point now);
    // Status of the module information's UEI query for the upgrade command: 0 when the
    // device takes `option` of entity `index` with `access` (0 any, 0x40 get, 0x80 set).
    uint8_t hasUei(uint8_t option, uint8_t index, uint8_t access, const UpgradeBehaviour& b) const;
    // After a heartbeat reply: the loader's start reply while it is owed to the host from
    // a restart. Not after address queries: a host that synchronises takes any other
    // packet for a fault, and throws away what came before it was in step. Repeated until
    // the host sends its next upgrade request.
    void afterHeartbeatReply(uint8_t address, std::vector<Packet>& replies);

    // The chip's ROM bootloader started this device's loader in RAM: it runs under the
    // placeholder serial number until the reboot, and its first flash write erases the flash.
    void startFromRom();

    // True once after a request that ends the connection (restart, reboot).
    bool takeDropRequest() { return std::exchange(dropRequested_, false); }
    // True while a restart keeps the device from answering new connections.
    bool away(Clock::time_point now) const { return now < awayUntil_; }

    // Set after a reboot: the identity read from the flash (the caller adopts it).
    bool takeReboot(FirmwareIdentity& id);
    // The serial number the device runs under now (the loader may use the placeholder).
    uint32_t serial(uint32_t own) const { return placeholder_ ? kPlaceholderSerial : own; }

    // "key=value" words: state, counts, flash size, runs and digest.
    std::string format() const;
    // Flash bytes from addr; unwritten bytes read as FF. Up to 4096 bytes.
    std::vector<uint8_t> readFlash(uint32_t addr, uint32_t length) const;
    // 64-bit FNV-1a over the flash's written runs in address order, each run given as its
    // start address (4 bytes, big-endian), its length (4 bytes, big-endian) and its bytes.
    uint64_t flashDigest() const;

    static FirmwareIdentity identityOf(const Flash& flash);

  private:
    // A UEI request on the upgrade command (only the byte payload of option 10 is one).
    void handleUei(const Packet& in, uint8_t address, const UpgradeBehaviour& b,
                   std::vector<Packet>& replies);

    // Sends an answer, or holds it back or loses it as the behaviour says.
    void answer(Packet reply, bool lose, bool late, std::vector<Packet>& replies);

    // What a sub-command's step sees: the request's bytes, the behaviour, when it came and
    // whether its answer is to be lost; the step fills reply.
    struct Request {
        const std::vector<uint8_t>& data;
        const UpgradeBehaviour& behaviour;
        Clock::time_point now;
        bool lose;
        Packet& reply;
    };
    // One step per sub-command; each returns whether reply is to be answered.
    bool init(Request& r);
    bool prepare(Request& r);
    bool data(Request& r);
    bool sum(Request& r);
    bool write(Request& r);
    bool load(Request& r);
    bool reboot(Request& r);
    struct Step {
        uint8_t sub;
        bool (Upgrade::*run)(Request&);
    };
    static const Step kSteps[];

    enum class State { Idle, Loading, Loader } state_ = State::Idle;
    std::vector<Packet> held_; // answers held back by upgrade_late_reply
    Flash flash_;
    std::vector<uint8_t> piece_; // bytes taken since the block's start or its last write
    uint32_t pieceSum_ = 0;
    uint32_t blockAddress_ = 0;
    uint32_t blockWritten_ = 0;
    bool blockOpen_ = false;
    bool erased_ = false;
    uint64_t loaderBytes_ = 0;
    bool placeholder_ = false, greetingOwed_ = false, dropRequested_ = false;
    bool rebooted_ = false;
    Clock::time_point awayUntil_{};
    // Request numbers since the last start, and totals for the status line.
    uint64_t nAll_ = 0, nPrepare_ = 0, nData_ = 0, nSum_ = 0;
    uint64_t inits_ = 0, prepares_ = 0, refused_ = 0, dataPackets_ = 0, badCounts_ = 0;
    uint64_t sums_ = 0, badSums_ = 0, writes_ = 0, loads_ = 0, reboots_ = 0, lost_ = 0, late_ = 0;
    uint64_t ueiPayloads_ = 0, ueiBytes_ = 0;
    // The piece's byte payload being collected: its sequence numbers wrap after 127, so
    // a 0 continues an unfinished payload (a piece of up to 65535 bytes is 2731 packets).
    std::vector<uint8_t> ueiPiece_;
    bool ueiActive_ = false, ueiBroken_ = false;
    uint8_t ueiNext_ = 0;
};

} // namespace vsim
