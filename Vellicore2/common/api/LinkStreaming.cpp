// Link: streamed UEI values, their cache and the callbacks run on the worker thread.
#include <chrono>
#include <thread>

#include "Link_private.h"
#include "tUEI.h"

namespace Tornvale::Vellicore {

namespace {

// Turns the stream packets a module sends unasked into cached values and callbacks.
// linkStreamFilter runs for packets arriving on the link, packs the address of each stream packet
// into a 64-bit key, stores the sample under that key and queues callbacks for exact and wildcard
// entries. A worker thread takes the queue and runs the callbacks, so user code never runs inside
// the filter. registerStreamCallback starts and stops this machinery and then tells the device,
// while getStreamValue and getStreamStatus only read the cache. The map of streams and the pointer
// to the worker are shared state under streamMutex.
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kAnyElement = 0xFF;
// Cache entries the stream filter may add for keys that only a wildcard subscribed to.
constexpr size_t kMaxStreamEntries = 4096;

// Sample length of each kind, 0 for kinds that are no single sample.
constexpr uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// A stream-command request to the module and the wait for its answer, which has option
// `replyOption`: tErrNone with the answer in *reply, else the send's or the wait's error or
// the device's code for an error answer.
tErr sStreamCommand(Link& link, uint8_t module, uint8_t option, uint8_t type, uint32_t value,
                    uint8_t replyOption, uei* reply) {
    uei request;
    request.module = module;
    request.command = kStreamCommand;
    request.option = option;
    request.index = UEI_INDEX_REQUEST_FLAG;
    request.type = type;
    request.value.u32 = value;
    tErr err = link.sendUEI(request);
    if (err != tErrNone) {
        return err;
    }
    reply->module = module;
    reply->command = kStreamCommand;
    reply->option = replyOption;
    reply->index = 0;
    // The answer comes back with index 0, although the request carried the flag in its index.
    err = link.receiveUEI(module, kStreamCommand, replyOption, 0, reply);
    if (err != tErrNone) {
        return err;
    }
    // A completed exchange can still be a refusal, so the device's own error is looked at only
    // once the wait has succeeded.
    return reply->isError() ? reply->error() : tErrNone;
}

} // namespace

bool Link::isStreamPacket(const tPacket* packet) {
    return tUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const tPacket* packet, uint8_t* kind) {
    if (kind == nullptr) {
        return false;
    }
    *kind = STREAM_PACKET_NONE;
    if (!isStreamPacket(packet)) {
        return false;
    }
    // Byte sequences are recognised before data[3] is read as a kind; a nonzero sequence or
    // continue part is enough.
    if (tUEI_getBytesSequence(packet) != 0 || tUEI_getBytesContinue(packet) != 0) {
        *kind = STREAM_PACKET_BYTES;
        return true;
    }
    uint8_t k = packet->data[3];
    if (k >= 1 && k <= 7) {
        *kind = k;
        return true;
    }
    return false;
}

// Kinds 5 to 7 carry a subindex in data[4], which moves their timestamp from data[4] to data[5].
bool Link::isSubindexType(uint8_t kind) {
    return kind >= 5 && kind <= 7;
}

// Once byte sequences are ruled out the kind is 1 to 7, so it stays within the eight entries of
// kSampleLength. The length must match exactly, not just be long enough.
bool Link::isStreamSample(const tPacket* packet) {
    uint8_t kind = 0;
    return getStreamPacketType(packet, &kind) && kind != STREAM_PACKET_BYTES &&
           packet->dataSize == kSampleLength[kind];
}

// Each output may be null and is then skipped; linkStreamFilter asks for the value alone. All
// checks come before the first write, so on an error the outputs keep what they held.
tErr Link::getStreamSample(const tPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    uint8_t kind = 0;
    if (!getStreamPacketType(packet, &kind)) {
        return tErrPacket;
    }
    if (kind == STREAM_PACKET_BYTES) {
        return tErrSize;
    }
    if (packet->dataSize != kSampleLength[kind]) {
        return tErrPacket;
    }
    // From here p is the same for both layouts: eight timestamp bytes, high word first, then the
    // value at p + 8. A plain sample starts at data[4], one with a subindex at data[5].
    const uint8_t* p = packet->data + (isSubindexType(kind) ? 5 : 4);
    if (timestamp != nullptr) {
        *timestamp = uint64_t(tUEI_RetrieveInt(p)) << 32 | tUEI_RetrieveInt(p + 4);
    }
    if (value != nullptr) {
        switch (kind) {
        case STREAM_PACKET_BYTE:
        case STREAM_PACKET_BYTE_SUBINDEX:
            *value = p[8];
            break;
        case STREAM_PACKET_SHORT:
        case STREAM_PACKET_SHORT_SUBINDEX:
            *value = tUEI_RetrieveShort(p + 8);
            break;
        default:
            *value = tUEI_RetrieveInt(p + 8);
            break;
        }
    }
    if (subindex != nullptr) {
        *subindex = isSubindexType(kind) ? packet->data[4] : 0;
    }
    return tErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high != nullptr) {
        *high = uint32_t(timestamp >> 32);
    }
    if (low != nullptr) {
        *low = uint32_t(timestamp);
    }
}

// Packs the five elements one byte each. Module 2, command 3, option 4, index 0 and subindex 0xFF
// give 0xFF02030400. The casts to 64 bits come before the shifts because a promoted uint8_t is an
// int, too narrow for a shift by 32.
uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 |
           uint64_t(option) << 8 | index;
}

// Elements count in the order module, command, option, index, subindex, the order
// filterActiveStreamKeys compares them in. A number of 5 or more gives 0.
uint8_t Link::getStreamKeyElement(uint64_t key, uint32_t element) {
    static const uint8_t kShift[] = {24, 16, 8, 0, 32};
    return element < 5 ? uint8_t(key >> kShift[element]) : 0;
}

// The bits of i + 1 choose which elements become 0xFF, so i from 0 to 14 covers every combination
// of index, option, command and subindex except none. With i = 7 the bits are 8 and only the
// subindex is widened; with i = 8 they are 9, subindex and index. The module is never widened,
// which fits registerStreamCallback refusing 0xFF as a module.
uint64_t Link::getGenericStreamKeyMask(uint32_t i) {
    if (i > 14) {
        return 0;
    }
    uint32_t bits = i + 1;
    uint64_t mask = 0;
    mask |= (bits & 1) ? 0xFFull : 0;
    mask |= (bits & 2) ? 0xFF00ull : 0;
    mask |= (bits & 4) ? 0xFF0000ull : 0;
    mask |= (bits & 8) ? 0xFF00000000ull : 0;
    return mask;
}

// Runs with streamMutex held by linkStreamFilter. The lock guards `async` and keeps pushes one at
// a time, as a queue with a single producer requires. Entries made by enableStream or added as
// cache have no callback and end here.
void Link::impl::queueAsyncCallback(const StreamEntry& entry, const tPacket* packet) {
    if (!entry.callback || async == nullptr) {
        return;
    }
    asyncPacket item;
    item.callback = entry.callback;
    item.reference = entry.reference;
    // The worker runs later, so it gets its own copy of the packet. Whoever takes the item off the
    // queue destroys that copy.
    item.packet = tPacket_Copy(packet);
    if (item.packet == nullptr) {
        return;
    }
    if (!async->queue.push(item)) {
        tPacket_Destroy(&item.packet); // worker behind: the call is dropped
    }
}

// The shared_ptr is taken by value so that the worker state outlives the Link when the thread has
// been detached.
void Link::impl::asyncWork(std::shared_ptr<AsyncWorker> worker) {
    // the stop is looked at before every call: a callback that stopped the streaming (or
    // deleted the Link) is the last one to run
    while (!worker->stop.load(std::memory_order_acquire)) {
        asyncPacket item;
        if (!worker->queue.pop(item)) {
            // pop does not block, so an empty queue is polled about once a millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The stop may have been set between the loop test and the pop; the item is then only
        // released.
        if (!worker->stop.load(std::memory_order_acquire)) {
            item.callback(item.packet, item.reference);
        }
        tPacket_Destroy(&item.packet);
    }
    // Calls still queued at the stop are released without running.
    asyncPacket item;
    // Nothing is pushed any more at this point: installStreamFilter takes `async` away under the
    // mutex before it sets the stop.
    while (worker->queue.pop(item)) {
        tPacket_Destroy(&item.packet);
    }
}

bool Link::linkStreamFilter(const tPacket* packet, void* reference) {
    if (!isStreamPacket(packet)) {
        return false;
    }
    auto* self = static_cast<impl*>(reference);
    uint8_t kind = 0;
    getStreamPacketType(packet, &kind);
    uint8_t subindex = isSubindexType(kind) ? packet->data[4] : 0;
    // The masks keep the six low bits of the option and the five low bits of the index, so neither
    // can look like the wildcard 0xFF in a key built from a packet.
    uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & 0x3F,
                                   packet->data[2] & 0x1F, subindex);
    uint32_t sample = 0;
    bool isSample = getStreamSample(packet, nullptr, &sample, nullptr) == tErrNone;

    // Held through the lookups and the queueing, so an entry cannot be erased between being found
    // and being used.
    std::lock_guard<std::mutex> guard(self->streamMutex);
    auto exact = self->streams.find(key);
    if (exact != self->streams.end()) {
        self->queueAsyncCallback(exact->second, packet);
        if (isSample) {
            exact->second.value = sample;
            exact->second.fresh = true;
        }
    }
    bool wildcardMatched = false;
    for (uint32_t i = 0; i < 15; i++) {
        // A packet with key 0x02030400 finds, at i = 7, the entry 0xFF02030400 that
        // registerStreamCallback stores for the same module, command, option and index.
        auto it = self->streams.find(key | getGenericStreamKeyMask(i));
        // A command or subindex of 0xFF in the packet itself can make the widened key equal the
        // exact one; that entry has already had its callback queued.
        if (it != self->streams.end() && it != exact) {
            wildcardMatched = true;
            self->queueAsyncCallback(it->second, packet);
        }
    }
    // a device answering a wildcard subscription with ever new keys gets no more
    // cache entries past the bound (callbacks still run)
    if (exact == self->streams.end() && wildcardMatched && isSample &&
        self->streams.size() < kMaxStreamEntries) {
        // The new entry has no callback. It only makes the value readable under its full key
        // through getStreamValue and getStreamStatus.
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = sample;
        self->streams.emplace(key, entry);
    }
    return true;
}

tErr Link::impl::installStreamFilter(bool on) {
    if (on) {
        if (linkId == 0) {
            return tErrConnection;
        }
        // A worker that already runs is kept, so further registrations only install the filter
        // again with the same arguments.
        if (async == nullptr) {
            auto worker = std::make_shared<AsyncWorker>();
            {
                std::lock_guard<std::mutex> guard(streamMutex);
                async = worker;
            }
            // asyncThread holds no running thread here, because the stop path joins or detaches it
            // whenever it clears `async`. Assigning over a joinable std::thread would end the
            // program.
            asyncThread = std::thread(asyncWork, worker);
        }
        tErr err = tLink_InstallUserPacketFilter(linkId, Link::linkStreamFilter, this);
        if (err == tErrNone) {
            filterInstalled = true;
        }
        return err;
    }
    // the filter goes first: the engine waits for a filter call that runs
    tErr err = tErrNone;
    if (linkId != 0 && filterInstalled) {
        err = tLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
    }
    filterInstalled = false;
    std::shared_ptr<AsyncWorker> worker;
    {
        // The lock covers only the hand-over. Joining with it held could deadlock, since a running
        // callback may be waiting for streamMutex in getStreamValue.
        std::lock_guard<std::mutex> guard(streamMutex);
        streams.clear();
        worker = std::move(async);
        async = nullptr;
    }
    if (worker != nullptr) {
        worker->stop.store(true, std::memory_order_release);
        // A thread cannot join itself, so a stop coming from a callback has to detach.
        if (asyncThread.get_id() == std::this_thread::get_id()) {
            asyncThread.detach(); // a callback stops its own worker: it ends after the call
        } else if (asyncThread.joinable()) {
            asyncThread.join();
        }
    }
    return err;
}

void Link::impl::removeStreams(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    std::lock_guard<std::mutex> guard(streamMutex);
    // The keys are gathered before anything is erased, and without locking, because this thread
    // already holds the non-recursive mutex. The wildcard subindex takes both the registration and
    // the values cached per subindex.
    for (uint64_t key :
         owner->filterActiveStreamKeys(module, command, option, index, kAnyElement, false)) {
        streams.erase(key);
    }
}

tErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* reference) {
    if ((module & 1) != 0 || module == kAnyElement) {
        return tErrParam;
    }
    // The subindex is always registered as a wildcard, so one registration serves all subindexes
    // of a stream. A command, option or index of 0xFF widens it in the same way.
    uint64_t key = createStreamKey(module, command, option, index, kAnyElement);
    bool empty = false;
    if (enable) {
        std::lock_guard<std::mutex> guard(pimpl->streamMutex);
        // Registering the same key again replaces its callback and reference and keeps the cached
        // value.
        StreamEntry& entry = pimpl->streams[key];
        entry.key = key;
        entry.callback = std::move(callback);
        entry.reference = reference;
        empty = pimpl->streams.empty();
    } else {
        pimpl->removeStreams(module, command, option, index);
        // Taken only after removeStreams has returned, as that locks the same mutex itself.
        std::lock_guard<std::mutex> guard(pimpl->streamMutex);
        empty = pimpl->streams.empty();
    }
    // The filter is in place before the device is told to start. When the last stream goes, filter
    // and worker are stopped first and the device is told afterwards.
    tErr err = pimpl->installStreamFilter(!empty);
    if (err == tErrNone) {
        // Tell the device: option 1 on / 2 off, the key as value.
        uint8_t onOff = enable ? 1 : 2;
        uei reply;
        // The value is 32 bits wide, so the subindex byte is cut off: key 0xFF02030400 is sent as
        // 0x02030400.
        err = sStreamCommand(*this, module, uint8_t(onOff | UEI_OPTION_SET_FLAG), UEI_TYPE_INT,
                             uint32_t(key), uint8_t(onOff | 0xC0), &reply);
    }
    if (err != tErrNone) {
        // The device did not confirm, so the matching entries go again, including values cached
        // under them.
        pimpl->removeStreams(module, command, option, index);
    }
    return err;
}

tErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(),
                                  nullptr);
}

tErr Link::isLinkStreaming(uint8_t module, uint8_t* enabled) {
    if (enabled == nullptr) {
        return tErrParam;
    }
    uei reply;
    tErr err = sStreamCommand(*this, module, uint8_t(1 | UEI_OPTION_GET_FLAG), UEI_TYPE_VOID, 0, 1,
                              &reply);
    if (err != tErrNone) {
        return err;
    }
    *enabled = reply.value.u8;
    return tErrNone;
}

tErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (value == nullptr) {
        return tErrParam;
    }
    std::lock_guard<std::mutex> guard(pimpl->streamMutex);
    auto it = pimpl->streams.find(createStreamKey(module, command, option, index, subindex));
    if (it == pimpl->streams.end()) {
        return tErrNotFound;
    }
    *value = it->second.value;
    // Each sample is reported as fresh once. Until the next one arrives, further calls still
    // deliver the value but return tErrStreamStale.
    if (it->second.fresh) {
        it->second.fresh = false;
        return tErrNone;
    }
    return tErrStreamStale;
}

// 0xFF in an argument matches anything, whereas a stored 0xFF is matched only by 0xFF. Callers
// that already hold streamMutex must pass lock as false.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    std::unique_lock<std::mutex> guard(pimpl->streamMutex, std::defer_lock);
    if (lock) {
        guard.lock();
    }
    const uint8_t want[5] = {module, command, option, index, subindex};
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : pimpl->streams) {
        bool match = true;
        for (uint32_t e = 0; e < 5 && match; e++) {
            match = want[e] == kAnyElement || getStreamKeyElement(key, e) == want[e];
        }
        if (match) {
            keys.push_back(key);
        }
    }
    return keys;
}

tErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, uint32_t capacity,
                           uint32_t* count) {
    if (!isConnected()) {
        return tErrConnection;
    }
    if (entries == nullptr || count == nullptr || capacity == 0) {
        return tErrParam;
    }
    *count = 0;
    std::vector<uint64_t> keys =
        filterActiveStreamKeys(module, command, option, index, subindex, true);
    std::lock_guard<std::mutex> guard(pimpl->streamMutex);
    for (uint64_t key : keys) {
        // The mutex was free between collecting the keys and this loop, so a key may have been
        // removed meanwhile and is looked up again.
        auto it = pimpl->streams.find(key);
        if (it == pimpl->streams.end()) {
            continue;
        }
        bool wildcard = false;
        for (uint32_t e = 0; e < 5; e++) {
            wildcard = wildcard || getStreamKeyElement(key, e) == kAnyElement;
        }
        // Wildcard entries are subscriptions; samples are stored under the full key of their
        // packet.
        if (wildcard) {
            continue;
        }
        // Reported only when one more entry would not fit. With capacity 2, two matching streams
        // give tErrNone, and three give tErrSize with two entries filled and *count at 2.
        if (*count == capacity) {
            return tErrSize;
        }
        entries[*count] = StreamStatusEntry{key, it->second.value};
        (*count)++;
    }
    return tErrNone;
}
} // namespace Tornvale::Vellicore
