// What the parts of Link share: the state behind a Link, with the helpers of its request
// and reply sequences. Private to the device classes; not installed.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "tLink.h"
#include "tLogger.h"
#include "tOwned.h"
#include "unix_file.h"

namespace Tornvale::Vellicore {

inline constexpr uint32_t kReplyMs = 1000;
inline constexpr uint16_t kAsyncSlots = 500;

inline bool sValidModule(uint8_t module) {
    return module != 0 && (module & 1) == 0;
}

// The device's code from a reply with its error flag set; one that carries none (code 0, or
// a reply too short for the code) is tErrUnknown, never success.
inline tErr sDeviceError(const tPacket& reply, uint8_t at) {
    return reply.dataSize > at && reply.data[at] != 0 ? static_cast<tErr>(reply.data[at])
                                                      : tErrUnknown;
}

// A stream callback queued for the worker thread, with its own copy of the packet.
struct asyncPacket {
    StreamCallback callback;
    void* reference = nullptr;
    tPacket* packet = nullptr;
};

class Link::impl {
  public:
    Link* owner;
    tLinkRef linkId = 0;
    tLogger* logger = nullptr;
    tEtherConfig config;
    std::map<uint64_t, StreamEntry> streams;
    std::thread* asyncThread = nullptr;
    LocklessQueue_SPSC<asyncPacket> asyncQueue{kAsyncSlots};
    std::promise<void> asyncStop;
    std::mutex streamMutex;
    char* name = nullptr;
    LinkSpecPtr specifier;
    bool filterInstalled = false;

    // Keeps a copy of `text` (at most 1024 characters) as the name.
    impl(Link* link, const char* text);

    // creation and connection (Link.cpp)
    tErr linkCreateHelper();
    tErr waitForLink(int rounds);
    tErr connectHelper();
    tErr discoveryAndConnectHelper(uint32_t transport, uint32_t serialNumber, uint8_t model);
    static tErr readDebugBuffer(tFile* logFile, tLinkRef link);

    // store slots and factory data (LinkStore.cpp)
    tErr slotRequest(uint8_t module, uint8_t sub, uint8_t a, uint8_t b, const uint8_t* extra,
                     uint8_t extraLength, uint32_t timeoutMs, PacketPtr* reply);
    uint8_t slotOpen(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot);
    tErr slotClose(uint8_t module, uint8_t handle);
    tErr slotSizeQuery(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint32_t* size);
    tErr factoryClose(uint8_t module, uint8_t selector, uint32_t total);

    // streaming (LinkStreaming.cpp)
    tErr installStreamFilter(bool on);
    void queueAsyncCallback(const StreamEntry& entry, const tPacket* packet);
    static void asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::future<void> stop);
    void removeStreams(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
};

} // namespace Tornvale::Vellicore
