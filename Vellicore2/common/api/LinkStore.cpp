// Link: the store slots and the factory data of a device.
#include <algorithm>
#include <cstring>

#include "Link_private.h"
#include "tUEI.h"

namespace Tornvale::Vellicore {

namespace {

// Moves data in and out of a device's store slots and factory data as series of command packets,
// each answered before the next is sent. Slot transfers run through withOpenSlot, which opens a
// slot, lets a lambda exchange chunks under the returned handle and closes it again. Factory
// transfers have no handle: the first packet carries a start flag, and factoryClose ends the
// series with the total byte count. Replies are picked by filters that also accept refusals, so a
// refused request is noticed at once rather than ending in a time-out.
constexpr uint32_t kSlotOpenMs = 3000;
constexpr uint8_t kSlotHandleNone = 255;
// Command, sub-command and handle take three of a packet's 28 data bytes, which leaves 25 for
// payload.
constexpr uint8_t kSlotChunk = 25;
// Only the command and the selector byte precede factory payload, so one byte more fits than in a
// slot packet.
constexpr uint8_t kFactoryChunk = 26;
constexpr uint8_t kFactoryOverhead = 2;

struct SlotMatch {
    uint8_t sub;
    uint8_t store; // or the handle for sub-commands 5..8
    uint8_t slot;
};
// Masking bit 7 of the sub-command lets a refusal match as well as a success. Sub-commands up to 4
// are matched by store and slot, the later ones by the handle alone, since their byte 3 is already
// payload, a checksum or an error code.
bool sSlotFilter(const tPacket* packet, void* reference) {
    auto* m = static_cast<SlotMatch*>(reference);
    if (packet->dataSize <= 3 || packet->data[0] != UEI_CMD_STORE_SLOT ||
        (packet->data[1] & 0x7F) != m->sub) {
        return false;
    }
    if (m->sub <= 4) {
        return packet->data[2] == m->store && packet->data[3] == m->slot;
    }
    return packet->data[2] == m->store;
}

struct FactoryMatch {
    uint8_t selector;
};
// Compares only the low four bits of the selector, with or without the error bit: selector 3
// accepts 0x03 and 0x83. The 0x40 and 0x10 flags of a request are therefore not expected back. The
// minimum size of 2 is what keeps the payload length computed in getFactoryData from wrapping
// below zero.
bool sFactoryFilter(const tPacket* packet, void* reference) {
    uint8_t sel = static_cast<FactoryMatch*>(reference)->selector & 0x0F;
    return packet->dataSize >= 2 && packet->data[0] == UEI_CMD_FACTORY_DATA &&
           (packet->data[1] == sel || packet->data[1] == (sel | 0x80));
}

// A store-slot or factory-data answer with the error bit: the device refused the request.
bool sRefused(const tPacket& reply) {
    return (reply.data[1] & 0x80) != 0;
}

// The device's code from a reply with its error flag set; one that carries none (code 0, or
// a reply too short for the code) is tErrUnknown, never success.
tErr sDeviceError(const tPacket& reply, uint8_t at) {
    return reply.dataSize > at && reply.data[at] != 0 ? static_cast<tErr>(reply.data[at])
                                                      : tErrUnknown;
}

} // namespace

// --- store slots ---

tErr Link::impl::slotRequest(uint8_t module, uint8_t sub, uint8_t a, uint8_t b,
                             const uint8_t* extra, uint8_t extraLength, uint32_t timeoutMs,
                             PacketPtr* reply) {
    uint8_t data[TPACKET_MAX_DATA] = {sub, a, b};
    // Handle-based sub-commands send no third byte, so `b` is dropped and `extra` overwrites its
    // place. A full write chunk gives 2 + 25 = 27 bytes, the most sendPacket accepts.
    uint8_t length = sub <= 4 ? 3 : 2;
    if (extraLength != 0) {
        memcpy(data + length, extra, extraLength);
        length = static_cast<uint8_t>(length + extraLength);
    }
    tErr err = owner->sendPacket(module, UEI_CMD_STORE_SLOT, length, data);
    if (err != tErrNone) {
        return err;
    }
    SlotMatch m{sub, a, b};
    reply->reset(tLink_AwaitFirst(linkId, sSlotFilter, &m, timeoutMs));
    return tErrNone;
}

// Every failure, whether a send error, silence, a refusal or a short reply, collapses into
// kSlotHandleNone, so the device's own code is lost here. A device that answers with handle 255 is
// likewise treated as not having opened the slot.
uint8_t Link::impl::slotOpen(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot) {
    PacketPtr reply;
    if (slotRequest(module, sub, store, slot, nullptr, 0, kSlotOpenMs, &reply) != tErrNone ||
        !reply || sRefused(*reply) || reply->dataSize < 5) {
        return kSlotHandleNone;
    }
    return reply->data[4];
}

tErr Link::impl::slotClose(uint8_t module, uint8_t handle) {
    PacketPtr reply;
    tErr err = slotRequest(module, 8, handle, 0, nullptr, 0, kReplyMs, &reply);
    if (err != tErrNone || !reply) {
        return err; // a close without reply counts as done
    }
    if (reply->dataSize != 4) {
        return tErrIO;
    }
    return sRefused(*reply) ? sDeviceError(*reply, 3) : tErrNone;
}

// Adds to slotRequest what most callers need: silence becomes tErrTimeout and a refusal becomes
// the device's code. `codeAt` is 4 when the reply repeats store and slot, and 3 when it repeats
// only the handle. On tErrNone *reply is not null.
tErr Link::impl::slotExchange(uint8_t module, uint8_t sub, uint8_t a, uint8_t b,
                              const uint8_t* extra, uint8_t extraLength, uint8_t codeAt,
                              PacketPtr* reply) {
    tErr err = slotRequest(module, sub, a, b, extra, extraLength, kReplyMs, reply);
    if (err != tErrNone) {
        return err;
    }
    if (!*reply) {
        return tErrTimeout;
    }
    return sRefused(**reply) ? sDeviceError(**reply, codeAt) : tErrNone;
}

template <typename Transfer>
tErr Link::impl::withOpenSlot(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                              Transfer transfer) {
    uint8_t handle = slotOpen(module, sub, store, slot);
    if (handle == kSlotHandleNone) {
        return tErrMedia;
    }
    // The close is sent even after a failed transfer, so that the handle is not left open on the
    // device. The transfer's error takes precedence; a close error shows only when the transfer
    // succeeded.
    tErr first = transfer(handle);
    tErr closed = slotClose(module, handle);
    return first != tErrNone ? first : closed;
}

tErr Link::impl::slotSizeQuery(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                               uint32_t* size) {
    if (size == nullptr) {
        return tErrParam;
    }
    // without a reply the size is unknown: success would hand out a stale value
    PacketPtr reply;
    tErr err = slotExchange(module, sub, store, slot, nullptr, 0, 4, &reply);
    if (err != tErrNone) {
        return err;
    }
    // Four header bytes (command, sub-command, store, slot) plus a two-byte size make exactly 6.
    if (reply->dataSize != 6) {
        return tErrUnknown;
    }
    *size = tUEI_RetrieveShort(reply->data + 4);
    return tErrNone;
}

tErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint32_t* size) {
    return pimpl->slotSizeQuery(module, 1, store, slot, size);
}

tErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint32_t* size) {
    return pimpl->slotSizeQuery(module, 2, store, slot, size);
}

tErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         uint32_t length) {
    if (data == nullptr) {
        return tErrParam;
    }
    if (tErr err = pimpl->checkTarget(module); err != tErrNone) {
        return err;
    }
    // A length of 0 skips the loop but still opens and closes the slot.
    return pimpl->withOpenSlot(module, 4, store, slot, [&](uint8_t handle) {
        for (uint32_t offset = 0; offset < length;) {
            uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(kSlotChunk, length - offset));
            PacketPtr reply;
            tErr err = pimpl->slotExchange(module, 7, handle, 0, data + offset, chunk, 3, &reply);
            if (err != tErrNone) {
                return err;
            }
            // the device answers with the sum of the bytes it took
            uint8_t sum = 0;
            // The sum wraps at 8 bits: bytes 200 and 100 give 300, which is compared as 44. A
            // mismatch ends the load, with earlier chunks already sent.
            for (uint8_t i = 0; i < chunk; i++) {
                sum = static_cast<uint8_t>(sum + data[offset + i]);
            }
            if (reply->dataSize != 4 || reply->data[3] != sum) {
                return tErrIO;
            }
            offset += chunk;
        }
        return tErrNone;
    });
}

tErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           uint32_t bufferLength, uint32_t* unloaded) {
    if (buffer == nullptr || unloaded == nullptr) {
        return tErrParam;
    }
    if (tErr err = pimpl->checkTarget(module); err != tErrNone) {
        return err;
    }
    uint32_t size = 0;
    tErr err = storeSlotSize(module, store, slot, &size);
    if (err != tErrNone) {
        return err;
    }
    // Bounding by both sizes keeps the loop inside the buffer and stops it once the slot's content
    // is read.
    uint32_t want = std::min(size, bufferLength);
    uint32_t got = 0;
    err = pimpl->withOpenSlot(module, 3, store, slot, [&](uint8_t handle) {
        while (got < want) {
            PacketPtr reply;
            // The request names only the handle and no offset, so the replies must be appended in
            // the order they arrive.
            tErr step = pimpl->slotExchange(module, 6, handle, 0, nullptr, 0, 3, &reply);
            if (step != tErrNone) {
                return step;
            }
            if (reply->dataSize <= 3) {
                return tErrUnknown;
            }
            uint32_t n = std::min<uint32_t>(reply->dataSize - 3u, want - got);
            memcpy(buffer + got, reply->data + 3, n);
            got += n;
        }
        return tErrNone;
    });
    if (err != tErrNone) {
        return err;
    }
    *unloaded = got;
    // A buffer too small still yields usable data: with a 60-byte slot and 40 bytes of room, 40
    // bytes are copied, *unloaded is 40 and the result is tErrOverrun.
    return bufferLength < size ? tErrOverrun : tErrNone;
}

// --- factory data ---

tErr Link::impl::factoryExchange(uint8_t module, uint8_t selector, uint8_t length,
                                 const uint8_t* data, PacketPtr* reply) {
    tErr err = owner->sendPacket(module, UEI_CMD_FACTORY_DATA, length, data);
    if (err != tErrNone) {
        return err;
    }
    FactoryMatch m{selector};
    reply->reset(tLink_AwaitFirst(linkId, sFactoryFilter, &m, kReplyMs));
    return *reply ? tErrNone : tErrTimeout;
}

tErr Link::impl::factoryStep(uint8_t module, uint8_t selector, uint8_t length, const uint8_t* data,
                             PacketPtr* reply) {
    tErr err = factoryExchange(module, selector, length, data, reply);
    if (err != tErrNone) {
        return err;
    }
    return sRefused(**reply) ? sDeviceError(**reply, 2) : tErrNone;
}

tErr Link::impl::factoryClose(uint8_t module, uint8_t selector, uint32_t total) {
    // The total goes out high byte first: 300 becomes 0x01, 0x2C.
    uint8_t data[3] = {0x20, uint8_t(total >> 8), uint8_t(total)};
    PacketPtr reply;
    tErr err = factoryExchange(module, selector, sizeof data, data, &reply);
    if (err != tErrNone) {
        return err;
    }
    // only a refusal of the close's own size counts
    return reply->dataSize == 3 && sRefused(*reply) ? sDeviceError(*reply, 2) : tErrNone;
}

tErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, uint32_t bufferLength,
                          uint32_t* received) {
    if (buffer == nullptr || received == nullptr) {
        return tErrParam;
    }
    if (tErr err = pimpl->checkTarget(module); err != tErrNone) {
        return err;
    }
    uint32_t total = 0;
    bool first = true;
    for (;;) {
        // Bit 0x40 marks the first request of a read; the following ones send the plain selector
        // to get the next piece.
        uint8_t request = first ? uint8_t(selector | 0x40) : selector;
        first = false;
        PacketPtr reply;
        tErr err = pimpl->factoryStep(module, selector, 1, &request, &reply);
        if (err != tErrNone) {
            return err;
        }
        uint32_t n = reply->dataSize - kFactoryOverhead;
        if (total + n >= bufferLength && n != 0) {
            return tErrOverrun;
        }
        memcpy(buffer + total, reply->data + kFactoryOverhead, n);
        total += n;
        // A reply that is not full ends the data. When the length is a multiple of 26, an empty
        // reply has to follow: 52 bytes come as 26, 26 and 0. *received is set only after the
        // close succeeds, although the buffer is filled before that.
        if (reply->dataSize < TPACKET_MAX_DATA) {
            break;
        }
    }
    tErr err = pimpl->factoryClose(module, selector, total);
    if (err == tErrNone) {
        *received = total;
    }
    return err;
}

tErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, uint32_t length) {
    if (data == nullptr && length != 0) {
        return tErrParam;
    }
    if (tErr err = pimpl->checkTarget(module); err != tErrNone) {
        return err;
    }
    uint32_t offset = 0;
    // The body runs at least once, so a length of 0 still sends one packet with the start flag and
    // no payload.
    do {
        uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(kFactoryChunk, length - offset));
        // 0x10 marks a write and 0x40 its first packet. With selector 3, 60 bytes go out as 26, 26
        // and 8 under 0x53, 0x13 and 0x13. The array is one byte short of a full packet because
        // sendPacket puts the command in front.
        uint8_t packet[TPACKET_MAX_DATA - 1] = {
            uint8_t((selector | 0x10) | (offset == 0 ? 0x40 : 0))};
        // `data` may be null when length is 0, and memcpy must not be given a null pointer.
        if (chunk != 0) {
            memcpy(packet + 1, data + offset, chunk);
        }
        PacketPtr reply;
        tErr err = pimpl->factoryStep(module, selector, uint8_t(chunk + 1), packet, &reply);
        if (err != tErrNone) {
            return err;
        }
        // An accepted chunk is acknowledged by command and selector alone; a reply with anything
        // more stops the write before the close.
        if (reply->dataSize != 2) {
            return tErrSize;
        }
        offset += chunk;
    } while (offset < length);
    return pimpl->factoryClose(module, selector, length);
}

} // namespace Tornvale::Vellicore
