// Error-checking pthread mutexes with tErr results.
#include "unix_mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Wraps pthread mutexes in checked, named records and translates pthread results into tErr codes.
// tMutex_Create makes an error-checking mutex, and the lock, unlock and destroy functions first
// test the record's check value. tMutex_Lock and tMutex_TryLock share one translation in
// sLockResult, while unlocking and destroying have their own.
bool sValid(const tMutex* mutex) {
    return mutex != nullptr && mutex->check == TMUTEX_CHECK;
}

tErr sLockResult(int rc) {
    switch (rc) {
    case 0:
        return tErrNone;
    case EDEADLK:
        return tErrDuplicate;
    case EBUSY:
        return tErrBusy;
    case EINVAL:
        return tErrParam;
    default:
        return tErrUnknown;
    }
}

} // namespace

tMutex* tMutex_Create(const char* name) {
    // This limit is what lets the strcpy below fit: 255 characters plus the terminator fill the
    // 256-byte array.
    if (name != nullptr && strnlen(name, TMUTEX_MAX_NAME + 1) > TMUTEX_MAX_NAME) {
        return nullptr;
    }
    auto* mutex = static_cast<tMutex*>(std::calloc(1, sizeof(tMutex)));
    if (mutex == nullptr) {
        return nullptr;
    }
    // error checking costs nothing measurable and turns a relock by the owner
    // into a reported error instead of a silent deadlock
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    int rc = pthread_mutex_init(&mutex->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        std::free(mutex);
        return nullptr;
    }
    if (name != nullptr) {
        std::strcpy(mutex->name, name);
    }
    // Set only once the mutex is initialised, so a record passes sValid only when it can be
    // locked.
    mutex->check = TMUTEX_CHECK;
    return mutex;
}

const char* tMutex_Identifier(const tMutex* mutex) {
    return sValid(mutex) ? mutex->name : nullptr;
}

tErr tMutex_Destroy(tMutex** mutex) {
    if (mutex == nullptr || *mutex == nullptr) {
        return tErrParam;
    }
    tMutex* m = *mutex;
    *mutex = nullptr;
    // An invalid record is neither destroyed nor freed, though the caller's pointer is already
    // null.
    if (m->check != TMUTEX_CHECK) {
        return tErrParam;
    }
    // The memory is freed whatever this returns, so no thread may still hold or wait for the
    // mutex.
    int rc = pthread_mutex_destroy(&m->mutex);
    m->check = 0;
    std::free(m);
    switch (rc) {
    case 0:
        return tErrNone;
    case EBUSY:
        return tErrBusy;
    case EAGAIN:
    case ENOMEM:
        return tErrResource;
    case EINVAL:
        return tErrParam;
    default:
        return tErrUnknown;
    }
}

tErr tMutex_Lock(tMutex* mutex) {
    if (!sValid(mutex)) {
        return tErrParam;
    }
    tErr err = sLockResult(pthread_mutex_lock(&mutex->mutex));
    // Blocking locks wait instead of reporting busy, so tErrBusy is kept for tMutex_TryLock.
    return err == tErrBusy ? tErrUnknown : err;
}

tErr tMutex_TryLock(tMutex* mutex) {
    if (!sValid(mutex)) {
        return tErrParam;
    }
    // A try by the thread that already holds the mutex gives tErrBusy, not tErrDuplicate, since
    // pthread_mutex_trylock reports EBUSY for any locked non-recursive mutex.
    return sLockResult(pthread_mutex_trylock(&mutex->mutex));
}

tErr tMutex_Unlock(tMutex* mutex) {
    if (!sValid(mutex)) {
        return tErrParam;
    }
    int rc = pthread_mutex_unlock(&mutex->mutex);
    if (rc == 0) {
        return tErrNone;
    }
    // EPERM comes from the error-checking type when the caller is not the holder.
    return rc == EPERM ? tErrPermission : tErrUnknown;
}
