// Monotonic milliseconds and sleeps.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock (CLOCK_MONOTONIC): it does not move when the date is
// set, so time-outs and durations, which are differences of two such values, stay true.
// Its origin is arbitrary; dates written into histories and logs come from the wall clock,
// never from here. 0 when the clock cannot be read.
uint64_t tTime_GetMSTicks();

// Sleeps `milliseconds` (returns at once for 0), in slices below one second,
// resuming after signals.
void tTime_MSSleep(uint64_t milliseconds);

#ifdef VC_TIME_SOURCE_HOOK
// A clock and a sleep other than the system's, for programs that drive the library through
// time-outs without waiting them out; both null restores the system's. Only builds made for
// fuzzing define VC_TIME_SOURCE_HOOK: everywhere else this does not exist, so no program
// of the tool can leave the monotonic clock. Set it while no other thread reads the clock.
using tTimeNowProc = uint64_t (*)();
using tTimeSleepProc = void (*)(uint64_t milliseconds);
void tTime_SetSource(tTimeNowProc now, tTimeSleepProc sleep);
#endif
