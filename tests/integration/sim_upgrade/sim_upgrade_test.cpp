// The simulated device's upgrade command, checked byte by byte against the wire form.
#include "SimDevice.h"
#include "firmware_image.h"
#include "process.h"
#include "sim_behaviour.h"
#include "simulator.h"
#include "socket_reader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

using vctest::field;

constexpr uint8_t kAddr = 4;

// The starting version and build, 1 and 100, differ from those the tests flash, so a change after
// a reboot can be seen. `behaviour` holds key=value settings, one to a line.
vsim::DeviceConfig config(const std::string& behaviour = "") {
    vsim::DeviceConfig c;
    c.serial = 0x1234ABCD;
    c.address = kAddr;
    c.fwMajor = 1;
    c.build = 100;
    vctest::applyBehaviourLines(c.behaviour, behaviour);
    return c;
}

// One device driven by hand: each request gives the device's answers.
struct Bench {
    explicit Bench(const std::string& behaviour = "") : dev(config(behaviour)) {}
    std::vector<Bytes> ask(Bytes data) {
        std::vector<vsim::Packet> out;
        dev.handle(vsim::Packet{kAddr, std::move(data)}, hb, out);
        std::vector<Bytes> r;
        // Keeps only the data of each answer. Tests that need the address, or send to another one,
        // call dev.handle themselves.
        for (auto& p : out)
            r.push_back(p.data);
        return r;
    }
    Bytes one(Bytes data) {
        auto r = ask(std::move(data));
        // Throwing ends the test with a clear message when an answer is missing or doubled.
        // Requests that may rightly get no answer have to go through ask.
        if (r.size() != 1)
            throw std::runtime_error("expected one reply, got " + std::to_string(r.size()));
        return r[0];
    }
    vsim::Device dev;
    vsim::HeartbeatState hb;
};

// PREPARE with the flags and the address, highest byte first: 0x8000 gives 5F 03 00 00 00 80 00.
Bytes prepare(uint32_t addr, uint8_t flags = 0) {
    return {0x5F,         3, flags, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8),
            uint8_t(addr)};
}
// The two bytes in front count towards the 28 a packet can hold, so a payload may have at most 26.
Bytes dataReq(const Bytes& payload) {
    Bytes d{0x5F, 1};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}
// The answer to a sum request: a status, then the sum as four bytes, highest first. A sum of 6
// gives 5F 07 00 00 00 00 06.
Bytes sumReply(uint32_t sum, uint8_t status = 0) {
    return {0x5F,        7, status, uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8),
            uint8_t(sum)};
}
// Asks for the piece just sent to be written, with its length in two bytes: 4000 is 0F A0. The
// name hides the system call inside this namespace, which is why the socket code below writes
// ::write.
Bytes write(size_t n) {
    return {0x5F, 5, uint8_t(n >> 8), uint8_t(n)};
}

// The firmware identity record the simulator looks for in flash.
Bytes infoRecord(uint32_t build, const std::string& version) {
    const std::string s = vctest::identityRecord(build, version);
    return Bytes(s.begin(), s.end());
}

// Sends `bytes` as pieces of `piece` bytes, each in data packets of 26, summed and written.
void flashBlock(Bench& b, uint32_t addr, const Bytes& bytes, size_t piece) {
    // The device announces its piece size in the answer, so `piece` must equal the configured
    // upgrade_block_size, or 512 where the test leaves it alone. The asserts leave only this
    // helper; the calling test goes on.
    ASSERT_EQ(b.one(prepare(addr)), (Bytes{0x5F, 7, 0, uint8_t(piece >> 8), uint8_t(piece)}));
    for (size_t off = 0; off < bytes.size(); off += piece) {
        // The last piece may be short: 250 bytes in pieces of 100 go as 100, 100 and 50, and each
        // write request names the real length.
        size_t n = std::min(piece, bytes.size() - off);
        // The sum is a plain addition of bytes and starts from 0 for every piece, as the device's
        // does.
        uint32_t sum = 0;
        for (size_t i = 0; i < n; i += 26) {
            // Cuts at the end of the piece as well as at 26 bytes, so a packet never reaches into
            // the next piece. 100 bytes go as 26, 26, 26 and 22.
            Bytes part(bytes.begin() + off + i, bytes.begin() + off + std::min(n, i + 26));
            for (uint8_t x : part)
                sum += x;
            ASSERT_EQ(b.one(dataReq(part)), (Bytes{0x5F, 1, uint8_t(part.size())}));
        }
        ASSERT_EQ(b.one({0x5F, 4}), sumReply(sum));
        ASSERT_EQ(b.one(write(n)), (Bytes{0x5F, 7, 0}));
    }
}

TEST(SimUpgradeDevice, LoaderThenFirmwareThenRebootRunsTheNewFirmware) {
    Bench b("upgrade_block_size=100");
    EXPECT_EQ(b.one({0x5F, 0}), (Bytes{0x5F, 0, 0x10, 0, 0, 0}));
    // loader block: prepared, sent and summed, never written
    ASSERT_EQ(b.one(prepare(0x20000000)).size(), 5u);
    EXPECT_EQ(b.one(dataReq({1, 2, 3})), (Bytes{0x5F, 1, 3}));
    EXPECT_EQ(b.one({0x5F, 4}), sumReply(6));
    EXPECT_EQ(b.one({0x5F, 2}), (Bytes{0x5F, 2}));

    Bytes fw(250);
    for (size_t i = 0; i < fw.size(); ++i)
        fw[i] = uint8_t(i * 7 + 3);
    Bytes rec = infoRecord(1234, "3.4.5");
    // From offset 90 the record crosses the piece boundary at 100. The device can find it only by
    // searching the joined flash content, not piece by piece.
    std::copy(rec.begin(), rec.end(), fw.begin() + 90); // straddles two pieces
    flashBlock(b, 0x8000, fw, 100);
    flashBlock(b, 0x9000, {9, 9}, 100);
    // The reboot request has no answer. What it leaves behind is a request to drop the link, which
    // the test collects in place of the simulator's connection code.
    EXPECT_TRUE(b.ask({0x5F, 6}).empty());
    EXPECT_TRUE(b.dev.upgrade().takeDropRequest());

    EXPECT_EQ(b.dev.config().build, 1234u);
    EXPECT_EQ(b.dev.config().fwMajor, 3);
    EXPECT_EQ(b.dev.config().fwMinor, 4);
    EXPECT_EQ(b.dev.config().fwPatch, 5);
    EXPECT_EQ(b.dev.upgrade().readFlash(0x8000, 250), fw);
    // One byte past the end of the block reads as 0xFF, the value given for flash that was never
    // written.
    EXPECT_EQ(b.dev.upgrade().readFlash(0x8000 + 249, 2), (Bytes{fw[249], 0xFF}));
    // 250 + 2 = 252 bytes in two separate runs. The 0xFF gap between 0x8000 and 0x9000 is not
    // counted as content.
    EXPECT_NE(b.dev.upgrade().format().find("flash_bytes=252 flash_runs=2 "), std::string::npos);
}

TEST(SimUpgradeDevice, DigestCoversAddressesAndBytes) {
    // Each digest comes from a fresh device, so nothing flashed earlier can affect it.
    auto digestOf = [](uint32_t addr, Bytes bytes) {
        Bench b;
        b.one({0x5F, 0});
        b.one({0x5F, 2});
        flashBlock(b, addr, bytes, 512);
        return b.dev.upgrade().flashDigest();
    };
    uint64_t base = digestOf(0x1000, {1, 2, 3});
    EXPECT_EQ(base, digestOf(0x1000, {1, 2, 3}));
    EXPECT_NE(base, digestOf(0x1001, {1, 2, 3}));
    EXPECT_NE(base, digestOf(0x1000, {1, 2, 4}));
    // An unwritten byte also reads as 0xFF, yet a written 0xFF must change the digest: it covers
    // what was written, not what a read would show.
    EXPECT_NE(base, digestOf(0x1000, {1, 2, 3, 0xFF}));
}

TEST(SimUpgradeDevice, FirmwareWithoutIdentityReportsBuildZero) {
    Bench b;
    b.one({0x5F, 0});
    b.one({0x5F, 2});
    flashBlock(b, 0, {1, 2, 3, 4}, 512);
    b.ask({0x5F, 6});
    // The device started with build 100 and major version 1. Zeros prove that the reboot replaced
    // the old identity instead of keeping it when the new firmware has none.
    EXPECT_EQ(b.dev.config().build, 0u);
    EXPECT_EQ(b.dev.config().fwMajor, 0);
}

TEST(SimUpgradeDevice, RetriedBlockReplacesItsPieces) {
    Bench b;
    b.one({0x5F, 0});
    b.one({0x5F, 2});
    flashBlock(b, 0x100, {1, 2, 3}, 512);
    flashBlock(b, 0x100, {4, 5, 6}, 512); // PREPARE again starts the block over
    // The fourth byte is still unwritten, so the second block took the first one's place and was
    // not added after it.
    EXPECT_EQ(b.dev.upgrade().readFlash(0x100, 4), (Bytes{4, 5, 6, 0xFF}));
}

// A piece sent as one UEI byte payload of option 10: chunks of 24 bytes with sequence numbers
// that run past 127, one reply at the end, then summed and written like data packets.
TEST(SimUpgradeDevice, PieceAsUeiBytePayload) {
    // `skip` leaves one packet out but does not renumber the others, so the receiver sees a gap as
    // it would after a real loss.
    auto chunks = [](const Bytes& piece, int skip = -1) {
        std::vector<Bytes> packets;
        for (size_t off = 0, seq = 0; off < piece.size(); off += 24, ++seq) {
            Bytes p{0x5F, 0x80 | 10, 0x20};
            p.insert(p.end(), piece.begin() + off,
                     piece.begin() + std::min(piece.size(), off + 24));
            // The low seven bits carry the sequence number and the top bit says that more follows.
            // For 4000 bytes the last of 167 packets has number 166, 166 & 0x7F = 0x26, with the
            // top bit clear. With three bytes before the 24 data bytes and this one after, a
            // packet is full at 28.
            p.push_back(uint8_t((seq & 0x7F) | (off + 24 < piece.size() ? 0x80 : 0)));
            if (int(seq) != skip)
                packets.push_back(p);
        }
        return packets;
    };
    Bytes piece(4000); // 167 packets
    uint32_t sum = 0;
    // Adding i / 256 keeps the pattern from repeating every 256 bytes, so a chunk stored in the
    // wrong place is more likely to show. The sum is built from the bytes after they are cut to
    // eight bits.
    for (size_t i = 0; i < piece.size(); ++i)
        sum += piece[i] = uint8_t(i * 13 + i / 256);

    Bench b("upgrade_block_size=4000\nupgrade_uei_data=yes");
    EXPECT_EQ(b.one({0x49, 1, 0x5F, 10, 0, 0x80}), (Bytes{0x49, 1, 0x5F, 10, 0, 0}));
    EXPECT_EQ(b.one({0x49, 1, 0x5F, 10, 0, 0x40}),
              (Bytes{0x49, 1, 0x5F, 10, 0, 12})); // not readable
    b.one({0x5F, 0});
    b.one({0x5F, 2});
    ASSERT_EQ(b.one(prepare(0x4000)).size(), 5u);
    std::vector<Bytes> packets = chunks(piece);
    // Every packet but the last must pass without an answer; the single reply belongs to the whole
    // payload.
    for (size_t i = 0; i + 1 < packets.size(); ++i)
        ASSERT_TRUE(b.ask(packets[i]).empty()) << i;
    EXPECT_EQ(b.one(packets.back()), (Bytes{0x5F, 0xC0 | 10, 0}));
    EXPECT_EQ(b.one({0x5F, 4}), sumReply(sum));
    EXPECT_EQ(b.one(write(piece.size())), (Bytes{0x5F, 7, 0}));
    EXPECT_EQ(b.dev.upgrade().readFlash(0x4000, 4000), piece);

    // a lost chunk spoils the payload; nothing of it is taken
    ASSERT_EQ(b.one(prepare(0x8000)).size(), 5u);
    // Packet 130 carries number 130 & 0x7F = 2, so the device meets 3 where 2 is due. The loss
    // lies beyond the wrap at 128, which also tests the counting there.
    packets = chunks(piece, 130);
    for (size_t i = 0; i + 1 < packets.size(); ++i)
        b.ask(packets[i]);
    EXPECT_EQ(b.one(packets.back()), (Bytes{0x5F, 0xC0 | 10, 0x80, 24}));
    // The sum of 0 shows that even the 130 chunks received before the gap were thrown away.
    EXPECT_EQ(b.one({0x5F, 4}), sumReply(0));

    // a device without the byte path says so, and refuses the payload
    Bench plain;
    EXPECT_EQ(plain.one({0x49, 1, 0x5F, 10, 0, 0x80}), (Bytes{0x49, 1, 0x5F, 10, 0, 29}));
    // Three bytes fit in one packet with number 0 and the top bit clear. It is a complete payload,
    // so the refusal comes at once.
    EXPECT_EQ(plain.one(chunks({1, 2, 3})[0]), (Bytes{0x5F, 0xC0 | 10, 0x80, 29}));
}

// Faults, each a row: behaviour, then the request whose answer it changes.
struct FaultCase {
    const char* name;
    const char* behaviour;
    std::vector<Bytes> before; // requests after INIT and PREPARE, answers not checked
    Bytes request;
    std::vector<Bytes> expected;
};

TEST(SimUpgradeDevice, Faults) {
    // The numbers in the behaviours count from 1 and include the setup below, so in
    // upgrade_refuse_prepare=2- the setup's PREPARE is the first and passes. A trailing dash means
    // from there on. In the bad-sum row the first sum ends the piece, so the second should be 0
    // and the fault makes it 1.
    const FaultCase cases[] = {
        {"wrong count, data not taken",
         "upgrade_bad_count=2",
         {dataReq({1, 2})},
         dataReq({5, 6, 7}),
         {{0x5F, 1, 2}}},
        {"count right again after the listed one",
         "upgrade_bad_count=1",
         {dataReq({1, 2})},
         {0x5F, 4},
         {sumReply(0)}},
        {"wrong sum on the second sum (a loader piece ends at its sum)",
         "upgrade_bad_sum=2",
         {dataReq({1, 2}), {0x5F, 4}},
         {0x5F, 4},
         {sumReply(1)}},
        {"first sum right", "upgrade_bad_sum=2", {dataReq({1, 2})}, {0x5F, 4}, {sumReply(3)}},
        {"lost reply (INIT and PREPARE are 1 and 2)", "upgrade_lose_reply=3", {}, dataReq({1}), {}},
        {"refused prepare", "upgrade_refuse_prepare=2-", {}, prepare(0x10), {{0x5F, 7, 1}}},
        {"write after a refused prepare",
         "upgrade_refuse_prepare=all",
         {dataReq({1})},
         write(1),
         {{0x5F, 7, 1}}},
        {"write of a length not received", "", {dataReq({1, 2})}, write(3), {{0x5F, 7, 1}}},
        {"block size 0 is announced",
         "upgrade_block_size=0",
         {},
         prepare(0x10),
         {{0x5F, 7, 0, 0, 0}}},
        {"data before any block", "upgrade_refuse_prepare=1", {}, dataReq({1}), {{0x5F, 1, 0}}},
        {"loader start answered at once", "", {}, {0x5F, 2}, {{0x5F, 2}}},
        {"loader start restarting", "loader_restart=yes", {}, {0x5F, 2}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row, since the counts that trigger a fault run for the device's
        // whole life.
        Bench b(std::string(c.behaviour));
        b.ask({0x5F, 0});
        b.ask(prepare(0x8000));
        for (const auto& r : c.before)
            b.ask(r);
        EXPECT_EQ(b.ask(c.request), c.expected);
    }
}

TEST(SimUpgradeDevice, RestartOwesTheStartReplyAfterHeartbeatReplies) {
    Bench b("loader_restart=placeholder\nloader_restart_ms=300");
    b.one({0x5F, 0});
    // Taken before the restart request, so t0 + 200 ms surely lies inside the 300 ms window. The
    // times are handed to away(), which spares the test from sleeping.
    auto t0 = vsim::Upgrade::Clock::now();
    EXPECT_TRUE(b.ask({0x5F, 2}).empty());
    EXPECT_TRUE(b.dev.upgrade().takeDropRequest());
    // Taking the drop request clears it, so one restart drops the link only once.
    EXPECT_FALSE(b.dev.upgrade().takeDropRequest());
    EXPECT_TRUE(b.dev.upgrade().away(t0 + 200ms));
    EXPECT_FALSE(b.dev.upgrade().away(t0 + 1000ms));
    EXPECT_EQ(b.dev.upgrade().serial(0x1234ABCD), 0xDEADDEADu);

    // address queries get their plain answer only: a synchronising host wants nothing else
    std::vector<vsim::Packet> out;
    b.dev.handle(vsim::Packet{0xAD, {}}, b.hb, out);
    EXPECT_EQ(out.size(), 1u);
    // Answers the next beat correctly, with its value plus 2, and returns what the device sends in
    // response. nextHeartbeat and handle get the same state, which lets the device match the reply
    // to its beat.
    auto beatReply = [&] {
        vsim::Packet beat = b.dev.nextHeartbeat(b.hb);
        out.clear();
        b.dev.handle(vsim::Packet{kAddr, {0, uint8_t(beat.data[1] + 2)}}, b.hb, out);
        return out;
    };
    for (int i = 0; i < 2; ++i) { // repeated while owed
        auto r = beatReply();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].data, (Bytes{0x5F, 2}));
    }
    b.one(prepare(0x8000)); // the host moved on: no more start replies
    EXPECT_TRUE(beatReply().empty());
    // The reboot ends the loader's placeholder identity, and the configured serial number is
    // reported again.
    b.ask({0x5F, 6});
    EXPECT_EQ(b.dev.upgrade().serial(0x1234ABCD), 0x1234ABCDu);
}

TEST(SimUpgradeDevice, BehaviourKeysRejectBadValues) {
    vsim::UpgradeBehaviour u;
    // The setter returns an error text, or an empty string when it took the value. 65536 is one
    // more than the two bytes of the PREPARE answer can carry; lists count from 1, so 0 is
    // refused, as is a range that runs backwards.
    for (auto [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"upgrade_block_size", "65536"},
                                                          {"upgrade_bad_sum", "0"},
                                                          {"upgrade_bad_sum", "5-3"},
                                                          {"upgrade_bad_sum", "x"},
                                                          {"upgrade_lose_reply", "all none"},
                                                          {"loader_restart", "maybe"},
                                                          {"reboot_drop", "1"}})
        EXPECT_NE(vsim::applyUpgradeBehaviour(u, key, value), "") << key << " " << value;
    EXPECT_EQ(vsim::applyUpgradeBehaviour(u, "nonsense", "1"), "unknown key");
    // A list may mix single numbers, closed ranges and one open end: "2 4-5 9-" holds 2, 4, 5 and
    // everything from 9 up, which is why 1000 is in it and 8 is not.
    EXPECT_EQ(vsim::applyUpgradeBehaviour(u, "upgrade_bad_sum", "2 4-5 9-"), "");
    for (uint64_t n : {2, 4, 5, 9, 1000})
        EXPECT_TRUE(u.badSum.contains(n)) << n;
    for (uint64_t n : {1, 3, 6, 8})
        EXPECT_FALSE(u.badSum.contains(n)) << n;
}

// ---- the running simulator over TCP ----

class Tcp {
  public:
    explicit Tcp(int port) {
        fd_ = vctest::connectLoopback(port);
        // Only records the failure. A client without a connection shows itself when the first send
        // fails its check.
        ok_ = fd_ >= 0;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Tcp() { close(fd_); }
    void send(uint8_t addr, const Bytes& d) {
        Bytes b{addr, uint8_t(d.size())};
        b.insert(b.end(), d.begin(), d.end());
        ASSERT_EQ(::write(fd_, b.data(), b.size()), ssize_t(b.size()));
    }
    // Next packet that is not a heartbeat; nullopt on time-out or when the line closed.
    std::optional<Bytes> reply(std::chrono::milliseconds timeout = 2000ms) {
        // One deadline for the whole search, so heartbeats that are skipped use up the time and
        // cannot extend it.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto d = packet(deadline))
            if (!isHeartbeat(*d))
                return d;
        return std::nullopt;
    }
    // Value of the next heartbeat from the device.
    std::optional<uint8_t> heartbeat(std::chrono::milliseconds timeout = 3000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Throws away any reply that comes before the beat, so a test must read the replies it
        // needs first.
        while (auto d = packet(deadline))
            if (isHeartbeat(*d))
                return (*d)[1];
        return std::nullopt;
    }
    bool closed() const { return closed_; }
    bool connected() const { return ok_; }

  private:
    static bool isHeartbeat(const Bytes& d) { return d.size() == 2 && d[0] == 0; }
    // The next packet's data; nullopt on time-out or when the line closed.
    std::optional<Bytes> packet(std::chrono::steady_clock::time_point deadline) {
        uint8_t addr, size;
        if (!byte(deadline, addr) || !byte(deadline, size))
            return std::nullopt;
        // The address has been read but is dropped, as each of these simulators runs a single
        // device.
        Bytes d(size);
        for (auto& x : d)
            if (!byte(deadline, x))
                return std::nullopt;
        return d;
    }
    bool byte(std::chrono::steady_clock::time_point deadline, uint8_t& b) {
        vctest::ByteRead got = vctest::readByteBy(fd_, deadline, b);
        // Stays set once a read has found the line closed, so a test can ask after reply() came
        // back empty whether that was a close or a time-out.
        closed_ = closed_ || got == vctest::ByteRead::Closed;
        return got == vctest::ByteRead::Byte;
    }
    int fd_ = -1;
    bool ok_ = false, closed_ = false;
};

// Offers TCP only and leaves heartbeats off unless a test asks for them. `extra` comes last and
// still falls in the [device] section.
std::string deviceText(const std::string& extra, const std::string& heartbeatMs = "0") {
    return "[device]\nserial = 1234ABCD\naddress = 4\nmodel = 0x21\nfirmware = 2.15.3\nbuild = "
           "1200\n"
           "tcp = 0\nheartbeat_ms = " +
           heartbeatMs + "\n" + extra + "\n";
}

TEST(SimUpgradeTcp, RestartRefusesConnectionsThenAnswersTheStartUnderThePlaceholder) {
    vctest::Simulator sim(
        deviceText("loader_restart = placeholder\nloader_restart_ms = 1500", "200"));
    // The port is fetched once and used before, during and after the restart, so the test also
    // shows that the device stays on it.
    int port = sim.tcpPort("1234ABCD");
    {
        Tcp host(port);
        host.send(kAddr, {0x5F, 0});
        ASSERT_TRUE(host.reply());
        host.send(kAddr, {0x5F, 2});
        // The start request gets no answer here, because the device drops the link to restart. The
        // closed check that follows rules out a mere time-out.
        EXPECT_FALSE(host.reply(3000ms));
        EXPECT_TRUE(host.closed());
    }
    EXPECT_EQ(field(sim.control("upgrade 1234ABCD"), "serial"), "DEADDEAD");
    // while restarting, a connection is taken and closed at once
    Tcp early(port);
    EXPECT_FALSE(early.reply(500ms));
    EXPECT_TRUE(early.closed());

    // The restart began before this sleep, so sleeping its full 1500 ms is sure to outlast it.
    std::this_thread::sleep_for(1500ms);
    Tcp host(port);
    auto beat = host.heartbeat();
    ASSERT_TRUE(beat);
    // The start reply is owed until the host shows itself by answering a heartbeat with its value
    // plus 2. Without this packet the reply read next would not come.
    host.send(kAddr, {0, uint8_t(*beat + 2)});
    EXPECT_EQ(host.reply(), (Bytes{0x5F, 2}));
    EXPECT_EQ(field(sim.control("upgrade 1234ABCD"), "state"), "loader");
}

TEST(SimUpgradeTcp, RebootDropsTheLinkAndInfoShowsTheNewFirmware) {
    // Both settings run the same upgrade on a fresh simulator. Only the closing of the link may
    // differ; the new firmware must be running in either case.
    for (bool drops : {true, false}) {
        SCOPED_TRACE(drops ? "drops" : "never drops");
        vctest::Simulator sim(deviceText(drops ? "" : "reboot_drop = no"));
        Tcp host(sim.tcpPort("1234ABCD"));
        Bytes fw = infoRecord(2001, "4.0.1");
        uint32_t sum = 0;
        for (uint8_t x : fw)
            sum += x;
        // All requests are sent without waiting for answers. TCP keeps their order, so the answers
        // can be told apart by position alone.
        host.send(kAddr, {0x5F, 0});
        host.send(kAddr, {0x5F, 2});
        host.send(kAddr, prepare(0x4000));
        for (size_t i = 0; i < fw.size(); i += 26)
            host.send(kAddr,
                      dataReq(Bytes(fw.begin() + i, fw.begin() + std::min(fw.size(), i + 26))));
        host.send(kAddr, {0x5F, 4});
        host.send(kAddr, write(fw.size()));
        host.send(kAddr, {0x5F, 6});
        std::vector<Bytes> got;
        // Collects until the link closes or 1500 ms pass without a reply, and so serves the run
        // with a drop and the one without.
        while (auto r = host.reply(1500ms))
            got.push_back(*r);
        // INIT, loader start and PREPARE give three answers, the record's two data packets two
        // more, then come the sum at index 5 and the write at index 6. The reboot adds none.
        ASSERT_EQ(got.size(), 7u);
        EXPECT_EQ(got[5], sumReply(sum));
        EXPECT_EQ(got[6], (Bytes{0x5F, 7, 0}));
        EXPECT_EQ(host.closed(), drops);
        std::string info = sim.control("info 1234ABCD");
        EXPECT_EQ(field(info, "build"), "2001") << info;
        EXPECT_EQ(field(info, "firmware"), "4.0.1") << info;
        // Reads back the start of the record at the address it was flashed to, which shows that
        // the flash content survives the reboot.
        std::string flash = sim.control("flash 1234ABCD 0x4000 8");
        EXPECT_EQ(flash, "ok 56 43 46 57 49 4e 46 4f");
    }
}

} // namespace
