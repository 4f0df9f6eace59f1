// TCP client streams, and links to devices over them.
#pragma once

#include <cstdint>

#include "tDefs.h"
#include "tStream.h"

// Connects at once to the IPv4 address (network byte order) and TCP port and
// makes a stream with get, put, write, delete and a readiness wait. The
// connection is non-blocking, without Nagle delay, and reset on close. A read
// or write that finds the connection reset reconnects by itself. A peer that
// ends the connection in order (a device restarting or going away) is not
// reconnected: from then on get, put and write give tErrConnection, so the
// link above reports the device lost until its holder reopens it.
// tErrParam for a null output; any other failure gives tErrResource with
// *stream null. The connect waits at most TSTREAMSOCKET_CONNECT_MS.
tErr tStream_CreateSocket(uint32_t address, uint16_t port, tStream** stream);

// Bound of one connect attempt, so that a silent address cannot stall the
// caller (or a link's reading thread) for the system's minutes-long default.
#define TSTREAMSOCKET_CONNECT_MS 3000

// Link to a device over TCP/IP (address in network order). A second call for
// the same serial number adds a holder to the existing link; a link wrapped by
// a link-sharing server is refused. Connects and starts the link without
// synchronising it. Returns the reference, or 0 on failure (nothing is left
// behind). Waits for the connect (bounded) and the thread start (up to 2 s).
tLinkRef tLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
