// A whole upgrade (loader, restart, firmware, reboot) through the link engine over TCP.
#include "Module.h"
#include "tLinkCreate.h"
#include "tStreamsocket.h"
#include "UpdaterEntity.h"
#include "sim_module.h"
#include "simulator.h"
#include "tLink.h"
#include "tPacket.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

using vctest::field;

using Bytes = std::vector<uint8_t>;
// Has to agree with the address line in the simulator configuration below: sendPacket sends to it,
// and accept drops packets from other addresses.
constexpr uint8_t kAddr = 4;
// The same digits as the serial entry in the simulator configurations, where they appear as the
// text 1234ABCD. Both forms have to change together.
constexpr uint32_t kSerial = 0x1234ABCD;

// The module side over a bare link: packets to one address, replies found by their first
// bytes, reconnection by opening the link again.
class LinkTarget : public UpdaterEntity::Target {
  public:
    explicit LinkTarget(int port) : port_(uint16_t(port)) {}
    ~LinkTarget() override { tLink_Destroy(&link_); }

    // Leaves a usable link only when both creation and synchronisation succeed. A link that
    // doesn't synchronise is destroyed at once, so a failed reconnect holds no connection. The
    // method overwrites link_ without looking at it, so an earlier link must be disconnected
    // first.
    tErr open() {
        // The loopback address is converted to network byte order, while the port goes in as a
        // plain number.
        link_ = tLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port_);
        if (!link_)
            return tErrConnection;
        tErr err = tLink_Sync(link_);
        if (err != tErrNone) {
            tLink_Destroy(&link_);
            return err;
        }
        return tErrNone;
    }
    // The packet belongs to this method and is destroyed whether or not the link accepted it. A
    // null packet, meaning that one couldn't be built from these arguments, is reported as
    // tErrParam.
    tErr sendPacket(uint8_t length, const uint8_t* data) override {
        tPacket* p = tPacket_CreateWithData(kAddr, length, data);
        if (!p)
            return tErrParam;
        tErr err = tLink_PutPacket(link_, p);
        tPacket_Destroy(&p);
        return err;
    }
    // On entry *length is the room in data, on return the number of bytes copied. A longer reply
    // is cut without an error: with room for 8 and a reply of 12 bytes, 8 are copied and *length
    // stays 8. No matching packet gives tErrTimeout and leaves both outputs untouched.
    tErr receivePacket(const uint8_t* match, uint8_t matchLength, uint8_t* length, uint8_t* data,
                       uint32_t timeoutMs) override {
        // Lives on the stack and is handed to the link by address, which is enough because the
        // waiting happens entirely inside the next call.
        Match m{match, matchLength};
        tPacket* p = tLink_AwaitFirst(link_, &Match::accept, &m, timeoutMs);
        if (!p)
            return tErrTimeout;
        *length = std::min(*length, p->dataSize);
        std::memcpy(data, p->data, *length);
        tPacket_Destroy(&p);
        return tErrNone;
    }
    // With this and the two queries below unimplemented, this target can only carry an upgrade in
    // packets. The byte payload path is exercised by the Module test.
    tErr setUEIBytes(uint8_t, uint8_t, const uint8_t*, uint32_t) override {
        return tErrUnimplemented;
    }
    tErr hasUEI(uint8_t, uint8_t, uint8_t, uint8_t) override { return tErrUnimplemented; }
    tErr getProtocolFeatures(uint32_t*) override { return tErrUnimplemented; }
    tErr enablePooledPackets(bool on) override { return tLink_EnablePooledPackets(link_, on); }
    // A device that restarts closes its end of the connection, and the link reports it.
    bool isConnected() override { return link_ && tLink_GetStatus(link_) == linkRunning; }
    tErr disconnect() override { return tLink_Destroy(&link_); }
    // A fresh link to the same port. It relies on disconnect having run before, because open
    // doesn't release the previous link.
    tErr reconnect() override { return open(); }
    tErr connectUSB(uint32_t) override { return tErrNotFound; }

  private:
    struct Match {
        const uint8_t* bytes;
        uint8_t length;
        // A prefix comparison: the reply may be longer than the wanted bytes. The size test comes
        // before memcmp so that a short packet isn't read past its end. A match length of 0 would
        // accept whatever comes from kAddr.
        static bool accept(const tPacket* p, void* ref) {
            auto* m = static_cast<Match*>(ref);
            return p->address == kAddr && p->dataSize >= m->length &&
                   std::memcmp(p->data, m->bytes, m->length) == 0;
        }
    };
    uint16_t port_;
    tLinkRef link_ = 0;
};

TEST(UpgradeOverLink, LoaderRestartReconnectFirmwareAndReboot) {
    // The block size of 128 comes back from TransferPrepare further down, and the bad sum number
    // counts across loader and firmware together, so changing the size of either image can move
    // the failure to another piece.
    vctest::Simulator sim(
        "[device]\nserial = 1234ABCD\naddress = 4\nfirmware = 1.0.0\nbuild = 10\n"
        "tcp = 0\nheartbeat_ms = 300\nloader_restart = yes\nloader_restart_ms = 800\n"
        "upgrade_block_size = 128\nupgrade_bad_sum = 3\n");
    LinkTarget t(sim.tcpPort("1234ABCD"));
    ASSERT_EQ(t.open(), tErrNone);
    UpdaterEntity e;
    e.init(&t, 0, true, false);

    ASSERT_EQ(e.LoaderInit(), tErrNone);
    // The first four bytes are the load address, high byte first, here 0x20000000. The data
    // follows.
    Bytes loader{0x20, 0, 0, 0};
    for (int i = 0; i < 100; ++i)
        loader.push_back(uint8_t(i));
    uint32_t size = 0;
    ASSERT_EQ(e.TransferPrepare(loader.data(), uint32_t(loader.size()), 1, &size), tErrNone);
    ASSERT_EQ(e.LoaderTransfer(loader.data(), uint32_t(loader.size())), tErrNone);
    tErr started = e.LoaderStart();
    ASSERT_EQ(started, tErrNone);
    // One connection from open and one made after the loader restarted. A count of 2 shows that
    // LoaderStart returned only after reconnecting.
    EXPECT_EQ(sim.counters("1234ABCD")["connections"], 2u);

    // The simulator takes the build number and version it reports after the reboot from this text,
    // so the 2002 and 5.6.7 here are what the final checks expect.
    std::string info = "VCFWINFO2002            5.6.7           ";
    // Load address 0x00004000, which is why the flash is read back at 0x4000 below.
    Bytes fw{0, 0, 0x40, 0};
    fw.insert(fw.end(), info.begin(), info.end());
    for (int i = 0; i < 300; ++i)
        fw.push_back(uint8_t(i * 7));
    // the third sum (second firmware piece) is wrong once: the block goes again
    ASSERT_EQ(e.TransferPrepare(fw.data(), uint32_t(fw.size()), 0, &size), tErrNone);
    EXPECT_EQ(size, 128u);
    // The 104-byte loader fits one 128-byte block and uses up the first sum, the first firmware
    // piece the second, so the bad third sum hits the second firmware piece. The error reaches the
    // caller, and the retry starts again from TransferPrepare with the whole image.
    EXPECT_EQ(e.FirmwareTransfer(fw.data(), uint32_t(fw.size()), size, nullptr), tErrInvalidOption);
    ASSERT_EQ(e.TransferPrepare(fw.data(), uint32_t(fw.size()), 0, &size), tErrNone);
    ASSERT_EQ(e.FirmwareTransfer(fw.data(), uint32_t(fw.size()), size, nullptr), tErrNone);
    ASSERT_EQ(e.LoaderReboot(nullptr), tErrNone);
    EXPECT_FALSE(t.isConnected());

    std::string now = sim.control("info 1234ABCD");
    EXPECT_EQ(field(now, "build"), "2002") << now;
    EXPECT_EQ(field(now, "firmware"), "5.6.7") << now;
    // The eight bytes are the ASCII codes of VCFWINFO, the start of the image data, so the four
    // address bytes were not written to flash.
    EXPECT_EQ(sim.control("flash 1234ABCD 0x4000 8"), "ok 56 43 46 57 49 4e 46 4f");
    std::string up = sim.control("upgrade 1234ABCD");
    EXPECT_EQ(field(up, "flash_bytes"), std::to_string(fw.size() - 4)) << up;
    // A single run means the pieces joined up without a gap, even though the transfer was broken
    // off and repeated.
    EXPECT_EQ(field(up, "flash_runs"), "1") << up;
}

// Through a device Module on each data path: the loader restart is followed by the module's
// own reconnection, the reboot ends with the module no longer connected, and the device
// holds the firmware.
TEST(UpgradeThroughModule, EveryDataPathWithRestartAndReboot) {
    using Tornvale::Vellicore::Module;
    vctest::Simulator sim(
        "[device]\nserial = 1234ABCD\naddress = 4\nmodel = 15\ntcp = 0\nheartbeat_ms = 300\n"
        "loader_restart = yes\nloader_restart_ms = 300\nupgrade_block_size = 1000\n"
        "upgrade_uei_data = yes\nprotocol_features = 0x80000000\n");
    const linkSpec spec = vctest::tcpSpec(sim, kSerial);
    Module module(0, uint8_t(0));
    ASSERT_EQ(module.setConfig(vctest::unsharedConfig()), tErrNone);
    ASSERT_EQ(module.connectFromSpec(spec), tErrNone);

    // The pooled row also sets bytes, since pooled packets are tested here as a variation of the
    // byte payload path.
    struct Row {
        const char* path;
        bool bytes, pooled;
    };
    const Row rows[] = {
        {"data packets", false, false}, {"byte payloads", true, false}, {"pooled", true, true}};
    // Each row uses its own build number, 4001 to 4003, so a device still holding the previous
    // row's firmware fails the build check.
    int build = 4000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ++build;
        std::string info = "VCFWINFO" + std::to_string(build) + "            7.0.1           ";
        // Load address 0x00010000, matching the flash read at 0x10000 below.
        Bytes fw{0, 1, 0, 0};
        fw.insert(fw.end(), info.begin(), info.end());
        for (int i = 0; i < 2500; ++i)
            fw.push_back(uint8_t(i * 11 + build));
        const Bytes loader{0x20, 0, 0, 0, 9, 8, 7};
        // The simulator lives through all rows and its counters keep growing, so the checks
        // compare against values taken at the start of the row.
        const uint64_t connections = sim.counters("1234ABCD")["connections"];
        const std::string before = sim.control("upgrade 1234ABCD");

        UpdaterEntity e;
        e.init(&module, 0, true, false);
        ASSERT_EQ(e.LoaderInit(), tErrNone);
        uint32_t size = 0;
        ASSERT_EQ(e.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, &size), tErrNone);
        ASSERT_EQ(e.LoaderTransfer(loader.data(), uint32_t(loader.size())), tErrNone);
        ASSERT_EQ(e.LoaderStart(), tErrNone);
        EXPECT_TRUE(module.isConnected());
        EXPECT_EQ(sim.counters("1234ABCD")["connections"], connections + 1) << "no reconnection";
        if (row.bytes) {
            ASSERT_EQ(e.CheckUEIDataSupport(), tErrNone);
            EXPECT_TRUE(e.usesUEIData());
        }
        if (row.pooled) {
            ASSERT_EQ(e.CheckPooledPacketsSupport(), tErrNone);
        }
        ASSERT_EQ(e.TransferPrepare(fw.data(), uint32_t(fw.size()), 0, &size), tErrNone);
        ASSERT_EQ(e.FirmwareTransfer(fw.data(), uint32_t(fw.size()), size, nullptr), tErrNone);
        const std::string after = sim.control("upgrade 1234ABCD");
        // The image holds 40 bytes of info text and 2500 of filler. At a block size of 1000 these
        // 2540 bytes go as 1000, 1000 and 540, hence three payloads on the byte paths and none
        // with data packets.
        EXPECT_EQ(std::stoul(field(after, "uei_payloads")) -
                      std::stoul(field(before, "uei_payloads")),
                  row.bytes ? 3u : 0u)
            << after;

        uint64_t start = tTime_GetMSTicks();
        ASSERT_EQ(e.LoaderReboot(nullptr), tErrNone);
        // The device drops the connection while rebooting, so this bound catches a LoaderReboot
        // that sits waiting on a dead link.
        EXPECT_LT(tTime_GetMSTicks() - start, 3000u);
        EXPECT_FALSE(module.isConnected());
        std::string now = sim.control("info 1234ABCD");
        EXPECT_EQ(field(now, "build"), std::to_string(build)) << now;
        EXPECT_EQ(sim.control("flash 1234ABCD 0x10000 8"), "ok 56 43 46 57 49 4e 46 4f");
        EXPECT_EQ(field(sim.control("upgrade 1234ABCD"), "flash_bytes"),
                  std::to_string(fw.size() - 4));

        // The reboot left the module unconnected, and the next row starts with LoaderInit on the
        // same module, so the connection has to be restored here.
        module.disconnect();
        ASSERT_EQ(module.reconnect(), tErrNone);
    }
}

} // namespace
