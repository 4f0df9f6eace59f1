// Shared small types of the device library.
#pragma once

#include <cstdint>

// Link identifier handed out by the link table; 0 means no link.
typedef uint32_t tLinkRef;

// Transport of a link. The values travel inside link specifiers and server
// beacons, so they are fixed.
enum linkType : uint32_t {
    INVALID = 0,       // no transport
    USB = 1,           // device attached by USB
    TCPIP = 2,         // device reached over TCP/IP
    SERIAL = 3,        // device on a serial port
    TETHER = 4,        // client of a link-sharing server
    TETHER_USB = 5,    // link-sharing server whose own link is USB
    TETHER_TCPIP = 6,  // ... TCP/IP
    TETHER_SERIAL = 7, // ... serial
};

// Display name of a device model code, for device tables and for matching a device against
// the model text of a firmware image. Returns a constant string: "Unknown" for codes
// without a name.
const char* tDefs_GetModelName(uint32_t model);
