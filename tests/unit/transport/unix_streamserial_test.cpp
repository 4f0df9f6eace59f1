/*
 * Opens real pseudo-terminals and plays the remote end of a serial line against the stream code.
 * Each stream is created on the terminal's name and driven through the tStream calls; the tests
 * then compare what arrives at the master, or what a second descriptor reports about the settings,
 * with the expected values. Streams are destroyed while their Pty is still alive, because the
 * restored settings are read back through it. The refusal test needs no terminal and uses only
 * paths that cannot be opened as one.
 */
#include "unix_streamserial.h"

#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A pseudo-terminal pair: the stream under test opens the terminal, the test plays the
// other end of the line through the master.
class Pty {
  public:
    Pty() {
        // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, and
        // O_CLOEXEC keeps the descriptor out of child programs.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        // ptsname returns a pointer to storage that a later call may overwrite, so the name is
        // copied into a string at once.
        name_ = ptsname(master_);
        // A separate look at the terminal's settings; it also keeps the line open.
        observer_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(observer_, 0);
    }
    ~Pty() {
        close(observer_);
        close(master_);
    }
    const char* name() const { return name_.c_str(); }
    // Terminal settings belong to the terminal and not to a descriptor, so the observer sees what
    // the stream set through its own descriptor.
    termios settings() const {
        termios t{};
        tcgetattr(observer_, &t);
        return t;
    }
    // A short write counts as a failure. The ASSERT leaves only this function, so the calling test
    // goes on after it.
    void send(const Bytes& b) { ASSERT_EQ(write(master_, b.data(), b.size()), ssize_t(b.size())); }
    // One deadline covers the whole call, so bytes that trickle in cannot extend it. On a time-out
    // or read error the bytes gathered so far are returned, and the caller's comparison shows the
    // shortfall.
    Bytes receive(size_t want, std::chrono::milliseconds timeout = 1000ms) {
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < want) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{master_, POLLIN, 0};
            // The check for remaining time comes first because poll treats a negative time-out as
            // an endless wait.
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                break;
            uint8_t buf[64];
            // Reading no more than is still missing leaves surplus bytes for the next call: with
            // want at 70, the first read takes at most 64 bytes and the next at most 6.
            ssize_t n = read(master_, buf, std::min(sizeof buf, want - out.size()));
            if (n <= 0)
                break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

  private:
    int master_ = -1, observer_ = -1;
    std::string name_;
};

// Reads one byte, allowing the line a moment to deliver it.
tErr readByte(tStream* s, uint8_t& b) {
    // Starting at tErrNotReady lets the loop run. It makes up to 100 tries with waits of 10 ms,
    // about a second in all; any other result, good or bad, ends it at once.
    tErr e = tErrNotReady;
    for (int i = 0; i < 100 && e == tErrNotReady; ++i) {
        e = tStream_Read(s, &b, 1);
        if (e == tErrNotReady)
            tStream_WaitReadable(s, 10);
    }
    return e;
}

// The tErrParam rows that name a port use one that does not exist. Getting tErrParam there, not
// tErrNotFound, shows that the arguments are judged before the port is opened.
TEST(SerialStream, RefusesBadArgumentsBeforeTouchingThePort) {
    struct Row {
        const char* why;
        const char* port;
        int dataMode, stopMode;
        bool out;
        tErr expected;
    };
    const Row rows[] = {
        {"data mode 2", "/nonexistent/tty", 2, 0, true, tErrParam},
        {"stop mode 2", "/nonexistent/tty", 0, 2, true, tErrParam},
        {"negative data mode", "/nonexistent/tty", -1, 0, true, tErrParam},
        {"no port name", nullptr, 0, 0, true, tErrParam},
        {"no output", "/nonexistent/tty", 0, 0, false, tErrParam},
        {"port that does not exist", "/nonexistent/tty", 0, 0, true, tErrNotFound},
        {"not a terminal", "/dev/null", 0, 0, true, tErrIO},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        for (auto create : {tStream_CreateSerial, tStream_CreateSerial_Packetized}) {
            // The pointer starts as a non-null dummy that is never dereferenced, so finding
            // nullptr afterwards proves that the failed call cleared it.
            tStream* s = reinterpret_cast<tStream*>(0x1);
            EXPECT_EQ(create(r.port, 6, false, r.dataMode, r.stopMode, r.out ? &s : nullptr),
                      r.expected);
            if (r.out) {
                EXPECT_EQ(s, nullptr);
            }
        }
    }
}

TEST(SerialStream, AppliesTheFramingAndSpeedAndRestoresTheSettings) {
    struct Row {
        int speedIndex;
        speed_t speed;
        bool parity;
        int dataMode, stopMode;
    };
    // Indexes 0 to 7 each select a speed. The values just outside, 8 and -1, are not refused:
    // creation succeeds and the terminal ends up at B0.
    const Row rows[] = {
        {0, B2400, false, 0, 0},   {1, B4800, true, 1, 1},   {2, B9600, false, 0, 1},
        {3, B19200, true, 0, 0},   {4, B38400, false, 1, 0}, {5, B57600, false, 0, 0},
        {6, B115200, false, 0, 0}, {7, B230400, true, 1, 1}, {8, B0, false, 0, 0},
        {-1, B0, false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.speedIndex);
        Pty pty;
        termios before = pty.settings();
        tStream* s = nullptr;
        ASSERT_EQ(
            tStream_CreateSerial(pty.name(), r.speedIndex, r.parity, r.dataMode, r.stopMode, &s),
            tErrNone);
        // What the terminal took: a pseudo-terminal keeps the speed and the raw mode but
        // forces 8 data bits without parity, so the framing bits are read from the record.
        termios t = pty.settings();
        EXPECT_EQ(cfgetospeed(&t), r.speed);
        EXPECT_EQ(cfgetispeed(&t), r.speed);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // With VMIN and VTIME both 0, a read returns at once with whatever is there, even nothing.
        // Reads that never wait depend on this.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        // The cast holds only for a stream from tStream_CreateSerial, and the record must be read
        // before the stream is destroyed.
        const termios& applied = static_cast<tSerialPort*>(s->reference)->settings;
        EXPECT_EQ(applied.c_cflag & CSIZE, tcflag_t(r.dataMode ? CS7 : CS8));
        EXPECT_EQ(bool(applied.c_cflag & PARENB), r.parity);
        // PARENB without PARODD means even parity, the only kind these rows expect.
        EXPECT_EQ(bool(applied.c_cflag & PARODD), false);
        EXPECT_EQ(bool(applied.c_cflag & CSTOPB), r.stopMode == 1);
        EXPECT_EQ(bool(applied.c_iflag & IGNPAR), r.parity);
        // CREAD turns the receiver on and CLOCAL ignores the modem control lines, so a line
        // without carrier detect still works.
        EXPECT_EQ(applied.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));

        ASSERT_EQ(tStream_Destroy(&s), tErrNone);
        termios after = pty.settings();
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
}

TEST(SerialStream, PlainReadsNeverWaitAndWritesGoOutWhole) {
    Pty pty;
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateSerial(pty.name(), 6, false, 0, 0, &s), tErrNone);

    // an empty line answers at once: bootloader clients count their tries on this
    uint8_t b = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(s->get(&b, s->reference), tErrNotReady);
    // 100 empty reads in under 200 ms leave 2 ms for each. A read that waited only 10 ms would
    // need a full second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);

    // the readiness wait sleeps for its time-out, then reports bytes as they come
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(tStream_WaitReadable(s, 100), tErrNotReady);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    // 0x00 and 0xFF would show input processing left switched on; PARMRK, for example, doubles a
    // received 0xFF.
    pty.send({'?', 0x00, 0xFF});
    EXPECT_EQ(tStream_WaitReadable(s, 1000), tErrNone);
    for (uint8_t want : {uint8_t('?'), uint8_t(0x00), uint8_t(0xFF)}) {
        ASSERT_EQ(readByte(s, b), tErrNone);
        EXPECT_EQ(b, want);
    }
    EXPECT_EQ(s->get(&b, s->reference), tErrNotReady);

    // The newline checks that output is raw: with ONLCR it would reach the master as carriage
    // return and newline, and the comparison would fail.
    const Bytes text{'S', 'y', 'n', 'c', '\r', '\n', 0x00, 0x11};
    ASSERT_EQ(tStream_Write(s, text.data(), text.size()), tErrNone);
    EXPECT_EQ(pty.receive(text.size()), text);
    ASSERT_EQ(tStream_Write(s, text.data(), 1), tErrNone); // one byte goes through put
    EXPECT_EQ(pty.receive(1), Bytes{'S'});
    EXPECT_EQ(tStream_Destroy(&s), tErrNone);
}

TEST(SerialStream, PacketizedStreamCarriesPacketsInFrames) {
    Pty pty;
    tStream* s = nullptr;
    ASSERT_EQ(tStream_CreateSerial_Packetized(pty.name(), 6, false, 0, 0, &s), tErrNone);

    const Bytes packet{0x04, 0x02, 0x05, 0x06};
    // The four packet bytes travel unchanged, with one byte before them and two after, so 4 bytes
    // become 7 on the line.
    const Bytes frame{0x06, 0x04, 0x02, 0x05, 0x06, 0x63, 0x00};
    ASSERT_EQ(tStream_Write(s, packet.data(), packet.size()), tErrNone);
    EXPECT_EQ(pty.receive(frame.size()), frame);

    // a damaged frame, then a good one: the damage is reported, the packet delivered
    Bytes bad = frame;
    // Byte 5 turns from 0x63 into 0x62. The packet's own bytes and the closing 0x00 stay intact,
    // so the stream must notice damage outside the packet.
    bad[5] ^= 0x01;
    pty.send(bad);
    pty.send(frame);
    Bytes got;
    std::vector<tErr> errors;
    // An error does not end the loop, because the good frame comes after the damaged one. The 400
    // rounds bound the test if the packet never arrives.
    for (int i = 0; i < 400 && got.size() < packet.size(); ++i) {
        uint8_t b;
        tErr e = tStream_Read(s, &b, 1);
        if (e == tErrNone)
            got.push_back(b);
        else if (e == tErrNotReady)
            tStream_WaitReadable(s, 10);
        else
            errors.push_back(e);
    }
    EXPECT_EQ(got, packet);
    // Both frames carry the same packet, so got alone cannot tell which one was delivered. Had the
    // damaged one been passed on, got would be full before any error and this list would be empty.
    EXPECT_EQ(errors, std::vector<tErr>{tErrPacket});
    EXPECT_EQ(tStream_Destroy(&s), tErrNone);
}

// A reader told to stop is woken from its wait, on a plain port and through framing.
TEST(SerialStream, WakeEndsAWaitInProgress) {
    using Create = tErr (*)(const char*, int32_t, bool, int32_t, int32_t, tStream**);
    for (Create create : {&tStream_CreateSerial, &tStream_CreateSerial_Packetized}) {
        Pty pty;
        tStream* s = nullptr;
        ASSERT_EQ(create(pty.name(), 6, false, 0, 0, &s), tErrNone);
        tErr result = tErrUnknown;
        auto start = std::chrono::steady_clock::now();
        // The reader thread writes result and the test reads it only after join, so the two
        // accesses cannot race.
        std::thread reader([&] { result = tStream_WaitReadable(s, 10000); });
        // The pause gives the reader time to enter its wait, so that the wake meets a wait in
        // progress.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(tStream_Wake(s), tErrNone);
        reader.join();
        EXPECT_EQ(result, tErrNone);
        // The wait was asked to last 10 s, so ending within 5 s can only come from the wake.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(tStream_WaitReadable(s, 50), tErrNotReady); // one wake, one early end
        EXPECT_EQ(tStream_Destroy(&s), tErrNone);
    }
}

} // namespace
