// Link specifiers: how to reach one device, and the found-callback by which
// every enumeration hands them on.
#pragma once

#include <cstdint>
#include <memory>

#include "tDefs.h"
#include "tError.h"

// How to reach one device. A fixed 128-byte record: it is copied byte for byte and
// travels unchanged inside discovery replies and server beacons, so its layout is a
// wire format (all words 32-bit little-endian). The transport part at offset 24 is
// read according to `type`.
struct linkSpec {
    uint32_t type;               // linkType
    uint32_t serialNumber;       // 0 when absent
    uint32_t module;             // module address on its bus, 0 when absent
    uint32_t router;             // module address of the router, 0 when not used
    uint32_t routerSerialNumber; // serial number of that router, 0 when not used
    uint32_t model;              // model code, 0 when absent
    union {
        uint32_t usbId;     // USB: the serial number again
        uint32_t ipAddress; // TCPIP and TETHER family: IPv4 in network byte order
        uint32_t baudRate;  // SERIAL
    };
    union {
        uint32_t ipPort;    // TCPIP and TETHER family: TCP port in the low 16 bits
        char portName[100]; // SERIAL: NUL-terminated device name
    };
};
static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");

// True for the link-sharing family (TETHER .. TETHER_SERIAL).
bool isTETHER(uint32_t type);

// Found-callback of an enumeration: `candidate` is valid only during the call, `found`
// starts false on every call and is set when the callback takes the candidate. Returns
// true to go on enumerating.
typedef bool (*ModuleFoundCallback)(const linkSpec* candidate, bool* found, void* reference);

// Heap specifier of `type`, all other bytes zero; null when memory runs out. Released
// with tLinkSpec_Destroy.
linkSpec* tLinkSpec_Create(uint32_t type);
// Fresh heap copy of all 128 bytes; null for a null source.
linkSpec* tLinkSpec_Copy(const linkSpec* spec);
// Frees *spec and nulls the caller's pointer; tErrParam when spec or *spec is null.
tErr tLinkSpec_Destroy(linkSpec** spec);

// Scoped owner of a heap specifier (tLinkSpec_Create, tLinkSpec_Copy, tDiscovery_FindModule).
struct tLinkSpecDeleter {
    void operator()(linkSpec* spec) const { tLinkSpec_Destroy(&spec); }
};
using LinkSpecPtr = std::unique_ptr<linkSpec, tLinkSpecDeleter>;
