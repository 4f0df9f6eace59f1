// Reading from a test's end of a socket or terminal: so many bytes, one byte by a deadline, or
// a line, each bounded so that a silent peer fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vctest {

// Up to n bytes from fd: fewer when none arrive for quietMs or the peer ends the connection.
std::string readUpTo(int fd, size_t n, int quietMs);

// One byte from fd by deadline.
enum class ByteRead {
    Byte,     // b holds it
    TimedOut, // nothing came by the deadline
    Closed,   // the peer ended the connection (see closeErrno)
};
// closeErrno is set for Closed: 0 for an orderly end, else the read's errno.
ByteRead readByteBy(int fd, std::chrono::steady_clock::time_point deadline, uint8_t& b,
                    int* closeErrno = nullptr);

// The bytes up to a line feed (not included), from a peer that answers in lines; what came
// before the peer closed when it sends none.
std::string readLine(int fd);

} // namespace vctest
