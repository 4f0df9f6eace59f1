#include "unix_time.h"

#include <cerrno>
#include <sys/time.h>
#include <time.h>

uint64_t tTime_GetMSTicks() {
    struct timeval now {};
    if (gettimeofday(&now, nullptr) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

void tTime_MSSleep(uint64_t milliseconds) {
    uint64_t remainingUs = milliseconds * 1000u;
    while (remainingUs > 0) {
        uint64_t slice = remainingUs > 999999u ? 999999u : remainingUs;
        struct timespec want {
            0, static_cast<long>(slice * 1000u)
        };
        struct timespec left {};
        while (nanosleep(&want, &left) != 0 && errno == EINTR) {
            want = left;
        }
        remainingUs -= slice;
    }
}
