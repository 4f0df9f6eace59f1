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
                          const std::string& url = "", std::chrono::milliseconds timeout = 90s) {
        std::vector<std::string> argv{binaryPath("Updater"), "-u",
                                      url.empty() ? server_->url() : url, "-i", home};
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
        bool stored;                   // the image sits in the store as BUILD.bird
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
         {"-b", "3511", "-OVERRIDE"},
         true,
         "block 2 declares 70000 data bytes"},
        {"more blocks declared than found",
         {3512, 1, 2, {"--block-count", "9"}},
         {"-f", "IMAGE"},
         false,
         "4 blocks found, 9 declared"},
        {"no checksum word",
         {3513, 1, 2, {"--no-checksum"}},
         {"-f", "IMAGE"},
         false,
         "the payload ends without its checksum word"},
        {"no firmware block",
         {3514, 2, 0, {}},
         {"-f", "IMAGE"},
         false,
         "no firmware block for the update"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        const std::string image =
            pack(std::string("gate") + std::to_string(row.pack.build) + ".bird", row.pack);
        std::vector<std::string> args{"-U", "-d", kDevice};
        for (const std::string& a : row.args)
            args.push_back(a == "IMAGE" ? image : a);
        std::string refused = image;
        if (row.stored) {
            const std::string dir = home.file("updater/") + kDevice;
            runProcess({"mkdir", "-p", dir});
            refused = dir + "/" + std::to_string(row.pack.build) + ".bird";
            writeFile(refused, readFile(image));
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
            EXPECT_TRUE(contains(l.out, std::to_string(row.pack.build))) << l.out;
        }
    }
}

// Recovery passes the gate too: the LPC flash and the i.MX bootloader receive nothing from a
// refused image.
TEST(TrustRecovery, ImageGateOnTheRecoveryPath) {
    const std::string uid = lpcEncodeOption();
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
        {"LPC: no firmware block",
         true,
         {},
         {"--loader", loader},
         "refused: no firmware block for the LPC recovery"},
        {"i.MX: no loader block to start",
         false,
         {{randomBytes(1024, 4), 0x60002000}},
         {},
         "refused: no loader block for the recovery loader"},
    };
    UpdateServer server;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        RomRig rig; // a chip fresh out of reset: the last row left it synchronised
        const std::string image = rig.bird("gate.bird", row.firmware, row.extra);
        const std::string flash = rig.flashNow();
        const auto imxBefore = rig.romState("imx");
        std::vector<std::string> args{
            "-U", "-t",       "RECOVER", "-s", row.lpc ? rig.lpcTty : rig.imxTty,
            "-d", kImxSerial, "-f",      image};
        ProcessResult r = rig.updater(server.url(), args);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Image " + image + " " + row.said)) << r.err;
        EXPECT_EQ(rig.flashNow(), flash);
        EXPECT_EQ(rig.romState("lpc")["erases"], "0");
        EXPECT_EQ(rig.romState("imx")["files"], imxBefore.at("files"));
        EXPECT_EQ(rig.romState("imx")["jumped"], imxBefore.at("jumped"));
    }
}

// A recovery that fails part-way (the chip refuses to copy into its flash) is exit status 1
// without the words of success.
TEST(TrustRecovery, FailedRecoveryNeverSaysUpdateTime) {
    RomRig rig;
    std::string uid;
    char b[16];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(b, sizeof b, "%s0x%08X", i ? "," : "", kRomUid[i]);
        uid += b;
    }
    const std::string image = rig.bird("rec.bird", {{randomBytes(5000, 5), 0}}, {"--encode", uid});
    ASSERT_EQ(rig.sim->control("rom lpc set refuse C"), "ok");
    ASSERT_EQ(rig.sim->control("rom lpc set fault refuse"), "ok");
    UpdateServer server;
    ProcessResult r =
        rig.updater(server.url(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", image});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Transferring firmware block 1 of ")) << r.out;
    EXPECT_FALSE(contains(r.out, "Update time:")) << r.out;
}

// ---- downloads ----------------------------------------------------------------------------

// A reply must be the build asked for (and, when the server names the device's model, of that
// model): anything else is refused, nothing stored, the history and older files untouched.
TEST_F(Trust, DownloadMustBeTheBuildAskedFor) {
    UpdateServer server;
    const std::string device = "1F00B0A1";
    ASSERT_EQ(server.device(device, kModel).exitStatus, 0);
    struct Row {
        const char* why;
        uint32_t asked;
        std::string served; // image whose bytes the catalog serves for the build asked
        std::vector<std::string> say;
    };
    const std::string right = pack("right3600.bird", {3600, 1, 1, {}});
    const std::string other = pack("other3601.bird", {3601, 1, 1, {}});
    const std::string relay = files_->file("relay3602.bird");
    ASSERT_EQ(runProcess({binaryPath("tools/birdtool"), "pack", "-o", relay, "--build", "3602",
                          "--version", "2.20.0", "--model", "VC-Relay8", "--firmware",
                          files_->file("right3600.bird.f0") + "@0x10000"})
                  .exitStatus,
              0);
    const std::string dio3602 = pack("dio3602.bird", {3602, 1, 1, {}});
    for (const std::string& image : {other, dio3602})
        ASSERT_EQ(server.publish(image).exitStatus, 0);
    ASSERT_EQ(server.publish(right, {"--current"}).exitStatus, 0);
    const Row rows[] = {
        {"another build",
         3600,
         other,
         {"The server sent build 3601 when build 3600 was asked for; nothing stored"}},
        {"another model than the server names for the device",
         3602,
         relay,
         {"The server sent an image for model VC-Relay8 when it names VC-DIO24 for device "
          "1F00B0A1; nothing stored"}},
    };
    const std::string dir = "/updater/" + device;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        runProcess({"mkdir", "-p", home.path() + dir});
        const std::string history = "LATEST_DOWNLOAD=3400.bird\n";
        const std::string file = home.path() + dir + "/" + std::to_string(row.asked) + ".bird";
        writeFile(home.path() + dir + "/.settings", history);
        writeFile(file, "an older copy of this build");
        writeFile(server.catalog() + "/images/" + std::to_string(row.asked) + ".bird",
                  readFile(row.served));
        ProcessResult r = updater({"-G", "-d", device, "-b", std::to_string(row.asked)},
                                  home.path(), server.url());
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        for (const std::string& line : row.say)
            EXPECT_TRUE(contains(r.err, line)) << r.err;
        EXPECT_EQ(readFile(home.path() + dir + "/.settings"), history);
        EXPECT_EQ(readFile(file), "an older copy of this build");
        // the real image is taken
        writeFile(server.catalog() + "/images/" + std::to_string(row.asked) + ".bird",
                  readFile(row.asked == 3600 ? right : dio3602));
        ProcessResult ok = updater({"-G", "-d", device, "-b", std::to_string(row.asked)},
                                   home.path(), server.url());
        EXPECT_EQ(ok.exitStatus, 0) << ok.err;
        EXPECT_TRUE(readFile(file) == readFile(row.asked == 3600 ? right : dio3602));
    }
}

// ---- history ------------------------------------------------------------------------------

// A history that cannot be read is named with the system's reason and left exactly as it was;
// a line longer than the reader's buffer survives the next save with every entry after it.
// Rows that depend on permissions run the Updater as "nobody".
TEST_F(Trust, HistoryIsNeverLost) {
    UpdateServer server;
    const std::string device = "1F00B0A2";
    ASSERT_EQ(server.device(device, kModel).exitStatus, 0);
    ASSERT_EQ(server.publish(pack("h3700.bird", {3700, 1, 1, {}}), {"--device", device}).exitStatus,
              0);
    const std::string longLine = "NOTE=" + std::string(5000, 'n');
    const std::string before =
        "CREATED_TIME=Mon Dec 14 12:31:42 2026\n" + longLine + "\nLATEST_TRANSFER=3390.bird\n";
    struct Row {
        const char* why;
        std::string kind; // "mode 0200", "mode 0000", "directory", "long line"
        bool asNobody;
        std::string error; // "" : none; the history is then saved with the new entry
    };
    const Row rows[] = {
        {"no read permission", "mode 0200", true, "Permission denied"},
        {"no permission at all", "mode 0000", true, "Permission denied"},
        {"a directory in its place", "directory", false, "Is a directory"},
        {"a line longer than the read buffer", "long line", false, ""},
        {"the same as nobody, readable", "long line", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        const std::string dir = home.file("updater/") + device;
        const std::string settings = dir + "/.settings";
        runProcess({"mkdir", "-p", dir});
        if (row.kind == "directory") {
            runProcess({"mkdir", settings});
        } else {
            writeFile(settings, before);
        }
        if (row.asNobody)
            runProcess({"chown", "-R", "nobody:nogroup", home.path()});
        if (row.kind.rfind("mode ", 0) == 0)
            runProcess({"chmod", row.kind.substr(5), settings});
        std::vector<std::string> argv{binaryPath("Updater"), "-u", server.url(), "-i",
                                      home.path(),           "-G", "-d",         device};
        if (row.asNobody)
            argv.insert(argv.begin(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_TRUE(fileExists(dir + "/3700.bird")) << "the download goes on";
        if (!row.error.empty()) {
            EXPECT_TRUE(contains(r.err, "Cannot read history file " + settings + ": " + row.error))
                << r.err;
            if (row.kind == "directory") {
                EXPECT_TRUE(runProcess({"test", "-d", settings}).exitStatus == 0);
            } else {
                EXPECT_EQ(std::stoi(runProcess({"stat", "-c", "%a", settings}).out, nullptr, 8),
                          std::stoi(row.kind.substr(5), nullptr, 8));
                EXPECT_EQ(readFile(settings), before);
            }
        } else {
            const std::string after = readFile(settings);
            EXPECT_TRUE(contains(after, longLine + "\n")) << after.size();
            EXPECT_TRUE(contains(after, "LATEST_TRANSFER=3390.bird\n")) << after.size();
            EXPECT_TRUE(contains(after, "LATEST_DOWNLOAD=3700.bird\n")) << after.size();
            EXPECT_TRUE(contains(after, "CREATED_TIME=Mon Dec 14 12:31:42 2026\n"));
        }
    }
}

// A command that fails leaves no empty device directory behind, so completion and listings
// offer only devices that hold something.
TEST_F(Trust, FailedCommandsLeaveNoEmptyDeviceDirectories) {
    struct Row {
        const char* why;
        std::vector<std::string> args;
        std::string error;
    };
    const Row rows[] = {
        {"a get for a device the server does not know",
         {"-G", "-d", "0BADF00D"},
         "No build information for device"},
        {"an update with a build that is not stored",
         {"-U", "-d", kDevice, "-b", "3400"},
         "Failed to load bird file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        runProcess({"mkdir", "-p", home.file("updater/00000001")});
        writeFile(home.file("updater/00000001/.settings"), "CREATED_TIME=then\n");
        ProcessResult r = updater(row.args, home.path());
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, row.error)) << r.err;
        // only the device that was there before
        ProcessResult ls = runProcess({"ls", "-A", home.file("updater")});
        EXPECT_EQ(ls.out, "00000001\n");
    }
}

TEST(TrustRecovery, FailedRecoveryLeavesNoPlaceholderDirectory) {
    RomRig rig;
    UpdateServer empty; // knows no default loader for the placeholder serial number
    ProcessResult r = rig.updater(empty.url(), {"-U", "-t", "RECOVER", "-s", rig.imxTty});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Could not get Device Identifier")) << r.err;
    EXPECT_FALSE(fileExists(rig.dir.file("updater/DEADDEAD"))) << "an empty directory stayed";
    EXPECT_EQ(rig.romState("imx")["files"], "0");
}

// ---- command line -------------------------------------------------------------------------

// Numbers mean what they say: junk or an overflow is a parse failure (version line, short
// usage, exit 1) and nothing reaches a device or the store.
TEST_F(Trust, NumbersOnTheCommandLine) {
    struct Row {
        std::vector<std::string> args;
        std::string error;
    };
    const Row rows[] = {
        {{"-U", "-d", kDevice, "-b", "3400x"},
         "Invalid number for option -b: [3400x] (decimal digits, at most 4294967295)"},
        {{"-G", "-d", kDevice, "-b", "4294967296"}, "Invalid number for option -b: [4294967296]"},
        {{"-U", "-d", std::string("1") + kDevice}, "Invalid number for option -d: [11F00B001]"},
        {{"-U", "-d", kDevice, "-r", "0x1D272031D"}, "Invalid number for option -r: [1D272031D]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        TempDir home;
        const uint64_t connections = sim_->counters(kDevice)["connections"];
        ProcessResult r = updater(row.args, home.path());
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_TRUE(contains(r.err, row.error)) << r.err;
        EXPECT_TRUE(contains(r.err, "Application Usage:")) << r.err;
        EXPECT_TRUE(contains(r.out, "2.12.0")) << r.out; // the version line
        EXPECT_EQ(sim_->counters(kDevice)["connections"], connections);
        EXPECT_FALSE(fileExists(home.file("updater")));
    }
}

// -B fails when the server could not be asked; a device the server knows without builds is
// still "No builds found" with exit status 0.
TEST_F(Trust, ListBuildsThatCouldNotAskTheServer) {
    std::string gone;
    {
        UpdateServer stopped;
        gone = stopped.url();
    }
    UpdateServer broken; // its catalog goes away: every request answers 500
    runProcess({"rm", "-rf", broken.catalog()});
    ASSERT_EQ(server_->device("1F00B0A3", "VC-Empty").exitStatus, 0);
    struct Row {
        const char* why;
        std::string url;
        std::string serial;
        int status;
        std::string err, out;
    };
    const Row rows[] = {
        {"server not there", gone, kDevice, 1, "Server request failed for " + gone, ""},
        {"server without its catalog", broken.url(), kDevice, 1,
         "Server request failed for " + broken.url(), ""},
        {"server answers with an error", server_->url(), "0BADF00D", 1,
         "Failed to retrieve builds for 0BADF00D", ""},
        {"a known device without builds", server_->url(), "1F00B0A3", 0, "",
         "No builds found for device [1F00B0A3]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        ProcessResult r = runProcess(
            {binaryPath("Updater"), "-u", row.url, "-i", home.path(), "-B", "-d", row.serial});
        EXPECT_EQ(r.exitStatus, row.status) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, row.err)) << r.err;
        EXPECT_TRUE(contains(r.out, row.out)) << r.out;
        if (row.status != 0) {
            EXPECT_FALSE(contains(r.out, "No builds found")) << r.out;
        }
    }
}

// ---- reference update server --------------------------------------------------------------

// The CGI program itself, the way a web server runs it (RFC 3875): misconfiguration is a 500
// with one line on standard error, never "unknown device"; 405 names the allowed methods; a
// HEAD reply has no body.
TEST(TrustServer, CatalogProblemsMethodsAndHead) {
    TempDir dir;
    runProcess({"chmod", "0755", dir.path()});
    const std::string good = dir.file("good"), file = dir.file("file"), locked = dir.file("locked");
    runProcess({"mkdir", good, locked});
    runProcess({"chmod", "0000", locked});
    writeFile(file, "not a catalog");
    struct Row {
        const char* why;
        std::string method;
        std::string catalog;
        bool asNobody;
        std::string status;
        std::string header; // a header line that must be there ("" : none)
        std::string body;   // exactly
        int errorLines;     // lines on standard error
    };
    const Row rows[] = {
        {"a known-good empty catalog", "GET", good, false, "Status: 200 OK", "",
         "error: unknown device\n", 0},
        {"missing catalog", "GET", dir.file("none"), false, "Status: 500", "",
         "catalog unavailable\n", 1},
        {"a file in the catalog's place", "GET", file, false, "Status: 500", "",
         "catalog unavailable\n", 1},
        {"a catalog the server may not read", "GET", locked, true, "Status: 500", "",
         "catalog unavailable\n", 1},
        {"POST", "POST", good, false, "Status: 405", "Allow: GET, HEAD\r\n", "only GET and HEAD\n",
         0},
        {"HEAD", "HEAD", good, false, "Status: 200 OK", "Content-Length: 22\r\n", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ProcessOptions opts;
        opts.env = {{"REQUEST_METHOD", row.method},
                    {"QUERY_STRING", "op=qu&sn=0BADF00D&"},
                    {"VC_UPDATE_CATALOG", row.catalog}};
        std::vector<std::string> argv{binaryPath("update-server/update-server")};
        if (row.asNobody)
            argv.insert(argv.begin(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        ProcessResult r = runProcess(argv, opts);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out.rfind(row.status, 0), 0u) << r.out;
        EXPECT_TRUE(contains(r.out, row.header)) << r.out;
        const size_t end = r.out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(end + 4), row.body);
        EXPECT_FALSE(contains(r.out, "unknown device") && row.errorLines > 0);
        int lines = 0;
        for (char c : r.err)
            lines += c == '\n';
        EXPECT_EQ(lines, row.errorLines) << r.err;
        if (row.errorLines) {
            EXPECT_TRUE(contains(r.err, "update-server: catalog " + row.catalog + ": ")) << r.err;
        }
    }
}

} // namespace
