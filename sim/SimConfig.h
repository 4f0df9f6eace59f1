// Configuration of a simulator run: which devices exist, what they report, how they are
// reached and how they misbehave.
//
// The file is made of sections, each a "[name]" line followed by "key = value" lines.
// Blank lines and lines whose first non-blank character is '#' are ignored. Keys and
// sections that are not known are errors, so a mistyped key never goes unnoticed.
//
//   [sim]                    at most once
//   control = PATH           Unix socket of the control channel (see SimServer.h)
//   status = PATH            file that lists where every device listens, written when ready
//   discovery = yes          answer TCP/IP discovery requests (SimDiscovery.h)
//
//   [device]                 once per simulated device
//   serial = 1234ABCD        serial number, hexadecimal (an optional 0x is allowed); required
//   address = 4              module address: even, 2..254; required
//   model = 0x21             model code (decimal or 0x-hexadecimal), default 0
//   firmware = 2.15.3        firmware version major.minor.patch, default 0.0.0
//   build = 1200             firmware build number, default 0
//   name = Bench unit        free text, default empty
//   tcp = 0                  listen on this TCP port (0: any free port)
//   tcp_address = 127.0.0.1  address to listen on, default 127.0.0.1
//   pty = PATH | auto        open a pseudo-terminal; PATH becomes a symbolic link to it
//   slots, factory           store slots and factory data (SimStore.h)
//   rom = NAME               the device is a chip behind the ROM bootloader NAME: it is off
//                            (refuses connections) until that bootloader starts a loader,
//                            which then runs under the serial number DEADDEAD
//   identifier = W0 W1 W2 W3 the chip identifier words its loader reports (system class,
//                            option 39, sub-index 0 to 3), default 0 0 0 0
//   + every behaviour key below
//
// Behaviour keys (also settable at run time through the control channel):
//   heartbeat_ms = 1000      pace of heartbeat packets; 0 switches them off
//   heartbeat_values = 0 1   beat values sent in turn (each answered with value + 2)
//   silent = no              yes: read everything, send nothing
//   garbage_ms = 0           send a burst of garbage bytes this often (0: never)
//   drop_after_ms = 0        drop each connection this long after it starts (0: never)
//
//   + the upgrade keys of SimUpgrade.h, the stream keys of SimStreams.h, the store
//     behaviour keys of SimStore.h and the entity keys of SimEntities.h
//
//   [device] keys of a device on a router's I2C bus (see SimRouter.h):
//   router = 0000A001        serial number of the router whose bus holds the device; the
//                            device's address is its bus address; no tcp or pty
//   bus_also = 0x16          a second bus address at which the device answers too (as a
//                            faulty bus or a mis-set address would show it)
//
// The ROM bootloader sections [lpc_isp] and [imx_sdp] are described in SimRom.h.
#pragma once

#include "SimEntities.h"
#include "SimRom.h"
#include "SimStore.h"
#include "SimStreams.h"
#include "SimUpgrade.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vsim {

struct Behaviour {
    unsigned heartbeatMs = 1000;
    std::vector<uint8_t> heartbeatValues{0, 1};
    bool silent = false;
    unsigned garbageMs = 0;
    unsigned dropAfterMs = 0;
    UpgradeBehaviour upgrade; // keys in SimUpgrade.h
    StreamBehaviour streams;  // keys in SimStreams.h
    StoreBehaviour store;     // keys in SimStore.h
    EntityBehaviour entities; // keys in SimEntities.h
};

// Sets one behaviour key from its text value. Returns "" on success, else the reason;
// a key that is not a behaviour key gives "unknown key".
std::string applyBehaviour(Behaviour& b, const std::string& key, const std::string& value);

struct DeviceConfig {
    uint32_t serial = 0;
    uint8_t address = 0;
    uint32_t model = 0;
    uint8_t fwMajor = 0, fwMinor = 0, fwPatch = 0;
    uint32_t build = 0;
    std::string name;
    std::optional<uint16_t> tcpPort;
    std::string tcpAddress = "127.0.0.1";
    std::optional<std::string> pty; // "auto" or the path of the link to make
    StoreConfig store;              // slots and factory data it starts with (SimStore.h)
    std::optional<uint32_t> router; // serial number of the router whose bus holds it
    std::optional<uint8_t> busAlso; // a second bus address it answers at
    std::string rom;                // ROM bootloader that starts this device ("" for none)
    uint32_t identifier[4] = {0, 0, 0, 0};
    Behaviour behaviour;
};

struct SimConfig {
    std::string control;
    std::string status;
    bool discovery = true;
    std::vector<DeviceConfig> devices;
    std::vector<RomConfig> roms;
};

// Reads and checks a configuration file. Throws std::runtime_error with "FILE:LINE: reason"
// (or "FILE: reason" for whole-file faults).
SimConfig loadConfig(const std::string& path);
// Same, from text; `origin` names it in messages.
SimConfig parseConfig(const std::string& text, const std::string& origin);

} // namespace vsim
