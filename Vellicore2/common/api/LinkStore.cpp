// Link: the store slots and the factory data of a device.
#include <algorithm>
#include <cstring>

#include "Link_private.h"
#include "tUEI.h"

namespace Tornvale::Vellicore {

namespace {

constexpr uint32_t kSlotOpenMs = 3000;
constexpr uint8_t kSlotHandleNone = 255;
constexpr uint8_t kSlotChunk = 25;
constexpr uint8_t kFactoryChunk = 26;
constexpr uint8_t kFactoryOverhead = 2;

struct SlotMatch {
    uint8_t sub;
    uint8_t store; // or the handle for sub-commands 5..8
    uint8_t slot;
};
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
bool sFactoryFilter(const tPacket* packet, void* reference) {
    uint8_t sel = static_cast<FactoryMatch*>(reference)->selector & 0x0F;
    return packet->dataSize >= 2 && packet->data[0] == UEI_CMD_FACTORY_DATA &&
           (packet->data[1] == sel || packet->data[1] == (sel | 0x80));
}

} // namespace

// --- store slots ---

tErr Link::impl::slotRequest(uint8_t module, uint8_t sub, uint8_t a, uint8_t b,
                             const uint8_t* extra, uint8_t extraLength, uint32_t timeoutMs,
                             PacketPtr* reply) {
    uint8_t data[TPACKET_MAX_DATA] = {sub, a, b};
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

uint8_t Link::impl::slotOpen(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot) {
    PacketPtr reply;
    if (slotRequest(module, sub, store, slot, nullptr, 0, kSlotOpenMs, &reply) != tErrNone ||
        !reply || (reply->data[1] & 0x80) != 0 || reply->dataSize < 5) {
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
    return (reply->data[1] & 0x80) != 0 ? sDeviceError(*reply, 3) : tErrNone;
}

tErr Link::impl::slotSizeQuery(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                               uint32_t* size) {
    if (size == nullptr) {
        return tErrParam;
    }
    PacketPtr reply;
    tErr err = slotRequest(module, sub, store, slot, nullptr, 0, kReplyMs, &reply);
    if (err != tErrNone) {
        return err;
    }
    if (!reply) {
        return tErrTimeout; // the size is unknown: success would hand out a stale value
    }
    if ((reply->data[1] & 0x80) != 0) {
        return sDeviceError(*reply, 4);
    }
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
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    uint8_t handle = pimpl->slotOpen(module, 4, store, slot);
    if (handle == kSlotHandleNone) {
        return tErrMedia;
    }
    tErr first = tErrNone;
    for (uint32_t offset = 0; offset < length && first == tErrNone;) {
        uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(kSlotChunk, length - offset));
        PacketPtr reply;
        first = pimpl->slotRequest(module, 7, handle, 0, data + offset, chunk, kReplyMs, &reply);
        if (first != tErrNone) {
            break;
        }
        if (!reply) {
            first = tErrTimeout;
        } else if ((reply->data[1] & 0x80) != 0) {
            first = sDeviceError(*reply, 3);
        } else {
            uint8_t sum = 0;
            for (uint8_t i = 0; i < chunk; i++) {
                sum = static_cast<uint8_t>(sum + data[offset + i]);
            }
            if (reply->dataSize != 4 || reply->data[3] != sum) {
                first = tErrIO;
            }
        }
        offset += chunk;
    }
    tErr closed = pimpl->slotClose(module, handle);
    return first != tErrNone ? first : closed;
}

tErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           uint32_t bufferLength, uint32_t* unloaded) {
    if (buffer == nullptr || unloaded == nullptr) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    uint32_t size = 0;
    tErr err = storeSlotSize(module, store, slot, &size);
    if (err != tErrNone) {
        return err;
    }
    uint8_t handle = pimpl->slotOpen(module, 3, store, slot);
    if (handle == kSlotHandleNone) {
        return tErrMedia;
    }
    uint32_t want = std::min(size, bufferLength);
    uint32_t got = 0;
    tErr first = tErrNone;
    while (got < want && first == tErrNone) {
        PacketPtr reply;
        first = pimpl->slotRequest(module, 6, handle, 0, nullptr, 0, kReplyMs, &reply);
        if (first != tErrNone) {
            break;
        }
        if (!reply) {
            first = tErrTimeout;
        } else if ((reply->data[1] & 0x80) != 0) {
            first = sDeviceError(*reply, 3);
        } else if (reply->dataSize <= 3) {
            first = tErrUnknown;
        } else {
            uint32_t n = std::min<uint32_t>(reply->dataSize - 3u, want - got);
            memcpy(buffer + got, reply->data + 3, n);
            got += n;
        }
    }
    tErr closed = pimpl->slotClose(module, handle);
    if (first != tErrNone) {
        return first;
    }
    if (closed != tErrNone) {
        return closed;
    }
    *unloaded = got;
    return bufferLength < size ? tErrOverrun : tErrNone;
}

// --- factory data ---

tErr Link::impl::factoryClose(uint8_t module, uint8_t selector, uint32_t total) {
    uint8_t data[3] = {0x20, uint8_t(total >> 8), uint8_t(total)};
    tErr err = owner->sendPacket(module, UEI_CMD_FACTORY_DATA, sizeof data, data);
    if (err != tErrNone) {
        return err;
    }
    FactoryMatch m{selector};
    PacketPtr reply(tLink_AwaitFirst(linkId, sFactoryFilter, &m, kReplyMs));
    if (!reply) {
        return tErrTimeout;
    }
    if (reply->dataSize == 3 && (reply->data[1] & 0x80) != 0) {
        return sDeviceError(*reply, 2);
    }
    return tErrNone;
}

tErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, uint32_t bufferLength,
                          uint32_t* received) {
    if (buffer == nullptr || received == nullptr) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    uint32_t total = 0;
    bool first = true;
    FactoryMatch m{selector};
    for (;;) {
        uint8_t request = first ? uint8_t(selector | 0x40) : selector;
        first = false;
        tErr err = sendPacket(module, UEI_CMD_FACTORY_DATA, 1, &request);
        if (err != tErrNone) {
            return err;
        }
        PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, sFactoryFilter, &m, kReplyMs));
        if (!reply) {
            return tErrTimeout;
        }
        if ((reply->data[1] & 0x80) != 0) {
            return sDeviceError(*reply, 2);
        }
        uint32_t n = reply->dataSize - kFactoryOverhead;
        if (total + n >= bufferLength && n != 0) {
            return tErrOverrun;
        }
        memcpy(buffer + total, reply->data + kFactoryOverhead, n);
        total += n;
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
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    FactoryMatch m{selector};
    uint32_t offset = 0;
    do {
        uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(kFactoryChunk, length - offset));
        uint8_t packet[TPACKET_MAX_DATA - 1] = {
            uint8_t((selector | 0x10) | (offset == 0 ? 0x40 : 0))};
        if (chunk != 0) {
            memcpy(packet + 1, data + offset, chunk);
        }
        tErr err = sendPacket(module, UEI_CMD_FACTORY_DATA, uint8_t(chunk + 1), packet);
        if (err != tErrNone) {
            return err;
        }
        PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, sFactoryFilter, &m, kReplyMs));
        if (!reply) {
            return tErrTimeout;
        }
        if ((reply->data[1] & 0x80) != 0) {
            return sDeviceError(*reply, 2);
        }
        if (reply->dataSize != 2) {
            return tErrSize;
        }
        offset += chunk;
    } while (offset < length);
    return pimpl->factoryClose(module, selector, length);
}
} // namespace Tornvale::Vellicore
