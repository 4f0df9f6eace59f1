// A live link's receiving path fed with whatever a device, or a link-sharing server's frames,
// may carry: the link synchronises on the device's address answers, assembles packets and
// resynchronises after bytes that make none. Input: frames, each a length byte and that many
// bytes; an empty frame is refused by the stream the way the sharing client refuses one.
// Every packet the link queues must be whole (at most 28 data bytes, even address), and the
// link must take every byte without stalling. Once the link runs, the library's naps and
// back-offs (after a stream error) run on the fuzz clock.
#include "fuzz_clock.h"
#include "fuzz_link.h"
#include "tLink.h"
#include "tLinkCreate.h"
#include "tPacket.h"
#include "tStream.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

namespace {

struct Frames {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> queue;
    size_t position = 0;
    // the link's receiving thread waits in sWait with nothing left to read: it has dealt with
    // every byte it took, so what the input makes is queued by now
    bool idle = false;
};

tErr sGet(uint8_t* byte, void* ref) {
    auto* f = static_cast<Frames*>(ref);
    std::lock_guard<std::mutex> hold(f->lock);
    if (f->queue.empty())
        return tErrNotReady;
    std::vector<uint8_t>& frame = f->queue.front();
    if (frame.empty()) {
        f->queue.pop_front();
        f->changed.notify_all();
        return tErrIndexRange;
    }
    *byte = frame[f->position++];
    if (f->position >= frame.size()) {
        f->queue.pop_front();
        f->position = 0;
        f->changed.notify_all();
    }
    return tErrNone;
}

tErr sWrite(const uint8_t*, size_t, void*) {
    return tErrNone;
}
tErr sPut(uint8_t, void*) {
    return tErrNone;
}

tErr sWait(uint32_t timeoutMs, void* ref) {
    auto* f = static_cast<Frames*>(ref);
    std::unique_lock<std::mutex> hold(f->lock);
    if (f->queue.empty()) {
        f->idle = true;
        f->changed.notify_all();
    }
    bool ready = f->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                     [&] { return !f->queue.empty(); });
    f->idle = false;
    return ready ? tErrNone : tErrNotReady;
}

bool sAny(const tPacket*, void*) {
    return true;
}

struct Setup {
    Frames frames;
    tLinkRef link = 0;
    Setup() {
        link = fuzzlink::createLink(sGet, sPut, sWrite, sWait, &frames);
        // the start waits for the link's threads on the real clock; what follows need not
        fuzzclock::install();
    }
};

} // namespace

// The link frees what an input made on its own threads, often after the input has ended, so
// the check for leaks after each input would suspect every other input and rescan the heap
// for it (most of the run's time). Leaks are still looked for when the process ends, and a
// -detect_leaks given on the command line comes later and wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char noLeakCheckPerInput[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, noLeakCheckPerInput);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = fuzzlink::kept<Setup>();
    {
        std::lock_guard<std::mutex> hold(s.frames.lock);
        // the device's answers to the address queries first, so the link runs
        s.frames.queue.push_back({2, 0, 2, 0});
        size_t at = 0;
        while (at < size) {
            size_t n = data[at++];
            if (n > size - at)
                n = size - at;
            s.frames.queue.emplace_back(data + at, data + at + n);
            at += n;
        }
        s.frames.idle = false;
        s.frames.changed.notify_all();
    }
    {
        // every byte is taken, and dealt with, in bounded time (real time: this is the stall
        // check)
        std::unique_lock<std::mutex> hold(s.frames.lock);
        if (!s.frames.changed.wait_for(hold, std::chrono::seconds(10),
                                       [&] { return s.frames.queue.empty() && s.frames.idle; }))
            abort();
    }
    while (tPacket* p = tLink_AwaitFirst(s.link, sAny, nullptr, 0)) {
        if (p->dataSize > TPACKET_MAX_DATA || (p->address & 1) != 0)
            abort();
        tPacket_Destroy(&p);
    }
    tLink_DrainPackets(s.link, sAny, nullptr);
    return 0;
}
