// Packet debug ring: a fixed-size byte ring of variable-length entries that drops its oldest
// entries when full, and the link-facing functions that record a link's traffic in it.
//
// Entry layout, at consecutive offsets modulo the ring size: kind byte, body length byte,
// body. Kinds: TPACKETLOG_SENT and TPACKETLOG_RECEIVED carry a packet's wire bytes,
// TPACKETLOG_TEXT carries marker text; other values are stored as callers write them.
#pragma once

#include <cstdint>

#include "tDefs.h"
#include "tError.h"

#define TPACKETLOG_SENT 1
#define TPACKETLOG_RECEIVED 2
#define TPACKETLOG_TEXT 3

// Ring capacity of a link that did not set one, and the largest capacity a link accepts.
#define TPACKETLOG_DEFAULT_SIZE 0x10000u
#define TPACKETLOG_MAX_SIZE 0x4000000u

// The ring itself is not thread-safe: a link serialises every put and get with its log lock.
struct tPacketLog {
    uint32_t enabled;    // 1 while the link's packet debugging is switched on
    uint8_t* data;       // size bytes
    uint32_t size;       // capacity in bytes; one byte always stays free
    uint32_t readIndex;  // offset of the oldest entry
    uint32_t writeIndex; // offset where the next entry starts; equal to readIndex when empty
};

// Makes an empty ring of `size` bytes (switched off). Null when memory runs out. The caller
// owns it and releases it with tPacketLog_Destroy.
tPacketLog* tPacketLog_Create(uint32_t size);

// Appends one entry, dropping the oldest entries until it fits. tErrOverrun when
// length + 2 is not smaller than the ring size (it could never fit); tErrParam for a null
// ring, a length above 255, or null bytes with a non-zero length. Never waits.
tErr tPacketLog_Put(tPacketLog* ring, uint8_t kind, uint32_t length, const uint8_t* bytes);

// Removes the oldest entry: *length gives the buffer's capacity on entry and receives the
// body length. tErrNotFound when the ring is empty; tErrOverrun when the body is longer than
// the capacity (the entry stays, *kind and *length describe it). tErrParam for null
// arguments (a null buffer is allowed with a capacity of 0).
tErr tPacketLog_Get(tPacketLog* ring, uint8_t* kind, uint32_t* length, uint8_t* buffer);

// Switches the ring off, frees it and nulls *ring. tErrNone, also for a null ring.
tErr tPacketLog_Destroy(tPacketLog** ring);
