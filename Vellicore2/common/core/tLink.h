// Packet links: two threads per link move packets between a byte stream and two
// packet FIFOs, keep the link in step with the device and answer its heartbeats.
// Links are named by tLinkRef numbers from the link table; a stale reference is
// simply not found.
#pragma once

#include <cstdint>

#include "packetfifo.h"
#include "tDefs.h"
#include "tError.h"
#include "tPacket.h"
#include "tStream.h"

enum linkStatus : uint32_t {
    linkStopped = 0,      // initialised with a stream, threads not running
    linkStarting = 1,     // threads being started
    linkRunning = 2,      // packets flow
    linkStopping = 3,     // stop in progress
    linkSyncing = 4,      // synchronisation in progress
    linkNoStream = 5,     // initialised without a stream; also the answer for unknown links
    linkIOError = 6,      // the last stream read failed
    linkReceiveError = 8, // a complete received packet could not be queued
};

// User packet filter: runs on the link's receiving thread for every complete
// packet, before heartbeats are answered; true means it consumed the packet.
// It must not block.
typedef bool (*tLinkUserFilterProc)(const tPacket* packet, void* reference);

// How long the receiving thread waits for the stream to become readable before
// it counts an empty read (and, while synchronising, asks the device again).
// It bounds how quickly a stop is noticed as well.
#define TLINK_IDLE_WAIT_MS 100

// --- link engine ---

// Initialises the record of an existing table entry with `stream` (may be
// null; the record owns it). Starts nothing. Returns the reference, or 0 when
// the entry is unknown.
tLinkRef tLink_Init(tLinkRef link, tStream* stream);

// Starts the receiving and sending threads and queues a route-on packet.
// tErrNone (also when already running), tErrResource when a thread cannot be
// started, tErrIndexRange when they do not report ready within 2 s, tErrParam
// for an unknown link or one without stream.
tErr tLink_Start(tLinkRef link);

// Synchronises with the device: tErrNone when in step within 2 s, else
// tErrNotReady. Both FIFOs are drained afterwards (about 100 ms more).
tErr tLink_Sync(tLinkRef link);

// Stops the link, makes a new stream of the link's kind (up to 20 tries, 100 ms
// apart) and starts it again; filter, packet log and pooling are cleared.
// Returns the start's result, or the last stream error (the link then stays
// stopped with status linkNoStream). tErrParam for an unknown link.
tErr tLink_Reset(tLinkRef link);

// Queues a route packet (on: true). tErrNotFound for an unknown link,
// tErrMemory when the packet cannot be made, else the put's result.
tErr tLink_ForceRoute(tLinkRef link, bool on);

// Current linkStatus; linkNoStream for an unknown link.
uint32_t tLink_GetStatus(tLinkRef link);

// Queues a copy of the packet for sending; the caller keeps its packet.
// tErrParam for an unknown link, else tPacketFifo_Put's result.
tErr tLink_PutPacket(tLinkRef link, const tPacket* packet);

// Received packets; each is a copy the caller releases with tPacket_Destroy.
// Null when none arrives in time or the link is unknown.
tPacket* tLink_GetPacket(tLinkRef link);
tPacket* tLink_AwaitPacket(tLinkRef link, uint32_t timeoutMs);
tPacket* tLink_GetFirst(tLinkRef link, tPacketFilterProc proc, void* procRef);
// Waits up to timeoutMs for the first packet the predicate accepts, asking it
// once per packet. Returns null at once when the link is not running and in
// step (linkRunning).
tPacket* tLink_AwaitFirst(tLinkRef link, tPacketFilterProc proc, void* procRef, uint32_t timeoutMs);
// Removes the received packets the predicate accepts; returns how many (0 for
// an unknown link).
uint32_t tLink_DrainPackets(tLinkRef link, tPacketFilterProc proc, void* procRef);

// Installs (or with null removes) the user filter; waits for a running filter
// call to finish. tErrParam for an unknown link.
tErr tLink_InstallUserPacketFilter(tLinkRef link, tLinkUserFilterProc filter, void* reference);

// Switches batching of queued packets into one stream write (up to 4096 bytes)
// on or off. tErrParam for an unknown link.
tErr tLink_EnablePooledPackets(tLinkRef link, bool on);

// --- packet debug ring of a link ---

// Sets the ring size for the next enable: tErrParam above 0x4000000 bytes or for
// an unknown link, tErrBusy when the ring exists; negative sizes mean default.
tErr tLink_PacketDebug_SetLogSize(tLinkRef link, int32_t size);
// Creates the ring (0x10000 bytes unless set) and its lock on first use and
// switches it on. tErrResource when either cannot be made.
tErr tLink_PacketDebug_Enable(tLinkRef link);
// Switches the ring off (entries are still recorded). tErrNotReady without ring.
tErr tLink_PacketDebug_Disable(tLinkRef link);
// Takes the oldest entry: *length gives the buffer capacity and receives the
// body length (see tPacketLog_Get). tErrNotReady without ring.
tErr tLink_PacketDebug_Read(tLinkRef link, uint8_t* kind, uint32_t* length, uint8_t* buffer);
// Adds an entry (kind, body). tErrNotReady without ring.
tErr tLink_PacketDebug_Write(tLinkRef link, uint8_t kind, uint32_t length, const uint8_t* bytes);
