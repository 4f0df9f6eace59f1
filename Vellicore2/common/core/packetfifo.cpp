// Packet FIFOs: a process-wide map from reference to queue, and the queues themselves.
#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "tOwned.h"

namespace {

// One queued packet and its place in the sequence of puts to its FIFO.
struct SerialPacket {
    int64_t id;
    PacketPtr packet;
};

struct packetFifo {
    std::deque<SerialPacket> queue;  // guarded by lock; oldest first, ids increasing
    std::condition_variable changed; // a packet was added or the FIFO was destroyed
    std::mutex lock;
    // Changed only under lock; atomic so that reads outside it are well defined.
    std::atomic<bool> alive{true};
    std::atomic<int64_t> windowStart{0}; // id of the front entry, nextId when empty
    std::atomic<int64_t> nextId{0};      // id of the next packet put

    // Caller holds lock.
    void syncWindow() { windowStart = queue.empty() ? nextId.load() : queue.front().id; }

    // Caller holds lock.
    void clearAndSyncWindow() {
        queue.clear();
        syncWindow();
    }

    // Hands out a copy of the entry and drops it. When the copy cannot be made the entry
    // stays queued and the result is null. Caller holds lock.
    tPacket* take(std::deque<SerialPacket>::iterator entry) {
        tPacket* copy = tPacket_Copy(entry->packet.get());
        if (!copy)
            return nullptr;
        queue.erase(entry);
        syncWindow();
        return copy;
    }
};

// The map outlives every static destructor: link threads may still reach it while the
// process exits.
struct FifoDictionary {
    std::mutex gpPacketFifoDictionaryMutex;
    std::map<tPacketFifoRef, std::shared_ptr<packetFifo>> gpPacketFifoDictionary;
    std::atomic<tPacketFifoRef> gpSequentialId{1};
};

FifoDictionary& sDictionary() {
    static FifoDictionary* dictionary = new FifoDictionary;
    return *dictionary;
}

// The FIFO behind a reference, held so that it stays alive while the caller works on it
// even if it is destroyed meanwhile. Null when unknown.
std::shared_ptr<packetFifo> sFind(tPacketFifoRef ref) {
    FifoDictionary& dict = sDictionary();
    std::lock_guard<std::mutex> guard(dict.gpPacketFifoDictionaryMutex);
    auto found = dict.gpPacketFifoDictionary.find(ref);
    if (found == dict.gpPacketFifoDictionary.end())
        return nullptr;
    return found->second;
}

// First entry with an id above `after`; ids increase from front to back.
std::deque<SerialPacket>::iterator sFirstAfter(std::deque<SerialPacket>& queue, int64_t after) {
    return std::partition_point(queue.begin(), queue.end(),
                                [after](const SerialPacket& entry) { return entry.id <= after; });
}

} // namespace

tPacketFifoRef tPacketFifo_Create() {
    try {
        FifoDictionary& dict = sDictionary();
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::mutex> guard(dict.gpPacketFifoDictionaryMutex);
        tPacketFifoRef ref = dict.gpSequentialId++;
        if (ref == 0)
            ref = dict.gpSequentialId++;
        dict.gpPacketFifoDictionary.emplace(ref, std::move(fifo));
        return ref;
    } catch (...) {
        return 0;
    }
}

tErr tPacketFifo_Destroy(tPacketFifoRef* ref) {
    if (!ref)
        return tErrParam;
    try {
        std::shared_ptr<packetFifo> fifo;
        {
            FifoDictionary& dict = sDictionary();
            std::lock_guard<std::mutex> guard(dict.gpPacketFifoDictionaryMutex);
            auto found = dict.gpPacketFifoDictionary.find(*ref);
            if (found == dict.gpPacketFifoDictionary.end())
                return tErrNotFound;
            fifo = std::move(found->second);
            dict.gpPacketFifoDictionary.erase(found);
        }
        {
            std::lock_guard<std::mutex> guard(fifo->lock);
            fifo->clearAndSyncWindow();
            fifo->alive = false;
        }
        fifo->changed.notify_all();
        *ref = 0;
        return tErrNone;
    } catch (...) {
        return tErrUnknown;
    }
}

tErr tPacketFifo_Put(tPacketFifoRef ref, const tPacket* packet) {
    if (!tVALIDPACKET(packet))
        return tErrParam;
    try {
        std::shared_ptr<packetFifo> fifo = sFind(ref);
        if (!fifo)
            return tErrParam;
        {
            std::lock_guard<std::mutex> guard(fifo->lock);
            // A put that raced with destroy must not park a packet in a dead queue.
            if (!fifo->alive)
                return tErrParam;
            PacketPtr copy(tPacket_Copy(packet));
            if (!copy)
                return tErrParam;
            try {
                fifo->queue.push_back(SerialPacket{fifo->nextId.load(), std::move(copy)});
            } catch (const std::bad_alloc&) {
                return tErrResource;
            }
            ++fifo->nextId;
            fifo->syncWindow();

            // overflow: a reader that has fallen this far behind gets a clean start
            if (fifo->queue.size() > PACKET_FIFO_LIMIT) {
                fifo->clearAndSyncWindow();
                return tErrNone;
            }
        }
        fifo->changed.notify_all();
        return tErrNone;
    } catch (...) {
        return tErrUnknown;
    }
}

tPacket* tPacketFifo_Get(tPacketFifoRef ref) {
    try {
        std::shared_ptr<packetFifo> fifo = sFind(ref);
        if (!fifo)
            return nullptr;
        std::lock_guard<std::mutex> guard(fifo->lock);
        if (fifo->queue.empty())
            return nullptr;
        return fifo->take(fifo->queue.begin());
    } catch (...) {
        return nullptr;
    }
}

tPacket* tPacketFifo_Await(tPacketFifoRef ref, uint32_t timeoutMs) {
    try {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::shared_ptr<packetFifo> fifo = sFind(ref);
        if (!fifo)
            return nullptr;
        std::unique_lock<std::mutex> guard(fifo->lock);
        fifo->changed.wait_until(guard, deadline,
                                 [&] { return !fifo->queue.empty() || !fifo->alive; });
        if (fifo->queue.empty())
            return nullptr;
        return fifo->take(fifo->queue.begin());
    } catch (...) {
        return nullptr;
    }
}

tPacket* tPacketFifo_GetFirst(tPacketFifoRef ref, tPacketFilterProc proc, void* procRef) {
    if (!proc)
        return nullptr;
    try {
        std::shared_ptr<packetFifo> fifo = sFind(ref);
        if (!fifo)
            return nullptr;
        std::lock_guard<std::mutex> guard(fifo->lock);
        auto& queue = fifo->queue;
        for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
            if (proc(entry->packet.get(), procRef))
                return fifo->take(entry);
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

tPacket* tPacketFifo_AwaitFirst(tPacketFifoRef ref, tPacketFilterProc proc, void* procRef,
                                uint32_t timeoutMs) {
    if (!proc)
        return nullptr;
    try {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::shared_ptr<packetFifo> fifo = sFind(ref);
        if (!fifo)
            return nullptr;
        std::unique_lock<std::mutex> guard(fifo->lock);
        auto& queue = fifo->queue;

        // Ids survive removals and overflow, so everything at or below lastExamined has been
        // judged already, wherever it now sits in the queue.
        int64_t lastExamined = fifo->windowStart - 1;
        for (;;) {
            for (auto entry = sFirstAfter(queue, lastExamined); entry != queue.end(); ++entry) {
                lastExamined = entry->id;
                if (proc(entry->packet.get(), procRef))
                    return fifo->take(entry);
            }
            if (!fifo->alive || std::chrono::steady_clock::now() >= deadline)
                return nullptr;
            fifo->changed.wait_until(guard, deadline);
        }
    } catch (...) {
        return nullptr;
    }
}

uint32_t tPacketFifo_DrainPackets(tPacketFifoRef ref, tPacketFilterProc proc, void* procRef) {
    if (!proc)
        return 0;
    try {
        std::shared_ptr<packetFifo> fifo = sFind(ref);
        if (!fifo)
            return 0;
        std::lock_guard<std::mutex> guard(fifo->lock);
        // remove_if asks the predicate exactly once per entry and keeps the rest in order
        size_t removed = std::erase_if(fifo->queue, [&](const SerialPacket& entry) {
            return proc(entry.packet.get(), procRef);
        });
        fifo->syncWindow();
        return static_cast<uint32_t>(removed);
    } catch (...) {
        return 0;
    }
}

uint32_t tPacketFifo_GetLength(tPacketFifoRef ref) {
    try {
        std::shared_ptr<packetFifo> fifo = sFind(ref);
        if (!fifo)
            return 0;
        std::lock_guard<std::mutex> guard(fifo->lock);
        return static_cast<uint32_t>(fifo->queue.size());
    } catch (...) {
        return 0;
    }
}
