// The enumeration of reachable devices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tDefs.h"
#include "tError.h"
#include "tLinkSpec.h"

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

// Whether the USB device with this serial number can be opened now, without a link: opens
// its stream and closes it again. tErrNone when it opens, tErrBusy when another program
// holds it, tErrNotFound when no device has the serial number, tErrPermission when access
// is denied, else the stream's error. For telling why a link to a found device did not
// come up; a device that opens but never answers gives tErrNone.
tErr tDiscovery_ProbeUSB(uint32_t serialNumber);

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
