// i.MX RT1050 Serial Download Protocol bootloader: 16-byte commands (type, address,
// format, count, data, reserved; big-endian), each answered with the 4-byte security-mode
// word and, where the command has one, a 4-byte status or data.
// On the serial line the answer is those bytes in a row; a command that stays incomplete
// through a short silence is dropped, so stray bytes (another protocol's probe) do not
// shift every later command. Over USB HID a command is report 1 and file data report 2;
// the security-mode word comes back as report 3 and the status or data as report 4
// (64 bytes, zero-padded).
#include "SimRomInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vsim {

namespace {

// Plays the chip's side of a boot conversation over a serial line and, when a HID path is
// configured, a local socket carrying HID reports. Both inputs end in onCommand, which answers at
// once or, for the two data-carrying commands, sets dataLeft so that the following bytes go to
// fileData until finishData sends the answer. The via field remembers which side spoke last, and
// reply uses it to frame the answer for that side. Once a jump command sets jumped, further input
// is ignored until reset.
const uint16_t READ_REGISTER = 0x0101, WRITE_REGISTER = 0x0202, WRITE_FILE = 0x0404,
               ERROR_STATUS = 0x0505, DCD_WRITE = 0x0A0A, JUMP_ADDRESS = 0x0B0B,
               SKIP_DCD_HEADER = 0x0C0C;
const uint32_t kHabOpen = 0x56787856;
const uint32_t kWriteComplete = 0x88888888, kStatusOk = 0xF0F0F0F0, kRegisterComplete = 0x128A8A12,
               kSkipDcdDone = 0x900DD009;
const uint32_t kFuse0 = 0x401F4410, kFuse1 = 0x401F4420;
const auto kSilence = std::chrono::milliseconds(200);

// The first byte is widened before its shift, because a byte promoted to int would run into the
// sign bit when shifted by 24.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Lowest byte first, the reverse of the order be32 reads: 0x900DD009 goes out as 09 D0 0D 90. The
// braced list keeps zero bytes, which a C string constructor would stop at.
std::string le32(uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

class ImxSdp : public Rom {
  public:
    // The body runs after the members have their defaults, and the call resolves to this class's
    // reset, not to an override further down.
    ImxSdp(const RomConfig& c, RomSet::Log l, void* ctx) : Rom(c, l, ctx) { reset(); }
    // The socket path is removed only when hidOpened says this object bound it, so a failed open
    // does not delete someone else's file.
    ~ImxSdp() override {
        closeHid(hidConn);
        closeHid(hidListen);
        if (!cfg.hid.empty() && hidOpened)
            unlink(cfg.hid.c_str());
    }

    // Opens the base class's side first, then the HID socket if a path is configured. Failures are
    // thrown as runtime_error with the path in the text.
    void open() override {
        Rom::open();
        if (cfg.hid.empty())
            return;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The comparison is >= because the terminating zero must fit too; the strcpy below relies
        // on it.
        if (cfg.hid.size() >= sizeof a.sun_path)
            throw std::runtime_error(cfg.hid + ": path too long");
        std::strcpy(a.sun_path, cfg.hid.c_str());
        struct stat st;
        // A socket left by an earlier run would make bind fail, so it is removed. Any other kind
        // of file is left alone and reported, and lstat makes a symbolic link count as such a file
        // instead of being followed.
        if (lstat(cfg.hid.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                throw std::runtime_error(cfg.hid + ": exists and is not a socket");
            unlink(cfg.hid.c_str());
        }
        // SOCK_SEQPACKET keeps message boundaries, so one recv yields one report and no length
        // prefix is needed.
        hidListen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (hidListen < 0 || bind(hidListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(hidListen, 4) != 0)
            throw std::runtime_error(cfg.hid + ": " + std::strerror(errno));
        hidOpened = true;
        log("imx_sdp hid on " + cfg.hid);
    }

    std::string statusLine() const override {
        std::string s = Rom::statusLine();
        if (hidListen >= 0)
            s += "rom " + cfg.name + " imx_sdp hid " + cfg.hid + "\n";
        return s;
    }

    void addFds(std::vector<pollfd>& fds) const override {
        Rom::addFds(fds);
        if (hidListen >= 0)
            fds.push_back(pollfd{hidListen, POLLIN, 0});
        if (hidConn >= 0)
            fds.push_back(pollfd{hidConn, POLLIN, 0});
    }

    // The base class gets the first chance at the descriptor; true means somebody handled it.
    bool handleFd(const pollfd& p) override {
        if (Rom::handleFd(p))
            return true;
        if (hidListen >= 0 && p.fd == hidListen) {
            int fd = accept4(hidListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) { // one host at a time: a new one replaces the old
                closeHid(hidConn);
                hidConn = fd;
                log("hid host connected");
            }
            return true;
        }
        if (hidConn >= 0 && p.fd == hidConn) {
            uint8_t buf[4096];
            ssize_t n = recv(hidConn, buf, sizeof buf, 0);
            // Zero means the peer closed. EAGAIN and EINTR are passing conditions and leave the
            // connection open.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                closeHid(hidConn);
                log("hid host gone");
            } else if (n > 0) {
                receiveReport(buf, static_cast<size_t>(n));
            }
            return true;
        }
        return false;
    }

    const char* kindName() const override { return "imx_sdp"; }

    // Returns the protocol to its start. The counters, the register memory and the last file
    // survive, so state and dump still report them afterwards.
    void reset() override {
        pending.clear();
        dataLeft = 0;
        jumped = -1;
        lastStatus = kStatusOk;
    }

    std::string state() const override {
        std::ostringstream o;
        o << "commands=" << commands << " status=" << statusCommands << " files=" << files
          << " dropped=" << droppedBytes << " jumped=" << jumped << " reads=" << reads
          << " last_file=" << lastFileAddr << ":" << lastFile.size() << ":" << fnv(lastFile)
          << " dropped_reports=" << droppedReports << " fault=" << cfg.fault;
        return o.str();
    }

    bool dump(const std::string& path) const override { return writeWholeFile(path, lastFile); }

    void receive(const uint8_t* bytes, size_t n, Clock::time_point now) override {
        lastByte = now;
        via = Via::Serial;
        for (size_t i = 0; i < n; ++i) {
            // Tested for each byte, since a jump command may complete in the middle of this buffer
            // and the rest must then be ignored.
            if (jumped >= 0)
                return; // the loader owns the port now
            if (dataLeft > 0) {
                fileData.push_back(bytes[i]);
                if (--dataLeft == 0)
                    finishData();
                continue;
            }
            pending.push_back(bytes[i]);
            // association handshake of some hosts
            if (pending == std::vector<uint8_t>{0x23, 0x45, 0x45, 0x23}) {
                answer(std::string(pending.begin(), pending.end()));
                pending.clear();
                continue;
            }
            if (pending.size() == 16) {
                // The swap empties pending before the command runs, so the next byte starts a new
                // command or counts as file data.
                std::vector<uint8_t> cmd;
                cmd.swap(pending);
                onCommand(cmd.data());
            }
        }
    }

    // The deadline moves with each arrival, as receive refreshes lastByte. With nothing pending
    // there is no deadline, so a pause between file data bytes does not end a transfer.
    Clock::time_point nextTimer() const override {
        return pending.empty() ? Clock::time_point::max() : lastByte + kSilence;
    }

    void runTimer(Clock::time_point) override {
        droppedBytes += pending.size();
        log("dropped " + std::to_string(pending.size()) + " bytes of an incomplete command");
        pending.clear();
    }

  private:
    enum class Via { Serial, Hid };

    // Takes the descriptor by reference and leaves -1 in it, so closing twice is harmless.
    static void closeHid(int& fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    // One HID output report from the host.
    void receiveReport(const uint8_t* r, size_t n) {
        if (jumped >= 0 || n == 0)
            return; // the loader owns the chip now
        via = Via::Hid;
        // 17 bytes are the report number plus a full 16-byte command; a shorter report 1 falls
        // through and is counted as dropped.
        if (r[0] == 1 && n >= 17) {
            dataLeft = 0; // a command ends any file transfer still open
            onCommand(r + 1);
        } else if (r[0] == 2 && dataLeft > 0) {
            // Bytes beyond the announced count are padding and are cut off: with 100 bytes left, a
            // report with 1024 data bytes adds 100 and finishes the file.
            size_t take = std::min<size_t>(n - 1, dataLeft);
            fileData.insert(fileData.end(), r + 1, r + 1 + take);
            dataLeft -= static_cast<uint32_t>(take);
            if (dataLeft == 0)
                finishData();
        } else {
            ++droppedReports;
        }
    }

    void sendReport(uint8_t id, const std::string& payload) {
        // This fault sends status and data under number 6 instead of 4; the security-mode report
        // keeps its number.
        if (cfg.fault == "report_ids")
            id = id == 4 ? 6 : id;
        std::string out = faulted(std::string(1, char(id)) + payload);
        if (hidConn < 0 || out.empty())
            return;
        // The result is ignored: a full socket loses the report instead of blocking the simulator,
        // and a closed peer shows up in handleFd.
        [[maybe_unused]] ssize_t n =
            send(hidConn, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // The answer to a command: the security-mode word, then the status or data words.
    void reply(const std::string& words) {
        if (via == Via::Serial) {
            answer(le32(kHabOpen) + words);
            return;
        }
        sendReport(3, le32(kHabOpen));
        // Empty words send no report 4. A 4-byte status is padded to 64 bytes, and 1024 bytes of
        // register data make 16 reports.
        for (size_t at = 0; at < words.size(); at += 64) {
            std::string chunk = words.substr(at, 64);
            chunk.resize(64, '\0');
            sendReport(4, chunk);
        }
    }

    static uint32_t fnv(const std::vector<uint8_t>& v) {
        uint32_t h = 2166136261u;
        for (uint8_t b : v)
            h = (h ^ b) * 16777619u;
        return h;
    }

    // Expects 16 readable bytes: type at 0, address at 2, format at 6 (not read), count at 7, data
    // at 11.
    void onCommand(const uint8_t* c) {
        ++commands;
        uint16_t type = uint16_t(c[0] << 8 | c[1]);
        uint32_t addr = be32(c + 2), count = be32(c + 7);
        switch (type) {
        case ERROR_STATUS:
            ++statusCommands;
            reply(le32(lastStatus));
            return;
        case READ_REGISTER: {
            ++reads;
            std::string out;
            // The count is in bytes and rounds up to whole words, so 6 gives (6 + 3) / 4 = 2
            // words; 0 reads one. The loop stops at 256 words.
            uint32_t words = count == 0 ? 1 : (count + 3) / 4;
            for (uint32_t k = 0; k < words && k < 256; ++k)
                out += le32(word(addr + 4 * k));
            reply(out);
            return;
        }
        case WRITE_REGISTER:
            memory[addr] = be32(c + 11);
            reply(le32(kRegisterComplete));
            return;
        case WRITE_FILE:
        case DCD_WRITE:
            fileType = type;
            fileAddr = addr;
            fileData.clear();
            dataLeft = count;
            // Without data no later byte would trigger the answer, so an empty file finishes here.
            // Otherwise the answer waits for the last data byte.
            if (count == 0)
                finishData();
            return;
        case SKIP_DCD_HEADER:
            reply(le32(kSkipDcdDone));
            return;
        case JUMP_ADDRESS:
            reply("");
            jumped = addr;
            // Only a jump into the file just written runs something.
            if (files > 0 && addr >= lastFileAddr && addr - lastFileAddr < lastFile.size()) {
                loaderStarted = true;
                log("jump to " + std::to_string(addr) + ": loader started");
            } else {
                log("jump to " + std::to_string(addr) + ": nothing there to run");
            }
            return;
        default:
            // This status stays until reset, so later status queries keep returning it.
            lastStatus = 0xF0F0F0F0 ^ 1; // anything but the acknowledge
            reply("");
            return;
        }
    }

    // Runs once dataLeft reaches zero. DCD data is acknowledged and not kept as a file, so it
    // cannot become the target of a jump.
    void finishData() {
        if (fileType == DCD_WRITE) {
            reply(le32(kRegisterComplete));
            return;
        }
        ++files;
        lastFile = fileData;
        lastFileAddr = fileAddr;
        reply(le32(kWriteComplete));
    }

    // The two fuse addresses come from the configuration even after a write to them. Other words
    // are found by the exact address written; unwritten ones read as 0.
    uint32_t word(uint32_t addr) const {
        if (addr == kFuse0)
            return cfg.fuse[0];
        if (addr == kFuse1)
            return cfg.fuse[1];
        auto it = memory.find(addr);
        return it == memory.end() ? 0 : it->second;
    }

    std::vector<uint8_t> pending, fileData, lastFile;
    uint32_t dataLeft = 0, fileAddr = 0, lastFileAddr = 0, lastStatus = kStatusOk;
    uint16_t fileType = 0;
    // Wider than an address, so that -1 can mean no jump while 0 remains a valid target.
    long long jumped = -1;
    Clock::time_point lastByte{};
    std::map<uint32_t, uint32_t> memory;
    unsigned commands = 0, statusCommands = 0, files = 0, reads = 0;
    size_t droppedBytes = 0, droppedReports = 0;
    Via via = Via::Serial;
    int hidListen = -1, hidConn = -1;
    bool hidOpened = false;
};

} // namespace

std::unique_ptr<Rom> makeImxSdp(const RomConfig& c, RomSet::Log log, void* ctx) {
    return std::make_unique<ImxSdp>(c, log, ctx);
}

} // namespace vsim
