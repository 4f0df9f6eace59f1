// The state of one link, shared by the link engine, link creation and the
// transports' creation functions. Not for callers outside the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "packetfifo.h"
#include "tError.h"
#include "tLink.h"
#include "tPacket.h"
#include "tStream.h"
#include "unix_mutex.h"
#include "unix_thread.h"

struct tPacketLog;

#define TLINK_RECORD_CHECK 0xCEED

// State of one link. Plain fields are written only while the threads are
// stopped (init, reset, destroy); fields the threads and callers share are
// atomic or guarded by the lock named beside them.
struct linkRecord {
    std::atomic<uint16_t> check{0}; // TLINK_RECORD_CHECK once initialised
    uint32_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> status{linkNoStream};
    std::atomic<tPacketFifoRef> inFifo{0};  // received packets
    tPacket* assembler = nullptr;           // receiving thread only
    std::atomic<tPacketFifoRef> outFifo{0}; // packets to send
    tThread* inThread = nullptr;
    tThread* outThread = nullptr;
    tThreadProc inProc = nullptr;
    tThreadProc outProc = nullptr;
    std::atomic<bool> inReady{false};
    std::atomic<bool> outReady{false};
    tStream* stream = nullptr; // read by the receiving, written by the sending thread
    std::atomic<int32_t> heartbeatState{0};
    std::atomic<int32_t> syncState{0};
    uint8_t syncByte = 1;            // receiving thread only
    tPacketLog* packetLog = nullptr; // created once under logLock, then kept
    uint32_t logSize = 0;            // guarded by logLock once it exists
    std::atomic<tMutex*> logLock{nullptr};
    tLinkUserFilterProc userFilter = nullptr; // guarded by filterLock
    void* filterReference = nullptr;          // guarded by filterLock
    tMutex* filterLock = nullptr;
    std::atomic<bool> pooled{false};
    // A caller's packet goes straight to the stream when nothing waits to be sent;
    // otherwise it is queued behind what waits, so the order of puts is the order
    // on the wire.
    std::mutex writeLock; // held for every stream write, by the sending thread and callers
    std::mutex queueLock; // held for outPending together with the puts it counts
    std::atomic<uint32_t> outPending{0}; // queued on outFifo (or taken) and not yet written
    // Until then (steady clock, nanoseconds) a reply to a packet just written is likely:
    // the receiving thread looks for it without sleeping.
    std::atomic<int64_t> replyLikelyUntil{0};

    linkRecord() = default;
    ~linkRecord(); // releases what the record still owns
    linkRecord(const linkRecord&) = delete;
    linkRecord& operator=(const linkRecord&) = delete;
};

// Stops the link's threads (joined; a route-off packet is written first when
// both run). tErrUnknown when a thread could not be joined.
tErr tLink_StopRecord(linkRecord* record);

// Releases what the record holds for its use: its FIFOs (their waiters return),
// the packet assembler, the packet log and the stream. The locks stay, for
// callers that still hold the record. The threads are stopped first.
void tLink_ReleaseRecord(linkRecord* record);
