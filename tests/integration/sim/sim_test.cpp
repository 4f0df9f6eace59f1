// vellicore-sim seen from a bare host: every byte the test sends and expects is spelled out
// here, so these tests check the simulator against the wire form, not against the library's
// link engine. Serial frames are made with the library's COBS and CRC-8 functions, which
// have their own vector tests.
#include "cobs.h"
#include "crc8.h"
#include "process.h"
#include "simulator.h"
#include "socket_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace vctest;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kSerial = "1234ABCD";

// One packet as both transports carry it: an address byte, a size byte and the data. The size is
// not stored, since it follows from `data` when a host writes the packet. The defaulted comparison
// lets whole packets, and optionals of them, be checked with EXPECT_EQ.
struct Packet {
    uint8_t address = 0;
    Bytes data;
    bool operator==(const Packet&) const = default;
};

// Found by GoogleTest through the argument's namespace, so a failed comparison prints the packet
// in hex. Address 4 with data 17 AA prints as "04: 17 AA".
std::ostream& operator<<(std::ostream& o, const Packet& p) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X:", p.address);
    o << buf;
    for (uint8_t b : p.data) {
        std::snprintf(buf, sizeof buf, " %02X", b);
        o << buf;
    }
    return o;
}

// The host end of one transport.
class Host {
  public:
    // Virtual because connectHost hands out hosts as Host pointers. When a derived constructor
    // throws after a failed connect or open, this still runs with a negative fd_, hence the test
    // before closing.
    virtual ~Host() {
        if (fd_ >= 0)
            close(fd_);
    }
    virtual void sendPacket(const Packet& p) = 0;
    // The next packet from the device, or nullopt after the time-out (or on a closed line).
    virtual std::optional<Packet> readPacket(std::chrono::milliseconds timeout) = 0;

    // A short write fails the test as well as an error does. ASSERT_EQ leaves only this function,
    // so the caller goes on after the failure is recorded.
    void sendRaw(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size())); }

    // Raw bytes arriving within the time-out (stops early once `want` bytes are in).
    Bytes readRaw(std::chrono::milliseconds timeout, size_t want = SIZE_MAX) {
        // One deadline covers all the bytes together, so a steady trickle cannot stretch the wait.
        // With the default `want` the call lasts the full time-out unless the line closes, which
        // is what the silence test relies on.
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        uint8_t b;
        while (out.size() < want && readByte(deadline, b))
            out.push_back(b);
        return out;
    }

    // The next packet that is not a heartbeat.
    std::optional<Packet> readReply(std::chrono::milliseconds timeout = 1000ms) {
        // The deadline is fixed once and each pass gets only what is left of it. A device that
        // keeps sending heartbeats therefore cannot hold the caller past the time-out.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto p = readPacket(left);
            // A heartbeat is exactly two data bytes of which the first is 0. An empty result, from
            // a time-out or a closed line, is also returned here, so a closed line ends the loop
            // at once.
            if (!p || !(p->data.size() == 2 && p->data[0] == 0))
                return p;
        }
    }

    // Tells apart the two reasons for an empty readPacket: false after a plain time-out, true once
    // a read has found the line closed. It changes only through reading, so a test must try to
    // read before asking.
    bool closedByPeer() const { return closed_; }
    int closeErrno() const { return closeErrno_; } // 0 for an orderly end

  protected:
    bool readByte(std::chrono::steady_clock::time_point deadline, uint8_t& b) {
        // Every read of both hosts comes through here, which keeps the closed state in one place.
        // The flag is sticky: a later time-out does not clear it.
        vctest::ByteRead got = vctest::readByteBy(fd_, deadline, b, &closeErrno_);
        closed_ = closed_ || got == vctest::ByteRead::Closed;
        return got == vctest::ByteRead::Byte;
    }
    int fd_ = -1;
    bool closed_ = false;
    int closeErrno_ = 0;
};

// Packets as raw bytes on a TCP connection.
class TcpHost : public Host {
  public:
    explicit TcpHost(int port) {
        fd_ = vctest::connectLoopback(port);
        if (fd_ < 0)
            throw std::runtime_error("connect failed");
        int one = 1;
        // Sends each small packet at once instead of letting the kernel hold it back to merge it
        // with later ones, which would blur the timing these tests measure.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    void sendPacket(const Packet& p) override {
        // The size goes out as one byte, so the data must not exceed 255 bytes. Nothing here
        // enforces the protocol's own limit of 28.
        Bytes b{p.address, uint8_t(p.data.size())};
        b.insert(b.end(), p.data.begin(), p.data.end());
        sendRaw(b);
    }
    // The header and data share one deadline. A packet cut off by the time-out is given up, and
    // the bytes already read are not put back, so a later read continues from the middle of it.
    std::optional<Packet> readPacket(std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        uint8_t address, size, b;
        if (!readByte(deadline, address) || !readByte(deadline, size))
            return std::nullopt;
        Packet p{address, {}};
        for (int i = 0; i < size; ++i) {
            if (!readByte(deadline, b))
                return std::nullopt;
            p.data.push_back(b);
        }
        return p;
    }
};

// Builds the serial form: address, size and data, then a CRC-8 over all of these, the whole
// COBS-encoded and ended by a zero byte. An address query is AD 00 plus its CRC c; for a nonzero c
// it becomes 02 AD 02 c 00.
Bytes frameOf(const Packet& p) {
    Bytes raw{p.address, uint8_t(p.data.size())};
    raw.insert(raw.end(), p.data.begin(), p.data.end());
    raw.push_back(crc8_create(raw.data(), raw.size()));
    // COBS adds one byte for each started run of 254. The raw form is at most 255 + 3 = 258 bytes,
    // so two spare bytes are enough for every size the size byte can express. The delimiter is
    // appended after the resize.
    Bytes enc(raw.size() + 2);
    enc.resize(cobs_encode(raw.data(), raw.size(), enc.data()));
    enc.push_back(0);
    return enc;
}

// Packets in COBS frames on the simulator's pseudo-terminal.
class PtyHost : public Host {
  public:
    explicit PtyHost(const std::string& path) {
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, where its
        // input could raise signals in the test process.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode turns off echo, line buffering and character translation. Without it the
        // terminal layer could hold back or alter binary bytes, and frames would fail their CRC.
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        tcflush(fd_, TCIOFLUSH); // heartbeats sent before anyone listened
    }
    void sendPacket(const Packet& p) override { sendRaw(frameOf(p)); }
    std::optional<Packet> readPacket(std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        Bytes frame;
        uint8_t b;
        while (readByte(deadline, b)) {
            // COBS leaves no zero inside a frame, so every nonzero byte belongs to the current
            // frame and a zero ends it. This also means that a reader can find the next frame
            // after a damaged one.
            if (b != 0) {
                frame.push_back(b);
                continue;
            }
            // A zero with nothing before it is only an extra delimiter and carries no packet.
            if (frame.empty())
                continue;
            // Decoded data is never longer than its encoded form, so the frame's own size is room
            // enough. The vector is then cut to the length the decoder returns.
            Bytes dec(frame.size());
            dec.resize(cobs_decode(frame.data(), frame.size(), dec.data()));
            // The order matters: dec[1] and dec.back() may be read only once three bytes, the
            // smallest frame, are known to be there. The size byte must account for the rest: 04
            // 02 00 07 plus CRC is 5 bytes, and 2 + 3 = 5. The CRC covers everything before
            // itself.
            if (dec.size() < 3 || dec[1] + 3u != dec.size() ||
                !crc8_check(dec.data(), dec.size() - 1, dec.back())) {
                ADD_FAILURE() << "the simulator sent a bad frame";
                return std::nullopt;
            }
            // Drops address and size from the front and the CRC from the back, so the result
            // compares equal to a packet read over TCP.
            return Packet{dec[0], Bytes(dec.begin() + 2, dec.end() - 1)};
        }
        return std::nullopt;
    }
};

// Writes one complete [device] section, so several results can be joined to configure several
// devices. `extra` comes last and may hold more than one line. Port 0 is no fixed port; tests ask
// the simulator for the real one with tcpPort.
std::string deviceConfig(const std::string& extra = "", const std::string& serial = kSerial,
                         int address = 4, const std::string& transports = "tcp = 0\npty = auto") {
    return "[device]\nserial = " + serial + "\naddress = " + std::to_string(address) +
           "\nmodel = 0x21\nfirmware = 2.15.3\nbuild = 1200\nname = Bench unit\n" + transports +
           "\n" + extra + "\n";
}

// Every wire behaviour is checked on both transports.
enum class Transport { Tcp, Pty };

// Waits until the device has counted `value` for `key` (it counts after reading).
bool waitCounter(Simulator& sim, const std::string& key, uint64_t value,
                 const std::string& serial = kSerial) {
    // Polls 200 times at 10 ms, so it gives up after about two seconds. Reaching more than `value`
    // also counts, because a counter may move on between two looks; a test that needs the exact
    // number compares it separately.
    for (int i = 0; i < 200; ++i) {
        if (sim.counters(serial)[key] >= value)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::unique_ptr<Host> connectHost(Simulator& sim, Transport t,
                                  const std::string& serial = kSerial) {
    // The terminal is there before any host opens it, so unlike TCP there is no accept to wait
    // for.
    if (t == Transport::Pty)
        return std::make_unique<PtyHost>(sim.terminal(serial));
    // A connect completes before the simulator accepts it; control commands that act on
    // the connection must wait for the accept.
    uint64_t before = sim.counters(serial)["connections"];
    // `before` has to be read ahead of this connect. Read afterwards it might already include the
    // new connection, and the wait for `before + 1` would fail.
    auto host = std::make_unique<TcpHost>(sim.tcpPort(serial));
    EXPECT_TRUE(waitCounter(sim, "connections", before + 1, serial)) << "connection not accepted";
    return host;
}

class SimWire : public ::testing::TestWithParam<Transport> {
  protected:
    // A device reached only through the transport under test, so its counters are that
    // transport's alone.
    static std::string config(const std::string& extra, int address = 4) {
        return deviceConfig(extra, kSerial, address,
                            GetParam() == Transport::Tcp ? "tcp = 0" : "pty = auto");
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, SimWire, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) {
                             // Becomes the last part of the test name, which GoogleTest allows to
                             // hold only letters, digits and underscores.
                             return info.param == Transport::Tcp ? "tcp" : "pty";
                         });

TEST_P(SimWire, AnswersAddressQueriesAndEchoIgnoresRoutePackets) {
    // Heartbeats are off because this test uses readPacket, which does not filter them: a beat
    // would be taken for an answer, or break the rows that expect none.
    Simulator sim(config("heartbeat_ms = 0"));
    auto host = connectHost(sim, GetParam());

    struct Row {
        const char* why;
        Packet sent;
        std::optional<Packet> expected;
    };
    // The rows run in order on one connection, and the counters below add up over them. The full
    // packet is the command byte 0x17 plus 27 bytes, which makes the 28 data bytes a packet may
    // hold.
    const Row rows[] = {
        {"address query", {0xAD, {}}, Packet{4, {}}},
        {"route on: no answer", {0xAF, {1}}, std::nullopt},
        {"echo with data", {4, {0x17, 0xAA, 0x00, 0xBB}}, Packet{4, {0x17, 0xAA, 0x00, 0xBB}}},
        {"echo of a full packet",
         {4, Bytes{0x17, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                   14,   15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}},
         Packet{4, {0x17, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                    14,   15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}}},
        {"packet for another module", {6, {0x17, 1}}, std::nullopt},
        {"route off: no answer", {0xAF, {0}}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        host->sendPacket(r.sent);
        // A row without an answer costs its whole wait, so that wait is shorter. An unwanted
        // answer arriving later than 200 ms would still be caught, since the next row would read
        // it in place of its own.
        auto got = host->readPacket(r.expected ? 1000ms : 200ms);
        EXPECT_EQ(got, r.expected);
    }
    auto c = sim.counters(kSerial);
    // The counts add up to the six packets sent, 1 + 1 + 1 + 2 + 1, so each was counted under
    // exactly one heading. The packet for address 6 is the unhandled one, not bad input.
    EXPECT_EQ(c["address_queries"], 1u);
    EXPECT_EQ(c["route_on"], 1u);
    EXPECT_EQ(c["route_off"], 1u);
    EXPECT_EQ(c["echoes"], 2u);
    EXPECT_EQ(c["unhandled"], 1u);
    EXPECT_EQ(c["bad_input"], 0u);
}

TEST_P(SimWire, SixQueriesInOneWriteGetSixAnswers) {
    // The host synchronises by sending six queries at once and looking for A 0 A 0.
    Simulator sim(config("heartbeat_ms = 0", 0x42));
    auto host = connectHost(sim, GetParam());
    Bytes six;
    for (int i = 0; i < 6; ++i) {
        Bytes one = GetParam() == Transport::Tcp ? Bytes{0xAD, 0x00} : frameOf({0xAD, {}});
        six.insert(six.end(), one.begin(), one.end());
    }
    // A single write lets several queries reach the device in one read, so it must split them
    // itself and keep none back. Six separate sends would not test that reliably.
    host->sendRaw(six);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(host->readPacket(1000ms), (Packet{0x42, {}})) << i;
}

TEST_P(SimWire, HeartbeatsComeAtTheirPaceAndRepliesAreChecked) {
    Simulator sim(config("heartbeat_ms = 100\nheartbeat_values = 0 1 254"));
    auto host = connectHost(sim, GetParam());

    // replies: right (beat + 2, wrapping), right, right, then wrong, then none
    struct Row {
        const char* why;
        uint8_t beat;
        std::optional<uint8_t> reply;
    };
    // The configured values 0, 1, 254 are sent in a cycle, so the fourth row sees 0 again. The
    // right answer is the beat plus 2 in one byte: 254 + 2 = 256, which is sent as 0.
    const Row rows[] = {
        {"beat 0 answered with 2", 0, 2},
        {"beat 1 answered with 3", 1, 3},
        {"beat 254 answered with 0 (modulo 256)", 254, 0},
        {"beat 0 answered wrongly", 0, 1},
        {"beat 1 left unanswered", 1, std::nullopt},
    };
    auto last = std::chrono::steady_clock::now();
    bool first = true;
    size_t row = 0;
    // The terminal may hold beats sent before the host opened it; start at the first 0.
    while (row < std::size(rows)) {
        auto p = host->readPacket(1000ms);
        ASSERT_TRUE(p) << "no heartbeat";
        ASSERT_EQ(p->address, 4);
        ASSERT_EQ(p->data.size(), 2u);
        ASSERT_EQ(p->data[0], 0);
        // Skips beats until the cycle starts over, so that row 0 lines up with value 0. Skipped
        // beats get no reply, and on the terminal some may be left from before the host opened it.
        if (first && p->data[1] != 0)
            continue;
        auto now = std::chrono::steady_clock::now();
        if (!first) {
            // Only half the configured 100 ms is demanded. The gap is measured on arrival, so a
            // beat that is delivered late shortens the gap to the next one.
            EXPECT_GE(now - last, 50ms) << "heartbeats faster than their pace";
        }
        first = false;
        last = now;
        const Row& r = rows[row++];
        SCOPED_TRACE(r.why);
        EXPECT_EQ(p->data[1], r.beat);
        if (r.reply)
            host->sendPacket({4, {0, *r.reply}});
    }
    ASSERT_TRUE(host->readPacket(1000ms)); // the next beat makes the last one missed
    ASSERT_TRUE(waitCounter(sim, "heartbeats_missed", 1));
    auto c = sim.counters(kSerial);
    EXPECT_EQ(c["heartbeats_answered"], 3u);
    EXPECT_EQ(c["heartbeat_bad_replies"], 1u);
    // Five rows plus the beat read after them make six. The count can be higher, because skipped
    // beats and those sent since are included; the two reply counters depend only on this test's
    // replies and are exact.
    EXPECT_GE(c["heartbeats_sent"], 6u);
}

TEST_P(SimWire, BadInputIsCountedAndTheNextPacketAnswered) {
    Simulator sim(config("heartbeat_ms = 0"));
    auto host = connectHost(sim, GetParam());
    // TCP: a size byte above 28. Serial: a frame whose CRC has one bit flipped, and a frame
    // whose code byte runs past its end.
    if (GetParam() == Transport::Tcp) {
        // 0x1D is 29, the first size above the limit. No data follows it, so the device has to
        // reject the header at once; if it waited for 29 bytes it would swallow the query sent
        // next.
        host->sendRaw({0x04, 0x1D});
    } else {
        Bytes bad = frameOf({0xAD, {}});
        // The last byte is the zero delimiter, so the one before it is the end of the encoded CRC.
        // The frame still ends where it should and only the check fails.
        bad[bad.size() - 2] ^= 0x01;
        host->sendRaw(bad);
        // The code byte 05 promises four more bytes before the next zero, but only two come. The
        // frame is therefore broken as COBS, before any CRC can be looked at.
        host->sendRaw({0x05, 0x11, 0x22, 0x00});
    }
    host->sendPacket({0xAD, {}});
    EXPECT_EQ(host->readPacket(1000ms), (Packet{4, {}}));
    EXPECT_EQ(sim.counters(kSerial)["bad_input"], GetParam() == Transport::Tcp ? 1u : 2u);
}

TEST_P(SimWire, SilenceIsSwitchedOnAndOffAtRunTime) {
    Simulator sim(config("heartbeat_ms = 50"));
    auto host = connectHost(sim, GetParam());
    ASSERT_EQ(sim.control(std::string("set ") + kSerial + " silent yes"), "ok");
    // Without a byte count this reads for the full 100 ms and throws everything away, so a beat
    // sent just before the switch cannot fail the check for silence below.
    host->readRaw(100ms); // whatever was already on its way
    host->sendPacket({0xAD, {}});
    // At 50 ms a beat, 400 ms would hold about eight heartbeats besides the answer to the query.
    // One quiet wait thus shows that both are held back.
    EXPECT_TRUE(host->readRaw(400ms).empty()) << "a silent device sent something";
    EXPECT_TRUE(waitCounter(sim, "address_queries", 1)); // it still listens

    ASSERT_EQ(sim.control(std::string("set ") + kSerial + " silent no"), "ok");
    host->sendPacket({0xAD, {}});
    // Heartbeats are running again and may come ahead of the answer, so this needs readReply,
    // which skips them.
    EXPECT_EQ(host->readReply(), (Packet{4, {}}));
}

TEST_P(SimWire, GarbageBurstsArriveAsRawBytes) {
    Simulator sim(config("heartbeat_ms = 0"));
    auto host = connectHost(sim, GetParam());
    ASSERT_EQ(sim.control(std::string("garbage ") + kSerial), "ok");
    // An odd address byte and an oversized length byte for a raw host; a frame whose code
    // byte overruns the delimiter for a serial one.
    EXPECT_EQ(host->readRaw(1000ms, 5), (Bytes{0x05, 0xFF, 0x3C, 0x01, 0x00}));
    ASSERT_EQ(sim.control(std::string("send ") + kSerial + " 04 00"), "ok");
    // The bytes given to `send` arrive exactly as written on both transports. On the terminal too
    // they come without COBS or CRC, and they do not count as a garbage burst.
    EXPECT_EQ(host->readRaw(1000ms, 2), (Bytes{0x04, 0x00}));
    EXPECT_EQ(sim.counters(kSerial)["garbage_bursts"], 1u);
}

TEST(SimTcp, DroppedConnectionIsReacceptedAndNewestConnectionWins) {
    Simulator sim(deviceConfig("heartbeat_ms = 0", kSerial, 4, "tcp = 0"));
    TcpHost first(sim.tcpPort(kSerial));
    first.sendPacket({0xAD, {}});
    ASSERT_EQ(first.readPacket(1000ms), (Packet{4, {}}));

    ASSERT_EQ(sim.control(std::string("drop ") + kSerial), "ok");
    // An empty result alone could be a time-out; the closedByPeer check after it proves that the
    // connection ended.
    EXPECT_FALSE(first.readPacket(1000ms));
    EXPECT_TRUE(first.closedByPeer());

    TcpHost second(sim.tcpPort(kSerial));
    second.sendPacket({0xAD, {}});
    EXPECT_EQ(second.readPacket(1000ms), (Packet{4, {}}));

    // A third connection replaces the second: a host that reconnects after losing its
    // connection must not find the device still busy with the stale one.
    TcpHost third(sim.tcpPort(kSerial));
    third.sendPacket({0xAD, {}});
    EXPECT_EQ(third.readPacket(1000ms), (Packet{4, {}}));
    // Read only after the third host has its answer, when the replacement must already have
    // happened. A short wait is therefore enough.
    EXPECT_FALSE(second.readPacket(300ms));
    EXPECT_TRUE(second.closedByPeer());

    auto c = sim.counters(kSerial);
    EXPECT_EQ(c["connections"], 3u);
    // One disconnect comes from the `drop` command and one from the replacement of the second
    // connection. The third is still open at this point.
    EXPECT_EQ(c["disconnects"], 2u);
}

TEST(SimTcp, DropEndsInOrderAndResetAborts) {
    Simulator sim(deviceConfig("heartbeat_ms = 0", kSerial, 4, "tcp = 0"));
    for (const char* verb : {"drop", "reset"}) {
        SCOPED_TRACE(verb);
        // Each verb ends its connection, so each needs a new one. The answered query proves that
        // the simulator has accepted it before the control command acts on it.
        TcpHost host(sim.tcpPort(kSerial));
        host.sendPacket({0xAD, {}});
        ASSERT_EQ(host.readPacket(1000ms), (Packet{4, {}}));
        ASSERT_EQ(sim.control(std::string(verb) + " " + kSerial), "ok");
        EXPECT_FALSE(host.readPacket(1000ms));
        EXPECT_TRUE(host.closedByPeer());
        // An orderly close reads as end of file and leaves the error at 0, whereas an abort makes
        // the read fail with ECONNRESET.
        EXPECT_EQ(host.closeErrno(), std::string(verb) == "reset" ? ECONNRESET : 0);
    }
}

TEST(SimTcp, DropAfterEndsEveryConnectionOnTime) {
    Simulator sim(deviceConfig("heartbeat_ms = 0\ndrop_after_ms = 300", kSerial, 4, "tcp = 0"));
    // The second round shows that the time limit starts afresh for every connection and is not
    // used up by the first.
    for (int round = 0; round < 2; ++round) {
        TcpHost host(sim.tcpPort(kSerial));
        auto start = std::chrono::steady_clock::now();
        host.sendPacket({0xAD, {}});
        EXPECT_EQ(host.readPacket(1000ms), (Packet{4, {}}));
        EXPECT_FALSE(host.readPacket(2000ms));
        EXPECT_TRUE(host.closedByPeer());
        // The clock here starts after the connect, so the device's own 300 ms may have begun a
        // little earlier; the bound allows 50 ms for that. The 2000 ms read above sets the upper
        // limit.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    }
}

TEST(SimPty, DropReopensAFreshTerminalBehindTheSameLink) {
    TempDir dir;
    std::string link = dir.file("ttyVC");
    Simulator sim("[device]\nserial = 1234ABCD\naddress = 4\npty = " + link +
                  "\nheartbeat_ms = 0\n");
    std::string before = sim.terminal(kSerial);
    char target[256] = {};
    // readlink adds no terminating zero. The zeroed buffer and the one byte held back supply it.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(before, target);

    ASSERT_EQ(sim.control(std::string("drop ") + kSerial), "ok");
    // The drop replaces the terminal, so the status has to be read again before sim.terminal can
    // name the new one.
    sim.reloadStatus();
    // A shorter new path would otherwise keep the tail of the old one.
    std::memset(target, 0, sizeof target);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.terminal(kSerial), target);

    // Opens the link and not the terminal's own path, as a host would that knows only the fixed
    // name.
    PtyHost host(link);
    host.sendPacket({0xAD, {}});
    EXPECT_EQ(host.readPacket(1000ms), (Packet{4, {}}));
    EXPECT_EQ(sim.counters(kSerial)["disconnects"], 1u);
}

TEST(SimProcess, SeveralDevicesAnswerFromTheirOwnAddresses) {
    Simulator sim(deviceConfig("heartbeat_ms = 0", "00000001", 2) +
                  deviceConfig("heartbeat_ms = 0", "00000002", 8) +
                  deviceConfig("heartbeat_ms = 0", "00000003", 254));
    EXPECT_EQ(sim.control("list"), "ok 00000001 00000002 00000003");
    const std::pair<const char*, uint8_t> rows[] = {
        {"00000001", 2}, {"00000002", 8}, {"00000003", 254}};
    for (auto [serial, address] : rows) {
        SCOPED_TRACE(serial);
        for (Transport t : {Transport::Tcp, Transport::Pty}) {
            auto host = connectHost(sim, t, serial);
            host->sendPacket({0xAD, {}});
            EXPECT_EQ(host->readPacket(1000ms), (Packet{address, {}}));
        }
        // One query came over each transport, so the count of 2 shows that a device's two
        // transports share its counters and that the other devices' queries are not mixed in.
        EXPECT_EQ(sim.counters(serial)["address_queries"], 2u);
    }
    // The model is configured as 0x21 and reported in decimal, 2 * 16 + 1 = 33.
    EXPECT_EQ(sim.control("info 00000002"),
              "ok serial=00000002 address=8 model=33 firmware=2.15.3 build=1200 name=Bench unit");
    EXPECT_EQ(sim.control("counters 00000009"), "error unknown device 00000009");
    EXPECT_EQ(sim.control("set 00000001 heartbeat_ms soon"),
              "error heartbeat_ms: expected milliseconds (0 to 3600000)");
    EXPECT_EQ(sim.control("fly 00000001"), "error unknown command fly");
}

TEST(SimProcess, StopsCleanlyOnSigterm) {
    TempDir dir;
    std::string link = dir.file("tty"), control = dir.file("ctl"), conf = dir.file("c.conf");
    writeFile(conf, "[sim]\ncontrol = " + control + "\nstatus = " + dir.file("status") +
                        "\n[device]\nserial = 1\naddress = 2\ntcp = 0\npty = " + link + "\n");
    BackgroundProcess proc({binaryPath("sim/vellicore-sim"), conf}, dir.file("log"));
    // The status file serves as the sign that the simulator is up; the wait allows about five
    // seconds. If it never appears, the log is printed with the failure.
    for (int i = 0; i < 500 && !fileExists(dir.file("status")); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fileExists(dir.file("status"))) << readFile(dir.file("log"));
    EXPECT_TRUE(fileExists(link));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(proc.stop(), 0);
    // Exit status and time are checked together: an orderly stop on SIGTERM is quick, while a long
    // wait means that the process had to be killed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "needed SIGKILL";
    struct stat st;
    // lstat looks at the link itself. With stat, a link left pointing at a vanished terminal would
    // look as if it had been removed.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "terminal link left behind";
    EXPECT_NE(lstat(control.c_str(), &st), 0) << "control socket left behind";
}

TEST(SimProcess, ConfigurationErrorsNameTheLine) {
    struct Row {
        const char* why;
        std::string config;
        std::string message; // expected on standard error
    };
    const std::string dev = "[device]\nserial = 1\naddress = 4\ntcp = 0\n";
    const Row rows[] = {
        {"misspelt key", dev + "heartbeat = 5\n", ":5: unknown key heartbeat"},
        {"odd address", "[device]\nserial = 1\naddress = 5\n",
         ":3: address must be even, 2 to 254"},
        {"address query address", "[device]\nserial = 1\naddress = 0xAD\n",
         ":3: address must be even"},
        {"no transport", "[device]\nserial = 1\naddress = 4\n", ": device has neither tcp nor pty"},
        {"missing serial", "[device]\naddress = 4\ntcp = 0\n", ": section [device] lacks serial"},
        {"serial too long", "[device]\nserial = 123456789\n",
         ":2: serial must be up to 8 hexadecimal digits"},
        {"duplicate serial", dev + dev, ": serial 00000001 used twice"},
        {"unknown section", "[router]\n", ":1: unknown section [router]"},
        {"bad firmware", dev + "firmware = 2.15\n", ":5: firmware must be major.minor.patch"},
        {"bad flag", dev + "silent = maybe\n", ":5: silent: expected yes or no"},
        {"key twice", dev + "tcp = 1\n", ":5: key tcp given twice"},
        {"empty file", "", ": no [device] section"},
    };
    TempDir dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        writeFile(dir.file("bad.conf"), r.config);
        auto res = runProcess({binaryPath("sim/vellicore-sim"), dir.file("bad.conf")});
        EXPECT_EQ(res.exitStatus, 1);
        // Only part of the output is compared, because the message comes after the name of the
        // configuration file, which lies in a temporary directory.
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    }
}

} // namespace
