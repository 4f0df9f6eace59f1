// A clock for fuzz targets that drive the library into its time-outs: it moves only when
// something sleeps, by the whole sleep at once, so a wait of seconds costs no real time and a
// time-out is reached after as many reads as the code tries, not after its milliseconds.
#pragma once

#include "unix_time.h"

#include <atomic>
#include <cstdint>

namespace fuzzclock {

inline std::atomic<uint64_t> gNow{1000};

inline uint64_t now() {
    return gNow.load(std::memory_order_relaxed);
}

inline void sleep(uint64_t milliseconds) {
    gNow.fetch_add(milliseconds, std::memory_order_relaxed);
}

// Puts the library on this clock. Call it once no thread that must meet a real deadline
// (a link's start) is waiting any more.
inline void install() {
    tTime_SetSource(now, sleep);
}

} // namespace fuzzclock
