// Store slots (command byte 4) and factory data (command byte 0x5E) of a simulated device.
// Written from the wire form.
//
// Store slots: numbered byte areas of fixed capacity, grouped in stores. A slot is read or
// written through a handle (0 to 3, at most four open at once). Requests and replies:
//   04 01 ST SL           -> 04 01 ST SL CAP(2)    capacity
//   04 02 ST SL           -> 04 02 ST SL SIZE(2)   bytes held
//   04 03 ST SL           -> 04 03 ST SL H         open for reading from the start
//   04 04 ST SL           -> 04 04 ST SL H         open for writing; the slot becomes empty
//   04 06 H               -> 04 06 H DATA(0..25)   next bytes (none at the end)
//   04 07 H DATA(1..25)   -> 04 07 H SUM           appended; SUM the 8-bit sum of DATA
//   04 08 H               -> 04 08 H 00            closed
// Errors set bit 7 of the sub-command and carry the code after ST SL (sub-commands 1 to 4)
// or after H (6 to 8): 3 no such slot, 2 no such handle, 7 handle open the other way,
// 14 the slot is full, 30 no free handle, 29 unknown sub-command.
//
// Factory data: up to 16 byte blocks, chosen by a selector 0 to 15 (the low 4 bits of the
// request's second byte, whose high bits say what to do). Reply chunks are at most 26 bytes.
//   5E 4S                 -> 5E 0S DATA            read from the start
//   5E 0S                 -> 5E 0S DATA            next chunk of the read (none at the end)
//   5E 5S DATA(0..26)     -> 5E 0S                 start a write with these bytes
//   5E 1S DATA(0..26)     -> 5E 0S                 more bytes of the write
//   5E 20 LEN(2)          -> 5E 0S                 end of the transfer; a write of LEN bytes
//                                                  replaces the block
// Errors: 5E 8S CODE: 7 a continuation without its start, 14 a write beyond 1024 bytes or
// a LEN that is not what was written.
//
// Configuration keys of a [device] (not settable at run time):
//   slots = 0:0:256 0:1:64      STORE:SLOT:CAPACITY, each 0 to 254, capacity up to 65535
//   factory = 0:48656c6c6f      SELECTOR:HEX, the blocks a device starts with
// Behaviour keys (configuration file and the control channel's "set"):
//   slot_fault = none           sum: write replies carry the sum plus one; length: size,
//                               capacity and close replies one byte too long; silent: slot
//                               requests are not answered
//   factory_fault = none        length: write replies one byte too long; error: every
//                               request is answered with error code 31; silent: no answers
#pragma once

#include "SimWire.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vsim {

constexpr uint8_t kCmdStoreSlot = 0x04;
constexpr uint8_t kCmdFactoryData = 0x5E;

struct StoreConfig {
    std::map<std::pair<uint8_t, uint8_t>, uint16_t> slots; // (store, slot) -> capacity
    std::map<uint8_t, std::vector<uint8_t>> factory;       // selector -> bytes
};

// Sets one store configuration key. "" on success, else the reason; "unknown key" for keys
// that are not store keys.
std::string applyStoreKey(StoreConfig& c, const std::string& key, const std::string& value);

struct StoreBehaviour {
    enum class SlotFault { None, Sum, Length, Silent } slotFault = SlotFault::None;
    enum class FactoryFault { None, Length, Error, Silent } factoryFault = FactoryFault::None;
};

std::string applyStoreBehaviour(StoreBehaviour& b, const std::string& key,
                                const std::string& value);

class Store {
  public:
    explicit Store(const StoreConfig& c);

    // Handle one store-slot or factory-data packet to module `address`. Return false when
    // the packet is too short to be a request.
    bool handleSlot(const Packet& in, uint8_t address, const StoreBehaviour& b,
                    std::vector<Packet>& replies);
    bool handleFactory(const Packet& in, uint8_t address, const StoreBehaviour& b,
                       std::vector<Packet>& replies);

    // Contents of a slot or factory block; nullopt for a slot that does not exist.
    std::optional<std::vector<uint8_t>> slot(uint8_t store, uint8_t slot) const;
    std::vector<uint8_t> factory(uint8_t selector) const;
    // Forget every open handle and transfer (the host that held them has gone).
    void closeAll();
    // "key=value" words: opens, writes, reads, closes, errors, factory_reads, factory_writes.
    std::string format() const;

  private:
    struct Slot {
        uint16_t capacity = 0;
        std::vector<uint8_t> bytes;
    };
    struct Handle {
        bool open = false, writing = false;
        std::pair<uint8_t, uint8_t> slot{};
        size_t position = 0;
    };
    // A store-slot request and how it is answered: an answer or an error repeats the
    // request's store and slot, or its handle.
    struct SlotRequest {
        uint8_t address;
        const std::vector<uint8_t>& data;
        bool bySlot;
        std::vector<Packet>& replies;
        uint64_t& errors;
        bool fail(uint8_t code) const;
        bool answer(const std::vector<uint8_t>& tail) const;
    };
    // Sub-commands 1 to 4 (capacity, length, open to read or write) and 6 to 8 (read, write,
    // close an open handle). `longer`: answers with a byte too many, as the fault asks.
    bool handleBySlot(const SlotRequest& r, bool longer);
    bool handleByHandle(const SlotRequest& r, const StoreBehaviour& b, bool longer);

    std::map<std::pair<uint8_t, uint8_t>, Slot> slots_;
    std::array<Handle, 4> handles_{};
    std::map<uint8_t, std::vector<uint8_t>> factory_;
    // the factory transfer in progress
    enum class Transfer { None, Read, Write } transfer_ = Transfer::None;
    uint8_t selector_ = 0;
    size_t cursor_ = 0;
    std::vector<uint8_t> incoming_;
    uint64_t opens_ = 0, writes_ = 0, reads_ = 0, closes_ = 0, errors_ = 0;
    uint64_t factoryReads_ = 0, factoryWrites_ = 0;
};

} // namespace vsim
