// CZMQ set-up shared by discovery and link sharing.
#pragma once

#include <atomic>

// Prepares CZMQ for use by the device library: its own signal handling is
// switched off before the first socket is made, so that Ctrl+C and other
// signals reach the program exactly as they would without the library. Safe
// from any thread, any number of times.
void tCzmq_Init();

// For a CZMQ actor that has reported its end over its pipe (zactor_destroy has
// returned): waits until its flag `done`, which it set with release order as it
// ended, is seen, so that what the actor did comes before its record is freed.
// Bounded, in case the actor never ran.
void tCzmq_AwaitActorEnd(const std::atomic<bool>& done);
