// Result records that the orchestration hands back to the entry point for printing.
#pragma once

#include <cstdint>
#include <string>

#include "discover.h" // linkSpec: the discovery module owns the record
#include "tError.h"

// One discovered device. A copyable value; every number is zero when created.
struct DeviceInfo {
    linkSpec spec{};         // how the device is reached
    uint16_t i2cAddress = 0; // bus address behind a router, else 0
    uint32_t build = 0;      // firmware build, 0 when reading it failed
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint32_t versionPatch = 0;
    std::string name;      // user-assigned name, empty when not read
    tErr error = tErrNone; // last failed query step, tErrNone when all succeeded
    // USB: how many devices of the search report this serial number; above 1 the device is
    // not queried (opening by serial number cannot tell them apart) and error is
    // tErrDuplicate
    uint32_t sharedSerial = 0;

    // The display name of spec.model ("Unknown" for a code without one).
    std::string ModelName() const;
    // spec.ipAddress as dotted text ("192.168.1.20"); the address is held in network order.
    std::string IpAddressText() const;
};

// The name of a transport (linkType) as reports spell it: "USB", "TCPIP", ..., "INVALID" for
// a value that names none.
const char* Transport_Name(uint32_t type);

// How a table shows the way to a device: "via RRRRRRRR" behind a router (routerSerial not 0),
// else "USB" or "TCPIP", and "-" for any other transport.
std::string Transport_Text(uint32_t type, uint32_t routerSerial);

// Identifies a chip in recovery mode: the LPC serial-number words in reported order, or the
// i.MX identifier words in reverse order. Zero-filled before use.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};
