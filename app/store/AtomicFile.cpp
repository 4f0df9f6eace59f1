// Whole-file reads, and atomic replacement through a hidden temporary file.
#include "AtomicFile.h"

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string _directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool _write_all(int fd, const uint8_t* data, uint64_t length) {
    while (length > 0) {
        const size_t chunk = length > (1u << 30) ? (1u << 30) : size_t(length);
        const ssize_t n = ::write(fd, data, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        length -= uint64_t(n);
    }
    return true;
}

// Makes the rename itself durable; a failure here does not undo the replacement.
void _sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

namespace {

std::optional<std::string> _read_whole(const std::string& path, std::string& why, uint64_t maxBytes,
                                       bool regularOnly) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (regularOnly && !S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    } else if (S_ISDIR(st.st_mode)) {
        why = std::strerror(EISDIR);
    } else if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > maxBytes) {
        why = std::strerror(EFBIG);
    } else {
        text.emplace();
        char buffer[65536];
        while (true) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                why = std::strerror(errno);
                text.reset();
                break;
            }
            if (got == 0)
                break;
            if (text->size() + size_t(got) > maxBytes) { // grew while read
                why = std::strerror(EFBIG);
                text.reset();
                break;
            }
            text->append(buffer, size_t(got));
        }
    }
    ::close(fd);
    return text;
}

} // namespace

std::optional<std::string> WholeFile_Read(const std::string& path, std::string& why,
                                          uint64_t maxBytes) {
    return _read_whole(path, why, maxBytes, false);
}

std::optional<std::string> RegularFile_Read(const std::string& path, std::string& why,
                                            uint64_t maxBytes) {
    return _read_whole(path, why, maxBytes, true);
}

tErr AtomicFile_Replace(const char* path, const void* data, uint64_t length) {
    if (!path || !*path || (!data && length > 0))
        return tErrParam;
    const std::string target(path);

    // temporary file beside the target, unique within this process and host (fleet workers
    // write stores from several threads), and hidden (".NAME.tmp.PID.N"), so that a listing
    // never takes it for the file itself and the store's clean-up knows it for a leftover
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string hidden = target.substr(0, target.size() - base.size()) +
                               (base.empty() || base[0] == '.' ? "" : ".") + base;
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%u", long(::getpid()), counter.fetch_add(1));
        temp = hidden + suffix;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return tErrNotFound; // errno tells why
    }
    if (fd < 0)
        return tErrNotFound;

    // write and flush; any failure leaves the old file as it was
    const bool ok = _write_all(fd, static_cast<const uint8_t*>(data), length) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int saved = errno; // callers log the reason of the failure, not of the clean-up
        ::unlink(temp.c_str());
        errno = saved;
        return tErrIO;
    }
    _sync_directory(_directory_of(target));
    return tErrNone;
}
