// Serial-port streams (plain and COBS-framed) and serial device links.
#include "unix_streamserial.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "tLinkCreate.h"
#include "tStream_CobsEncoding.h"

namespace {

// Turns the opaque stream reference back into its record, and gives null unless the check mark is
// set and the port is open. The stream callbacks below start with it, so a closed record ends in
// tErrParam instead of a system call on descriptor -1.
tSerialPort* sRecord(void* reference) {
    auto* r = static_cast<tSerialPort*>(reference);
    return (r != nullptr && r->check == TSERIAL_CHECK && r->descriptor >= 0) ? r : nullptr;
}

// Maps an index to a termios speed constant, for example 6 to B115200. An index outside 0..7 gives
// B0. The table must keep the order of kRates in tLink_CreateSerial, which passes a position in
// its own table as the index.
speed_t sSpeed(int32_t index) {
    static const speed_t kSpeeds[] = {B2400,  B4800,  B9600,   B19200,
                                      B38400, B57600, B115200, B230400};
    if (index < 0 || index > 7)
        return B0;
    return kSpeeds[index];
}

// Never blocks: the port is set up with VMIN and VTIME both 0, so a read with nothing waiting
// returns 0 and becomes tErrNotReady. errno is looked at only after a negative result, because
// after 0 it would be stale.
tErr sSerialGet(uint8_t* byte, void* reference) {
    tSerialPort* r = sRecord(reference);
    if (r == nullptr || byte == nullptr)
        return tErrParam;
    ssize_t n = read(r->descriptor, byte, 1);
    if (n == 1)
        return tErrNone;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return tErrNotReady;
    return tErrIO;
}

tErr sSerialPut(uint8_t byte, void* reference) {
    tSerialPort* r = sRecord(reference);
    if (r == nullptr)
        return tErrParam;
    return write(r->descriptor, &byte, 1) == 1 ? tErrNone : tErrIO;
}

// The descriptor is back in blocking mode after opening, so the write can wait for room in the
// output queue. A short count is an error and is not continued here. tcdrain then holds the caller
// until the bytes have left the port.
tErr sSerialWrite(const uint8_t* bytes, size_t length, void* reference) {
    tSerialPort* r = sRecord(reference);
    if (r == nullptr || (bytes == nullptr && length > 0))
        return tErrParam;
    if (length == 0)
        return tErrNone;
    if (write(r->descriptor, bytes, length) != static_cast<ssize_t>(length))
        return tErrIO;
    return tcdrain(r->descriptor) == 0 ? tErrNone : tErrIO;
}

// Waits on two descriptors at once, the port and the wake eventfd, so that another thread can end
// the wait through sSerialWake. tErrNone therefore does not promise a byte: after a wake the next
// get may still say tErrNotReady.
tErr sSerialWait(uint32_t timeoutMs, void* reference) {
    tSerialPort* r = sRecord(reference);
    if (r == nullptr)
        return tErrParam;
    pollfd p[2] = {{r->descriptor, POLLIN, 0}, {r->wakeFd, POLLIN, 0}};
    // poll takes a signed int and treats a negative value as endless. Without the clamp,
    // 0xFFFFFFFF would turn into -1 and never time out.
    int n = poll(p, 2, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
    if (n > 0 && p[1].revents != 0) {
        // Reading an eventfd returns its count and resets it to 0, so several wakes before this
        // point merge into one. Left unread, it would stay readable and every later wait would
        // return at once.
        uint64_t count = 0;
        (void)!read(r->wakeFd, &count, sizeof count); // one wake, one early return
    }
    // An error or hang-up is something for get to report, so it counts as readable.
    return n > 0 ? tErrNone : tErrNotReady;
}

// Adds 1 to the eventfd's count. The count persists, so a wake sent while nobody waits is not
// lost: it ends the next wait. An eventfd accepts only 8-byte values, hence the uint64_t.
tErr sSerialWake(void* reference) {
    tSerialPort* r = sRecord(reference);
    if (r == nullptr)
        return tErrParam;
    const uint64_t one = 1;
    return write(r->wakeFd, &one, sizeof one) == sizeof one ? tErrNone : tErrIO;
}

// Releases both descriptors but not the record, which the caller frees. Each is set to -1
// afterwards, so a second call does nothing.
void sClose(tSerialPort* r) {
    if (r->descriptor >= 0) {
        // the exclusive mode stays with the terminal while anyone else keeps it open (a
        // pseudo-terminal's other side): it ends with this use
        ioctl(r->descriptor, TIOCNXCL);
        close(r->descriptor);
    }
    r->descriptor = -1;
    if (r->wakeFd >= 0)
        close(r->wakeFd);
    r->wakeFd = -1;
}

tErr sSerialDelete(void* reference) {
    tSerialPort* r = sRecord(reference);
    if (r == nullptr)
        return tErrParam;
    // The old settings must go back while the descriptor is still open, so this comes before
    // sClose.
    tcsetattr(r->descriptor, TCSANOW, &r->savedSettings);
    sClose(r);
    r->check = 0;
    std::free(r);
    return tErrNone;
}

// Opens and sets up the port into a new record; *out is the record on success.
tErr sOpenPort(const char* portName, int32_t speedIndex, bool parity, int32_t dataMode,
               int32_t stopMode, tSerialPort** out) {
    *out = nullptr;
    // The zeroed memory also ends the port name: strncpy below copies at most one byte less than
    // the array holds, so the last byte stays 0 even for a name that is cut.
    auto* r = static_cast<tSerialPort*>(std::calloc(1, sizeof(tSerialPort)));
    if (r == nullptr)
        return tErrMemory;
    r->speedIndex = speedIndex;
    std::strncpy(r->portName, portName, sizeof r->portName - 1);
    r->check = TSERIAL_CHECK;
    // Made before the port is opened, so each later failure has to close it as well as free the
    // record.
    r->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (r->wakeFd < 0) {
        std::free(r);
        return tErrResource;
    }

    // open without waiting for the line and without becoming its controlling terminal
    r->descriptor = open(r->portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (r->descriptor < 0) {
        tErr err = (errno == ENOENT || errno == ENXIO || errno == ENODEV) ? tErrNotFound
                   : (errno == EACCES || errno == EPERM)                  ? tErrPermission
                   : errno == EBUSY                                       ? tErrBusy
                                                                          : tErrIO;
        close(r->wakeFd);
        std::free(r);
        return err;
    }

    // no other open of the port while this one lasts (for programs without CAP_SYS_ADMIN;
    // the Updater's runs also hold a lock on it): two writers would wreck each other's bytes
    ioctl(r->descriptor, TIOCEXCL);

    // raw settings; reads return at once
    termios& t = r->settings;
    // O_NONBLOCK was wanted only for the open. It is cleared here so that block writes wait for
    // queue room; reads still return at once through VMIN and VTIME. The settings found are saved
    // before anything is changed, because deleting the stream puts them back.
    bool ok = fcntl(r->descriptor, F_SETFL, fcntl(r->descriptor, F_GETFL) & ~O_NONBLOCK) == 0 &&
              tcgetattr(r->descriptor, &r->savedSettings) == 0;
    if (ok) {
        t = r->savedSettings;
        t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
        t.c_oflag = 0;
        // CLOCAL ignores the modem control lines, so a device that does not drive carrier detect
        // still works, and CREAD turns the receiver on.
        t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataMode == 0 ? CS8 : CS7) |
                    (stopMode == 1 ? CSTOPB : 0);
        t.c_lflag = 0;
        // The speeds come after the assignment to c_cflag, because on Linux the speed bits are
        // kept in that field and a later assignment would wipe them.
        cfsetispeed(&t, sSpeed(speedIndex));
        cfsetospeed(&t, sSpeed(speedIndex));
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        // The flush drops bytes that were received or queued under the previous settings, so the
        // stream starts empty.
        ok = tcsetattr(r->descriptor, TCSANOW, &t) == 0 && tcflush(r->descriptor, TCIOFLUSH) == 0;
    }
    if (!ok) {
        sClose(r);
        std::free(r);
        return tErrIO;
    }
    *out = r;
    return tErrNone;
}

// Checks everything except the speed index, which passes through to sSpeed and becomes B0 there
// when it is out of range.
bool sArgumentsValid(const char* portName, int32_t dataMode, int32_t stopMode, tStream** stream) {
    return portName != nullptr && stream != nullptr && dataMode >= 0 && dataMode <= 1 &&
           stopMode >= 0 && stopMode <= 1;
}

// Closes the port without touching its settings: the record never became a stream.
void sDiscard(tSerialPort* r) {
    tcsetattr(r->descriptor, TCSANOW, &r->savedSettings);
    sClose(r);
    r->check = 0;
    std::free(r);
}

} // namespace

// The record belongs to this function until tStream_Create succeeds. From then on the stream owns
// it and sSerialDelete frees it.
tErr tStream_CreateSerial(const char* portName, int32_t speedIndex, bool parity, int32_t dataMode,
                          int32_t stopMode, tStream** stream) {
    if (stream != nullptr)
        *stream = nullptr;
    if (!sArgumentsValid(portName, dataMode, stopMode, stream))
        return tErrParam;
    tSerialPort* r = nullptr;
    tErr err = sOpenPort(portName, speedIndex, parity, dataMode, stopMode, &r);
    if (err != tErrNone)
        return err;
    *stream = tStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, r);
    // No stream took the record over, so the port and the memory have to be released here.
    if (*stream == nullptr) {
        sDiscard(r);
        return tErrResource;
    }
    tStream_SetWait(*stream, sSerialWait);
    tStream_SetWake(*stream, sSerialWake);
    return tErrNone;
}

tErr tStream_CreateSerial_Packetized(const char* portName, int32_t speedIndex, bool parity,
                                     int32_t dataMode, int32_t stopMode, tStream** stream) {
    if (stream != nullptr)
        *stream = nullptr;
    if (!sArgumentsValid(portName, dataMode, stopMode, stream))
        return tErrParam;
    tSerialPort* r = nullptr;
    tErr err = sOpenPort(portName, speedIndex, parity, dataMode, stopMode, &r);
    if (err != tErrNone)
        return err;
    err =
        tStream_CreateCobsEncoding(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, r, stream);
    if (err != tErrNone) {
        sDiscard(r);
        return err;
    }
    // The framed stream is the outer one, so the port's wait and wake are registered as the inner
    // ones, next to the inner get, put and write passed above.
    tStream_CobsEncoding_SetInnerWait(*stream, sSerialWait);
    tStream_CobsEncoding_SetInnerWake(*stream, sSerialWake);
    return tErrNone;
}

namespace {

// Carries the arguments of tLink_CreateSerial through the void pointer of the blueprint. It
// borrows the name and lives on that function's stack, so it is valid only during the call.
struct SerialTarget {
    const char* portName;
    int32_t speedIndex;
};

tErr sOpenSerial(void* reference, tStream** stream) {
    auto* target = static_cast<SerialTarget*>(reference);
    // An index of -1 means that the baud rate was not in the table. It is refused before the port
    // is touched, where sSpeed would have chosen B0.
    if (target->speedIndex < 0 || target->portName == nullptr)
        return tErrParam;
    return tStream_CreateSerial_Packetized(target->portName, target->speedIndex, false, 0, 0,
                                           stream);
}

} // namespace

tLinkRef tLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    SerialTarget target{portName, -1};
    // The position in the table is the speed index: 115200 gives 6, while 100000 matches nothing
    // and leaves -1 for sOpenSerial to refuse.
    for (int32_t i = 0; i < 8; ++i)
        if (kRates[i] == baudRate)
            target.speedIndex = i;

    // started without synchronisation; an existing link gets another holder
    tLinkBlueprint bp;
    bp.ident0 = serialNumber;
    bp.type = SERIAL;
    bp.reuse = true;
    bp.open = sOpenSerial;
    bp.openReference = &target;
    return tLink_CreateFrom(bp);
}
