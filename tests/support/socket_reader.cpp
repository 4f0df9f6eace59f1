// Bounded reads from a test's end of a socket or terminal.
#include "socket_reader.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vctest {

// quietMs starts afresh for each wait, so it limits the silence between pieces and not the total
// time.
std::string readUpTo(int fd, size_t n, int quietMs) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0)
            break;
        char buf[8192];
        // Asks for no more than is still missing, leaving later bytes unread for the next call:
        // with n at 10000, at most 8192 first and then the rest.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = read(fd, buf, want);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

ByteRead readByteBy(int fd, std::chrono::steady_clock::time_point deadline, uint8_t& b,
                    int* closeErrno) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return ByteRead::TimedOut;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            return ByteRead::TimedOut;
        ssize_t n = read(fd, &b, 1);
        if (n == 1)
            return ByteRead::Byte;
        // The loop works out the remaining time again, so retries do not push the deadline back.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (closeErrno != nullptr)
            *closeErrno = n == 0 ? 0 : errno;
        return ByteRead::Closed;
    }
}

// Reads one byte at a time so that nothing after the line feed is consumed and lost to the next
// call.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

} // namespace vctest
