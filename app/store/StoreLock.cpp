// Advisory locks between runs: lock file paths, taking, waiting for and releasing a lock.
#include "StoreLock.h"

#include <algorithm>

#include "path.h"
#include "unix_time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

std::string StoreLock::DevicePath(const std::string& base, const std::string& name) {
    return BuildPath(base.c_str(), ("." + name + ".lock").c_str(), nullptr);
}

std::string StoreLock::UpdatePath(const std::string& base, uint32_t serialNumber) {
    char name[32];
    std::snprintf(name, sizeof name, ".%08X.update.lock", serialNumber);
    return BuildPath(base.c_str(), name, nullptr);
}

std::string StoreLock::HostDirectory() {
    struct stat st {};
    if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/run/lock", W_OK) == 0)
        return "/run/lock";
    return "/tmp";
}

std::string StoreLock::HostUpdatePath(uint32_t serialNumber) {
    char name[48];
    std::snprintf(name, sizeof name, "vellicore-update.%08X.lock", serialNumber);
    return BuildPath(HostDirectory().c_str(), name, nullptr);
}

std::string StoreLock::PortPath(const std::string& port, std::string& why) {
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return "";
    }
    if (!S_ISCHR(st.st_mode)) {
        why = "not a terminal device";
        return "";
    }
    char name[64];
    std::snprintf(name, sizeof name, "vellicore-port.%u-%u.lock", unsigned(major(st.st_rdev)),
                  unsigned(minor(st.st_rdev)));
    return BuildPath(HostDirectory().c_str(), name, nullptr);
}

StoreLock::StoreLock(std::string lockPath) : lockFile(std::move(lockPath)) {}

StoreLock::~StoreLock() {
    Release();
}

int StoreLock::attempt() {
    busy = false;
    error.clear();
    if (fd >= 0)
        return 1;
    // A holder removes the file when it lets go; a lock taken on a file that is no longer
    // the one at the path (removed, or removed and made again) excludes nobody: try again.
    for (int round = 0; round < 100; ++round) {
        // a separate open file description per object: flock then also excludes a second
        // object of the same process. Never through a symbolic link, never blocking on a
        // FIFO, only a regular file: in a shared directory another user could otherwise make
        // this run create or truncate a file of their choice, or hang it. An existing file is
        // opened without O_CREAT (a directory with the sticky bit may refuse O_CREAT on a file
        // of another user); a missing one is created exclusively.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        int f = ::open(lockFile.c_str(), flags);
        if (f < 0 && errno == ENOENT) {
            f = ::open(lockFile.c_str(), flags | O_CREAT | O_EXCL, 0644);
            if (f < 0 && errno == EEXIST)
                continue; // made by another run in between: open that one
        }
        if (f < 0) {
            error = errno == ELOOP ? "it is a symbolic link (not followed)" : std::strerror(errno);
            return -1;
        }
        struct stat opened {};
        if (::fstat(f, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(f);
            error = "not a regular file";
            return -1;
        }
        int r;
        do
            r = ::flock(f, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            const int e = errno;
            ::close(f);
            if (e == EWOULDBLOCK) {
                busy = true;
                return 0;
            }
            error = std::strerror(e);
            return -1;
        }
        struct stat held, named;
        if (::fstat(f, &held) == 0 && ::stat(lockFile.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd = f;
            return 1;
        }
        ::close(f);
    }
    busy = true; // the file keeps changing under us: others are taking it
    return 0;
}

bool StoreLock::TryAcquire() {
    return attempt() == 1;
}

bool StoreLock::Acquire(uint32_t timeoutMs, const std::function<void()>& onWait,
                        const std::function<bool()>& stopped) {
    stoppedWaiting = false;
    int r = attempt();
    if (r != 0)
        return r == 1;
    if (onWait)
        onWait();
    const uint64_t kStoppedGraceMs = 1000;
    uint64_t until = tTime_GetMSTicks() + timeoutMs;
    bool stopSeen = false;
    while (r == 0 && tTime_GetMSTicks() < until) {
        if (!stopSeen && stopped && stopped()) {
            stopSeen = true;
            until = std::min(until, tTime_GetMSTicks() + kStoppedGraceMs);
        }
        tTime_MSSleep(50);
        r = attempt();
    }
    stoppedWaiting = r == 0 && stopSeen;
    return r == 1;
}

void StoreLock::Release() {
    if (fd < 0)
        return;
    // removed while still held: nobody can take the old file afterwards and believe it holds
    // the lock, and no lock file is left behind in the store
    ::unlink(lockFile.c_str());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
}
