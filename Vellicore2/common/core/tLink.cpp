// The link engine: each link's sending and receiving threads, its sync and its heartbeats.
#include "tLink.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tLinkManagerInternal.h"
#include "tLinkRecord.h"
#include "tOwned.h"
#include "tPacketDebug.h"
#include "unix_time.h"

namespace {

using RecordPtr = std::shared_ptr<linkRecord>;

// The threads report ready within a millisecond or so; starts are serialised by the device
// API, so a coarse poll here would cost every later link creation its full interval.
constexpr uint64_t kStartWaitMs = 2000;
constexpr uint64_t kStartPollMs = 1;
constexpr int kSyncPolls = 200;
constexpr uint64_t kPollMs = 10;
constexpr uint64_t kIOErrorBackoffMs = 100;
constexpr uint64_t kSyncSettleMs = 100;
constexpr uint32_t kSendWaitMs = 1000;
constexpr int kSyncQueries = 6;
constexpr size_t kBatchBytes = 4096;
constexpr int kResetTries = 20;
constexpr uint64_t kResetRetryMs = 100;
// Without a readiness wait the receiving thread polls in short naps and counts
// an empty read once the stream has been silent this long, like the wait.
constexpr uint64_t kPollNapMs = 1;
// How long a caller awaiting a packet, and the receiving thread after a caller's write,
// look for a reply before they sleep.
constexpr int64_t kReplySpinUs = 50;

bool sAcceptAll(const tPacket*, void*) {
    return true;
}

int64_t sNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool sValidRecord(const RecordPtr& rec) {
    return rec && rec->check.load() == TLINK_RECORD_CHECK;
}

// Records one packet in the link's debug ring when the ring exists.
void sLogPacket(linkRecord* rec, uint8_t kind, const tPacket* packet) {
    tMutex* lock = rec->logLock.load();
    if (lock == nullptr) {
        return;
    }
    uint8_t wire[TPACKET_MAX_WIRE];
    size_t length = 0;
    if (tPacket_GetBytes(packet, wire, sizeof wire, &length) != tErrNone) {
        return;
    }
    tMutexHold hold(lock);
    if (rec->packetLog != nullptr) {
        tPacketLog_Put(rec->packetLog, kind, static_cast<uint32_t>(length), wire);
    }
}

// Queues a packet for the sending thread; outPending counts it until it is written.
tErr sQueueOut(linkRecord* rec, const tPacket* packet) {
    std::lock_guard<std::mutex> hold(rec->queueLock);
    rec->outPending++;
    tErr err = tPacketFifo_Put(rec->outFifo, packet);
    if (err != tErrNone) {
        rec->outPending--;
    }
    return err;
}

tErr sPutRoute(linkRecord* rec, bool on) {
    uint8_t flag = on ? 1 : 0;
    PacketPtr packet(tPacket_CreateWithData(TPACKET_ADDRESS_ROUTE, 1, &flag));
    if (!packet) {
        return tErrMemory;
    }
    return sQueueOut(rec, packet.get());
}

// --- receiving side ---

void sStartSync(linkRecord* rec) {
    rec->status = linkSyncing;
    rec->syncState = 1;
    tPacket_Reset(rec->assembler);
    tErr err = tErrNone;
    PacketPtr query(tPacket_Create());
    if (!query) {
        return;
    }
    query->address = TPACKET_ADDRESS_QUERY;
    query->index = 2;
    for (int i = 0; i < kSyncQueries; i++) {
        err = sQueueOut(rec, query.get());
    }
    if (err == tErrNone) {
        rec->syncState = 2;
    }
}

// One received byte while synchronising: waits for A, 0, A, 0 with A an even,
// non-zero module address (the device's empty answers to address queries).
void sSyncByte(linkRecord* rec, uint8_t byte) {
    switch (rec->syncState.load()) {
    case 2:
        if (byte != 0 && (byte & 1) == 0) {
            rec->syncByte = byte;
            rec->syncState = 3;
        } else {
            sStartSync(rec);
        }
        break;
    case 3:
        rec->syncState = byte == 0 ? 4 : 1;
        break;
    case 4:
        rec->syncState = byte == rec->syncByte ? 5 : 1;
        break;
    case 5:
        if (byte == 0) {
            rec->syncState = 0;
            rec->status = linkRunning;
        } else {
            rec->syncState = 1;
        }
        break;
    default: // 0, 1 or anything else
        sStartSync(rec);
        break;
    }
}

// Heartbeat back channel: answers a device heartbeat (2 data bytes, the first
// 0) with beat + 2. Returns true when the packet was taken.
bool sHeartbeat(linkRecord* rec, const tPacket* packet) {
    if (packet->dataSize != 2 || packet->data[0] != 0 || rec->heartbeatState.load() >= 2) {
        return false;
    }
    uint8_t beat = packet->data[1];
    if (beat == 0) {
        rec->heartbeatState = 2;
    } else if (beat == 1) {
        rec->heartbeatState = 3;
    }
    const uint8_t reply[2] = {0, static_cast<uint8_t>(beat + 2)};
    PacketPtr answer(tPacket_CreateWithData(packet->address, 2, reply));
    if (!answer) {
        return false; // the state stays raised: later heartbeats reach the caller
    }
    sQueueOut(rec, answer.get());
    rec->heartbeatState = 0;
    return true;
}

tErr sHandleComplete(linkRecord* rec) {
    tPacket* packet = rec->assembler;
    sLogPacket(rec, TPACKETLOG_RECEIVED, packet);
    bool consumed = false;
    {
        tMutexHold hold(rec->filterLock);
        if (rec->userFilter != nullptr) {
            consumed = rec->userFilter(packet, rec->filterReference);
        }
    }
    tErr err = tErrNone;
    if (!consumed && !sHeartbeat(rec, packet)) {
        err = tPacketFifo_Put(rec->inFifo, packet);
    }
    tPacket_Reset(packet);
    return err;
}

void sReceiveByte(linkRecord* rec, uint8_t byte) {
    if (rec->status.load() == linkSyncing) {
        sSyncByte(rec, byte);
        return;
    }
    tErr err = tPacket_AddByte(rec->assembler, byte);
    if (err != tErrNone || (rec->assembler->address & 1) != 0) {
        sStartSync(rec); // lost the packet boundaries
        return;
    }
    if (tPacket_IsComplete(rec->assembler) && sHandleComplete(rec) != tErrNone) {
        rec->status = linkReceiveError;
    }
}

// Waits for the stream after an empty read. Returns true when something may
// be readable; false when the stream stayed silent for the idle bound.
bool sAwaitReadable(linkRecord* rec, uint64_t& silentSince) {
    tErr err = tStream_WaitReadable(rec->stream, TLINK_IDLE_WAIT_MS);
    if (err == tErrNone) {
        return true;
    }
    if (err == tErrNotReady) {
        return false;
    }
    // a transport that cannot wait (or whose wait failed at once): nap, and
    // report silence only after the bound
    uint64_t now = tTime_GetMSTicks();
    if (silentSince == 0) {
        silentSince = now;
    }
    tTime_MSSleep(kPollNapMs);
    if (now - silentSince < TLINK_IDLE_WAIT_MS) {
        return true;
    }
    silentSince = 0;
    return false;
}

void* sInPipe(void* argument) {
    auto* rec = static_cast<linkRecord*>(argument);
    rec->heartbeatState = 0;
    rec->syncByte = 1;
    rec->inReady = true;
    rec->status = linkRunning;
    rec->syncState = 0;
    uint64_t silentSince = 0;
    while (rec->running.load()) {
        uint8_t byte = 0;
        tErr err = tStream_Read(rec->stream, &byte, 1);
        if (err == tErrNotReady) {
            // the stream reads again after a failure: find the packet boundaries
            // now, not only once the device falls quiet
            if (rec->status.load() == linkIOError) {
                sStartSync(rec);
            }
            if (sNowNs() < rec->replyLikelyUntil.load()) {
                std::this_thread::yield(); // a reply is on its way: no sleep
                continue;
            }
            if (sAwaitReadable(rec, silentSince)) {
                continue;
            }
            uint32_t status = rec->status.load();
            if (status == linkSyncing || status == linkIOError) {
                sStartSync(rec);
            }
            continue;
        }
        silentSince = 0;
        if (err != tErrNone) {
            rec->status = linkIOError;
            tTime_MSSleep(kIOErrorBackoffMs);
            continue;
        }
        sReceiveByte(rec, byte);
    }
    return nullptr;
}

// --- sending side ---

void sWritePacket(linkRecord* rec, const tPacket* packet) {
    uint8_t wire[TPACKET_MAX_WIRE];
    size_t length = 0;
    if (tPacket_GetBytes(packet, wire, sizeof wire, &length) == tErrNone) {
        tStream_Write(rec->stream, wire, length); // a failed write is dropped
    }
}

// Writes the packet and as many further queued packets as fit in one batch.
// Returns how many packets it took from the queue besides the first.
uint32_t sWriteBatch(linkRecord* rec, const tPacket* first) {
    uint8_t batch[kBatchBytes];
    size_t used = 0;
    uint32_t taken = 0;
    if (tPacket_GetBytes(first, batch, sizeof batch, &used) != tErrNone) {
        return taken;
    }
    while (used + TPACKET_MAX_WIRE <= kBatchBytes) {
        PacketPtr next(tPacketFifo_Get(rec->outFifo));
        if (!next) {
            break;
        }
        taken++;
        size_t length = 0;
        if (tPacket_GetBytes(next.get(), batch + used, kBatchBytes - used, &length) == tErrNone) {
            used += length;
        }
    }
    tStream_Write(rec->stream, batch, used);
    return taken;
}

// Writes a packet the sending thread took from the queue (with a batch behind it
// when pooling), then releases it.
void sSendTaken(linkRecord* rec, PacketPtr packet, bool mayPool) {
    std::lock_guard<std::mutex> hold(rec->writeLock);
    uint32_t written = 1;
    if (mayPool && rec->pooled.load()) {
        written += sWriteBatch(rec, packet.get());
    } else {
        sWritePacket(rec, packet.get());
    }
    sLogPacket(rec, TPACKETLOG_SENT, packet.get());
    rec->outPending -= written;
}

// An idle sending thread holds nothing, so the count is what the queue holds (a
// queue that overflowed dropped packets the count still had).
void sResyncPending(linkRecord* rec) {
    std::lock_guard<std::mutex> writing(rec->writeLock);
    std::lock_guard<std::mutex> queueing(rec->queueLock);
    rec->outPending = tPacketFifo_GetLength(rec->outFifo);
}

void* sOutPipe(void* argument) {
    auto* rec = static_cast<linkRecord*>(argument);
    rec->outReady = true;
    while (rec->running.load()) {
        PacketPtr packet(tPacketFifo_Await(rec->outFifo, kSendWaitMs));
        if (!packet) {
            sResyncPending(rec);
            continue;
        }
        sSendTaken(rec, std::move(packet), true);
    }
    // what is still queued (the route-off packet) the stop writes once this thread ended
    return nullptr;
}

// Releases what init makes, leaving the stream alone.
void sReleaseParts(linkRecord* rec) {
    tPacketFifoRef in = rec->inFifo.exchange(0);
    tPacketFifoRef out = rec->outFifo.exchange(0);
    if (in != 0) {
        tPacketFifo_Destroy(&in);
    }
    if (out != 0) {
        tPacketFifo_Destroy(&out);
    }
    if (rec->assembler != nullptr) {
        tPacket_Destroy(&rec->assembler);
    }
    // the locks stay: a caller may be using them while the link is reset
    tMutexHold hold(rec->logLock.load()); // none before logging was first enabled
    if (rec->packetLog != nullptr) {
        tPacketLog_Destroy(&rec->packetLog);
    }
}

} // namespace

void tLink_ReleaseRecord(linkRecord* rec) {
    sReleaseParts(rec);
    if (rec->stream != nullptr) {
        tStream_Destroy(&rec->stream);
    }
}

linkRecord::~linkRecord() {
    tLink_ReleaseRecord(this);
    if (filterLock != nullptr) {
        tMutex_Destroy(&filterLock);
    }
    tMutex* lock = logLock.exchange(nullptr);
    if (lock != nullptr) {
        tMutex_Destroy(&lock);
    }
}

tLinkRef tLink_Init(tLinkRef link, tStream* stream) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!rec) {
        return 0;
    }
    // a record that is initialised again (reset) gives up its old parts first
    sReleaseParts(rec.get());
    rec->check = TLINK_RECORD_CHECK;
    rec->id = link;
    rec->running = false;
    if (rec->stream != nullptr && rec->stream != stream) {
        tStream_Destroy(&rec->stream); // the record owns its stream
    }
    rec->stream = stream;
    rec->status = stream != nullptr ? linkStopped : linkNoStream;
    rec->inFifo = tPacketFifo_Create();
    rec->outFifo = tPacketFifo_Create();
    rec->inProc = sInPipe;
    rec->outProc = sOutPipe;
    rec->inReady = false;
    rec->outReady = false;
    rec->heartbeatState = 0;
    rec->syncState = 0;
    {
        tMutexHold hold(rec->filterLock); // none on the first initialisation
        rec->userFilter = nullptr;
        rec->filterReference = nullptr;
    }
    rec->logSize = 0;
    rec->pooled = false;
    rec->outPending = 0;
    rec->assembler = tPacket_Create();
    if (rec->filterLock == nullptr) {
        char name[64];
        std::snprintf(name, sizeof name, "tLink(%p)->userFilterSema",
                      static_cast<void*>(rec.get()));
        rec->filterLock = tMutex_Create(name);
    }
    return link;
}

tErr tLink_Start(tLinkRef link) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec)) {
        return tErrParam;
    }
    if (rec->running.load()) {
        return tErrNone;
    }
    if (rec->stream == nullptr || rec->assembler == nullptr || rec->filterLock == nullptr ||
        rec->inFifo == 0 || rec->outFifo == 0) {
        return tErrParam;
    }
    rec->running = true;
    rec->status = linkStarting;
    rec->heartbeatState = 0;
    rec->inReady = false;
    rec->outReady = false;
    rec->inThread = tThread_Create(rec->inProc, rec.get());
    if (rec->inThread == nullptr) {
        return tErrResource;
    }
    rec->outThread = tThread_Create(rec->outProc, rec.get());
    if (rec->outThread == nullptr) {
        return tErrResource;
    }
    bool ready = false;
    const uint64_t deadline = tTime_GetMSTicks() + kStartWaitMs;
    for (;;) {
        ready = rec->inReady && rec->outReady && rec->status.load() == linkRunning;
        if (ready || tTime_GetMSTicks() >= deadline) {
            break;
        }
        tTime_MSSleep(kStartPollMs);
    }
    if (!ready) {
        return tErrIndexRange;
    }
    return sPutRoute(rec.get(), true);
}

tErr tLink_StopRecord(linkRecord* rec) {
    uint32_t status = rec->status.load();
    if (status == linkStopping || status == linkStopped) {
        return tErrNone;
    }
    rec->status = linkStopping;
    tErr err = tErrNone;
    // a start that failed half-way leaves one thread; it is stopped all the same
    if (rec->inThread != nullptr || rec->outThread != nullptr) {
        // running goes false before the route-off packet is queued, so that
        // the packet's arrival is what wakes the sending thread for its exit
        rec->running = false;
        if (rec->inThread != nullptr && rec->outThread != nullptr) {
            sPutRoute(rec, false);
        }
        // the receiving thread may sit in its idle wait: end it, so that it sees
        // the stop now and not after the wait's time-out
        if (rec->inThread != nullptr && rec->stream != nullptr) {
            tStream_Wake(rec->stream);
        }
        if (rec->inThread != nullptr && tThread_Destroy(&rec->inThread) != 0) {
            err = tErrUnknown;
        }
        if (rec->outThread != nullptr && tThread_Destroy(&rec->outThread) != 0) {
            err = tErrUnknown;
        }
        // What is still queued, the route-off packet among it, is written here, while the
        // stream is still open: only now can nothing come after it, since a sending thread
        // between two packets when running went false may end before that packet comes.
        while (PacketPtr packet{tPacketFifo_Get(rec->outFifo)}) {
            sSendTaken(rec, std::move(packet), false);
        }
        rec->inReady = false;
        rec->outReady = false;
        tPacket_Reset(rec->assembler);
        rec->status = linkStopped;
        rec->heartbeatState = 0;
    }
    rec->running = false;
    // a caller writing directly has finished before the stream may go away
    { std::lock_guard<std::mutex> barrier(rec->writeLock); }
    return err;
}

tErr tLink_Sync(tLinkRef link) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec)) {
        return tErrParam;
    }
    rec->status = linkSyncing;
    tErr result = tErrNotReady;
    for (int i = 0; i < kSyncPolls; i++) {
        if (rec->status.load() == linkRunning) {
            result = tErrNone;
            break;
        }
        tTime_MSSleep(kPollMs);
    }
    // the unused queries and their late answers are not for any caller
    {
        std::lock_guard<std::mutex> hold(rec->queueLock);
        rec->outPending -= tPacketFifo_DrainPackets(rec->outFifo, sAcceptAll, nullptr);
    }
    tTime_MSSleep(kSyncSettleMs);
    tPacketFifo_DrainPackets(rec->inFifo, sAcceptAll, nullptr);
    return result;
}

tErr tLink_Reset(tLinkRef link) {
    linkEntryInfo info{};
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec) || !tLinkManager_GetInfo(link, &info)) {
        return tErrParam;
    }
    tLink_StopRecord(rec.get());
    tLink_ReleaseRecord(rec.get());
    tErr err = tErrParam;
    tStream* stream = nullptr;
    for (int attempt = 0; attempt < kResetTries && stream == nullptr; attempt++) {
        if (attempt > 0) {
            tTime_MSSleep(kResetRetryMs);
        }
        if (info.reopen == nullptr) {
            err = tErrParam; // this kind of link cannot be remade
            continue;
        }
        stream = info.reopen(&info, &err);
    }
    if (stream == nullptr) {
        tLink_Init(link, nullptr);
        rec->status = linkNoStream;
        return err;
    }
    tLink_Init(link, stream);
    return tLink_Start(link);
}

tErr tLink_ForceRoute(tLinkRef link, bool on) {
    linkEntryInfo info{};
    if (!tLinkManager_GetInfo(link, &info)) {
        return tErrNotFound;
    }
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!rec) {
        return tErrParam;
    }
    return sPutRoute(rec.get(), on);
}

uint32_t tLink_GetStatus(tLinkRef link) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    return rec ? rec->status.load() : static_cast<uint32_t>(linkNoStream);
}

tErr tLink_PutPacket(tLinkRef link, const tPacket* packet) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec) || !tVALIDPACKET(packet)) {
        return tErrParam;
    }
    // Nothing waits to be sent and nobody writes: the caller writes, which spares a
    // request the hand-over to the sending thread; a failed write is dropped as there.
    // A write in progress (which may wait for the transport) never holds up a put: the
    // packet is queued behind it. Pooled packets are always queued, for batching.
    std::unique_lock<std::mutex> hold(rec->writeLock, std::try_to_lock);
    if (hold.owns_lock()) {
        if (rec->running.load() && !rec->pooled.load() && rec->outPending.load() == 0 &&
            rec->stream != nullptr) {
            rec->replyLikelyUntil = sNowNs() + kReplySpinUs * 1000;
            sWritePacket(rec.get(), packet);
            sLogPacket(rec.get(), TPACKETLOG_SENT, packet);
            return tErrNone;
        }
        hold.unlock();
    }
    return sQueueOut(rec.get(), packet);
}

tPacket* tLink_GetPacket(tLinkRef link) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    return sValidRecord(rec) ? tPacketFifo_Get(rec->inFifo) : nullptr;
}

tPacket* tLink_AwaitPacket(tLinkRef link, uint32_t timeoutMs) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    return sValidRecord(rec) ? tPacketFifo_Await(rec->inFifo, timeoutMs) : nullptr;
}

tPacket* tLink_GetFirst(tLinkRef link, tPacketFilterProc proc, void* procRef) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    return sValidRecord(rec) ? tPacketFifo_GetFirst(rec->inFifo, proc, procRef) : nullptr;
}

tPacket* tLink_AwaitFirst(tLinkRef link, tPacketFilterProc proc, void* procRef,
                          uint32_t timeoutMs) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec) || proc == nullptr) {
        return nullptr;
    }
    uint64_t start = tTime_GetMSTicks();
    tPacket* found = nullptr;
    // A reply usually follows its request within microseconds: look for it a little
    // while before sleeping, which spares the receiving thread waking this one (costly
    // when the processor it sleeps on has gone idle).
    auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(kReplySpinUs);
    while (rec->running.load() && rec->status.load() == linkRunning &&
           std::chrono::steady_clock::now() < spinUntil) {
        found = tPacketFifo_GetFirst(rec->inFifo, proc, procRef);
        if (found != nullptr) {
            return found;
        }
        std::this_thread::yield();
    }
    while (found == nullptr && rec->running.load() && rec->status.load() == linkRunning) {
        uint64_t elapsed = tTime_GetMSTicks() - start;
        if (elapsed >= timeoutMs) {
            break;
        }
        found = tPacketFifo_AwaitFirst(rec->inFifo, proc, procRef,
                                       static_cast<uint32_t>(timeoutMs - elapsed));
    }
    return found;
}

uint32_t tLink_DrainPackets(tLinkRef link, tPacketFilterProc proc, void* procRef) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    return sValidRecord(rec) ? tPacketFifo_DrainPackets(rec->inFifo, proc, procRef) : 0;
}

tErr tLink_InstallUserPacketFilter(tLinkRef link, tLinkUserFilterProc filter, void* reference) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec) || rec->filterLock == nullptr) {
        return tErrParam;
    }
    tMutexHold hold(rec->filterLock);
    rec->userFilter = filter;
    rec->filterReference = reference;
    return tErrNone;
}

tErr tLink_EnablePooledPackets(tLinkRef link, bool on) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec)) {
        return tErrParam;
    }
    rec->pooled = on;
    return tErrNone;
}

// --- packet debug ring ---

namespace {

// Serialises the first creation of a link's log lock.
std::mutex gLogLockCreation;

} // namespace

tErr tLink_PacketDebug_SetLogSize(tLinkRef link, int32_t size) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec) || (size > 0 && static_cast<uint32_t>(size) > TPACKETLOG_MAX_SIZE)) {
        return tErrParam;
    }
    std::lock_guard<std::mutex> creation(gLogLockCreation);
    tMutexHold hold(rec->logLock.load()); // none before logging was first enabled
    if (rec->packetLog != nullptr) {
        return tErrBusy;
    }
    rec->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    return tErrNone;
}

tErr tLink_PacketDebug_Enable(tLinkRef link) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec)) {
        return tErrParam;
    }
    std::lock_guard<std::mutex> creation(gLogLockCreation);
    if (rec->logLock.load() == nullptr) {
        char name[64];
        std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(rec.get()));
        tMutex* lock = tMutex_Create(name);
        if (lock == nullptr) {
            return tErrResource;
        }
        rec->logLock = lock;
    }
    tMutexHold hold(rec->logLock.load());
    if (rec->packetLog == nullptr) {
        rec->packetLog =
            tPacketLog_Create(rec->logSize != 0 ? rec->logSize : TPACKETLOG_DEFAULT_SIZE);
    }
    if (rec->packetLog == nullptr) {
        return tErrResource;
    }
    rec->packetLog->enabled = 1;
    return tErrNone;
}

namespace {

// Runs `step` on the ring under the log lock; tErrNotReady without ring.
template <typename Step> tErr sWithRing(tLinkRef link, Step step) {
    RecordPtr rec = tLinkManager_GetRecord(link);
    if (!sValidRecord(rec)) {
        return tErrParam;
    }
    tMutex* lock = rec->logLock.load();
    if (lock == nullptr) {
        return tErrNotReady;
    }
    tMutexHold hold(lock);
    return rec->packetLog != nullptr ? step(rec->packetLog) : tErrNotReady;
}

} // namespace

tErr tLink_PacketDebug_Disable(tLinkRef link) {
    return sWithRing(link, [](tPacketLog* ring) {
        ring->enabled = 0;
        return tErrNone;
    });
}

tErr tLink_PacketDebug_Read(tLinkRef link, uint8_t* kind, uint32_t* length, uint8_t* buffer) {
    return sWithRing(link,
                     [&](tPacketLog* ring) { return tPacketLog_Get(ring, kind, length, buffer); });
}

tErr tLink_PacketDebug_Write(tLinkRef link, uint8_t kind, uint32_t length, const uint8_t* bytes) {
    return sWithRing(link,
                     [&](tPacketLog* ring) { return tPacketLog_Put(ring, kind, length, bytes); });
}
