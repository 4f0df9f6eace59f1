// Handle on one connection to a device: creation from a link specifier, the request and
// reply primitives (UEI, command packets, store slots, factory data), the packet log and
// the streaming of UEI values with callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "discover.h"
#include "tDefs.h"
#include "tError.h"
#include "tPacket.h"

// Network configuration of a link.
struct tEtherConfig {
    uint8_t enabled = 1;       // share direct links through a local server; allow TETHER specs
    uint8_t fallback = 1;      // discoverAndConnect may retry with the other transport family
    uint8_t localOnly = 1;     // a server made for this link binds to loopback only
    uint16_t assignedPort = 0; // TCP port of that server (filled in on creation)
    uint32_t networkInterface = 0x0100007F; // IPv4, network order (127.0.0.1)
};

// Value types of a uei record.
#define UEI_TYPE_VOID 0
#define UEI_TYPE_BYTE 1
#define UEI_TYPE_SHORT 2
#define UEI_TYPE_INT 4
#define UEI_TYPE_BYTES 5

// Largest chunk of a bytes payload per packet (command, option, index, chunk, sequence).
#define UEI_BYTES_CHUNK 24

// One UEI request or reply. In a reply, bit 7 of `index` marks an error reply whose
// device error code stands in value.u8.
struct uei {
    uint8_t module = 0;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    union {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint8_t* bytes; // bytes type: payload to send, or the write position when receiving
    } value{};
    uint8_t sequence = 0;         // bytes reassembly: expected sequence number (7 bits)
    bool moreToCome = false;      // bytes reassembly: continue bit of the last packet taken
    uint32_t byteCount = 0;       // payload length when sending, capacity when receiving
    uint32_t* received = nullptr; // caller's count of received bytes (bytes replies)
    uint8_t type = UEI_TYPE_VOID;

    bool isError() const { return (index & 0x80) != 0; }
    // The device's code of an error reply; tErrUnknown for one that carries none (code 0),
    // which would otherwise pass for success.
    tErr error() const { return value.u8 != 0 ? static_cast<tErr>(value.u8) : tErrUnknown; }
};

// Elements of a 64-bit stream key; 0xFF in an element stands for any value.
enum STREAM_KEY {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_COMMAND,
    STREAM_KEY_OPTION,
    STREAM_KEY_INDEX,
    STREAM_KEY_SUBINDEX
};

// Kinds of stream packet (data byte 3 of a single sample).
enum STREAM_PACKET : uint8_t {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_BYTE = 1,
    STREAM_PACKET_SHORT = 2,
    STREAM_PACKET_INT = 3,
    STREAM_PACKET_BYTES = 4,
    STREAM_PACKET_BYTE_SUBINDEX = 5,
    STREAM_PACKET_SHORT_SUBINDEX = 6,
    STREAM_PACKET_INT_SUBINDEX = 7,
};

namespace Tornvale::Vellicore {

// Stream callback: runs on the link's worker thread with a packet it must not keep. One
// callback runs at a time. A callback may end the streaming from inside: call disconnect(),
// delete its Link, or unregister the last stream. The stop takes effect when the callback
// returns: it is the last one to run, calls still queued are dropped, and what is called on
// a disconnected Link afterwards returns an error (tErrConnection for requests). After
// deleting its Link a callback must not touch that Link again.
typedef std::function<uint8_t(const tPacket* packet, void* reference)> StreamCallback;

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false; // a sample arrived since the value was last read
    StreamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0; // latest sample
};

struct StreamStatusEntry {
    uint64_t key;
    uint32_t value;
};

// Not copyable: it owns its engine link. Every call runs on the caller's thread and is
// bounded by the time-out named in its contract.
class Link {
  public:
    // Empty link (no engine link) with a copy of the name (at most 1024 characters).
    explicit Link(const char* name);
    // The same, then setLinkSpecifier(spec).
    Link(const linkSpec& spec, const char* name);
    // Removes the stream filter, stops the worker, destroys the engine link.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const char* getName() const;
    // Copies the configuration out; tErrParam for null.
    tErr getConfig(tEtherConfig* config) const;
    // tErrMode while connected.
    tErr setConfig(const tEtherConfig& config);
    // Copies all 128 bytes; tErrNotFound when none is set, tErrParam for null.
    tErr getLinkSpecifier(linkSpec* spec) const;
    // tErrBusy while connected.
    tErr setLinkSpecifier(const linkSpec& spec);

    // --- connection ---
    // Finds the device (by serial number, or with 0 the first of `model`, any when 0),
    // stores its specifier and connects; with fallback on, retries once with the other
    // transport family. tErrNotFound when nothing is found; the TCPIP search takes about
    // 2 s; the link then gets up to 2 s to come up.
    tErr discoverAndConnect(uint32_t transport, uint32_t serialNumber, uint8_t model);
    // Connects with the stored specifier: tErrConfiguration without one, tErrConnection
    // when a link exists already or does not come up within 2 s.
    tErr connect();
    // Uses the other link's engine link; tErrInitialization when it has none.
    tErr connectThroughLinkModule(Link* other);
    bool isConnected() const;
    // Engine status (linkStatus); 8 without a link.
    uint32_t getStatus() const;
    // Destroys the engine link; always tErrNone.
    tErr disconnect();
    // Asks the engine to reset the link; always tErrNone.
    tErr reset();
    // Address query: the source address of the device's empty answer (1000 ms).
    // tErrNotReady (output 0) when not connected or no answer came.
    tErr getModuleAddress(uint8_t* address);

    // --- UEI and packets ---
    // Sends the record as a request (bytes type: one packet per 24-byte chunk).
    // tErrConnection, tErrPacket (module 0 or odd), tErrResource, or the put's result.
    tErr sendUEI(const uei& request);
    // One packet: command, option, index, subindex, value (no bytes form).
    tErr sendUEI(const uei& request, uint8_t subindex);
    // Waits (1000 ms; 4000 ms for bytes records above 1000 bytes) for the first packet
    // `filter` (default sUEIFilter) accepts for `record`, which holds the expected reply
    // and receives the values. tErrTimeout when none comes. module..index are unused.
    tErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                    bool (*filter)(const tPacket*, void*) = nullptr);
    // The same with its own time-out in milliseconds (a multi-packet read waits for each
    // packet with what is left of the whole reply's time).
    tErr receiveUEI(uei* record, bool (*filter)(const tPacket*, void*), uint32_t timeoutMs);
    // The time receiveUEI waits for a reply to `record`: 1000 ms, or 4000 ms for bytes
    // records above 1000 bytes.
    static uint32_t replyTimeoutMs(const uei& record);
    // Drops every queued packet sUEIFilter accepts for this key.
    tErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    // Drops every packet received and not yet taken that `filter` accepts (called with
    // `reference`), without waiting; returns how many (0 without a link).
    uint32_t dropQueuedPackets(bool (*filter)(const tPacket*, void*), void* reference);
    // Command packet: command then up to 27 data bytes (tErrParam above). Put errors are
    // not reported.
    tErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    // Waits 1000 ms for the first packet whose first *length data bytes equal `match`;
    // then *length is its data length and `data` (28 bytes room) gets all its data bytes.
    tErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);

    // --- store slots and factory data ---
    tErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint32_t* size);
    tErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint32_t* size);
    tErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                       uint32_t length);
    tErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                         uint32_t bufferLength, uint32_t* unloaded);
    tErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, uint32_t bufferLength,
                        uint32_t* received);
    tErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, uint32_t length);

    // --- logging and pooling ---
    // Packet log to a text file: tErrConfiguration without a link.
    tErr enablePacketLog(const char* fileName);
    tErr disablePacketLog();
    tErr enablePooledPackets(bool on);

    // --- streaming ---
    static bool isStreamPacket(const tPacket* packet);
    static bool getStreamPacketType(const tPacket* packet, uint8_t* kind);
    static bool isSubindexType(uint8_t kind);
    static bool isStreamSample(const tPacket* packet);
    // tErrPacket (not a stream packet or not a sample), tErrSize (bytes kind).
    static tErr getStreamSample(const tPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, uint32_t element);
    // Wildcard mask i (0..14): 0xFF in the bytes selected by the bits of i + 1.
    static uint64_t getGenericStreamKeyMask(uint32_t i);

    // Subscribes (enable) or unsubscribes a value and tells the device (1000 ms).
    // tErrParam for an odd module or 0xFF.
    tErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, StreamCallback callback, void* reference);
    tErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    tErr isLinkStreaming(uint8_t module, uint8_t* enabled);
    // Latest sample: tErrNone when fresh (then no longer fresh), tErrStreamStale (value
    // still given), tErrNotFound without an entry.
    tErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    tErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry* entries, uint32_t capacity,
                         uint32_t* count);

    // Engine filter for received packets (reference: the impl); true consumes a stream packet.
    static bool linkStreamFilter(const tPacket* packet, void* reference);

    // The engine link, 0 without one.
    tLinkRef getLinkRef() const;
    // Takes over an engine link the caller created (it is destroyed with this Link).
    // tErrConnection when a link exists already.
    tErr adoptLinkRef(tLinkRef link);

    class impl;

  private:
    impl* pimpl;
};

// UEI reply filters (reference: the expected uei record).
bool sUEIFilter(const tPacket* packet, void* reference);
bool sUEIBytesFilter(const tPacket* packet, void* reference);

// Most packets a bytes reply into `capacity` bytes may take: what the chunks of a whole
// buffer need (at least one packet) plus a slack of 2. A device that keeps sending
// continuation packets, empty ones included, is cut off there.
uint32_t sUEIBytesPacketLimit(uint32_t capacity);
// After sUEIBytesFilter took the `taken`-th packet (from 1) of a bytes reply to `record`:
// the device's error code for an error reply (tErrMemory when the buffer was full,
// tErrUnknown when the reply carries code 0);
// tErrNone with *complete set for the last packet; tErrNone with *complete clear and the
// expected sequence advanced when more follow; tErrOverrun when the packet limit is
// reached and the device still announces more.
tErr sUEIBytesAdvance(uei& record, uint32_t taken, bool* complete);

// A link-engine status as a connecting caller sees it: tErrNone for a running link,
// tErrAsyncReturn while it is coming up (stopped, starting, syncing), tErrBusy while it
// stops, tErrConnection for a link without stream or with an I/O or receive error, and
// tErrDuplicate for any other value.
tErr sLinkStatusResult(uint32_t status);

} // namespace Tornvale::Vellicore
