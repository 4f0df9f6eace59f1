// Named mutexes with tErr results, and a hold that keeps one for a scope.
//
// Which lock to use:
// - tMutex for the locks of the library's C-style tables and records: the link
//   table, and a link record's user-filter and packet-log locks. They are made with
//   tMutex_Create beside what they guard (a log lock only once logging starts, so
//   the pointer may still be null), carry its name, and check errors: a relock by
//   the holder or an unlock by another thread comes back as a tErr instead of a
//   deadlock. Held for a scope with tMutexHold, never locked and unlocked by hand.
// - std::mutex for a lock that is a member of a C++ class or struct or a static of
//   C++ code (a FIFO's queue lock with its condition variable, a link's write and
//   queue locks, a Link's stream table), held with std::lock_guard or
//   std::unique_lock.
// New code takes std::mutex unless it adds to a table or record whose lock is a
// tMutex already; one lock is never of both kinds.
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

// Holds a tMutex from construction to the end of the scope. The destructor
// unlocks only what the constructor locked: a hold whose lock failed (a null or
// invalid mutex, or one the caller holds already) holds nothing and leaves the
// mutex as it was. A null mutex is allowed, for locks made on first use.
class tMutexHold {
  public:
    explicit tMutexHold(tMutex* mutex) : mutex_(mutex), result_(tMutex_Lock(mutex)) {}
    ~tMutexHold() {
        if (result_ == tErrNone) {
            tMutex_Unlock(mutex_);
        }
    }
    tMutexHold(const tMutexHold&) = delete;
    tMutexHold& operator=(const tMutexHold&) = delete;

    // tErrNone while held, else tMutex_Lock's error.
    tErr result() const { return result_; }

  private:
    tMutex* mutex_;
    tErr result_;
};
