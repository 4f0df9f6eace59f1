// Bad input and misbehaving peers: every row ends in a clear message and exit status 1 (or
// the sound result), nothing reaches a device that could change it, and nothing stored is lost
// or rewritten. The devices are vellicore-sim's; what they hold and what they received is read
// back from the simulator after each row.
#include "process.h"
#include "rom_rig.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace vctest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDevice = "1F00B001";
constexpr const char* kModel = "VC-DIO24"; // model 15

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string field(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// One simulated device on TCP/IP and one update server for the whole suite; rows that change
// the device's behaviour set it back and bring it back to its firmware.
class Trust : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new TempDir;
        server_ = new UpdateServer;
        sim_ = new Simulator(std::string("[device]\nserial = ") + kDevice +
                             "\naddress = 4\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\n"
                             "tcp = 0\nheartbeat_ms = 300\n");
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete server_;
        delete files_;
    }
    void TearDown() override { restore(); }
    void restore() {
        for (const char* kv : {"upgrade_bad_sum none", "upgrade_bad_count none",
                               "upgrade_refuse_prepare none", "loader_restart no"})
            sim_->control(std::string("set ") + kDevice + " " + kv);
        sim_->control(std::string("drop ") + kDevice);
    }

    // A BIRD image by birdtool: a descriptor for kDevice's model, the given blocks (loader
    // and firmware file specs are made here from pseudo-random bytes) and further options.
    struct Pack {
        uint32_t build = 3500;
        int loaders = 1;                  // loader blocks of 200 bytes
        int firmwares = 2;                // firmware blocks of 600 bytes
        std::vector<std::string> extra{}; // malformed variants and more
    };
    static std::string pack(const std::string& name, const Pack& p) {
        static int seed = 1;
        const std::string out = files_->file(name);
        std::vector<std::string> argv{binaryPath("tools/birdtool"),
                                      "pack",
                                      "-o",
                                      out,
                                      "--build",
                                      std::to_string(p.build),
                                      "--version",
                                      "2.20.0",
                                      "--model",
                                      kModel,
                                      "--serial",
                                      std::string("0x") + kDevice};
        for (int i = 0; i < p.loaders; ++i) {
            const std::string f = files_->file(name + ".l" + std::to_string(i));
            writeFile(f, randomBytes(200, uint32_t(++seed)));
            argv.insert(argv.end(), {"--loader", f + "@0x" + std::to_string(20000000 + i * 1000)});
        }
        for (int i = 0; i < p.firmwares; ++i) {
            const std::string f = files_->file(name + ".f" + std::to_string(i));
            writeFile(f, randomBytes(600, uint32_t(++seed)));
            argv.insert(argv.end(), {"--firmware", f + "@0x" + std::to_string(10000 + i * 1000)});
        }
        argv.insert(argv.end(), p.extra.begin(), p.extra.end());
        ProcessResult r = runProcess(argv);
        if (r.exitStatus != 0)
            throw std::runtime_error("birdtool: " + r.err);
        return out;
    }

    ProcessResult updater(std::vector<std::string> args, const std::string& home,
                          std::chrono::milliseconds timeout = 90s) {
        std::vector<std::string> argv{binaryPath("Updater"), "-u", server_->url(), "-i", home};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opts;
        opts.timeout = timeout;
        return runProcess(argv, opts);
    }
    std::string upgrade() { return sim_->control(std::string("upgrade ") + kDevice); }
    std::string info() { return sim_->control(std::string("info ") + kDevice); }

    static TempDir* files_;
    static UpdateServer* server_;
    static Simulator* sim_;
};

TempDir* Trust::files_ = nullptr;
UpdateServer* Trust::server_ = nullptr;
Simulator* Trust::sim_ = nullptr;

// A loader or firmware block that fails for good ends the update at that block: nothing after
// it is sent, the loader is not started (or the device not rebooted), exit status 1, no history.
TEST_F(Trust, AFailedBlockEndsTheUpdate) {
    struct Row {
        const char* why;
        std::string fault;
        uint64_t prepares; // PREPAREs the device saw: up to and including the failed block
        uint64_t loads;    // loader starts
        std::string notSaid;
    };
    // three loader blocks (sums 1-3) and two firmware blocks
    const Row rows[] = {
        {"the middle loader block's sum is wrong", "upgrade_bad_sum 2", 2, 0,
         "Starting Load on Device"},
        {"the middle loader block's count is always wrong", "upgrade_bad_count 9-", 2, 0,
         "Transferring loader block 3 of 3"},
        {"the first firmware block is refused", "upgrade_refuse_prepare 4", 4, 1,
         "Transferring firmware block 2 of 2"},
    };
    const std::string image = pack("loaders.bird", {3501, 3, 2, {}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        runProcess({"mkdir", "-p", home.file("updater/") + kDevice});
        writeFile(home.file("updater/") + kDevice + "/.settings", "LATEST_TRANSFER=1.bird\n");
        ASSERT_EQ(sim_->control(std::string("set ") + kDevice + " " + row.fault), "ok");
        const std::string before = upgrade();
        const std::string buildBefore = field(info(), "build");
        ProcessResult r = updater({"-U", "-d", kDevice, "-f", image}, home.path());
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "Update time:")) << r.out;
        EXPECT_FALSE(contains(r.out, row.notSaid)) << r.out;
        const std::string after = upgrade();
        EXPECT_EQ(std::stoull(field(after, "prepares")) - std::stoull(field(before, "prepares")),
                  row.prepares)
            << after;
        EXPECT_EQ(std::stoull(field(after, "loads")) - std::stoull(field(before, "loads")),
                  row.loads);
        EXPECT_EQ(field(after, "reboots"), field(before, "reboots"));
        EXPECT_EQ(field(after, "flash_digest"), field(before, "flash_digest"));
        EXPECT_EQ(field(info(), "build"), buildBefore);
        EXPECT_EQ(readFile(home.file("updater/") + kDevice + "/.settings"),
                  "LATEST_TRANSFER=1.bird\n");
        restore();
    }
}

// An image must pass the gate before the device hears anything: a damaged block list or an
// image without firmware is refused with the file and the reason, whatever -OVERRIDE says.
TEST_F(Trust, ImageGateOnTheUpdatePath) {
    struct Row {
        const char* why;
        Pack pack;
        std::vector<std::string> args; // after -U -d DEVICE; "IMAGE" is replaced by the path
        bool stored;                   // the image sits in the store as 3400.bird
        std::string reason;
    };
    const Row rows[] = {
        {"a block runs past the payload",
         {3510, 1, 2, {"--block-length", "3=70000"}},
         {"-f", "IMAGE"},
         false,
         "block 3 declares 70000 data bytes"},
        {"the same from the store, with -OVERRIDE",
         {3511, 1, 2, {"--block-length", "2=70000"}},
         {"-b", "3400", "-OVERRIDE"},
         true,
         "block 2 declares 70000 data bytes"},
        {"more blocks declared than found",
         {3512, 1, 2, {"--block-count", "9"}},
         {"-f", "IMAGE"},
         false,
         "4 blocks found, 9 declared"},
        {"no checksum word", {3513, 1, 2, {"--no-checksum"}}, {"-f", "IMAGE"}, false,
         "the payload ends without its checksum word"},
        {"no firmware block", {3514, 2, 0, {}}, {"-f", "IMAGE"}, false,
         "no firmware block for the update"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        const std::string image = pack(std::string("gate") + std::to_string(row.pack.build) +
                                           ".bird",
                                       row.pack);
        std::vector<std::string> args{"-U", "-d", kDevice};
        for (const std::string& a : row.args)
            args.push_back(a == "IMAGE" ? image : a);
        std::string refused = image;
        if (row.stored) {
            const std::string dir = home.file("updater/") + kDevice;
            runProcess({"mkdir", "-p", dir});
            writeFile(dir + "/3400.bird", readFile(image));
            refused = dir + "/3400.bird";
        }
        const uint64_t connections = sim_->counters(kDevice)["connections"];
        const std::string before = upgrade();
        ProcessResult r = updater(args, home.path());
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Failed to load bird file")) << r.err;
        EXPECT_TRUE(contains(r.err, "Image " + refused + " refused: " + row.reason)) << r.err;
        EXPECT_EQ(sim_->counters(kDevice)["connections"], connections) << "the device was reached";
        EXPECT_EQ(upgrade(), before);
        // -L still lists the damaged file it keeps
        if (row.stored) {
            ProcessResult l = updater({"-L", "-d", kDevice}, home.path());
            EXPECT_EQ(l.exitStatus, 0);
            EXPECT_TRUE(contains(l.out, "3400")) << l.out;
        }
    }
}

// Recovery passes the gate too: the LPC flash and the i.MX bootloader receive nothing from a
// refused image.
TEST(TrustRecovery, ImageGateOnTheRecoveryPath) {
    const std::string uid = [] {
        std::string s;
        char b[16];
        for (int i = 0; i < 4; ++i) {
            std::snprintf(b, sizeof b, "%s0x%08X", i ? "," : "", kRomUid[i]);
            s += b;
        }
        return s;
    }();
    TempDir files;
    writeFile(files.file("l.bin"), randomBytes(64, 8));
    const std::string loader = files.file("l.bin") + "@0x20000000";
    struct Row {
        const char* why;
        bool lpc;
        std::vector<std::pair<std::string, uint32_t>> firmware;
        std::vector<std::string> extra;
        std::string said;
    };
    const Row rows[] = {
        {"LPC: a block runs past the payload",
         true,
         {{randomBytes(1024, 3), 0}},
         {"--encode", uid, "--block-length", "1=99999"},
         "refused: block 1 declares 99999 data bytes"},
        {"LPC: no firmware block", true, {}, {"--loader", loader},
         "refused: no firmware block for the LPC recovery"},
        {"i.MX: no loader block to start", false, {{randomBytes(1024, 4), 0x60002000}}, {},
         "refused: no loader block for the recovery loader"},
    };
    UpdateServer server;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        RomRig rig; // a chip fresh out of reset: the last row left it synchronised
        const std::string image = rig.bird("gate.bird", row.firmware, row.extra);
        const std::string flash = rig.flashNow();
        const auto imxBefore = rig.romState("imx");
        std::vector<std::string> args{"-U", "-t",  "RECOVER", "-s", row.lpc ? rig.lpcTty : rig.imxTty,
                                      "-d", kImxSerial, "-f", image};
        ProcessResult r = rig.updater(server.url(), args);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Image " + image + " " + row.said)) << r.err;
        EXPECT_EQ(rig.flashNow(), flash);
        EXPECT_EQ(rig.romState("lpc")["erases"], "0");
        EXPECT_EQ(rig.romState("imx")["files"], imxBefore.at("files"));
        EXPECT_EQ(rig.romState("imx")["jumped"], imxBefore.at("jumped"));
    }
}

} // namespace
