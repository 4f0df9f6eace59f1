// Runs received packets through a live link's stream filter: key building, exact and
// wildcard lookups, the cache of samples, callbacks queued to the worker. The link runs
// over an in-memory device that answers the stream requests of the set-up, and holds
// three subscriptions in every run: one exact value, a wildcard option and everything of
// the module.
// Input: a sequence of records, each an address byte, a length byte and that many data
// bytes (clipped to 28).
// The filter must take exactly the stream packets, a sample it caches must read back as
// sent, and the cache must stay within its bound.
#include "Link.h"
#include "fuzz_link.h"
#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkManagerInternal.h"
#include "tLinkRecord.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

using Tornvale::Vellicore::Link;

namespace {

constexpr uint8_t kModule = 2;

// The device end, in memory: answers address queries and stream requests.
struct Device {
    std::mutex lock;
    std::condition_variable readable;
    std::deque<uint8_t> toHost;
    std::vector<uint8_t> fromHost;

    void answer(std::initializer_list<uint8_t> bytes) { toHost.insert(toHost.end(), bytes); }
};

tErr sGet(uint8_t* byte, void* ref) {
    auto* d = static_cast<Device*>(ref);
    std::lock_guard<std::mutex> hold(d->lock);
    if (d->toHost.empty()) {
        return tErrNotReady;
    }
    *byte = d->toHost.front();
    d->toHost.pop_front();
    return tErrNone;
}

tErr sWrite(const uint8_t* bytes, size_t n, void* ref) {
    auto* d = static_cast<Device*>(ref);
    std::lock_guard<std::mutex> hold(d->lock);
    d->fromHost.insert(d->fromHost.end(), bytes, bytes + n);
    auto& in = d->fromHost;
    while (in.size() >= 2 && in.size() >= size_t(2 + in[1])) {
        const uint8_t* p = in.data();
        if (p[0] == 0xAD) {
            d->answer({kModule, 0});
        } else if (p[0] == kModule && p[1] >= 2 && p[2] == 0x5D && (p[3] & 0x80) != 0) {
            d->answer({kModule, 3, 0x5D, uint8_t(p[3] | 0xC0), 0});
        }
        in.erase(in.begin(), in.begin() + 2 + p[1]);
    }
    d->readable.notify_all();
    return tErrNone;
}

tErr sPut(uint8_t byte, void* ref) {
    return sWrite(&byte, 1, ref);
}

tErr sWait(uint32_t timeoutMs, void* ref) {
    auto* d = static_cast<Device*>(ref);
    std::unique_lock<std::mutex> hold(d->lock);
    bool ready = d->readable.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                      [&] { return !d->toHost.empty(); });
    return ready ? tErrNone : tErrNotReady;
}

std::atomic<uint64_t> gCalls{0};

uint8_t sCount(const tPacket*, void*) {
    gCalls++;
    return 0;
}

struct Setup {
    Device device;
    Link link{"fuzz"};
    void* filterReference = nullptr;

    Setup() {
        tLinkRef ref = fuzzlink::createLink(sGet, sPut, sWrite, sWait, &device);
        if (link.adoptLinkRef(ref) != tErrNone) {
            abort();
        }
    }
    // Every run starts from the same subscriptions and ends without any, so that what a
    // run allocates it also releases.
    void subscribe() {
        if (link.registerStreamCallback(kModule, 3, 27, 0, true, sCount, nullptr) != tErrNone ||
            link.registerStreamCallback(kModule, 3, 0xFF, 1, true, sCount, nullptr) != tErrNone ||
            link.enableStream(kModule, 0xFF, 0xFF, 0xFF, true) != tErrNone) {
            abort();
        }
        filterReference = tLinkManager_GetRecord(link.getLinkRef())->filterReference;
        if (filterReference == nullptr) {
            abort();
        }
    }
    void unsubscribe() {
        if (link.enableStream(kModule, 0xFF, 0xFF, 0xFF, false) != tErrNone ||
            !link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty()) {
            abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = fuzzlink::kept<Setup>();
    s.subscribe();
    fuzzlink::forEachPacket(data, size, [&](tPacket* p) {
        bool taken = Link::linkStreamFilter(p, s.filterReference);
        if (taken != Link::isStreamPacket(p)) {
            abort();
        }
        uint32_t sample = 0;
        uint8_t subindex = 0;
        bool isSample = Link::getStreamSample(p, nullptr, &sample, &subindex) == tErrNone;
        if (taken && isSample) {
            // a sample of any key of the module is cached (while there is room) as sent
            uint32_t cached = 0;
            tErr err = s.link.getStreamValue(p->address, p->data[0], p->data[1] & 0x3F,
                                             p->data[2] & 0x1F, subindex, &cached);
            bool ours = p->address == kModule;
            if (ours && err == tErrNone && cached != sample) {
                abort();
            }
            if (ours && err == tErrStreamStale) {
                abort(); // fresh from this very packet
            }
        }
    });
    size_t keys = s.link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).size();
    if (keys > 4096) {
        abort();
    }
    s.unsubscribe();
    return 0;
}
