// Links of the link table that belong to link sharing: client links to a
// link-sharing server, and the server that wraps a device link.
#pragma once

#include <cstdint>

#include "tDefs.h"
#include "tError.h"

// A client link (type TETHER) to the server at address (IPv4, network order)
// and TCP port. With a non-zero `existing` reference that entry gains a holder
// and is returned (0 when it does not exist). With 0 a new entry is made every
// time, also for a server that already has client links. Returns the
// reference, or 0 when the client stream or the link cannot be started
// (nothing is left behind). Does not wait for the server to answer.
tLinkRef tLink_CreateClient(uint32_t address, uint16_t port, tLinkRef existing);

// Wraps the device link (USB, TCP/IP or serial) in a new link-sharing server
// on *interfaceAddress (network order, 0 meaning 127.0.0.1; local-only
// servers listen on 127.0.0.1) and returns a client link to it, which now
// holds the device link: destroying the client destroys the device link and
// the server. *port receives the server's TCP port and *interfaceAddress the
// interface it serves. The device's module address and model are learnt
// through the server first (up to 5 attempts of at most 2 s each).
// Returns 0 on failure: the pointers or the device are missing, the server
// cannot start (the device link is left as it was), or the device cannot be
// learnt (the device link is then destroyed as well).
tLinkRef tLink_CreateServer(tLinkRef device, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);
