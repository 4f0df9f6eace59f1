// LPC17xx ISP bootloader: autobaud on "?", "Synchronized", the crystal frequency, then text
// commands with a decimal return code each. 512 KiB of flash in 30 sectors (16 x 4 KiB,
// 14 x 32 KiB), 32 KiB of local RAM at 0x10000000 and 32 KiB of AHB RAM at 0x2007C000.
#include "SimRomInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace vsim {

namespace {

// Simulates the text bootloader as a state machine fed one byte at a time. The bytes pass through
// take, which handles synchronisation and echo and collects lines; onLine then hands each line to
// the step the current phase calls for. In the command phase onCommand looks the letter up in a
// table, checks the arguments and runs the handler. Writes and reads of memory switch to a data
// phase that exchanges uuencoded blocks with checksums and returns to commands when the count is
// reached. Programming flash takes an unlock, data in RAM, prepared sectors and then a copy; erase
// and copy both use up the preparation.
enum Code {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED = 9,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
};

const uint32_t kFlashSize = 0x80000;
const uint32_t kRam0 = 0x10000000, kRam0Size = 0x8000;
const uint32_t kRam1 = 0x2007C000, kRam1Size = 0x8000;
const int kSectors = 30;

// The small sectors fill the first 64 KiB, so sector 15 starts at 0xF000, 16 at 0x10000 and 17 at
// 0x18000. The last one, 29, starts at 0x78000 and ends at the flash size.
uint32_t sectorStart(int s) {
    return s < 16 ? s * 0x1000u : 0x10000u + (s - 16) * 0x8000u;
}
uint32_t sectorSize(int s) {
    return s < 16 ? 0x1000u : 0x8000u;
}
// Inverse of sectorStart: 0x17FFF gives 16 + 0x7FFF / 0x8000 = 16. The address must lie in flash,
// as the result is used to index prepared.
int sectorOf(uint32_t a) {
    return a < 0x10000 ? int(a / 0x1000) : 16 + int((a - 0x10000) / 0x8000);
}

// Decodes one uuencoded line; false when it is malformed.
bool uudecodeLine(const std::string& line, std::vector<uint8_t>& out) {
    out.clear();
    if (line.empty())
        return false;
    // Space and backquote both stand for zero; the other characters up to 95 give 1 to 63, and
    // anything else gives -1.
    auto v = [](char c) -> int {
        if (c == '`')
            return 0;
        if (c < 32 || c > 95)
            return -1;
        return c - 32;
    };
    int n = v(line[0]);
    if (n < 0 || n > 45)
        return false;
    // Three bytes take four characters, rounded up: a line of 4 bytes needs 1 + 4 * 2 = 9
    // characters. This check keeps the four reads per group inside the line. Surplus characters at
    // the end are ignored.
    size_t need = 1 + 4 * ((n + 2) / 3);
    if (line.size() < need)
        return false;
    for (size_t p = 1; out.size() < size_t(n); p += 4) {
        int a = v(line[p]), b = v(line[p + 1]), c = v(line[p + 2]), d = v(line[p + 3]);
        if (a < 0 || b < 0 || c < 0 || d < 0)
            return false;
        // Four 6-bit values make three bytes, the casts dropping the high bits. For "0V%T" the
        // values 16, 54, 5, 52 give 67, 97, 116, which is "Cat".
        uint8_t g[3] = {uint8_t(a << 2 | b >> 4), uint8_t(b << 4 | c >> 2), uint8_t(c << 6 | d)};
        // The last group may hold filler, so bytes past the announced length are not stored.
        for (int k = 0; k < 3 && out.size() < size_t(n); ++k)
            out.push_back(g[k]);
    }
    return true;
}

// The first character is the length: 45 bytes start with 'M' (45 + 32 = 77). Zero is written as a
// backquote, so no line contains spaces. Bytes missing from the last group are encoded as zero.
std::string uuencodeLine(const uint8_t* p, size_t n) {
    auto ch = [](int v) { return v == 0 ? '`' : char(v + 32); };
    std::string s(1, ch(int(n)));
    for (size_t i = 0; i < n; i += 3) {
        uint8_t a = p[i], b = i + 1 < n ? p[i + 1] : 0, c = i + 2 < n ? p[i + 2] : 0;
        s += ch(a >> 2);
        s += ch((a & 3) << 4 | b >> 4);
        s += ch((b & 15) << 2 | c >> 6);
        s += ch(c & 63);
    }
    return s;
}

class LpcIsp : public Rom {
  public:
    LpcIsp(const RomConfig& c, RomSet::Log l, void* ctx)
        : Rom(c, l, ctx), flash(kFlashSize, 0xFF), ram0(kRam0Size, 0), ram1(kRam1Size, 0) {
        reset();
    }

    const char* kindName() const override { return "lpc_isp"; }

    // Puts the protocol back to waiting for autobaud, locked and with no sector prepared. Flash,
    // RAM and the counters are kept, as on a chip restarted without losing its contents.
    void reset() override {
        phase = Phase::Autobaud;
        echoOn = cfg.echo;
        unlocked = false;
        prepared.assign(kSectors, false);
        line.clear();
        heldEcho.clear();
        startedAt = -1;
    }

    std::string state() const override {
        std::ostringstream o;
        // Indexed by the numeric value of phase, so the order must match the Phase enum.
        static const char* const names[] = {"autobaud", "sync", "crystal", "command",
                                            "write",    "read", "running"};
        o << "phase=" << names[int(phase)]
          << " echo=" << (echoOn ? cfg.echoLines ? "line" : "1" : "0")
          << " unlocked=" << (unlocked ? 1 : 0) << " started=" << startedAt << " erases=" << erases
          << " copies=" << copies << " writes=" << ramWrites << " resends=" << resends
          << " overwrites=" << overwrites << " commands=" << commands << " refused=" << refused
          << " fault=" << cfg.fault;
        return o.str();
    }

    bool dump(const std::string& path) const override { return writeWholeFile(path, flash); }

    std::string set(const std::string& key, const std::string& value) override {
        std::string why = Rom::set(key, value);
        // The base class has changed cfg.echo; copying it makes the new setting work now and not
        // first at the next reset. A refused value leaves the echo as it was.
        if (why.empty() && key == "echo")
            echoOn = cfg.echo;
        return why;
    }

    void receive(const uint8_t* bytes, size_t n, Clock::time_point) override {
        for (size_t i = 0; i < n; ++i)
            take(bytes[i]);
    }

  private:
    enum class Phase { Autobaud, Sync, Crystal, Command, WriteData, ReadData, Running };

    // Echo is sent before the line is handled, so the host sees its own text ahead of the answer.
    void take(uint8_t b) {
        if (phase == Phase::Running)
            return; // the firmware owns the port now
        if (phase == Phase::Autobaud) {
            if (b == '?') {
                answer("Synchronized\r\n");
                phase = Phase::Sync;
                line.clear();
            }
            return;
        }
        // Stray "?" before the answer line: the host repeats it until it hears us.
        if (phase == Phase::Sync && line.empty() && b == '?')
            return;
        // While a read is running, the host's OK or RESEND lines are not echoed.
        if (echoOn && phase != Phase::ReadData) {
            if (cfg.echoLines) {
                // In line mode the bytes are held back and go out together with the line end.
                heldEcho.push_back(b);
                if (b == '\n' || b == '\r') {
                    echo(heldEcho.data(), heldEcho.size());
                    heldEcho.clear();
                }
            } else {
                echo(&b, 1);
            }
        }
        if (b == '\n' || b == '\r') {
            // any run of CR and LF ends one line
            if (!line.empty()) {
                // The buffer is emptied before the handler runs, so the next byte starts a fresh
                // line whatever phase the handler leaves behind.
                std::string l = line;
                line.clear();
                onLine(l);
            }
            return;
        }
        // Characters beyond 4096 are dropped, which bounds the memory an endless line can take.
        if (line.size() < 4096)
            line.push_back(char(b));
    }

    void onLine(const std::string& l) {
        switch (phase) {
        case Phase::Sync:
            if (l == "Synchronized") {
                answer("OK\r\n");
                phase = Phase::Crystal;
            } else {
                phase = Phase::Autobaud;
            }
            return;
        case Phase::Crystal:
            // Any string of digits will do, as the frequency itself is not used. A wrong line here
            // or in the step before sends the host back to autobaud.
            if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) {
                answer("OK\r\n");
                phase = Phase::Command;
            } else {
                phase = Phase::Autobaud;
            }
            return;
        case Phase::WriteData:
            onWriteLine(l);
            return;
        case Phase::ReadData:
            onReadAnswer(l);
            return;
        case Phase::Command:
            onCommand(l);
            return;
        default:
            return;
        }
    }

    // The extra text must bring its own line ends: code 0 with the two version numbers goes out as
    // 0, 4 and 13 on three lines.
    void reply(int code, const std::string& more = "") {
        answer(std::to_string(code) + "\r\n" + more);
    }

    // Memory the ISP may touch: flash, or RAM above the bootloader's own 512 bytes.
    uint8_t* ramAt(uint32_t a, uint32_t n) {
        // The count is compared with the room left instead of adding it to the address, which
        // could wrap at 32 bits. At 0x10007F00 there are 0x100 bytes left, so 0x100 fits and 0x104
        // gives nullptr.
        if (a >= kRam0 + 0x200 && a - kRam0 <= kRam0Size && n <= kRam0Size - (a - kRam0))
            return ram0.data() + (a - kRam0);
        if (a >= kRam1 && a - kRam1 <= kRam1Size && n <= kRam1Size - (a - kRam1))
            return ram1.data() + (a - kRam1);
        return nullptr;
    }
    // The range must lie wholly in flash or in one RAM block; one that runs from one area into
    // another yields nullptr.
    const uint8_t* readable(uint32_t a, uint32_t n) {
        if (a < kFlashSize && n <= kFlashSize - a)
            return flash.data() + a;
        return ramAt(a, n);
    }

    using Args = std::vector<long long>;
    // One command: its letter, how many arguments it takes (-1: whatever it is given, unread)
    // and what it does once they are there and valid.
    struct Command {
        char letter;
        int argc;
        void (LpcIsp::*run)(const Args&);
    };

    // Loses nothing for the handlers that read their arguments, because onCommand has already
    // refused values outside 32 bits.
    static uint32_t u32(long long v) { return static_cast<uint32_t>(v); }

    // Splits a command line into its word and its decimal arguments; bad is set for an
    // argument that is no number or does not fit 32 bits. "G"'s mode letter sets thumb.
    bool parseCommand(const std::string& l, std::string& cmd, Args& args) {
        std::istringstream in(l);
        in >> cmd;
        std::string w;
        bool bad = false;
        while (in >> w) {
            char* end = nullptr;
            // A number too large for long long comes back as the largest one, which the range
            // check below then refuses.
            long long v = std::strtoll(w.c_str(), &end, 10);
            if (*end) {
                // The mode letter is accepted only after the address and is not stored as an
                // argument: "G 512 T" sets thumb and leaves one argument, matching the table's
                // count for G.
                if (cmd == "G" && args.size() == 1 && (w == "T" || w == "A")) {
                    thumb = w == "T";
                    continue;
                }
                bad = true;
            }
            args.push_back(v);
        }
        for (long long a : args)
            if (a < 0 || a > 0xFFFFFFFFll)
                bad = true;
        return !bad;
    }

    void onCommand(const std::string& l) {
        ++commands;
        std::string cmd;
        Args args;
        bool valid = parseCommand(l, cmd, args);
        // Covers words longer than one letter and a line of blanks, where cmd stays empty.
        if (cmd.size() != 1)
            return reply(INVALID_COMMAND);
        char c = cmd[0];
        // Comes before the argument check, so the configured code is returned even for a malformed
        // command.
        if (cfg.fault == "refuse" && c == cfg.refuse) {
            ++refused;
            return reply(cfg.refuseCode);
        }
        static const Command kCommands[] = {
            {'U', 1, &LpcIsp::unlock},
            {'A', 1, &LpcIsp::setEcho},
            {'B', 2, &LpcIsp::setBaudRate},
            {'J', -1, &LpcIsp::partId},
            {'K', -1, &LpcIsp::bootCodeVersion},
            {'N', -1, &LpcIsp::serialNumber},
            {'P', 2, &LpcIsp::prepare},
            {'E', 2, &LpcIsp::erase},
            {'I', 2, &LpcIsp::blankCheck},
            {'W', 2, &LpcIsp::writeToRam},
            {'R', 2, &LpcIsp::readMemory},
            {'C', 3, &LpcIsp::copyToFlash},
            {'G', 1, &LpcIsp::go},
        };
        for (const Command& command : kCommands) {
            if (command.letter != c)
                continue;
            // For the entries with -1, bad arguments are no reason to refuse. For the others this
            // check is what lets the handlers index their arguments without testing the size.
            if (command.argc >= 0 && (!valid || args.size() != size_t(command.argc)))
                return reply(PARAM_ERROR);
            return (this->*command.run)(args);
        }
        reply(INVALID_COMMAND);
    }

    // A wrong code does not lock again what an earlier correct one has unlocked; reset does that.
    void unlock(const Args& a) {
        if (a[0] != 23130)
            return reply(INVALID_CODE);
        unlocked = true;
        reply(CMD_SUCCESS);
    }

    void setEcho(const Args& a) {
        if (a[0] > 1)
            return reply(PARAM_ERROR);
        reply(CMD_SUCCESS);
        // The command's own line end has already been echoed when this changes. With "A 0" ended
        // by CR LF, the CR is still echoed and the LF is not.
        echoOn = a[0] == 1;
    }

    void setBaudRate(const Args&) { reply(CMD_SUCCESS); }

    void partId(const Args&) { reply(CMD_SUCCESS, std::to_string(cfg.part) + "\r\n"); }

    void bootCodeVersion(const Args&) { reply(CMD_SUCCESS, "4\r\n13\r\n"); }

    void serialNumber(const Args&) {
        std::string s;
        for (uint32_t w : cfg.uid)
            s += std::to_string(w) + "\r\n";
        reply(CMD_SUCCESS, s);
    }

    // A sector range "first last"; false (and INVALID_SECTOR said) when it is none.
    bool sectorRange(const Args& a) {
        // Sectors run from 0 to 29 and the order matters: "0 29" is the whole flash, while "5 3"
        // and "0 30" are refused.
        if (u32(a[0]) > u32(a[1]) || u32(a[1]) >= kSectors) {
            reply(INVALID_SECTOR);
            return false;
        }
        return true;
    }

    // Needs no unlock. Preparations add up over several commands until an erase, a copy or a reset
    // clears them.
    void prepare(const Args& a) {
        if (!sectorRange(a))
            return;
        for (uint32_t s = u32(a[0]); s <= u32(a[1]); ++s)
            prepared[s] = true;
        reply(CMD_SUCCESS);
    }

    void blankCheck(const Args& a) {
        if (!sectorRange(a))
            return;
        for (uint32_t s = u32(a[0]); s <= u32(a[1]); ++s)
            for (uint32_t k = 0; k < sectorSize(s); ++k)
                if (flash[sectorStart(s) + k] != 0xFF)
                    return reply(8, std::to_string(sectorStart(s) + k) + "\r\n" +
                                        std::to_string(flash[sectorStart(s) + k]) + "\r\n");
        reply(CMD_SUCCESS);
    }

    void erase(const Args& a) {
        if (!sectorRange(a))
            return;
        if (!unlocked)
            return reply(CMD_LOCKED);
        // The whole range is checked before anything is erased, so a refusal leaves flash
        // untouched.
        for (uint32_t s = u32(a[0]); s <= u32(a[1]); ++s)
            if (!prepared[s])
                return reply(SECTOR_NOT_PREPARED);
        for (uint32_t s = u32(a[0]); s <= u32(a[1]); ++s)
            std::fill_n(flash.begin() + sectorStart(s), sectorSize(s), 0xFF);
        ++erases;
        // Clears all sectors, not just the erased ones: after preparing 0 to 3 and erasing 0,
        // sectors 1 to 3 must be prepared again.
        prepared.assign(kSectors, false);
        reply(CMD_SUCCESS);
    }

    // The checks a transfer's address and count share; false once one has been refused.
    bool transferFits(uint32_t a, uint32_t n, bool mapped) {
        // The order decides which code is given when several things are wrong: alignment of the
        // address, then the count, then the mapping.
        if (a % 4)
            reply(ADDR_ERROR);
        else if (n % 4)
            reply(COUNT_ERROR);
        else if (!mapped)
            reply(ADDR_NOT_MAPPED);
        else
            return true;
        return false;
    }

    void startTransfer(uint32_t a, uint32_t n) {
        xferAddr = a;
        xferCount = n;
        xferDone = 0;
        reply(CMD_SUCCESS);
    }

    void writeToRam(const Args& a) {
        if (!unlocked)
            return reply(CMD_LOCKED);
        uint32_t address = u32(a[0]), n = u32(a[1]);
        // The pointer is only tested for null here, so asking for it before the alignment check
        // does no harm.
        if (!transferFits(address, n, ramAt(address, n) != nullptr))
            return;
        // An earlier write may have been cut off by a reset, which does not clear these fields.
        block.clear();
        blockLines = 0;
        blockBad = false;
        expectChecksum = false;
        startTransfer(address, n);
        // With a count of zero no data line follows to end the write, so the phase stays at
        // commands.
        if (n > 0)
            phase = Phase::WriteData;
    }

    void readMemory(const Args& a) {
        uint32_t address = u32(a[0]), n = u32(a[1]);
        if (!transferFits(address, n, readable(address, n) != nullptr))
            return;
        // The return code must go out before the first data block, which sendReadBlock appends
        // right behind it.
        startTransfer(address, n);
        if (n > 0) {
            phase = Phase::ReadData;
            sendReadBlock();
        }
    }

    void copyToFlash(const Args& a) {
        if (!unlocked)
            return reply(CMD_LOCKED);
        uint32_t dst = u32(a[0]), src = u32(a[1]), n = u32(a[2]);
        if (dst % 256)
            return reply(DST_ADDR_ERROR);
        if (dst >= kFlashSize)
            return reply(DST_ADDR_NOT_MAPPED);
        if (src % 4)
            return reply(SRC_ADDR_ERROR);
        if (n != 256 && n != 512 && n != 1024 && n != 4096)
            return reply(COUNT_ERROR);
        // Only RAM is accepted as the source, and not the bootloader's own 512 bytes.
        const uint8_t* from = ramAt(src, n);
        if (!from)
            return reply(SRC_ADDR_NOT_MAPPED);
        // The subtraction cannot go below zero, because dst was checked against the flash size
        // above.
        if (n > kFlashSize - dst)
            return reply(DST_ADDR_NOT_MAPPED);
        // A copy may cross a sector boundary: 512 bytes to 0x0F00 end at 0x10FF and need sectors 0
        // and 1 prepared.
        for (int s = sectorOf(dst); s <= sectorOf(dst + n - 1); ++s)
            if (!prepared[s])
                return reply(SECTOR_NOT_PREPARED);
        // flash cells only go from 1 to 0; a copy onto unerased flash is counted
        for (uint32_t k = 0; k < n; ++k) {
            // Writing 0x3C over 0xF0 leaves 0x30; as that differs from the source, the byte counts
            // as an overwrite.
            uint8_t v = flash[dst + k] & from[k];
            if (v != from[k])
                ++overwrites;
            flash[dst + k] = v;
        }
        ++copies;
        // Each successful copy uses up the preparation, so the host must prepare again before the
        // next one.
        prepared.assign(kSectors, false);
        reply(CMD_SUCCESS);
    }

    void go(const Args& a) {
        if (!unlocked)
            return reply(CMD_LOCKED);
        if (a[0] % 2)
            return reply(ADDR_ERROR);
        reply(CMD_SUCCESS);
        startedAt = a[0];
        // From here on take ignores all input, and only a reset brings the bootloader back.
        phase = Phase::Running;
        log("started at " + std::to_string(startedAt));
    }

    // Data lines of a write: after 20 lines, or once the count is reached, a checksum line.
    void onWriteLine(const std::string& l) {
        if (expectChecksum) {
            expectChecksum = false;
            // The sum covers the decoded bytes of this block alone, not the characters of the
            // lines.
            uint32_t ours = 0;
            for (uint8_t b : block)
                ours += b;
            char* end = nullptr;
            unsigned long theirs = std::strtoul(l.c_str(), &end, 10);
            // A line that failed to decode spoils the block even if the sum happens to match.
            // Nothing has reached RAM yet and xferDone has not moved, so the host can send the
            // same block again.
            if (blockBad || *end || l.empty() || theirs != ours) {
                ++resends;
                block.clear();
                blockLines = 0;
                blockBad = false;
                answer("RESEND\r\n");
                return;
            }
            uint32_t room = xferCount - xferDone;
            // The last line may carry more bytes than the count asked for; the surplus is part of
            // the checksum but is not stored.
            uint32_t take = block.size() < room ? uint32_t(block.size()) : room;
            // The pointer cannot be null, since writeToRam checked the full range before the
            // transfer began.
            std::copy_n(block.begin(), take, ramAt(xferAddr + xferDone, take));
            xferDone += take;
            ++ramWrites;
            block.clear();
            blockLines = 0;
            answer("OK\r\n");
            if (xferDone >= xferCount)
                phase = Phase::Command;
            return;
        }
        std::vector<uint8_t> bytes;
        if (!uudecodeLine(l, bytes))
            blockBad = true;
        block.insert(block.end(), bytes.begin(), bytes.end());
        ++blockLines;
        // Twenty full lines hold 900 bytes. A write of 1024 therefore has a checksum after 900
        // bytes and another after the remaining 124, sent in three lines.
        if (blockLines == 20 || xferDone + block.size() >= xferCount)
            expectChecksum = true;
    }

    // Builds the block that starts at xferDone. Until the host confirms, that position stays put,
    // so calling this again repeats the same block.
    void sendReadBlock() {
        std::string out;
        const uint8_t* p = readable(xferAddr, xferCount);
        uint32_t from = xferDone, at = xferDone, sum = 0;
        for (int lines = 0; lines < 20 && at < xferCount; ++lines) {
            uint32_t n = std::min<uint32_t>(45, xferCount - at);
            out += uuencodeLine(p + at, n) + "\r\n";
            at += n;
        }
        for (uint32_t k = from; k < at; ++k)
            sum += p[k];
        // Kept apart from xferDone, which takes this value only when the host answers OK.
        readEnd = at;
        answer(out + std::to_string(sum) + "\r\n");
    }

    void onReadAnswer(const std::string& l) {
        // The final OK gets no answer, and the phase simply returns to commands. Any line other
        // than OK counts as a request to resend.
        if (l == "OK") {
            xferDone = readEnd;
            if (xferDone >= xferCount) {
                phase = Phase::Command;
                return;
            }
        } else {
            ++resends;
        }
        sendReadBlock();
    }

    std::vector<uint8_t> flash, ram0, ram1;
    Phase phase = Phase::Autobaud;
    bool echoOn = true, unlocked = false, thumb = true;
    // One flag per sector; reset gives it its size, so it must run before any command does.
    std::vector<bool> prepared;
    std::string line;
    std::vector<uint8_t> heldEcho; // echo = line: the line so far
    // The address given to the go command, or -1 while nothing has been started.
    long long startedAt = -1;
    // transfer in progress
    uint32_t xferAddr = 0, xferCount = 0, xferDone = 0, readEnd = 0;
    // Decoded bytes that wait for their checksum before they are copied to RAM.
    std::vector<uint8_t> block;
    int blockLines = 0;
    bool blockBad = false, expectChecksum = false;
    // counters
    unsigned erases = 0, copies = 0, ramWrites = 0, resends = 0, overwrites = 0, commands = 0,
             refused = 0;
};

} // namespace

std::unique_ptr<Rom> makeLpcIsp(const RomConfig& c, RomSet::Log log, void* ctx) {
    return std::make_unique<LpcIsp>(c, log, ctx);
}

} // namespace vsim
