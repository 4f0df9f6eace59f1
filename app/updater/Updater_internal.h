// File-level helpers that the orchestration operations share: the link-sharing switch-off
// every created module gets, the module queries behind the device tables, the transport
// search for one serial number, and the enumeration callbacks of discovery.
#pragma once

#include <cstdint>
#include <functional>

#include "BirdFile.h"
#include "DeviceInfo.h"
#include "ImageGate.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"
#include "tDefs.h"
#include "tError.h"

// Switches link sharing and the fallback to shared links off on the module (server bound to
// loopback only), before it connects. On failure shows "Failed to SET network configuration"
// and returns the code; tErrNone otherwise.
tErr Discover_DisableEther(Tornvale::Vellicore::Module& module, UpdaterDisplayInterface& display);

// Build number of the connected module by its module-information query (one packet, reply
// awaited 1000 ms). 0 when the send or the wait fails or the reply is not 6 bytes long.
uint32_t Discover_BuildNumber(Tornvale::Vellicore::Module& module);

// Reads the firmware version, module address and router address through the module's system
// entity into info (version fields, spec.module, spec.router). Returns the first failing
// query's code (fields read before it stay set), tErrNone when all succeeded.
tErr Discover_Version(Tornvale::Vellicore::Module& module, DeviceInfo& info);

// Reads the device name into info.name when the version already in info is 2.10.4 or later;
// earlier firmware has no name and gives tErrNone with the name left empty. Returns the
// read's error code otherwise.
tErr Discover_DeviceName(Tornvale::Vellicore::Module& module, DeviceInfo& info);

// Connects a fresh module (address 2, learning the real one) to the entry's device and fills
// the entry with model name, build, version, name, and the module and router addresses the
// device reports (into spec). A module whose link sharing cannot be switched off is never
// connected, and its entry stays as the enumeration left it (model name aside). Failures sit
// in entry.error.
void Discover_QueryDirectDevice(DeviceInfo& entry, UpdaterDisplayInterface& display);

// Enumerates the devices reachable directly over the link type and hands each candidate's
// specifier to `seen` on the calling thread as the enumeration reports it: a TCP/IP search
// gives its devices one by one during its reply window, not at its end. The search goes on
// while `seen` returns true.
void Discover_EnumerateDirect(linkType type, const std::function<bool(const linkSpec&)>& seen);

// Transport on which the device with that serial number is found: USB when it is there,
// else TCPIP (one enumeration, at least 2 s), else INVALID (0).
linkType Discover_LinkType(uint32_t serialNumber);

// What Discover_Link looks for and what it found.
struct DiscoveredLinkContext {
    uint32_t serialNumber = 0;
    linkType foundType = INVALID; // the matching candidate's type, INVALID until one matches
};

// Enumeration callback for Discover_LinkType: reference is a DiscoveredLinkContext. Stops
// at the candidate with the wanted serial number after storing its type.
bool Discover_Link(const linkSpec* candidate, bool* found, void* reference);

// Moves the image's firmware blocks into the connected module through its upgrade entity
// (each block prepared and sent, up to five attempts), then reboots the device. throughRouter
// keeps the reboot from waiting for the router's link to drop; ueiBytes asks for the UEI
// byte-payload path when the device offers it. Returns tErrNone or the failing code;
// tErrCancel when a stop was requested (InterruptionRequested), which ends the transfer
// between two pieces. rebootSent, when given, tells whether every block went through and the
// reboot command was sent (the result is then the reboot's).
tErr Update_TransferFirmware(UpdaterDisplayInterface& display, Tornvale::Vellicore::Module& module,
                             const BirdFile& bird, bool throughRouter, bool ueiBytes,
                             bool* rebootSent = nullptr);

// Runs the image gate for the use. On refusal shows `first` (when not null) and then
// "Image %s refused: %s" (the image's path, the reason) as errors and returns false.
bool LoadBird_PassesGate(UpdaterDisplayInterface& display, const BirdFile& image, ImageUse use,
                         const char* first);
