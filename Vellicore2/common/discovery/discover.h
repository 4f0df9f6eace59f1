// Link specifiers and the enumeration of reachable devices.
#pragma once

#include <cstddef>
#include <cstdint>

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
        uint32_t usbId;    // USB: the serial number again
        uint32_t ipAddress; // TCPIP and TETHER family: IPv4 in network byte order
        uint32_t baudRate; // SERIAL
    };
    union {
        uint32_t ipPort;       // TCPIP and TETHER family: TCP port in the low 16 bits
        char portName[100];    // SERIAL: NUL-terminated device name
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

// Calls `callback` once per device found over `transport` and returns how many calls set
// their found flag. `networkInterface` (IPv4, network order) picks the interface for TCPIP;
// 0 and 127.0.0.1 mean every interface. TCPIP blocks at least the 2 s reply time-out after
// the last reply; SERIAL, INVALID and unknown types return 0 at once.
uint8_t tDiscovery_EnumerateModules(uint32_t transport, ModuleFoundCallback callback,
                                    void* reference, uint32_t networkInterface);

// Heap specifier of the device with this serial number (caller releases it), or null.
linkSpec* tDiscovery_FindModule(uint32_t transport, uint32_t serialNumber,
                                uint32_t networkInterface);
// Heap specifier of the first device with a non-zero serial number, or null.
linkSpec* tDiscovery_FindFirstModule(uint32_t transport, uint32_t networkInterface);

// Ready callbacks of the finders; `reference` is a linkSpec that receives the taken
// candidate. cbSNCallback takes the candidate whose serial number equals the reference's;
// cbFirstCallback the first with a non-zero serial number. Both stop once they take one.
bool cbSNCallback(const linkSpec* candidate, bool* found, void* reference);
bool cbFirstCallback(const linkSpec* candidate, bool* found, void* reference);

// One TCP/IP discovery reply of `length` bytes from `sourceAddress` (IPv4, network order)
// as a TCPIP specifier. Only a reply of 12 to 16 bytes (model 255 below 13) with a
// non-zero serial number is taken; false leaves `spec` untouched.
bool tDiscovery_ParseTCPIPReply(const uint8_t* bytes, size_t length, uint32_t sourceAddress,
                                linkSpec* spec);

// The transport walks behind tDiscovery_EnumerateModules (same contract, one transport).
uint8_t tDiscovery_EnumerateTCPIPModules(ModuleFoundCallback callback, void* reference,
                                         uint32_t networkInterface);
// USB walk over the shared libusb context (platform layer, with the USB transport).
uint8_t tDiscovery_EnumerateUSBModules(ModuleFoundCallback callback, void* reference);
