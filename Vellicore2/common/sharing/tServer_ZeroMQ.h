// Link-sharing server: makes one device link available to other processes over
// ZeroMQ. Clients connect a DEALER socket to the server's ROUTER (the frontend)
// and send one frame per packet; each receives the replies to its own requests
// and, once subscribed, the device's stream packets in batches. Only the
// frontend listens on a TCP port.
//
// Routing happens on whichever thread brings the news, under the server's one
// lock: the broker task takes the frames of other processes from the frontend
// and watches the time-outs; a client of this process hands its frames in by
// call (a local port, no socket); the device link's receiving thread routes
// the device's replies and stream batches to their clients at once. Requests
// reach the device one at a time, in the order they came. The announcer (UDP
// beacon, or a multicast responder on the loopback interface for local-only
// servers) runs as an actor of its own.
#pragma once

#include <cstdint>

#include "discover.h"
#include "tDefs.h"
#include "tError.h"

#define TSERVER_CHECK 0x5E4F

struct tServer;

// New server for the device link (not started). interfaceAddress in network
// order, 0 meaning 127.0.0.1. Null when the link is unknown or is not a USB,
// TCP/IP or serial link.
tServer* tServer_Create(tLinkRef device, uint32_t interfaceAddress, bool localOnly);

// Makes the frontend, starts the broker task and the announcer and installs the
// stream filter on the device link (its received packets are drained). tErrParam for an invalid
// server, tErrResource when anything could not be set up (the caller then
// destroys the server). Waits for the actors to report ready.
tErr tServer_Start(tServer* server);

// Stops the actors (each within about 100 ms, a request to the device being
// abandoned), removes the stream filter, frees everything and nulls the
// pointer. tErrParam for a null or invalid server.
tErr tServer_Destroy(tServer** server);

// Frontend TCP port (0 before start) and interface address (network order).
tErr tServer_GetPort(tServer* server, uint16_t* port);
tErr tServer_GetInterface(tServer* server, uint32_t* address);
// The device's module address and model code as learnt by the caller; the
// server announces itself only once the model is known (not 0).
tErr tServer_SetModuleAddress(tServer* server, uint8_t address);
tErr tServer_SetModel(tServer* server, uint8_t model);
// Tells the broker task to forget every request waiting for a reply.
tErr tServer_FlushFIFO(tServer* server);

// The 128-byte specifier the server announces. tErrParam for an invalid server.
tErr tServer_GetAnnouncement(tServer* server, linkSpec* spec);
// The multicast responder's port offset (-1 in beacon mode or before start).
int tServer_GetResponderOffset(tServer* server);
