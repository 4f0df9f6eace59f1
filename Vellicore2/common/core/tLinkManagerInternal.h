// The link table and the link record: shared by the link engine and by the
// creation functions of every transport. Not for callers outside the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "packetfifo.h"
#include "tDefs.h"
#include "tLink.h"
#include "tPacket.h"
#include "tStream.h"
#include "unix_mutex.h"
#include "unix_thread.h"

struct tPacketLog;
struct tServer;
struct linkEntryInfo;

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
    uint8_t syncByte = 1; // receiving thread only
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
    std::mutex writeLock;  // held for every stream write, by the sending thread and callers
    std::mutex queueLock;  // held for outPending together with the puts it counts
    std::atomic<uint32_t> outPending{0}; // queued on outFifo (or taken) and not yet written
    // Until then (steady clock, nanoseconds) a reply to a packet just written is likely:
    // the receiving thread looks for it without sleeping.
    std::atomic<int64_t> replyLikelyUntil{0};

    linkRecord() = default;
    ~linkRecord(); // releases what the record still owns
    linkRecord(const linkRecord&) = delete;
    linkRecord& operator=(const linkRecord&) = delete;
};

// Makes a new stream for an entry whose link is being reset; *error gets the
// reason when it returns null.
typedef tStream* (*tLinkReopenProc)(const linkEntryInfo* entry, tErr* error);
// Releases a link-sharing server attached to an entry.
typedef void (*tLinkServerDestroyProc)(tServer** server);

// One link in the table. Fields are changed only under the table lock; the
// identifiers and the type are fixed at creation.
struct linkEntry {
    tLinkRef id;          // never 0
    tLinkRef pairedLink;  // device link destroyed together with this client link, or 0
    tServer* server;      // link-sharing server of this device link, or null
    uint32_t ident0;      // serial number, or server address for client links
    uint32_t ident1;      // IPv4 address (TCP/IP) or server port (client links)
    uint32_t ident2;      // TCP port (TCP/IP) or client counter (client links)
    linkType type;        // INVALID for a link over a caller's stream
    int16_t useCount;     // holders
    std::shared_ptr<linkRecord> record;
    linkEntry* next;
    tLinkReopenProc reopen;               // how reset makes a new stream; null: it cannot
    tLinkServerDestroyProc serverDestroy; // how `server` is released
};

// Copy of an entry's fixed description, safe to use after the table lock.
struct linkEntryInfo {
    tLinkRef id;
    tLinkRef pairedLink;
    bool hasServer;
    uint32_t ident0, ident1, ident2;
    linkType type;
    int16_t useCount;
    tLinkReopenProc reopen;
};

// Table operations. Each takes the table lock for its own duration only.

// New entry with a fresh record and no holder; returns its reference (0 when
// memory runs out).
tLinkRef tLinkManager_CreateEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2,
                                  linkType type);
// Reference of the newest entry with these identifiers, or 0.
tLinkRef tLinkManager_FindByType(uint32_t ident0, linkType type);
tLinkRef tLinkManager_FindByIdents(uint32_t ident0, uint32_t ident1, uint32_t ident2);
// Copies the entry's description; false for an unknown reference.
bool tLinkManager_GetInfo(tLinkRef link, linkEntryInfo* info);
// Adds delta holders; returns the new count, or -1 for an unknown reference.
int tLinkManager_ChangeUseCount(tLinkRef link, int delta);
// The entry's record (kept alive while the caller holds it), or null.
std::shared_ptr<linkRecord> tLinkManager_GetRecord(tLinkRef link);
// Setters used by the creation functions; tErrParam for an unknown reference.
tErr tLinkManager_SetReopen(tLinkRef link, tLinkReopenProc reopen);
tErr tLinkManager_SetServer(tLinkRef link, tServer* server, tLinkServerDestroyProc destroy);
tErr tLinkManager_SetPairedLink(tLinkRef link, tLinkRef paired);
// Process-wide counter stored in ident2 of each client link; returns the
// current value and advances it.
uint32_t tLinkManager_NextClientCount();

// Engine internals used by the table when a link is destroyed.
tErr tLink_StopRecord(linkRecord* record);
