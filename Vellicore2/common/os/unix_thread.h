// Threads with tErr-style handles.
#pragma once

#include <pthread.h>

// Entry of a thread: receives the argument given to tThread_Create; its
// return value is discarded.
typedef void* (*tThreadProc)(void* argument);

struct tThread {
    pthread_t thread;
};

// Starts a thread running proc(argument). Returns its handle, which the caller
// must pass to tThread_Destroy, or null when the thread cannot be made.
tThread* tThread_Create(tThreadProc proc, void* argument);

// Waits for the thread to end (no time-out), frees the handle, nulls the
// caller's pointer and returns the system's join result (0 on success; EINVAL
// for a null handle).
int tThread_Destroy(tThread** thread);

// Gives up the processor for about 5 microseconds.
void tThread_Yield();
