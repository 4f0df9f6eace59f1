// Finding link-sharing servers: on this host by a multicast request on the
// loopback interface, across a network by beacons on one interface. Both hand
// each server's specifier to the caller's callback as device enumeration does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tLinkSpec.h"

// Servers reachable through networkInterface (IPv4, network order): 0 and
// 127.0.0.1 ask the servers of this host (about 1 s per running server, none
// when no server runs); any other address publishes a discovery beacon there
// and listens for replies for about 2.2 s. Returns how many specifiers the
// callback took; each server is offered once per run.
uint8_t tDiscovery_Enumerate_tEtherModules(ModuleFoundCallback callback, void* reference,
                                           uint32_t networkInterface);

// One received offer (a local reply or a beacon) as a specifier: only exactly 128 bytes of a
// shared-link type (TETHER family) with a non-zero serial number are taken; false leaves
// `spec` untouched.
bool tDiscovery_ParseOffer(const uint8_t* bytes, size_t length, linkSpec* spec);

// Stores up to `capacity` IPv4 addresses (network order) of the host's
// interfaces, in CZMQ's interface order; returns how many. 0 for a null array.
size_t tDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity);

// Writes the address (network order) in dotted form. Returns the text length,
// or 0 when the buffer is null or shorter than 16 bytes or conversion fails.
size_t tDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t length);
