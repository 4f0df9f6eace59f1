// Bounded, thread-safe packet queues reached through integer references.
//
// Callers never hold a queue object: they hold a reference that this module maps to the
// queue under a process-wide lock, so a reference that has been destroyed is simply not
// found. Every packet handed in is copied and every packet handed out is a fresh heap copy
// that the caller owns and releases with tPacket_Destroy.
#pragma once

#include <cstdint>

#include "tError.h"
#include "tPacket.h"

// Reference to one FIFO; never 0 for a live FIFO.
typedef uint64_t tPacketFifoRef;

// A queue holding more than this many packets after a put is emptied completely.
#define PACKET_FIFO_LIMIT 1000

// Caller's predicate: true for a packet it wants. Runs on the calling thread while the
// FIFO's lock is held, so it must be quick and must not call into the same FIFO.
typedef bool (*tPacketFilterProc)(const tPacket* packet, void* ref);

// Makes an empty FIFO. Returns its reference, or 0 when memory runs out.
tPacketFifoRef tPacketFifo_Create();

// Removes the FIFO from the map, drops its packets and wakes every waiter (they return
// null). On success sets *ref to 0. tErrParam for a null address, tErrNotFound for a
// reference that is not (or no longer) known, tErrUnknown on an internal failure.
tErr tPacketFifo_Destroy(tPacketFifoRef* ref);

// Queues a copy of the packet; the caller keeps its own. tErrNone also when the queue
// overflowed and was emptied (the new packet included). tErrParam for an unknown reference,
// an invalid packet or a failed copy; tErrResource when the queue cannot grow. Never waits
// for space.
tErr tPacketFifo_Put(tPacketFifoRef ref, const tPacket* packet);

// Removes and returns the oldest packet, or null when empty or unknown. Does not wait.
tPacket* tPacketFifo_Get(tPacketFifoRef ref);

// Removes and returns the oldest packet, waiting up to timeoutMs for one to arrive. Null on
// time-out, for an unknown reference, or when the FIFO is destroyed while waiting.
tPacket* tPacketFifo_Await(tPacketFifoRef ref, uint32_t timeoutMs);

// Removes and returns the oldest packet the predicate accepts, or null when there is none,
// the predicate is null or the reference is unknown. Does not wait.
tPacket* tPacketFifo_GetFirst(tPacketFifoRef ref, tPacketFilterProc proc, void* procRef);

// As tPacketFifo_GetFirst, waiting up to timeoutMs for an accepted packet. The predicate is
// asked at most once about each packet, however often the wait wakes up. Null on time-out,
// unknown reference, null predicate, or destruction while waiting.
tPacket* tPacketFifo_AwaitFirst(tPacketFifoRef ref, tPacketFilterProc proc, void* procRef,
                                uint32_t timeoutMs);

// Removes and destroys every packet the predicate accepts, keeping the others in order.
// Returns the number removed; 0 for an unknown reference or a null predicate.
uint32_t tPacketFifo_DrainPackets(tPacketFifoRef ref, tPacketFilterProc proc, void* procRef);

// Number of queued packets; 0 for an unknown reference.
uint32_t tPacketFifo_GetLength(tPacketFifoRef ref);
