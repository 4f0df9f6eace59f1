// Test helper: a simulator with one chip of each ROM bootloader on pseudo-terminals, for the
// bootloader and recovery tests.
//
// The LPC17xx ISP bootloader "lpc" reports the serial number words kRomUid. The i.MX SDP
// bootloader "imx" listens on a pseudo-terminal and on a HID report socket; a loader it starts
// runs as the simulated device kImxSerial (under DEADDEAD until its firmware reboots) and
// reports the identifier words kImxIdentifier.
#pragma once

#include "process.h"
#include "simulator.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vctest {

extern const uint32_t kRomUid[4];
extern const uint32_t kImxIdentifier[4];
extern const char* const kImxSerial; // "1234ABCD"

// birdtool's --encode argument for the LPC chip's serial number words kRomUid
// ("0x........,0x........,0x........,0x........").
std::string lpcEncodeOption();

// Pseudo-random bytes; the same seed gives the same bytes.
std::string randomBytes(size_t n, uint32_t seed);

// The key=value words of a control reply ("ok k=v ..."), the rest ignored.
std::map<std::string, std::string> keyValues(const std::string& reply);

class RomRig {
  public:
    // Extra configuration lines go into the [lpc_isp] and [imx_sdp] sections.
    explicit RomRig(const std::string& lpcExtra = "", const std::string& imxExtra = "");

    TempDir dir;
    std::string lpcTty, imxTty, imxHid, flash, imxDump;
    std::unique_ptr<Simulator> sim;

    // The LPC flash (512 KiB) as it is now.
    std::string flashNow();
    // "rom NAME state" as key=value pairs; a failing reply fails the test.
    std::map<std::string, std::string> romState(const std::string& name);
    // The i.MX chip's device: "upgrade SERIAL" (state, flash digest ...) and "info SERIAL".
    std::map<std::string, std::string> imxUpgrade();
    std::map<std::string, std::string> imxInfo();

    // The Updater with -i at the rig's directory and the server URL, run as a child of the
    // emulated-USB harness: the i.MX chip's device appears on USB (under DEADDEAD or its own
    // serial number) while it runs, and the i.MX bootloader is a USB HID device.
    ProcessResult updater(const std::string& serverUrl, const std::vector<std::string>& args);

    // A BIRD image packed by birdtool into the rig's directory: firmware pieces (bytes at an
    // address) and further birdtool options. Fails the test when birdtool does.
    std::string bird(const std::string& name,
                     const std::vector<std::pair<std::string, uint32_t>>& firmware,
                     const std::vector<std::string>& extra, uint32_t build = 77);
};

} // namespace vctest
