// TCP client streams, and device links over them.
#include "tStreamsocket.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tLinkCreate.h"
#include "unix_time.h"

namespace {

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr uint32_t kConnected = 0x1;
constexpr int kWriteTries = 10;
constexpr uint64_t kWriteRetryMs = 60;

// The reference of a socket stream. One reader and one writer use it at the
// same time; either may reconnect, so the descriptor swap is serialised, and
// a descriptor is closed only while neither side is in a call on it (a closed
// number may be handed out again at once by another open).
struct SocketRecord {
    uint16_t port;                    // host order
    sockaddr_in address;              // family, port and address in network order
    std::atomic<int> socket;          // -1 when closed
    std::atomic<uint32_t> flags;      // kConnected
    uint16_t check;                   // kSocketCheck while valid
    std::mutex reconnectLock;         // guards closing and reopening `socket`
    std::shared_mutex useLock;        // shared by a call on `socket`, exclusive to close it
    std::atomic<uint32_t> generation; // counts connects, under reconnectLock
    uint8_t readAhead[2048];          // reading side only
    size_t readPos;
    size_t readLength;
    int pendingError; // a receive error the wait took, for get to report
    int wakeFd;       // eventfd that ends a wait early (a link that stops), or -1
};

bool sValid(const SocketRecord* rec) {
    return rec != nullptr && rec->check == kSocketCheck;
}

bool sIsReset(int err) {
    return err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT;
}

void sClose(SocketRecord* rec) {
    int fd;
    {
        std::unique_lock<std::shared_mutex> hold(rec->useLock);
        fd = rec->socket.exchange(-1);
        if (fd >= 0) {
            rec->flags &= ~kConnected;
            close(fd);
        }
    }
    if (fd >= 0) {
        tTime_MSSleep(10);
    }
}

// recv on the current descriptor, kept open for the call; sets errno on failure.
ssize_t sRecv(SocketRecord* rec, int flags) {
    std::shared_lock<std::shared_mutex> hold(rec->useLock);
    ssize_t n = recv(rec->socket, rec->readAhead, sizeof rec->readAhead, flags);
    int err = errno;
    hold.unlock();
    errno = err;
    return n;
}

// Connect with a bounded wait: non-blocking connect, then poll for the result.
tErr sConnectBounded(int fd, const sockaddr_in& address) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        return tErrIO;
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = poll(&p, 1, TSTREAMSOCKET_CONNECT_MS);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            return tErrConnection; // timed out
        }
        socklen_t len = sizeof(err);
        if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            return tErrIO;
        }
    }
    switch (err) {
    case 0:
        return tErrNone;
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EAGAIN:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return tErrConnection;
    default:
        return tErrIO;
    }
}

tErr sSetOptions(int fd) {
    int on = 1;
    timeval none{0, 0};
    linger reset{1, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)) != 0) {
        return tErrIO;
    }
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        return tErrIO;
    }
    return tErrNone;
}

// (Re)connects; the caller holds reconnectLock.
tErr sConnectLocked(SocketRecord* rec) {
    sClose(rec);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return tErrIO;
    }
    tErr err = sConnectBounded(fd, rec->address);
    if (err == tErrNone) {
        rec->socket = fd;
        rec->flags |= kConnected;
        err = sSetOptions(fd);
        if (err != tErrNone) {
            sClose(rec);
        }
    } else {
        close(fd);
    }
    rec->generation++;
    return err;
}

// Reconnects unless the other side (reader or writer) already did so since
// `seen` was read.
tErr sReconnect(SocketRecord* rec, uint32_t seen) {
    std::lock_guard<std::mutex> hold(rec->reconnectLock);
    if (rec->generation != seen && (rec->flags & kConnected) != 0) {
        return tErrNone;
    }
    return sConnectLocked(rec);
}

// The peer ended the connection in order: a device that restarts or goes away.
// Unlike a reset, this is not reconnected behind the caller's back: the stream
// reports the loss (tErrConnection, now and on every later call), so that the
// link above it leaves the running state and its holders see the device gone.
// Reopening is the holder's decision (a link reset or a new link). A connection
// the writing side already replaced since `seen` is left alone.
tErr sPeerClosed(SocketRecord* rec, uint32_t seen) {
    std::lock_guard<std::mutex> hold(rec->reconnectLock);
    if (rec->generation != seen) {
        return tErrNotReady;
    }
    sClose(rec);
    return tErrConnection;
}

// Bytes are read ahead in blocks: the link engine asks for one byte per call,
// and one system call per byte would dominate a request's round trip.
tErr sSocketGet(uint8_t* byte, void* reference) {
    auto* rec = static_cast<SocketRecord*>(reference);
    if (!sValid(rec)) {
        return tErrParam;
    }
    if (rec->readPos < rec->readLength) {
        *byte = rec->readAhead[rec->readPos++];
        return tErrNone;
    }
    if ((rec->flags & kConnected) == 0) {
        return tErrConnection;
    }
    uint32_t seen = rec->generation;
    int err = rec->pendingError;
    rec->pendingError = 0;
    ssize_t n = -1;
    if (err == 0) {
        n = sRecv(rec, 0);
        err = n < 0 ? errno : 0;
    }
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) {
            return tErrNotReady;
        }
        if (!sIsReset(err)) {
            return tErrConnection;
        }
        tErr rc = sReconnect(rec, seen);
        if (rc != tErrNone) {
            return rc;
        }
        n = sRecv(rec, 0);
        if (n < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? tErrNotReady : tErrConnection;
        }
    }
    if (n == 0) {
        return sPeerClosed(rec, seen);
    }
    rec->readLength = static_cast<size_t>(n);
    rec->readPos = 1;
    *byte = rec->readAhead[0];
    return tErrNone;
}

tErr sSocketWrite(const uint8_t* bytes, size_t length, void* reference) {
    auto* rec = static_cast<SocketRecord*>(reference);
    if (!sValid(rec)) {
        return tErrParam;
    }
    if ((rec->flags & kConnected) == 0) {
        return tErrConnection;
    }
    size_t sent = 0;
    int tries = 0;
    while (sent < length) {
        uint32_t seen = rec->generation;
        std::shared_lock<std::shared_mutex> hold(rec->useLock);
        ssize_t n = send(rec->socket, bytes + sent, length - sent, MSG_NOSIGNAL);
        int sendErr = errno;
        hold.unlock();
        errno = sendErr;
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            if (sent < length) {
                tries = 1; // progress: the patience starts again
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            tries++;
        } else if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            rec->flags &= ~kConnected;
            tErr rc = sReconnect(rec, seen);
            if (rc != tErrNone) {
                return rc;
            }
            tries++;
        } else {
            return tErrIO;
        }
        if (sent < length) {
            if (tries >= kWriteTries) {
                return tErrBusy;
            }
            tTime_MSSleep(kWriteRetryMs);
        }
    }
    return tErrNone;
}

tErr sSocketPut(uint8_t byte, void* reference) {
    return sSocketWrite(&byte, 1, reference);
}

tErr sSocketWait(uint32_t timeoutMs, void* reference) {
    auto* rec = static_cast<SocketRecord*>(reference);
    if (!sValid(rec)) {
        return tErrParam;
    }
    if (rec->readPos < rec->readLength) {
        return tErrNone;
    }
    std::shared_lock<std::shared_mutex> hold(rec->useLock);
    int fd = rec->socket;
    if ((rec->flags & kConnected) == 0 || fd < 0) {
        return tErrNone; // get reports the state at once
    }
    pollfd polled[2] = {{fd, POLLIN, 0}, {rec->wakeFd, POLLIN, 0}};
    int n = poll(polled, 2, static_cast<int>(timeoutMs));
    hold.unlock();
    if (n <= 0) {
        return tErrNotReady;
    }
    if (polled[1].revents != 0) {
        uint64_t count = 0;
        (void)!read(rec->wakeFd, &count, sizeof count); // one wake, one early return
        if (polled[0].revents == 0) {
            return tErrNone;
        }
    }
    const pollfd& p = polled[0];
    if ((p.revents & POLLERR) == 0) {
        // take what arrived right away, so that get need not ask again; an
        // error is left pending for get, which reconnects
        ssize_t got = sRecv(rec, MSG_DONTWAIT);
        if (got > 0) {
            rec->readPos = 0;
            rec->readLength = static_cast<size_t>(got);
            return tErrNone;
        }
        if (got == 0) {
            return tErrNone; // the orderly close: get reports it
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return tErrNotReady;
        }
        rec->pendingError = errno; // reported by the next get
    }
    return tErrNone;
}

tErr sSocketWake(void* reference) {
    auto* rec = static_cast<SocketRecord*>(reference);
    if (!sValid(rec)) {
        return tErrParam;
    }
    const uint64_t one = 1;
    return write(rec->wakeFd, &one, sizeof one) == sizeof one ? tErrNone : tErrIO;
}

tErr sSocketDelete(void* reference) {
    auto* rec = static_cast<SocketRecord*>(reference);
    if (!sValid(rec)) {
        return tErrParam;
    }
    {
        std::lock_guard<std::mutex> hold(rec->reconnectLock);
        sClose(rec);
        rec->flags = 0;
        rec->check = 0;
    }
    if (rec->wakeFd >= 0) {
        close(rec->wakeFd);
    }
    delete rec;
    return tErrNone;
}

} // namespace

tErr tStream_CreateSocket(uint32_t address, uint16_t port, tStream** stream) {
    if (stream == nullptr) {
        return tErrParam;
    }
    *stream = nullptr;
    auto* rec = new (std::nothrow) SocketRecord();
    if (rec == nullptr) {
        return tErrResource;
    }
    rec->port = port;
    rec->address.sin_family = AF_INET;
    rec->address.sin_port = htons(port);
    rec->address.sin_addr.s_addr = address;
    rec->socket = -1;
    rec->flags = 0;
    rec->generation = 0;
    rec->check = kSocketCheck;
    rec->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    tErr err = rec->wakeFd >= 0 ? tErrNone : tErrResource;
    if (err == tErrNone) {
        std::lock_guard<std::mutex> hold(rec->reconnectLock);
        err = sConnectLocked(rec);
    }
    if (err == tErrNone) {
        *stream = tStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, rec);
    }
    if (*stream == nullptr) {
        sSocketDelete(rec);
        return tErrResource;
    }
    tStream_SetWait(*stream, sSocketWait);
    tStream_SetWake(*stream, sSocketWake);
    return tErrNone;
}

namespace {

struct SocketTarget {
    uint32_t address;
    uint16_t port;
};

tErr sOpenSocket(void* reference, tStream** stream) {
    auto* target = static_cast<SocketTarget*>(reference);
    return tStream_CreateSocket(target->address, target->port, stream);
}

tStream* sReopenSocket(const linkEntryInfo* entry, tErr* error) {
    tStream* stream = nullptr;
    *error = tStream_CreateSocket(entry->ident1, static_cast<uint16_t>(entry->ident2), &stream);
    return stream;
}

} // namespace

tLinkRef tLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    SocketTarget target{address, port};
    tLinkBlueprint bp;
    bp.ident0 = serialNumber;
    bp.ident1 = address;
    bp.ident2 = port;
    bp.type = TCPIP;
    bp.reuse = true;
    bp.reopen = sReopenSocket;
    bp.open = sOpenSocket;
    bp.openReference = &target;
    return tLink_CreateFrom(bp);
}
