// Wall-clock milliseconds and sleeps.
#pragma once

#include <cstdint>

// Wall-clock time in milliseconds; 0 when the clock cannot be read. Time-outs
// are differences of two such values.
uint64_t tTime_GetMSTicks();

// Sleeps `milliseconds` (returns at once for 0), in slices below one second,
// resuming after signals.
void tTime_MSSleep(uint64_t milliseconds);
