// Packet debug ring.
#include "tPacketDebug.h"

#include <cstdlib>

namespace {

uint32_t sUsed(const tPacketLog* ring) {
    // Adding size before subtracting keeps the unsigned result from going below zero once the
    // writer has wrapped: size 16, write 3, read 12 gives 7. Equal indexes give 0, which is why an
    // entry may never fill the last free byte.
    return (ring->writeIndex + ring->size - ring->readIndex) % ring->size;
}

uint32_t sAdvance(const tPacketLog* ring, uint32_t index, uint32_t by) {
    // The sum is taken in 64 bits so that it cannot overflow before the modulo.
    return static_cast<uint32_t>((static_cast<uint64_t>(index) + by) % ring->size);
}

} // namespace

tPacketLog* tPacketLog_Create(uint32_t size) {
    auto* ring = static_cast<tPacketLog*>(calloc(1, sizeof(tPacketLog)));
    if (!ring)
        return nullptr;
    // calloc(0) may legitimately return null; such a ring refuses every put anyway
    ring->data = static_cast<uint8_t*>(calloc(size ? size : 1, 1));
    if (!ring->data) {
        free(ring);
        return nullptr;
    }
    ring->size = size;
    return ring;
}

tErr tPacketLog_Put(tPacketLog* ring, uint8_t kind, uint32_t length, const uint8_t* bytes) {
    if (!ring || length > 255 || (length && !bytes))
        return tErrParam;
    // checked before any modulo: it also keeps a ring of size 0 away from a division by zero
    if (length + 2 >= ring->size)
        return tErrOverrun;

    // make room: drop whole entries from the old end
    while (length + 2 >= ring->size - sUsed(ring)) {
        // An entry takes its body plus two header bytes. With size 16, 10 bytes used and a new
        // body of 5, 7 >= 6 drops the oldest entry. The loop ends at the latest with an empty
        // ring, since length + 2 is below size.
        uint32_t oldLength = ring->data[sAdvance(ring, ring->readIndex, 1)];
        ring->readIndex = sAdvance(ring, ring->readIndex, 2 + oldLength);
    }

    // store
    uint32_t at = ring->writeIndex;
    ring->data[at] = kind;
    at = sAdvance(ring, at, 1);
    ring->data[at] = static_cast<uint8_t>(length);
    at = sAdvance(ring, at, 1);
    for (uint32_t i = 0; i < length; ++i) {
        ring->data[at] = bytes[i];
        at = sAdvance(ring, at, 1);
    }
    ring->writeIndex = at;
    return tErrNone;
}

tErr tPacketLog_Get(tPacketLog* ring, uint8_t* kind, uint32_t* length, uint8_t* buffer) {
    if (!ring || !kind || !length || (*length && !buffer))
        return tErrParam;
    // Also returns before any modulo for a ring of size 0, whose indexes both stay 0.
    if (ring->readIndex == ring->writeIndex)
        return tErrNotFound;

    // Saved first because *length is overwritten with the body length below.
    uint32_t capacity = *length;
    *kind = ring->data[ring->readIndex];
    uint32_t at = sAdvance(ring, ring->readIndex, 1);
    *length = ring->data[at];
    if (*length > capacity)
        return tErrOverrun;

    at = sAdvance(ring, at, 1);
    for (uint32_t i = 0; i < *length; ++i) {
        buffer[i] = ring->data[at];
        at = sAdvance(ring, at, 1);
    }
    // Moved only after the whole body is copied; the overrun return above leaves it alone, so the
    // caller can retry with a larger buffer.
    ring->readIndex = at;
    return tErrNone;
}

tErr tPacketLog_Destroy(tPacketLog** ring) {
    if (!ring || !*ring)
        return tErrNone;
    (*ring)->enabled = 0;
    free((*ring)->data);
    free(*ring);
    *ring = nullptr;
    return tErrNone;
}
