// What the parts of Link share: the state behind a Link, with the helpers of its request
// and reply sequences. Private to the device classes; not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// A stream callback queued for the worker thread, with its own copy of the packet.
struct asyncPacket {
    StreamCallback callback;
    void* reference = nullptr;
    tPacket* packet = nullptr;
};

// The stream worker's state, shared by the Link and the worker thread: a callback may stop
// the worker or delete its Link, and the thread still finishes the call that runs.
struct AsyncWorker {
    LocklessQueue_SPSC<asyncPacket> queue{kAsyncSlots};
    std::atomic<bool> stop{false};
};

class Link::impl {
  public:
    Link* owner;
    tLinkRef linkId = 0;
    tLogger* logger = nullptr;
    tEtherConfig config;
    std::map<uint64_t, StreamEntry> streams;
    // The worker that runs the stream callbacks, while streams are registered.
    std::shared_ptr<AsyncWorker> async;
    std::thread asyncThread;
    std::mutex streamMutex;
    char* name = nullptr;
    LinkSpecPtr specifier;
    bool filterInstalled = false;

    // Keeps a copy of `text` (at most 1024 characters) as the name.
    impl(Link* link, const char* text);

    // creation and connection (Link.cpp)
    // What every request to a module checks first: tErrConnection when the link does not
    // run, tErrPacket for module 0 or an odd one.
    tErr checkTarget(uint8_t module) const;
    tErr linkCreateHelper();
    tErr waitForLink(int rounds);
    tErr connectHelper();
    tErr discoveryAndConnectHelper(uint32_t transport, uint32_t serialNumber, uint8_t model);
    static tErr readDebugBuffer(tFile* logFile, tLinkRef link);

    // store slots and factory data (LinkStore.cpp)
    // Store-slot request (sub-command `sub`, then a and b: store and slot, or the handle) and
    // the wait for its answer; *reply stays empty when none came.
    tErr slotRequest(uint8_t module, uint8_t sub, uint8_t a, uint8_t b, const uint8_t* extra,
                     uint8_t extraLength, uint32_t timeoutMs, PacketPtr* reply);
    // The same within the reply time, with a missing answer as tErrTimeout and a refusal as
    // the device's code at data byte `codeAt`.
    tErr slotExchange(uint8_t module, uint8_t sub, uint8_t a, uint8_t b, const uint8_t* extra,
                      uint8_t extraLength, uint8_t codeAt, PacketPtr* reply);
    uint8_t slotOpen(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot);
    tErr slotClose(uint8_t module, uint8_t handle);
    // Opens the slot (sub-command 3 to read, 4 to write), runs transfer(handle) and closes
    // the slot again: tErrMedia when it does not open, else the transfer's error or the
    // close's.
    template <typename Transfer>
    tErr withOpenSlot(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, Transfer transfer);
    tErr slotSizeQuery(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint32_t* size);
    // One factory-data packet for `selector` and the wait for its answer (tErrTimeout
    // without one).
    tErr factoryExchange(uint8_t module, uint8_t selector, uint8_t length, const uint8_t* data,
                         PacketPtr* reply);
    // The same with a refusal as the device's code.
    tErr factoryStep(uint8_t module, uint8_t selector, uint8_t length, const uint8_t* data,
                     PacketPtr* reply);
    tErr factoryClose(uint8_t module, uint8_t selector, uint32_t total);

    // streaming (LinkStreaming.cpp)
    // On: starts the worker, then installs the filter. Off: removes the filter (when the
    // link still exists), drops the streams and stops the worker: from any other thread it
    // waits for the worker to end; from a callback (on the worker itself) it lets the thread
    // end on its own once the callback returns, and no queued callback runs after it.
    tErr installStreamFilter(bool on);
    bool streaming() const { return filterInstalled || async != nullptr; }
    void queueAsyncCallback(const StreamEntry& entry, const tPacket* packet);
    static void asyncWork(std::shared_ptr<AsyncWorker> worker);
    void removeStreams(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
};

} // namespace Tornvale::Vellicore
