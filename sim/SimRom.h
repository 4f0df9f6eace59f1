// Simulated NXP ROM bootloaders on pseudo-terminals: the LPC17xx serial ISP text protocol
// and the i.MX RT1050 Serial Download Protocol. Each is written from the published wire
// description of the chip's bootloader.
//
// Configuration sections (beside [device] in the simulator's file):
//
//   [lpc_isp]                LPC17xx ISP bootloader
//   name = lpc                name used by the control channel; required
//   pty = PATH | auto         pseudo-terminal (PATH becomes a link to it); required
//   uid = W0 W1 W2 W3         device serial number words (decimal or 0x-hex), default 1 2 3 4
//   part = 0x26013F37         part identification (LPC1768)
//   echo = yes                echo at start (the chip's own default is on): yes echoes each
//                             character as it arrives, line holds the echo until the line
//                             ends (CR or LF) and sends it whole, no echoes nothing
//   dump = PATH               flash contents (512 KiB) written here on exit and on "dump"
//   fault = none              none | silent | garbage | drop | refuse (see below)
//   refuse = E                command letter answered with refuse_code when fault = refuse
//   refuse_code = 11          ISP return code for the refused command (11: BUSY)
//
//   [imx_sdp]                i.MX RT1050 SDP bootloader (serial, USB HID or both)
//   name = imx                required
//   pty = PATH | auto         serial line; required unless hid is given
//   hid = PATH                HID reports on a Unix SOCK_SEQPACKET socket at PATH, one
//                             report (id byte first) per datagram, one host at a time:
//                             reports 1 (command) and 2 (data) in, 3 and 4 out
//   fuse = W0 W1              values of the fuse registers 0x401F4410 and 0x401F4420
//   dump = PATH               the last file written (WRITE_FILE payload) on exit and on "dump"
//   fault = none              none | silent | garbage | drop | report_ids
//
// A jump into the file written last starts that file as the loader: a [device] with
// "rom = NAME" then runs (see SimServer.h). A jump anywhere else starts nothing.
//
// Faults: silent reads everything and answers nothing; garbage answers with bytes of no
// meaning; drop loses a byte in the middle of every answer; refuse answers one command
// with an error code and changes nothing; report_ids (HID) sends the status or data report
// with report id 6 instead of 4.
//
// Control commands (one line each, through the simulator's control channel):
//   rom NAME state            -> ok key=value...
//   rom NAME dump [PATH]      -> ok               (to PATH, else the configured dump file)
//   rom NAME set KEY VALUE    -> ok               (fault, refuse, refuse_code, echo)
//   rom NAME reset            -> ok               (power cycle: back into the bootloader)
// Status file lines: "rom NAME lpc_isp|imx_sdp pty TERMINAL [LINK]" and, for a HID
// bootloader, "rom NAME imx_sdp hid PATH".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace vsim {

struct RomConfig {
    enum class Kind { LpcIsp, ImxSdp };
    Kind kind = Kind::LpcIsp;
    std::string name;
    std::string pty;
    std::string hid;
    uint32_t uid[4] = {1, 2, 3, 4};
    uint32_t part = 0x26013F37;
    bool echo = true;
    bool echoLines = false; // with echo: whole lines, not characters
    std::string dump;
    std::string fault = "none";
    char refuse = 0;
    int refuseCode = 11;
    uint32_t fuse[2] = {0x11111111, 0x22222222};
};

// True for the section names of ROM bootloaders.
bool isRomSection(const std::string& section);
// Sets one key of a ROM section. "" on success, else the reason ("unknown key" for a key
// that does not exist).
std::string applyRomKey(RomConfig& c, const std::string& key, const std::string& value);
// Checks a finished section; "" or the reason.
std::string checkRom(const RomConfig& c);

class Rom; // one bootloader

// All bootloaders of a run, served from the simulator's poll loop.
class RomSet {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = void (*)(void* context, const std::string& line);

    RomSet(const std::vector<RomConfig>& configs, Log log, void* logContext);
    ~RomSet(); // dumps every configured flash and closes the terminals
    RomSet(const RomSet&) = delete;
    RomSet& operator=(const RomSet&) = delete;

    // Opens every terminal; throws std::runtime_error.
    void open();
    // Appends the descriptors to poll; returns how many were appended.
    size_t addPollFds(std::vector<pollfd>& fds) const;
    // Serves a descriptor that poll reported; false when it is none of ours.
    bool handle(const pollfd& p);
    // Earliest timer of any bootloader (Clock::time_point::max() for none).
    Clock::time_point nextTimer() const;
    void runTimers(Clock::time_point now);
    // A control line that begins with "rom": the reply; nullopt for any other line.
    std::optional<std::string> command(const std::string& line);
    // Lines for the status file.
    std::string statusText() const;

    // Names of the bootloaders that started a loader since the last call.
    std::vector<std::string> takeStartedLoaders();
    // Power cycle of the named bootloader's chip (its loader stopped); false when unknown.
    bool resetRom(const std::string& name);

  private:
    std::vector<std::unique_ptr<Rom>> roms_;
};

} // namespace vsim
