// An entity: one command class and index of a device, reached through its Module by UEI
// gets, sets and calls.
#pragma once

#include <cstdint>

#include "Link.h"
#include "Module.h"

namespace Tornvale::Vellicore {

// Used on one thread at a time. Results are tErr codes: link and time-out errors as the
// Link gives them (every reply is awaited 1000 ms), device errors as the device's code,
// tErrResource for an entity not bound to a connected module's link.
class EntityClass {
  public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    // Binds the entity; the module is not owned and must outlive the entity's calls.
    void init(Module* module, uint8_t commandClass, uint8_t index);
    uint8_t getIndex() const;

    tErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    tErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data);

    // Get request (or the latest streamed sample). A byte record carries a subindex.
    tErr getUEI(uint8_t option, uei* record);
    tErr setUEI(uint8_t option, uei* record);
    tErr setUEI(uint8_t option, uint8_t subindex, uei* record);
    tErr callUEI(uint8_t option);
    tErr setUEI8(uint8_t option, uint8_t value);
    tErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    tErr setUEI16(uint8_t option, uint16_t value);
    tErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    tErr setUEI32(uint8_t option, uint32_t value);
    tErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    tErr setUEIBytes(uint8_t option, const uint8_t* data, uint32_t length);
    // The value is stored on tErrNone and on tErrStreamStale.
    tErr getUEI8(uint8_t option, uint8_t* value);
    tErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    tErr getUEI16(uint8_t option, uint16_t* value);
    tErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    tErr getUEI32(uint8_t option, uint32_t* value);
    tErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    // Multi-packet byte reply into buffer; *received counts the bytes. tErrMemory (the
    // device-style code 1) when the value does not fit; tErrOverrun when the device
    // announces more packets than the buffer can need (sUEIBytesPacketLimit); tErrTimeout
    // when the whole reply has not come within the request's time-out (1000 ms, 4000 ms
    // above 1000 bytes), however often packets arrive.
    tErr getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t bufferLength, uint32_t* received);
    // Turns a byte count into an item count: 1 when it is not a whole multiple.
    tErr getUEIBytesCheck(uint32_t* count, uint32_t itemSize);
    // Waits for a reply of this option without sending; `unused` is not used.
    tErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused);
    tErr drainUEI(uint8_t option);

    tErr setStreamEnabled(bool enable);
    tErr registerOptionCallback(uint8_t option, bool enable, StreamCallback callback,
                                void* reference);
    tErr getStreamStatus(StreamStatusEntry* entries, uint32_t capacity, uint32_t* count);

    tErr saveEntityToStore();
    tErr resetEntityToFactoryDefaults();
    tErr loadEntityFromStore();

    class impl;

  protected:
    Module* boundModule() const;
    Link* boundLink() const;
    uint8_t commandClass() const;

  private:
    tErr request(uint8_t option, uei* record, bool set, bool withSubindex, uint8_t subindex);
    tErr storeRequest(uint8_t storeOption);
    impl* pimpl;
};

} // namespace Tornvale::Vellicore
