// Named mutexes with tErr results.
#pragma once

#include <pthread.h>

#include "tError.h"

#define TMUTEX_MAX_NAME 255
#define TMUTEX_CHECK 0x3A7E

// A non-recursive mutex that reports relocking by its owner and unlocking by
// another thread instead of deadlocking or corrupting its state.
struct tMutex {
    pthread_mutex_t mutex;
    char name[TMUTEX_MAX_NAME + 1]; // empty for an unnamed mutex
    uint16_t check;                 // TMUTEX_CHECK while valid
};

// New unlocked mutex named `name` (null for none); the caller destroys it
// with tMutex_Destroy. Null when the name is longer than 255 characters or
// the system refuses.
tMutex* tMutex_Create(const char* name);

// The mutex's name (empty text for none; null for an invalid mutex).
const char* tMutex_Identifier(const tMutex* mutex);

// Frees the mutex and nulls the caller's pointer in every case. tErrParam for
// a null mutex; a held mutex gives tErrBusy, other system failures tErrResource,
// tErrParam or tErrUnknown.
tErr tMutex_Destroy(tMutex** mutex);

// Blocks until the mutex is held. tErrParam for an invalid mutex, tErrDuplicate
// when the caller already holds it, tErrUnknown for other failures.
tErr tMutex_Lock(tMutex* mutex);

// As tMutex_Lock, but returns tErrBusy at once when another holder has it.
tErr tMutex_TryLock(tMutex* mutex);

// Releases the mutex. tErrParam for an invalid mutex, tErrPermission when the
// caller does not hold it, tErrUnknown for other failures.
tErr tMutex_Unlock(tMutex* mutex);
