#include "StoreLock.h"

#include "path.h"
#include "unix_time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::string StoreLock::DevicePath(const std::string& base, const std::string& name) {
    return BuildPath(base.c_str(), ("." + name + ".lock").c_str(), nullptr);
}

std::string StoreLock::UpdatePath(const std::string& base, uint32_t serialNumber) {
    char name[32];
    std::snprintf(name, sizeof name, ".%08X.update.lock", serialNumber);
    return BuildPath(base.c_str(), name, nullptr);
}

StoreLock::StoreLock(std::string lockPath) : path(std::move(lockPath)) {}

StoreLock::~StoreLock() {
    Release();
}

int StoreLock::attempt() {
    busy = false;
    error.clear();
    if (fd >= 0)
        return 1;
    // a separate open file description per object: flock then also excludes a second
    // object of the same process
    const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (f < 0) {
        error = std::strerror(errno);
        return -1;
    }
    for (;;) {
        if (::flock(f, LOCK_EX | LOCK_NB) == 0) {
            fd = f;
            return 1;
        }
        if (errno == EINTR)
            continue;
        const int e = errno;
        ::close(f);
        if (e == EWOULDBLOCK) {
            busy = true;
            return 0;
        }
        error = std::strerror(e);
        return -1;
    }
}

bool StoreLock::TryAcquire() {
    return attempt() == 1;
}

bool StoreLock::Acquire(uint32_t timeoutMs, const std::function<void()>& onWait) {
    int r = attempt();
    if (r != 0)
        return r == 1;
    if (onWait)
        onWait();
    const uint64_t until = tTime_GetMSTicks() + timeoutMs;
    while (r == 0 && tTime_GetMSTicks() < until) {
        tTime_MSSleep(50);
        r = attempt();
    }
    return r == 1;
}

void StoreLock::Release() {
    if (fd < 0)
        return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
}
