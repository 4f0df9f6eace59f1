// Monotonic milliseconds and sleeps over clock_gettime and nanosleep.
#include "unix_time.h"

#include <atomic>
#include <cerrno>
#include <time.h>

#ifdef VC_TIME_SOURCE_HOOK
namespace {

// Reads monotonic milliseconds and sleeps in short slices; where the hook is compiled in, both
// functions first look for a replacement here and use it instead of the system's.
std::atomic<tTimeNowProc> sNow{nullptr};
std::atomic<tTimeSleepProc> sSleep{nullptr};

} // namespace

void tTime_SetSource(tTimeNowProc now, tTimeSleepProc sleep) {
    sNow.store(now, std::memory_order_release);
    sSleep.store(sleep, std::memory_order_release);
}
#endif

uint64_t tTime_GetMSTicks() {
#ifdef VC_TIME_SOURCE_HOOK
    if (tTimeNowProc now = sNow.load(std::memory_order_acquire))
        return now();
#endif
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    // Rounded down to whole milliseconds: 2 s and 5999999 ns give 2005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void tTime_MSSleep(uint64_t milliseconds) {
#ifdef VC_TIME_SOURCE_HOOK
    if (tTimeSleepProc sleep = sSleep.load(std::memory_order_acquire)) {
        sleep(milliseconds);
        return;
    }
#endif
    uint64_t remainingUs = milliseconds * 1000u;
    while (remainingUs > 0) {
        // nanosleep needs tv_nsec below 1000000000, hence the cap: 2500 ms runs as slices of
        // 999999, 999999 and 500002 us.
        uint64_t slice = remainingUs > 999999u ? 999999u : remainingUs;
        struct timespec want {
            0, static_cast<long>(slice * 1000u)
        };
        struct timespec left {};
        while (nanosleep(&want, &left) != 0 && errno == EINTR) {
            // Continues with the unslept rest, so signals do not lengthen the slice.
            want = left;
        }
        remainingUs -= slice;
    }
}
