// The front end's printers: version line, fingerprint and result tables. All of them print
// through the display with level Info.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "UpdaterDisplayInterface.h"

// "Updater (Version: 2.12.0 <build date>)".
void Printers_AppVersion(UpdaterDisplayInterface& display);

// "[ W0 W1 W2 W3 ]", each word as eight upper-case hexadecimal digits.
void Printers_Fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);

// The build table of a device, newest version first (builds whose version is not
// major.minor.patch last), or a "No builds found" line for an empty map.
void Printers_Builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber);

// The device table of a discovery over the given link type (linkType value).
void Printers_DeviceList(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                         uint32_t type);

// One table of devices found on several transports and routers' buses (-D --all): a row per
// device with its transport ("USB", "TCPIP", or "via RRRRRRRR" behind a router), address
// (IP text, "-" for USB, the bus address behind a router) and, for a device that could not be
// asked, its error in place of the values.
void Printers_DeviceTable(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list);
