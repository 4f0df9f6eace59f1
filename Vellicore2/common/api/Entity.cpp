// Entity gets, sets and calls as UEI request and reply packets through the entity's Module.
#include "Entity.h"

#include "tUEI.h"
#include "unix_time.h"

namespace Tornvale::Vellicore {

namespace {
// Command class that storeRequest binds its temporary entity to.
constexpr uint8_t kStoreClass = 0x5C;
// Passed where a stream call takes an option or subindex but this entity does not want to narrow
// to one.
constexpr uint8_t kAny = 0xFF;
} // namespace

// The binding written by init and read by the other calls. The module pointer is borrowed, so the
// destructor frees only this object.
class EntityClass::impl {
  public:
    EntityClass* owner = nullptr;
    Module* module = nullptr;
    uint8_t commandClass = 0;
    uint8_t index = 0;
};

// The entity starts unbound: module stays null, so boundLink gives null until init has run.
EntityClass::EntityClass() : pimpl(new impl) {
    pimpl->owner = this;
}

EntityClass::~EntityClass() {
    delete pimpl;
}

void EntityClass::init(Module* module, uint8_t commandClass, uint8_t index) {
    pimpl->module = module;
    pimpl->commandClass = commandClass;
    pimpl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return pimpl->index;
}
Module* EntityClass::boundModule() const {
    return pimpl->module;
}
// Asks the module for its link on each call instead of keeping a copy. Null means either no module
// or a module without a link. A non-null result also proves that pimpl->module is set, which is
// why callers dereference it with no second check.
Link* EntityClass::boundLink() const {
    return pimpl->module != nullptr ? pimpl->module->getLink() : nullptr;
}
uint8_t EntityClass::commandClass() const {
    return pimpl->commandClass;
}

tErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    return link->sendPacket(pimpl->module->getModuleAddress(), command, length, data);
}

// *length goes in as the number of match bytes and comes back as the reply's data size. The size
// of data is not passed along, so it must have room for a full packet.
tErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    return link->receivePacket(pimpl->module->getModuleAddress(), match, length, data);
}

// Get or set: request with the flags, reply matched on the plain (get) or 0xC0 (set)
// option and the plain index.
tErr EntityClass::request(uint8_t option, uei* record, bool set, bool withSubindex,
                          uint8_t subindex) {
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    // Only the addressing fields are overwritten here; the type and value prepared by the caller
    // are what gets sent.
    record->module = pimpl->module->getModuleAddress();
    record->command = pimpl->commandClass;
    record->option = uint8_t(option | (set ? UEI_OPTION_SET_FLAG : UEI_OPTION_GET_FLAG));
    record->index = uint8_t(pimpl->index | UEI_INDEX_REQUEST_FLAG);
    // With a subindex the link puts that byte between the index and the value, so it cannot be
    // folded into the record's own value.
    tErr err = withSubindex ? link->sendUEI(*record, subindex) : link->sendUEI(*record);
    if (err != tErrNone) {
        return err;
    }
    // The record now turns into the key the reply is compared with, so the request flags must go
    // first. For option 5, a get waits for 5 and a set for 0xC5; with the request's option left in
    // place the reply would not match.
    record->option = set ? uint8_t(option | 0xC0) : option;
    record->index = pimpl->index;
    err = link->receiveUEI(record->module, record->command, record->option, record->index, record);
    // An error reply also counts as a match, so the wait itself ends with tErrNone. The device's
    // code has to be taken from the record, or a refused request would look like success.
    if (err == tErrNone && record->isError()) {
        return record->error();
    }
    return err;
}

tErr EntityClass::getUEI(uint8_t option, uei* record) {
    if (record == nullptr) {
        return tErrParam;
    }
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    // The latest streamed sample answers first.
    uint8_t subindex = record->type == UEI_TYPE_BYTE ? record->value.u8 : 0;
    // A byte record's value doubles as the subindex for the stream lookup; other records look up
    // subindex 0.
    uint32_t cached = 0;
    tErr err = link->getStreamValue(pimpl->module->getModuleAddress(), pimpl->commandClass, option,
                                    pimpl->index, subindex, &cached);
    // Only tErrNotFound leads to a request. Other results end the call here, including
    // tErrStreamStale, which returns the old sample along with the code. Just the value is filled
    // in; the record's type stays as the caller set it.
    if (err != tErrNotFound) {
        record->value.u32 = cached;
        return err;
    }
    // No separate subindex is passed, because a byte record already carries it as its value and
    // the link appends that as the fourth byte.
    return request(option, record, false, false, 0);
}

// The record is both input and output: the reply replaces its type and value, so set them again
// before reusing it.
tErr EntityClass::setUEI(uint8_t option, uei* record) {
    if (record == nullptr) {
        return tErrParam;
    }
    return request(option, record, true, false, 0);
}

tErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
    if (record == nullptr) {
        return tErrParam;
    }
    return request(option, record, true, true, subindex);
}

// A call is a set with a default record, so it also waits for the set reply and returns a device
// error if one comes.
tErr EntityClass::callUEI(uint8_t option) {
    uei record;
    return setUEI(option, &record);
}

namespace {
// The typed setters differ only in the record's type and the width of its value.
template <typename T>
tErr sSetTyped(EntityClass& entity, uint8_t option, bool withSubindex, uint8_t subindex, T value) {
    uei r;
    // The size of T fixes the record type and so the number of value bytes sent: 1, 2, or 4 for
    // the last branch.
    if constexpr (sizeof(T) == 1) {
        r.type = UEI_TYPE_BYTE;
        r.value.u8 = value;
    } else if constexpr (sizeof(T) == 2) {
        r.type = UEI_TYPE_SHORT;
        r.value.u16 = value;
    } else {
        r.type = UEI_TYPE_INT;
        r.value.u32 = value;
    }
    return withSubindex ? entity.setUEI(option, subindex, &r) : entity.setUEI(option, &r);
}
} // namespace

tErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return sSetTyped(*this, option, false, 0, value);
}
// Subindex comes before value and both are uint8_t, so swapped arguments would compile without
// complaint.
tErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return sSetTyped(*this, option, true, subindex, value);
}
tErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return sSetTyped(*this, option, false, 0, value);
}
tErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return sSetTyped(*this, option, true, subindex, value);
}
tErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return sSetTyped(*this, option, false, 0, value);
}
tErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return sSetTyped(*this, option, true, subindex, value);
}

tErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, uint32_t length) {
    // Null data is accepted with length 0; the link then sends one packet holding just the header
    // and a sequence byte.
    if (data == nullptr && length != 0) {
        return tErrParam;
    }
    uei r;
    r.type = UEI_TYPE_BYTES;
    r.value.bytes = const_cast<uint8_t*>(data); // only read when sending
    r.byteCount = length;
    // The link sends all chunks before the single reply is awaited. The record still has the bytes
    // type at that point, so a length above 1000 gets the longer 4000 ms wait.
    return setUEI(option, &r);
}

namespace {
// Subindex gets: a byte record carries the subindex as the request's fourth byte.
uei sGetRecord(bool withSubindex, uint8_t subindex) {
    // Without a subindex the record stays at its defaults. With one, getUEI uses the same byte for
    // the stream lookup and, failing that, for the request.
    uei r;
    if (withSubindex) {
        r.type = UEI_TYPE_BYTE;
        r.value.u8 = subindex;
    }
    return r;
}
// The results for which the record holds a value worth copying out. On the others the caller's
// variable is left untouched.
bool sStores(tErr err) {
    return err == tErrNone || err == tErrStreamStale;
}
} // namespace

namespace {
// The typed getters differ only in the width they keep of the 32-bit value; a stale cached
// value is still handed out together with its result.
template <typename T>
tErr sGetNarrowed(EntityClass& entity, uint8_t option, bool withSubindex, uint8_t subindex,
                  T* value) {
    if (value == nullptr) {
        return tErrParam;
    }
    uei r = sGetRecord(withSubindex, subindex);
    tErr err = entity.getUEI(option, &r);
    // Keeps the low bits of u32 whatever width the device sent: 0x1234 read by getUEI8 gives 0x34.
    // This relies on the reply filter clearing u32 before it stores a narrower value.
    if (sStores(err)) {
        *value = T(r.value.u32);
    }
    return err;
}
} // namespace

tErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return sGetNarrowed(*this, option, false, 0, value);
}
tErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return sGetNarrowed(*this, option, true, subindex, value);
}
tErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return sGetNarrowed(*this, option, false, 0, value);
}
tErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return sGetNarrowed(*this, option, true, subindex, value);
}
tErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return sGetNarrowed(*this, option, false, 0, value);
}
tErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return sGetNarrowed(*this, option, true, subindex, value);
}

tErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t bufferLength,
                              uint32_t* received) {
    // A zero-length buffer is refused up front, so the reassembly below has at least one byte of
    // room.
    if (buffer == nullptr || received == nullptr || bufferLength == 0) {
        return tErrParam;
    }
    *received = 0;
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    // Packets left over from an earlier read of this value that ended early (a buffer too
    // small, a time-out) would otherwise be taken as this reply's continuation.
    link->dropMatchingUEIPackets(pimpl->module->getModuleAddress(), pimpl->commandClass, option,
                                 pimpl->index);
    // This record first serves as the request. Streamed samples are not consulted, so a bytes get
    // goes to the device.
    uei r;
    r.module = pimpl->module->getModuleAddress();
    r.command = pimpl->commandClass;
    r.option = uint8_t(option | UEI_OPTION_GET_FLAG);
    r.index = uint8_t(pimpl->index | UEI_INDEX_REQUEST_FLAG);
    tErr err = link->sendUEI(r);
    if (err != tErrNone) {
        return err;
    }
    // Reassembly state: packets are taken in sequence order into the buffer. The whole
    // reply has the one request's time and a packet limit, so a device that keeps
    // announcing more, or trickles packets, cannot hold the caller.
    r.option = option;
    // From here the record is the filter's working state: byteCount is the buffer's capacity,
    // value.bytes is a write position that moves forward, and received points at the running
    // total. The index loses its request flag to match the replies.
    r.index = pimpl->index;
    r.type = UEI_TYPE_BYTES;
    r.sequence = 0;
    r.moreToCome = false;
    r.byteCount = bufferLength;
    r.value.bytes = buffer;
    r.received = received;
    const uint64_t start = tTime_GetMSTicks();
    // Must follow the type and byteCount assignments, since both decide the time: a 1000-byte
    // buffer gets 1000 ms, a 1001-byte one 4000 ms.
    const uint32_t budget = Link::replyTimeoutMs(r);
    for (uint32_t taken = 1;; ++taken) {
        uint64_t spent = tTime_GetMSTicks() - start;
        // Checked before the subtraction below, which would wrap to a huge wait if spent were
        // larger than budget.
        if (spent >= budget) {
            return tErrTimeout;
        }
        // Each wait gets what is left of the budget, not a fresh time-out. With 700 of 1000 ms
        // used, the next packet has 300 ms.
        err = link->receiveUEI(&r, sUEIBytesFilter, uint32_t(budget - spent));
        if (err != tErrNone) {
            return err;
        }
        bool complete = false;
        // Turns an error packet into its code, ends on the last packet, or moves the expected
        // sequence on by one. taken counts from 1, as the packet limit expects.
        err = sUEIBytesAdvance(r, taken, &complete);
        if (err != tErrNone || complete) {
            return err;
        }
    }
}

tErr EntityClass::getUEIBytesCheck(uint32_t* count, uint32_t itemSize) {
    if (count == nullptr) {
        return tErrParam;
    }
    // An item size of 0 is handled apart to avoid dividing by zero and accepts only an empty
    // reply. With items of 4 bytes, 12 becomes 3, while 10 gives tErrMemory and leaves *count at
    // 10.
    if (itemSize == 0 ? *count != 0 : *count % itemSize != 0) {
        return tErrMemory;
    }
    *count = itemSize == 0 ? 0 : *count / itemSize;
    return tErrNone;
}

tErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    if (value == nullptr) {
        return tErrParam;
    }
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    uei r;
    r.module = pimpl->module->getModuleAddress();
    r.command = pimpl->commandClass;
    // The plain option matches a get reply; a set reply carries 0xC0 as well and is not taken.
    r.option = option;
    r.index = pimpl->index;
    tErr err = link->receiveUEI(r.module, r.command, r.option, r.index, &r);
    if (err != tErrNone) {
        return err;
    }
    // Checked before the store, so *value changes only on success.
    if (r.isError()) {
        return r.error();
    }
    *value = r.value.u32;
    return tErrNone;
}

// Discards queued packets with the plain option of this entity. Set replies have the 0xC0 bits in
// their option and stay queued.
tErr EntityClass::drainUEI(uint8_t option) {
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    return link->dropMatchingUEIPackets(pimpl->module->getModuleAddress(), pimpl->commandClass,
                                        option, pimpl->index);
}

// Switches the stream for this class and index as a whole, with kAny in the option's place.
tErr EntityClass::setStreamEnabled(bool enable) {
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    return link->enableStream(pimpl->module->getModuleAddress(), pimpl->commandClass, kAny,
                              pimpl->index, enable);
}

tErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback,
                                         void* reference) {
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    // The callback is moved into the link, and reference is passed on without being read here.
    return link->registerStreamCallback(pimpl->module->getModuleAddress(), pimpl->commandClass,
                                        option, pimpl->index, enable, std::move(callback),
                                        reference);
}

tErr EntityClass::getStreamStatus(StreamStatusEntry* entries, uint32_t capacity, uint32_t* count) {
    Link* link = boundLink();
    if (link == nullptr) {
        return tErrResource;
    }
    return link->getStreamStatus(pimpl->module->getModuleAddress(), pimpl->commandClass, kAny,
                                 pimpl->index, kAny, entries, capacity, count);
}

// Store requests go to another class on the same module, so the request's own class and index name
// the store. The entity concerned therefore travels in the value, class above index: class 8,
// index 1 is sent as 0x0801.
tErr EntityClass::storeRequest(uint8_t storeOption) {
    if (boundLink() == nullptr) {
        return tErrResource;
    }
    EntityClass store;
    store.init(pimpl->module, kStoreClass, 0);
    return store.setUEI32(storeOption, uint32_t(pimpl->commandClass) << 8 | pimpl->index);
}

// Save, reset and load differ only in the store option, 0, 1 and 2. All three are sets, so they
// wait for the device's answer.
tErr EntityClass::saveEntityToStore() {
    return storeRequest(0);
}
tErr EntityClass::resetEntityToFactoryDefaults() {
    return storeRequest(1);
}
tErr EntityClass::loadEntityFromStore() {
    return storeRequest(2);
}

} // namespace Tornvale::Vellicore
