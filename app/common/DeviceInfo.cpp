// What a device record derives from its link specifier: model name, address text, transport.
#include "DeviceInfo.h"

#include "tDefs.h"

#include <cstdio>
#include <cstring>

// Turns link record fields into text for reports, keeping no state between calls; Transport_Text
// falls back on Transport_Name for direct links.
std::string DeviceInfo::ModelName() const {
    return tDefs_GetModelName(spec.model);
}

std::string DeviceInfo::IpAddressText() const {
    uint8_t ip[4];
    std::memcpy(ip, &spec.ipAddress, sizeof ip);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

const char* Transport_Name(uint32_t type) {
    static const char* const kNames[] = {"INVALID", "USB",        "TCPIP",        "SERIAL",
                                         "TETHER",  "TETHER_USB", "TETHER_TCPIP", "TETHER_SERIAL"};
    // The bound is tested first, so a type of 8 or more yields INVALID instead of reading past the
    // table.
    return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "INVALID";
}

std::string Transport_Text(uint32_t type, uint32_t routerSerial) {
    if (routerSerial != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "via %08X", routerSerial);
        return text;
    }
    return type == USB || type == TCPIP ? Transport_Name(type) : "-";
}
