// Threads over pthreads with tErr-style handles.
#include "unix_thread.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

// Wraps a joinable pthread in a heap-allocated handle: creation frees the handle again if the
// thread cannot start, and destruction joins the thread before freeing it.
tThread* tThread_Create(tThreadProc proc, void* argument) {
    if (proc == nullptr) {
        return nullptr;
    }
    auto* handle = static_cast<tThread*>(std::calloc(1, sizeof(tThread)));
    if (handle == nullptr) {
        return nullptr;
    }
    if (pthread_create(&handle->thread, nullptr, proc, argument) != 0) {
        std::free(handle);
        return nullptr;
    }
    return handle;
}

int tThread_Destroy(tThread** thread) {
    if (thread == nullptr || *thread == nullptr) {
        return EINVAL;
    }
    int rc = pthread_join((*thread)->thread, nullptr);
    // Freed whatever the join returned, so a handle is spent after one call.
    std::free(*thread);
    *thread = nullptr;
    return rc;
}

void tThread_Yield() {
    usleep(5);
}
