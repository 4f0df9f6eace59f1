#include "Printers.h"

#include <cstring>

#include "TerminalText.h"
#include "UpdateServerRequest.h"
#include "tDefs.h"

void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::Info, "%s (%s)", "Updater",
                    "Version: " VC_VERSION_STRING " " __DATE__);
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(UpdaterDisplayInterface::Info, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                    fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}

void _display_builds(UpdaterDisplayInterface& display,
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

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                          uint32_t type) {
    const char* typeName = type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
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

    for (const DeviceInfo& d : list) {
        const linkSpec& s = d.spec;
        if (s.type == TCPIP) {
            // the address is held in network order: its bytes in memory order are the dots
            uint8_t ip[4];
            memcpy(ip, &s.ipAddress, sizeof ip);
            char address[32];
            snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(
                UpdaterDisplayInterface::Info,
                "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                s.serialNumber, s.module, s.router, tDefs_GetModelName(s.model), d.versionMajor,
                d.versionMinor, static_cast<int>(d.versionPatch), d.build, address,
                TerminalSafe(d.name).c_str());
        } else if (d.error != tErrNone) {
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  [Error (%d): Is someone else connected to this device?]",
                            s.serialNumber, static_cast<int>(d.error));
        } else {
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            s.serialNumber, s.module, s.router, tDefs_GetModelName(s.model),
                            d.versionMajor, d.versionMinor, static_cast<int>(d.versionPatch),
                            d.build, TerminalSafe(d.name).c_str());
        }
    }
}
