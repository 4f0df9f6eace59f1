// Link specifier as the result tables read it. The discovery module owns this record; this
// stand-in holds its fixed 128-byte layout until that module exists, and goes away then.
#pragma once

#include <cstdint>

#include "tDefs.h"

struct linkSpec {
    uint32_t type;               // linkType
    uint32_t serialNumber;       // 0 when absent
    uint32_t module;             // module address on its bus
    uint32_t router;             // module address of the router, 0 when not used
    uint32_t routerSerialNumber; // serial number of that router, 0 when not used
    uint32_t model;              // model code, 0 when absent
    uint32_t ipAddress;          // transport part, TCP/IP layout: IPv4 in network order
    uint32_t ipPort;             // TCP port, low 16 bits
    uint8_t transportRest[96];
};
static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");
