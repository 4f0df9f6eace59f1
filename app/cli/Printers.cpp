// The console tables: version line, builds, fingerprint and discovered devices.
#include "Printers.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "JsonReport.h"
#include "TerminalText.h"
#include "UpdateServerRequest.h"
#include "tDefs.h"

// Lays out text tables and sends them line by line through the display's message call, so the
// display decides where the output ends up. The table printers share one pattern: a heading, then
// a single line and an early return for an empty list, otherwise a column header and a row per
// entry. A device whose query failed gets a shorter row, with its error code and message in place
// of model and version. Device names and build labels pass through TerminalSafe before they are
// printed, and the mixed-transport table takes its transport and address cells from two small
// helpers.
void Printers_AppVersion(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::Info, "%s (%s)", "Updater",
                    "Version: " VC_VERSION_STRING " " __DATE__);
}

void Printers_Fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(UpdaterDisplayInterface::Info, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                    fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}

// The map iterates in the order of the build text, so the rows go through SortBuildsByVersion
// first. The format %-15.15s both pads and cuts a cell to 15 characters, so a longer text cannot
// shift the second column.
void Printers_Builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber) {
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::Info, "No builds found for device [%08X]",
                        serialNumber);
        return;
    }
    display.message(UpdaterDisplayInterface::Info, "Build List for device [%08X]:\n", serialNumber);
    display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s",
                        TerminalSafe(build).c_str(), TerminalSafe(version).c_str());
    }
}

void Printers_DeviceList(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                         uint32_t type) {
    // Only the two searchable link types are looked up by name. A router search without -t reaches
    // this with type 0, which prints "Unknown" here and takes the header with the IP address
    // column below.
    const char* typeName = type == USB || type == TCPIP ? Transport_Name(type) : "Unknown";
    display.message(UpdaterDisplayInterface::Info, "Discovered Devices: (%s)", typeName);
    if (list.empty()) {
        display.message(UpdaterDisplayInterface::Info, "    No devices found.");
        return;
    }
    if (type == USB) {
        display.message(UpdaterDisplayInterface::Info,
                        "    Device    Module   Router  Model          Firmware Version (Build)"
                        "    Device Name");
    } else {
        display.message(UpdaterDisplayInterface::Info,
                        "    Device    Module   Router  Model          Firmware Version (Build)"
                        "   [IP address]       Device Name");
    }

    // The row layout follows the device's own link type and not the type argument that chose the
    // header, and the error test comes before both layouts.
    for (const DeviceInfo& d : list) {
        const linkSpec& s = d.spec;
        // a device that could not be asked has no values to show, on any transport
        if (d.error != tErrNone) {
            display.message(UpdaterDisplayInterface::Info, "    %08X  [Error (%d): %s]",
                            s.serialNumber, static_cast<int>(d.error),
                            DeviceQueryFailure(d).message.c_str());
        } else if (s.type == TCPIP) {
            // A dotted IPv4 text has at most 15 characters, so with its two brackets it just fills
            // the 17 columns of the %-17s cell.
            const std::string address = "[" + d.IpAddressText() + "]";
            display.message(
                UpdaterDisplayInterface::Info,
                "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                s.serialNumber, s.module, s.router, d.ModelName().c_str(), d.versionMajor,
                d.versionMinor, static_cast<int>(d.versionPatch), d.build, address.c_str(),
                TerminalSafe(d.name).c_str());
        } else {
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            s.serialNumber, s.module, s.router, d.ModelName().c_str(),
                            d.versionMajor, d.versionMinor, static_cast<int>(d.versionPatch),
                            d.build, TerminalSafe(d.name).c_str());
        }
    }
}

namespace {

std::string _transport_text(const DeviceInfo& d) {
    // The router's serial number counts only for a device that has a bus address. Otherwise 0 is
    // passed, and the text depends on the link type alone.
    return Transport_Text(d.spec.type, d.i2cAddress != 0 ? d.spec.routerSerialNumber : 0);
}

std::string _address_text(const DeviceInfo& d) {
    char text[32];
    // This test has to come before the one on the link type, or a device behind a router reached
    // over TCP/IP could be shown with an IP address instead of its bus address. A bus address of
    // 26 gives "bus 0x1A".
    if (d.spec.routerSerialNumber != 0 && d.i2cAddress != 0) {
        snprintf(text, sizeof text, "bus 0x%02X", unsigned(d.i2cAddress));
        return text;
    }
    if (d.spec.type != TCPIP)
        return "-";
    return d.IpAddressText();
}

} // namespace

void Printers_DeviceTable(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list) {
    display.message(UpdaterDisplayInterface::Info, "Discovered Devices: (all transports)");
    if (list.empty()) {
        display.message(UpdaterDisplayInterface::Info, "    No devices found.");
        return;
    }
    display.message(UpdaterDisplayInterface::Info,
                    "    Device    Transport     Module  Router  Model        Firmware Version "
                    "(Build)   Address          Device Name");
    for (const DeviceInfo& d : list) {
        const linkSpec& s = d.spec;
        const std::string transport = _transport_text(d);
        if (d.error != tErrNone) {
            display.message(UpdaterDisplayInterface::Info, "    %08X  %-12s  [Error (%d): %s]",
                            s.serialNumber, transport.c_str(), static_cast<int>(d.error),
                            DeviceQueryFailure(d).message.c_str());
            continue;
        }
        display.message(UpdaterDisplayInterface::Info,
                        "    %08X  %-12s  %02X      %02X      %-12s %3d.%d.%d (%10u)  %-15s  %s",
                        s.serialNumber, transport.c_str(), s.module, s.router,
                        d.ModelName().c_str(), d.versionMajor, d.versionMinor,
                        static_cast<int>(d.versionPatch), d.build, _address_text(d).c_str(),
                        TerminalSafe(d.name).c_str());
    }
}
