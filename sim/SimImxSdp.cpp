// i.MX RT1050 Serial Download Protocol bootloader on a serial line: 16-byte commands
// (type, address, format, count, data, reserved; big-endian), each answered with the
// 4-byte security-mode word and, where the command has one, a 4-byte status or data.
// A command that stays incomplete through a short silence is dropped, so stray bytes
// (another protocol's probe) do not shift every later command.
#include "SimRomInternal.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace vsim {

namespace {

const uint16_t READ_REGISTER = 0x0101, WRITE_REGISTER = 0x0202, WRITE_FILE = 0x0404,
               ERROR_STATUS = 0x0505, DCD_WRITE = 0x0A0A, JUMP_ADDRESS = 0x0B0B,
               SKIP_DCD_HEADER = 0x0C0C;
const uint32_t kHabOpen = 0x56787856;
const uint32_t kWriteComplete = 0x88888888, kStatusOk = 0xF0F0F0F0,
               kRegisterComplete = 0x128A8A12, kSkipDcdDone = 0x900DD009;
const uint32_t kFuse0 = 0x401F4410, kFuse1 = 0x401F4420;
const auto kSilence = std::chrono::milliseconds(200);

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

std::string le32(uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

class ImxSdp : public Rom {
  public:
    ImxSdp(const RomConfig& c, RomSet::Log l, void* ctx) : Rom(c, l, ctx) { reset(); }

    const char* kindName() const override { return "imx_sdp"; }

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
          << " fault=" << cfg.fault;
        return o.str();
    }

    bool dump(const std::string& path) const override { return writeWholeFile(path, lastFile); }

    void receive(const uint8_t* bytes, size_t n, Clock::time_point now) override {
        lastByte = now;
        for (size_t i = 0; i < n; ++i) {
            if (jumped >= 0) return; // the loader owns the port now
            if (dataLeft > 0) {
                fileData.push_back(bytes[i]);
                if (--dataLeft == 0) finishData();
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
                std::vector<uint8_t> cmd;
                cmd.swap(pending);
                onCommand(cmd.data());
            }
        }
    }

    Clock::time_point nextTimer() const override {
        return pending.empty() ? Clock::time_point::max() : lastByte + kSilence;
    }

    void runTimer(Clock::time_point) override {
        droppedBytes += pending.size();
        log("dropped " + std::to_string(pending.size()) + " bytes of an incomplete command");
        pending.clear();
    }

  private:
    static uint32_t fnv(const std::vector<uint8_t>& v) {
        uint32_t h = 2166136261u;
        for (uint8_t b : v) h = (h ^ b) * 16777619u;
        return h;
    }

    void onCommand(const uint8_t* c) {
        ++commands;
        uint16_t type = uint16_t(c[0] << 8 | c[1]);
        uint32_t addr = be32(c + 2), count = be32(c + 7);
        switch (type) {
        case ERROR_STATUS:
            ++statusCommands;
            answer(le32(kHabOpen) + le32(lastStatus));
            return;
        case READ_REGISTER: {
            ++reads;
            std::string out = le32(kHabOpen);
            uint32_t words = count == 0 ? 1 : (count + 3) / 4;
            for (uint32_t k = 0; k < words && k < 256; ++k) out += le32(word(addr + 4 * k));
            answer(out);
            return;
        }
        case WRITE_REGISTER:
            memory[addr] = be32(c + 11);
            answer(le32(kHabOpen) + le32(kRegisterComplete));
            return;
        case WRITE_FILE:
        case DCD_WRITE:
            fileType = type;
            fileAddr = addr;
            fileData.clear();
            dataLeft = count;
            if (count == 0) finishData();
            return;
        case SKIP_DCD_HEADER:
            answer(le32(kHabOpen) + le32(kSkipDcdDone));
            return;
        case JUMP_ADDRESS:
            answer(le32(kHabOpen));
            jumped = addr;
            log("jump to " + std::to_string(addr));
            return;
        default:
            lastStatus = 0xF0F0F0F0 ^ 1; // anything but the acknowledge
            answer(le32(kHabOpen));
            return;
        }
    }

    void finishData() {
        if (fileType == DCD_WRITE) {
            answer(le32(kHabOpen) + le32(kRegisterComplete));
            return;
        }
        ++files;
        lastFile = fileData;
        lastFileAddr = fileAddr;
        answer(le32(kHabOpen) + le32(kWriteComplete));
    }

    uint32_t word(uint32_t addr) const {
        if (addr == kFuse0) return cfg.fuse[0];
        if (addr == kFuse1) return cfg.fuse[1];
        auto it = memory.find(addr);
        return it == memory.end() ? 0 : it->second;
    }

    std::vector<uint8_t> pending, fileData, lastFile;
    uint32_t dataLeft = 0, fileAddr = 0, lastFileAddr = 0, lastStatus = kStatusOk;
    uint16_t fileType = 0;
    long long jumped = -1;
    Clock::time_point lastByte{};
    std::map<uint32_t, uint32_t> memory;
    unsigned commands = 0, statusCommands = 0, files = 0, reads = 0;
    size_t droppedBytes = 0;
};

} // namespace

std::unique_ptr<Rom> makeImxSdp(const RomConfig& c, RomSet::Log log, void* ctx) {
    return std::make_unique<ImxSdp>(c, log, ctx);
}

} // namespace vsim
