// The upgrade entity against the simulator's device model, packet by packet in process:
// what goes on the wire, how replies and their absence end each step, and the bounds.
#include "Log.h"
#include "SimDevice.h"
#include "UpdaterEntity.h"
#include "sim_behaviour.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <sstream>

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kAddr = 6;

// The behaviour text holds one key=value setting per line, so a test can combine several, parted
// by newlines. An empty text leaves the model as configured here.
vsim::DeviceConfig deviceConfig(const std::string& behaviour) {
    vsim::DeviceConfig c;
    c.serial = 0x1234ABCD;
    c.address = kAddr;
    vctest::applyBehaviourLines(c.behaviour, behaviour);
    return c;
}

// A module whose device is the simulator's model: requests are handled at once and the
// replies wait in a queue; a wait finds the first matching reply or times out at once.
class SimTarget : public UpdaterEntity::Target {
  public:
    explicit SimTarget(const std::string& behaviour = "") : dev(deviceConfig(behaviour)) {}

    // The packet is recorded before the device handles it, so it counts as sent even when the
    // model refuses it or loses the reply. Handling is synchronous: any replies are already queued
    // when this returns.
    tErr sendPacket(uint8_t length, const uint8_t* data) override {
        if (!connected)
            return tErrConnection;
        sent.emplace_back(data, data + length);
        deliver(vsim::Packet{kAddr, sent.back()});
        return tErrNone;
    }
    // Replies that do not start with the match bytes stay queued for a later call. The length is
    // the buffer's capacity on entry and the copied size on return, so a longer reply is cut. On a
    // time-out neither the length nor the buffer is touched.
    tErr receivePacket(const uint8_t* match, uint8_t matchLength, uint8_t* length, uint8_t* data,
                       uint32_t) override {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->size() < matchLength || !std::equal(match, match + matchLength, it->begin()))
                continue;
            *length = uint8_t(std::min<size_t>(*length, it->size()));
            std::copy(it->begin(), it->begin() + *length, data);
            queue.erase(it);
            return tErrNone;
        }
        return tErrTimeout;
    }
    tErr setUEIBytes(uint8_t, uint8_t option, const uint8_t* data, uint32_t length) override {
        // The model has no byte payloads: it takes the payload as data pieces, answered in one.
        ueiPayloads.emplace_back(data, data + length);
        if (option != val_UPGRADE_DATA_UEI)
            return tErrInvalidOption;
        // A payload of 400 bytes becomes 16 pieces, the last of 10 bytes. They go straight to the
        // device, so they do not appear in sent, and their replies are dropped because the return
        // value is the only answer.
        for (uint32_t i = 0; i < length; i += 26) {
            Bytes d{0x5F, 1};
            d.insert(d.end(), data + i, data + std::min(length, i + 26));
            std::vector<vsim::Packet> out;
            dev.handle(vsim::Packet{kAddr, d}, hb, out);
        }
        return tErrNone;
    }
    tErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t access) override {
        hasUEIAsked = {command, option, index, access};
        return ueiOffered ? tErrNone : tErrNotFound;
    }
    // The value is filled in even when an error is returned, so a test can pair a set feature bit
    // with a failed read.
    tErr getProtocolFeatures(uint32_t* f) override {
        *f = features;
        return featuresError;
    }
    tErr enablePooledPackets(bool on) override {
        pooled = on;
        return tErrNone;
    }
    bool isConnected() override { return connected; }
    // Clearing the queue keeps replies from before the drop from matching a request made after
    // reconnecting.
    tErr disconnect() override {
        connected = false;
        queue.clear();
        return tErrNone;
    }
    tErr reconnect() override { return connectAs(dev.config().serial); }
    // Each attempt is recorded, also one that fails. reconnect() goes through connectAs directly,
    // so ordinary reconnects do not show up in the list.
    tErr connectUSB(uint32_t serial) override {
        usbAttempts.push_back(serial);
        return connectAs(serial);
    }

    size_t count(uint8_t sub) const {
        size_t n = 0;
        for (auto& s : sent)
            n += s.size() >= 2 && s[1] == sub;
        return n;
    }
    // The size leaves out the two leading bytes, the command and the sub-command. Unlike count(),
    // this reads s[1] without a check and relies on sent packets having at least two bytes.
    std::vector<size_t> dataSizes() const {
        std::vector<size_t> v;
        for (auto& s : sent)
            if (s[1] == val_UPGRADE_DATA)
                v.push_back(s.size() - 2);
        return v;
    }

    vsim::Device dev;
    vsim::HeartbeatState hb;
    bool connected = true;
    std::vector<Bytes> sent;
    std::deque<Bytes> queue;
    std::vector<Bytes> ueiPayloads;
    std::vector<uint32_t> usbAttempts;
    std::vector<uint8_t> hasUEIAsked;
    // Tests set ueiOffered, features and featuresError to choose the module's answers; pooled and
    // hasUEIAsked record what the entity did.
    bool ueiOffered = false, pooled = false;
    uint32_t features = 0;
    tErr featuresError = tErrNone;

  private:
    void deliver(const vsim::Packet& p) {
        std::vector<vsim::Packet> out;
        dev.handle(p, hb, out);
        for (auto& r : out)
            queue.push_back(r.data);
        // The drop is looked at after the replies are queued, and disconnect() empties the queue,
        // so replies to the packet that caused the drop are lost with the link.
        if (dev.upgrade().takeDropRequest())
            disconnect();
    }
    // A connection needs the device to be back and to show the serial asked for. After a restart
    // under a placeholder serial, asking for the configured one therefore fails.
    tErr connectAs(uint32_t serial) {
        if (dev.upgrade().away(vsim::Upgrade::Clock::now()) ||
            dev.upgrade().serial(dev.config().serial) != serial)
            return tErrNotFound;
        // Set before the heartbeat is delivered, so that a drop met during delivery is not
        // overwritten.
        connected = true;
        // the link engine answers the device's first heartbeat
        vsim::Packet beat = dev.nextHeartbeat(hb);
        // The answer carries the beat's second byte plus 2, and the cast wraps it within one byte:
        // 254 gives 0.
        deliver(vsim::Packet{kAddr, {0, uint8_t(beat.data[1] + 2)}});
        return tErrNone;
    }
};

struct Progress : UpdaterDisplayInterface {
    void display_progress(bool on) override { events.push_back(on ? "on" : "off"); }
    void update_progress(double f, const char*) override { fractions.push_back(f); }
    void update_spinner(bool on, const char* label) override {
        events.push_back(std::string(on ? "spin " : "stop ") + (label ? label : ""));
    }
    void info_message(const char*) override {}
    void error_message(const char*) override {}
    std::vector<std::string> events;
    std::vector<double> fractions;
};

// Builds a transfer block: four address bytes, highest first, then n data bytes, so its size is n
// + 4. The data runs 1, 14, 27 and so on modulo 256, repeating only after 256 bytes, so pieces
// written in the wrong place show up when flash is read back.
Bytes block(uint32_t addr, size_t n, uint8_t seed = 1) {
    Bytes b{uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    for (size_t i = 0; i < n; ++i)
        b.push_back(uint8_t(seed + i * 13));
    return b;
}

struct Fixture : ::testing::Test {
    // The entity outlives the targets, which are locals of the tests, so each new target must be
    // bound before the entity is used again.
    void bind(SimTarget& t, bool validate = true, bool skip = false) {
        e.init(&t, 0, validate, skip);
    }
    // INIT, then a firmware block prepared after the loader start.
    uint32_t startFirmware(SimTarget&, uint32_t addr = 0x8000) {
        // The entity must already be bound to the target. The prepared block holds only the
        // address, and the returned size is the piece size that FirmwareTransfer needs.
        EXPECT_EQ(e.LoaderInit(), tErrNone);
        EXPECT_EQ(e.LoaderStart(), tErrNone);
        uint32_t size = 0;
        Bytes a = block(addr, 0);
        EXPECT_EQ(e.TransferPrepare(a.data(), 4, 0, &size), tErrNone);
        return size;
    }
    UpdaterEntity e;
};

using UpgradeEntity = Fixture;

TEST_F(UpgradeEntity, LoaderBlockGoesInPiecesOf26ThenOneSum) {
    SimTarget t;
    bind(t);
    ASSERT_EQ(e.LoaderInit(), tErrNone);
    Bytes b = block(0x20000000, 60);
    // The odd starting value shows that the call really writes the size.
    uint32_t size = 7;
    ASSERT_EQ(e.TransferPrepare(b.data(), uint32_t(b.size()), 2, &size), tErrNone);
    EXPECT_EQ(size, 512u);
    // The third argument, 2, goes into the packet ahead of the address. Only the block's first
    // four bytes are sent here; its data follows with the transfer.
    EXPECT_EQ(t.sent.back(), (Bytes{0x5F, 3, 2, 0x20, 0, 0, 0}));
    EXPECT_EQ(e.LoaderTransfer(b.data(), uint32_t(b.size())), tErrNone);
    // The 60 data bytes split into 26 + 26 + 8. The four address bytes are not sent again as data.
    EXPECT_EQ(t.dataSizes(), (std::vector<size_t>{26, 26, 8}));
    EXPECT_EQ(t.count(val_UPGRADE_SUM), 1u);
    EXPECT_EQ(t.count(val_UPGRADE_WRITE), 0u);
}

TEST_F(UpgradeEntity, FirmwareBlockInPiecesOfTheBlockSizeEachWrittenWithProgress) {
    SimTarget t("upgrade_block_size=512");
    bind(t);
    uint32_t size = startFirmware(t);
    Bytes b = block(0x8000, 1000);
    Progress p;
    ASSERT_EQ(e.FirmwareTransfer(b.data(), uint32_t(b.size()), size, &p), tErrNone);
    std::vector<Bytes> writes;
    for (auto& s : t.sent)
        if (s[1] == val_UPGRADE_WRITE)
            writes.push_back(s);
    // 1000 bytes at a block size of 512 make pieces of 512 and 488, which the write packets carry
    // high byte first as 0x0200 and 0x01E8.
    EXPECT_EQ(writes, (std::vector<Bytes>{{0x5F, 5, 0x02, 0x00}, {0x5F, 5, 0x01, 0xE8}}));
    ASSERT_EQ(p.fractions.size(), 2u);
    // Progress counts the address bytes too: after the first piece 4 + 512 of 4 + 1000 bytes are
    // done.
    EXPECT_DOUBLE_EQ(p.fractions[0], 516.0 / 1004.0);
    EXPECT_DOUBLE_EQ(p.fractions[1], 1.0);
    EXPECT_EQ(p.events, (std::vector<std::string>{"on", "off"}));
    EXPECT_EQ(t.dev.upgrade().readFlash(0x8000, 1000), Bytes(b.begin() + 4, b.end()));
}

TEST_F(UpgradeEntity, WithoutValidationNoSumIsAsked) {
    SimTarget t;
    bind(t, false);
    Bytes b = block(0x100, 30);
    // The length passed in counts the address: 30 data bytes and 4 address bytes make 34.
    uint32_t size = 0;
    ASSERT_EQ(e.TransferPrepare(b.data(), 34, 0, &size), tErrNone);
    EXPECT_EQ(e.LoaderTransfer(b.data(), 34), tErrNone);
    EXPECT_EQ(t.count(val_UPGRADE_SUM), 0u);
}

// Device faults and how each ends the step that meets it.
struct FaultRow {
    const char* name;
    const char* behaviour;
    tErr expected;
    size_t dataPackets; // data packets sent for a 60-byte firmware piece
};

TEST_F(UpgradeEntity, FirmwarePieceFaults) {
    // A clean 60-byte piece needs three data packets. Replies are numbered from the start of the
    // run: 1 to 3 are INIT, LOAD and PREPARE, 4 to 6 data, 7 the sum and 8 the write. A wrong
    // count makes the entity send that data again, while a lost data reply ends the transfer after
    // the second packet.
    const FaultRow rows[] = {
        {"clean", "", tErrNone, 3},
        {"sum one higher", "upgrade_bad_sum=1", tErrInvalidOption, 3},
        {"one wrong count: the piece goes again", "upgrade_bad_count=2", tErrNone, 4},
        {"wrong counts without end: bounded", "upgrade_bad_count=2-", tErrPacket,
         1 + UpdaterEntity::MAX_PIECE_SENDS},
        {"lost data reply", "upgrade_lose_reply=5", tErrPacket, 2}, // INIT LOAD PREPARE DATA [DATA]
        {"lost sum reply", "upgrade_lose_reply=7", tErrPacket, 3},
        {"lost write reply", "upgrade_lose_reply=8", tErrInvalidOption, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SimTarget t(r.behaviour);
        bind(t);
        uint32_t size = startFirmware(t);
        Bytes b = block(0x8000, 60);
        // Passing no display is allowed; the transfer runs without progress.
        EXPECT_EQ(e.FirmwareTransfer(b.data(), uint32_t(b.size()), size, nullptr), r.expected);
        EXPECT_EQ(t.dataSizes().size(), r.dataPackets);
    }
}

TEST_F(UpgradeEntity, PrepareRefusedOrUnansweredKeepsTheBlockSize) {
    for (auto [behaviour, expected] : {std::pair{"upgrade_refuse_prepare=1", tErrInvalidOption},
                                       std::pair{"upgrade_lose_reply=1", tErrTimeout}}) {
        SimTarget t(behaviour);
        bind(t);
        // No INIT is sent first, so PREPARE is the first request and losing reply 1 hits it.
        Bytes b = block(0x8000, 0);
        uint32_t size = 77;
        EXPECT_EQ(e.TransferPrepare(b.data(), 4, 0, &size), expected) << behaviour;
        // The caller's value must survive a failed prepare, so a size is valid only after
        // tErrNone.
        EXPECT_EQ(size, 77u);
    }
}

TEST_F(UpgradeEntity, BlockSizeZeroFailsWithoutSending) {
    SimTarget t("upgrade_block_size=0");
    bind(t);
    uint32_t size = startFirmware(t);
    ASSERT_EQ(size, 0u);
    size_t before = t.sent.size();
    Bytes b = block(0x8000, 10);
    // Pieces of size 0 would never get through the data, so the transfer has to end with an error
    // before it sends anything.
    EXPECT_EQ(e.FirmwareTransfer(b.data(), uint32_t(b.size()), size, nullptr), tErrSize);
    EXPECT_EQ(t.sent.size(), before);
}

TEST_F(UpgradeEntity, ShortInitReplyIsAPacketError) {
    struct ShortInit : SimTarget {
        // Lets the normal receive run and then cuts the reported length to 5, so LoaderInit sees a
        // matching reply that is too short.
        tErr receivePacket(const uint8_t* m, uint8_t ml, uint8_t* len, uint8_t* d,
                           uint32_t to) override {
            tErr err = SimTarget::receivePacket(m, ml, len, d, to);
            if (*len > 5)
                *len = 5;
            return err;
        }
    } t;
    bind(t);
    EXPECT_EQ(e.LoaderInit(), tErrPacket);
}

TEST_F(UpgradeEntity, LoaderStartReconnectsAfterARestart) {
    struct Row {
        const char* behaviour;
        tErr expected;
        std::vector<uint32_t> usb; // placeholder connections tried
    } rows[] = {
        {"loader_restart=yes\nloader_restart_ms=700", tErrNone, {}},
        {"loader_restart=placeholder\nloader_restart_ms=0", tErrNone, {0xDEADDEAD}},
        {"loader_restart=yes\nloader_restart_ms=60000", tErrTimeout,
         std::vector<uint32_t>(5, 0xDEADDEAD)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.behaviour);
        SimTarget t(r.behaviour);
        bind(t);
        ASSERT_EQ(e.LoaderInit(), tErrNone);
        EXPECT_EQ(e.LoaderStart(), r.expected);
        EXPECT_EQ(t.usbAttempts, r.usb);
        EXPECT_EQ(t.isConnected(), r.expected == tErrNone);
    }
}

TEST_F(UpgradeEntity, RebootWaitsForTheLinkToDropAndIsBounded) {
    {
        // The link drops on the reboot, so the only event is the one that stops the spinner.
        SimTarget t;
        bind(t);
        Progress p;
        EXPECT_EQ(e.LoaderReboot(&p), tErrNone);
        EXPECT_EQ(p.events, (std::vector<std::string>{"stop Verifying Update"}));
    }
    {
        SimTarget t("reboot_drop=no");
        // With the skip argument set, a link that stays up is no failure: the call returns
        // tErrNone within 2 s.
        bind(t, true, true);
        Progress p;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(e.LoaderReboot(&p), tErrNone);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        EXPECT_EQ(p.events.size(), 2u);
    }
    {
        SimTarget t("reboot_drop=no");
        bind(t);
        Progress p;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(e.LoaderReboot(&p), tErrTimeout);
        // Each round waits at least 250 ms and shows one spinner event, and the final stop adds
        // one more, which gives the event count checked below.
        EXPECT_GE(std::chrono::steady_clock::now() - t0,
                  250ms * UpdaterEntity::MAX_LINK_DROP_ROUNDS);
        EXPECT_EQ(p.events.size(), size_t(UpdaterEntity::MAX_LINK_DROP_ROUNDS) + 1);
    }
}

TEST_F(UpgradeEntity, UEIDataPathSendsOnePayloadPerPiece) {
    SimTarget t("upgrade_block_size=400");
    t.ueiOffered = true;
    bind(t);
    ASSERT_EQ(e.CheckUEIDataSupport(), tErrNone);
    EXPECT_EQ(t.hasUEIAsked, (std::vector<uint8_t>{0x5F, 10, 0, 0x80}));
    uint32_t size = startFirmware(t);
    Bytes b = block(0x8000, 1000);
    ASSERT_EQ(e.FirmwareTransfer(b.data(), uint32_t(b.size()), size, nullptr), tErrNone);
    // 1000 bytes in pieces of 400 make payloads of 400, 400 and 200, each followed by its own sum
    // request.
    EXPECT_EQ(t.ueiPayloads.size(), 3u);
    EXPECT_TRUE(t.dataSizes().empty());
    EXPECT_EQ(t.count(val_UPGRADE_SUM), 3u);
    EXPECT_EQ(t.dev.upgrade().readFlash(0x8000, 1000), Bytes(b.begin() + 4, b.end()));

    // A new entity is used because the first has already found the data path supported, which
    // would hide the default.
    UpdaterEntity fresh;
    SimTarget none;
    fresh.init(&none, 0, true, false);
    EXPECT_EQ(fresh.CheckUEIDataSupport(), tErrNotFound);
    EXPECT_FALSE(fresh.usesUEIData());
}

TEST_F(UpgradeEntity, PooledPacketsOnlyWhenFeatureBit31IsSet) {
    struct Row {
        uint32_t features;
        tErr readError;
        bool pooled;
    } rows[] = {{0x80000000u, tErrNone, true},
                {0x7FFFFFFFu, tErrNone, false},
                {0x80000000u, tErrTimeout, false}};
    for (const auto& r : rows) {
        SimTarget t;
        t.features = r.features;
        t.featuresError = r.readError;
        bind(t);
        EXPECT_EQ(e.CheckPooledPacketsSupport(), r.readError);
        EXPECT_EQ(t.pooled, r.pooled);
    }
}

TEST_F(UpgradeEntity, UnboundEntityRefuses) {
    uint32_t size = 0;
    Bytes b = block(0, 8);
    // No target has been bound, so each call must refuse with tErrResource before it reaches for
    // one.
    EXPECT_EQ(e.LoaderInit(), tErrResource);
    EXPECT_EQ(e.TransferPrepare(b.data(), 12, 0, &size), tErrResource);
    EXPECT_EQ(e.CheckUEIDataSupport(), tErrResource);
}

} // namespace
