// The device's entities as seen on the wire: UEI requests and replies, the system entity
// (class 3), the I2C entity (class 8, raw command packets), and module information
// (command 0x49). Written from the wire form alone.
//
// UEI request (data bytes): command, option (0x40 get, 0x80 set, low 6 bits the option
// code), index (0x20 marks a request, low 5 bits the entity index), then the value
// big-endian, or a chunk of a byte payload followed by its sequence byte (bits 0 to 6 the
// sequence number, bit 7 set when more packets follow).
// UEI reply: command, option (plain for gets, with 0xC0 for sets and calls), index (low 5
// bits), value. An error reply has bit 7 of its index byte set and the device's error
// code as its only value byte. A byte value goes back in chunks of at most 24 bytes, each
// followed by a sequence byte.
//
// System entity, index 0 (type, access; "call" takes no value):
//    1 module address    u8  get          22 uptime, seconds      u32 get
//    2 router address    u8  get set      23 maximum temperature  s32 get
//    3 heartbeat, 100 ms u8  get set      24 log events           call
//    4 LED               u8  get set      25 unregulated voltage  s32 get
//    6 boot slot         u8  get set      26 unregulated current  s32 get
//    7 firmware version  u32 get          27 temperature          s32 get
//    8 model             u8  get          28 minimum temperature  s32 get
//    9 serial number     u32 get          29 input power source   u8  get
//   10 save settings     call             30 power behaviour      u8  get set
//   11 reset             call             31 power config         bytes get set (4-byte items)
//   12 input voltage     u32 get          32 name                 bytes get set (0..64)
//   13 hardware offset   u8  get          33 power limit          u32 get
//   14 base address      u8  get          34 power limit maximum  u32 get set
//   15 software offset   u8  get set      35 power limit state    u32 get
//   16 router setting    u8  get          37 factory defaults     call
//   20 route to me       u8  set          38 link interface       u8  get set
//   21 input current     u32 get          40 hardware version     u32 get
//                                         41 errors               u32 get
//                                         42 LED max brightness   u8  get set
//                                         43 build                u32 get
//                                         45 protocol features    u32 get
// Settings (router, LED, boot slot, software offset, power behaviour and config, power
// limit maximum, link interface, LED brightness, name) live in three sets: the live one,
// the saved one (save copies live into it; reset and a reboot after an upgrade reload
// live from it) and the factory one (from the configuration; factory defaults copies it
// into live and saved).
//
// Error codes the device answers with: 26 index out of range (entity index not 0), 29
// unknown option, 12 option not gettable or settable, 14 value of the wrong size (or a
// byte value too long), 13 value out of range, 24 byte payload out of sequence.
//
// I2C entity, index 0 (raw packets, all replies at least 5 data bytes, byte 4 the status:
// 0, or 0x80 with an error code):
//   08 IDX ADDR|1 LEN SPEED        -> 08 IDX ADDR|1 COUNT STATUS DATA...   read
//   08 IDX ADDR LEN SPEED DATA...  -> 08 IDX ADDR 00 STATUS                write
//   08 IDX 01 ON                   -> 08 IDX 01 00 STATUS                  pull-ups
// ADDR is the 8-bit bus address (bit 0 the read flag); a target that is not on the bus
// answers status 0x80|6. Each target is a 256-byte register file: the first byte written
// sets its pointer, later bytes are stored from there on; reads return bytes from the
// pointer on. Both advance the pointer.
//
// Module information (replies of exactly these lengths):
//   49 FF                  -> 49 FF BUILD(4)               build number
//   49 01 CMD OPT IDX ACC  -> 49 01 CMD OPT IDX STATUS     0 when the device has the UEI
//                                                          with that access (0x40 get,
//                                                          0x80 set, 0 any), else an error
//   49 04 CLASS            -> 49 04 CLASS COUNT            entities of a class
//   49 05 CLASS SUB        -> 49 05 CLASS SUB COUNT
//   49 06 CLASS SUB        -> 49 06 CLASS SUB GROUP
//
// Behaviour keys (configuration file and the control channel's "set"):
//   uei_fault = 3/9=0x12 ...   requests of command 3, option 9 are answered with an error
//                              reply carrying code 0x12 ("none" clears)
//   uei_lose = 3/43 0x49/255   requests of command 3 option 43, and module information
//                              0x49 sub-command 0xFF, are taken but not answered
//   protocol_features = 0      value of system option 45
//   uei_endless = 3/32         gets of command 3 option 32 are answered with packets that
//                              never end: every 20 ms an empty chunk whose sequence byte
//                              announces more, numbered on, until the next system request
//                              or the end of the connection ("none" clears)
#pragma once

#include "SimWire.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vsim {

class Device;

constexpr uint8_t kClassSystem = 3;
constexpr uint8_t kCmdI2c = 8;
constexpr uint8_t kCmdModuleInfo = 0x49;

// Device error codes used in replies.
enum DeviceError : uint8_t {
    kErrMemory = 1,
    kErrIO = 6,
    kErrPermission = 12,
    kErrRange = 13,
    kErrSize = 14,
    kErrPacket = 24,
    kErrIndexRange = 26,
    kErrInvalidEntity = 28,
    kErrInvalidOption = 29,
};

struct EntityBehaviour {
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> faults; // (command, option) -> error code
    std::set<std::pair<uint8_t, uint8_t>> lose;            // (command, option or sub-command)
    std::set<std::pair<uint8_t, uint8_t>> endless;         // (command, option)
    uint32_t protocolFeatures = 0;
};

// Sets one entity behaviour key. "" on success, else the reason; "unknown key" for keys
// that are not entity keys.
std::string applyEntityBehaviour(EntityBehaviour& b, const std::string& key,
                                 const std::string& value);

// Packs a firmware version into the 32-bit word the device reports: versions from 2.15
// on as 0x2F, major, minor, patch; older ones as major (4 bits), minor (4 bits), patch
// (24 bits).
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch);

// One parsed UEI request.
struct UeiRequest {
    uint8_t command = 0;
    uint8_t option = 0; // code, flags removed
    uint8_t index = 0;  // entity index, flags removed
    bool set = false;   // false: get
    std::vector<uint8_t> value;

    // The option byte a reply carries.
    uint8_t replyOption() const { return set ? static_cast<uint8_t>(option | 0xC0) : option; }
};

// Parses a UEI request; nullopt when the packet is not one (too short, no get or set flag).
std::optional<UeiRequest> parseUei(const Packet& in);

// Reply builders, all from module `address`.
Packet ueiReply(uint8_t address, const UeiRequest& r, const std::vector<uint8_t>& value);
Packet ueiError(uint8_t address, const UeiRequest& r, uint8_t code);
// A byte value as chunks of 24 with sequence bytes (an empty value is one packet).
void ueiBytesReply(uint8_t address, const UeiRequest& r, const std::vector<uint8_t>& bytes,
                   std::vector<Packet>& replies);

// Collects a byte payload that a set spreads over several packets.
class BytesAssembly {
  public:
    enum class Result { More, Done, OutOfSequence, TooLong };
    // Takes one packet's chunk and sequence byte (the request's value). On Done the
    // payload is in `out` and the assembly is empty again.
    Result take(const UeiRequest& r, size_t limit, std::vector<uint8_t>& out);

  private:
    bool active_ = false, broken_ = false, tooLong_ = false;
    uint8_t command_ = 0, option_ = 0, index_ = 0, next_ = 0;
    std::vector<uint8_t> bytes_;
};

// Settings the host may change (see the header comment).
struct SystemSettings {
    uint8_t router = 0;
    uint8_t led = 0;
    uint8_t bootSlot = 0;
    uint8_t softwareOffset = 0;
    uint8_t powerBehaviour = 0;
    std::vector<uint8_t> powerConfig = std::vector<uint8_t>(16, 0);
    uint32_t powerLimitMax = 25000;
    uint8_t linkInterface = 0;
    uint8_t ledMaxBrightness = 255;
    std::string name;
};

struct SystemState {
    SystemSettings live, saved, factory;
    uint8_t routeToMe = 0;
    uint64_t saves = 0, resets = 0, factoryResets = 0, logEvents = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    BytesAssembly pending;
    // An endless reply in progress (uei_endless): the reply's key and next sequence number.
    struct Endless {
        bool on = false;
        uint8_t command = 0, option = 0, index = 0, sequence = 0;
    } endless;

    explicit SystemState(const SystemSettings& factorySettings)
        : live(factorySettings), saved(factorySettings), factory(factorySettings) {}
    // After a reboot: unsaved settings are gone and routing ends.
    void reboot();
    // "key=value" words for the control channel.
    std::string format() const;
};

// One I2C bus of a device: the targets on it and what the host did.
struct I2cBus {
    struct Target {
        std::vector<uint8_t> registers = std::vector<uint8_t>(256, 0);
        uint8_t pointer = 0;
    };
    std::map<uint8_t, Target> targets; // by even bus address
    uint8_t speed = 0;                 // speed setting of the last transfer
    bool pullups = false;
    std::vector<uint8_t> probed; // even bus addresses of every transfer, in order
    uint64_t reads = 0, writes = 0, nacks = 0;

    std::string format() const;
};

// Each handler answers one packet addressed to the device; it returns false when the
// packet is not one it answers (the caller counts it).
bool handleSystem(Device& dev, const Packet& in, std::vector<Packet>& replies);
bool handleI2c(Device& dev, const Packet& in, std::vector<Packet>& replies);
bool handleModuleInfo(Device& dev, const Packet& in, std::vector<Packet>& replies);

// Status byte of the module information's UEI query for the system entity: 0 when
// option `option` of entity `index` exists with `access` (0 any, 0x40 get, 0x80 set),
// else the error code a request for it would get.
uint8_t systemHasUei(uint8_t option, uint8_t index, uint8_t access);

} // namespace vsim
