// The Updater's update command against simulated devices on TCP/IP and the reference update
// server: build selection, image checks, serial-number patching, the loader with its restart,
// the firmware blocks with retries, the reboot into the new firmware, and the history. What a
// device holds afterwards is read back from the simulator (its build and its flash).
#include "firmware_image.h"
#include "process.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace vctest;
using namespace std::chrono_literals;

namespace {

// Two devices of model 15 ("VC-DIO24") on TCP/IP; the tests that change a device's
// behaviour set it back before they end.
constexpr const char* kDevice = "1F00A001";
constexpr uint32_t kDeviceSerial = 0x1F00A001;
constexpr const char* kOther = "1F00A002";
constexpr const char* kModel = "VC-DIO24";
// A router on TCP/IP with a device of the same model on its I2C bus.
constexpr const char* kRouter = "1F00A010";
constexpr const char* kBehindRouter = "1F00A011";

constexpr uint32_t kSerialWordAt = 0x10100; // where images with serial offsets keep them
constexpr uint32_t kSerialTextAt = 0x10200;

// An image as the test built it: the firmware runs it should leave in flash.
struct Image {
    std::string path;
    std::vector<std::pair<uint32_t, std::string>> firmware; // address, bytes (address order)

    // The firmware as a device holding it reports it: FNV-1a over each run's address,
    // length (both big-endian) and bytes.
    std::string digest() const { return flashDigest(firmware); }
    // The same image after the serial number went into it, the way the device should get it.
    Image patched(uint32_t serial) const {
        Image p = *this;
        writeSerial(p.firmware[0].second, kSerialWordAt - 0x10000, kSerialTextAt - 0x10000, serial);
        return p;
    }
};

struct ImageSpec {
    ImageSpec(uint32_t b, std::string v, std::string m = kModel, bool offsets = true,
              std::string serial = "")
        : build(b), version(std::move(v)), model(std::move(m)), serialOffsets(offsets),
          descriptorSerial(std::move(serial)) {}
    uint32_t build;
    std::string version;
    std::string model;
    bool serialOffsets;           // a serial-offsets block (the image is patched per device)
    std::string descriptorSerial; // descriptor's serial number ("" leaves the default)
};

// A loader block and two firmware blocks; the first firmware block starts with the identity
// record a simulated device reports after its reboot.
Image makeImage(const TempDir& dir, const ImageSpec& s) {
    SeededBytes random(uint32_t(s.build * 7 + s.model.size()));
    Image image;
    const std::string tag = std::to_string(s.build) + "-" + s.model + "-" + s.descriptorSerial +
                            (s.serialOffsets ? "-so" : "");
    image.path = dir.file(tag + ".bird");
    image.firmware = {{0x10000, identityRecord(s.build, s.version) + random.next(1500)},
                      {0x20000, random.next(700)}};
    const std::string loader = dir.file(tag + ".ldr"), fw1 = dir.file(tag + ".fw1"),
                      fw2 = dir.file(tag + ".fw2");
    writeFile(loader, random.next(300));
    writeFile(fw1, image.firmware[0].second);
    writeFile(fw2, image.firmware[1].second);
    std::vector<std::string> args{"--build",    std::to_string(s.build),
                                  "--version",  s.version,
                                  "--model",    s.model,
                                  "--loader",   loader + "@0x20000000",
                                  "--firmware", fw1 + "@0x10000",
                                  "--firmware", fw2 + "@0x20000/1"};
    if (s.serialOffsets) {
        args.push_back("--serial-offsets");
        args.push_back(std::to_string(kSerialWordAt) + "," + std::to_string(kSerialTextAt));
    }
    if (!s.descriptorSerial.empty()) {
        args.push_back("--serial");
        args.push_back(s.descriptorSerial);
    }
    packBird(image.path, args);
    return image;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each line appears in `out`, after the one before it.
void expectInOrder(const std::string& out, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << out;
        if (found != std::string::npos)
            at = found + line.size();
    }
}

// One simulator and one update server for the whole suite: the devices keep what the last
// update gave them, so every test states the outcome it expects in terms of its own build.
class Update : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        images_ = new TempDir;
        server_ = new UpdateServer;
        sim_ = new Simulator(
            std::string("[device]\nserial = ") + kDevice +
            "\naddress = 4\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\ntcp = 0\n"
            "heartbeat_ms = 300\n"
            "[device]\nserial = " +
            kOther +
            "\naddress = 6\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\ntcp = 0\n"
            "heartbeat_ms = 300\n"
            "[device]\nserial = " +
            kRouter +
            "\naddress = 2\nmodel = 5\nfirmware = 2.15.0\nbuild = 900\ntcp = 0\n"
            "[device]\nserial = " +
            kBehindRouter +
            "\naddress = 0x10\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\nrouter = " + kRouter +
            "\n");
        current_ = new Image(makeImage(*images_, {3412, "2.12.0"}));
        if (server_->publish(current_->path, {"--current"}).exitStatus != 0 ||
            server_->device(kDevice, kModel).exitStatus != 0)
            throw std::runtime_error("the update server took no catalog");
    }
    static void TearDownTestSuite() {
        delete current_;
        delete sim_;
        delete server_;
        delete images_;
    }
    void TearDown() override {
        // the usual behaviour again for the next test
        for (const char* serial : {kDevice, kOther})
            for (const char* kv :
                 {"upgrade_bad_sum none", "upgrade_bad_count none", "upgrade_lose_reply none",
                  "upgrade_late_reply none", "upgrade_refuse_prepare none", "loader_restart no",
                  "loader_restart_ms 500", "reboot_drop yes", "upgrade_uei_data no",
                  "protocol_features 0"})
                sim_->control(std::string("set ") + serial + " " + kv);
    }

    ProcessResult updater(std::vector<std::string> args, const std::string& url = "",
                          std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
        std::vector<std::string> argv{binaryPath("Updater"), "-u",
                                      url.empty() ? server_->url() : url, "-i", home->path()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opts;
        opts.timeout = timeout;
        return runProcess(argv, opts);
    }
    void set(const std::string& serial, const std::string& keyValue) {
        ASSERT_EQ(sim_->control("set " + serial + " " + keyValue), "ok") << keyValue;
    }
    std::string info(const std::string& serial) { return sim_->control("info " + serial); }
    std::string upgrade(const std::string& serial) { return sim_->control("upgrade " + serial); }
    std::string deviceDir(const std::string& serial) const {
        return home->file("updater/" + serial);
    }
    std::string history(const std::string& serial) const {
        return fileExists(deviceDir(serial) + "/.settings")
                   ? readFile(deviceDir(serial) + "/.settings")
                   : "";
    }
    // Puts an image into the device's store directory as BUILD.bird, with a history.
    void store(const std::string& serial, const Image& image, uint32_t build,
               const std::string& settings = "") {
        runProcess({"mkdir", "-p", deviceDir(serial)});
        writeFile(deviceDir(serial) + "/" + std::to_string(build) + ".bird", readFile(image.path));
        if (!settings.empty())
            writeFile(deviceDir(serial) + "/.settings", settings);
    }
    // The device runs the image: its build and version, and exactly its firmware in flash.
    void expectRuns(const std::string& serial, const Image& image, uint32_t build,
                    const std::string& version) {
        std::string now = info(serial);
        EXPECT_EQ(field(now, "build"), std::to_string(build)) << now;
        EXPECT_EQ(field(now, "firmware"), version) << now;
        std::string up = upgrade(serial);
        EXPECT_EQ(field(up, "flash_digest"), image.digest()) << up;
        EXPECT_EQ(field(up, "flash_runs"), "2") << up;
    }

    static TempDir* images_;
    static UpdateServer* server_;
    static Simulator* sim_;
    static Image* current_; // build 3412, the server's current build for kDevice
    std::unique_ptr<TempDir> home = std::make_unique<TempDir>();
};

TempDir* Update::images_ = nullptr;
UpdateServer* Update::server_ = nullptr;
Simulator* Update::sim_ = nullptr;
Image* Update::current_ = nullptr;

// The main road: the server's current build is downloaded and put into the device, which
// then runs it, holds the image with its own serial number, and the history says so.
TEST_F(Update, GetThenUpdateInstallsTheServersBuildWithTheDevicesSerialNumber) {
    const Image& image = *current_;
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = updater({"-G", "-U", "-d", kDevice});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (const char* line :
         {"Updating firmware with build: 3412", "Transferring loader to device",
          "Transferring loader block 1 of 1, 304 bytes", "Transferred 1 blocks, 304 total bytes",
          "Starting Load on Device", "Transferring firmware block 1 of 2, 1544 bytes",
          "Transferring firmware block 2 of 2, 704 bytes", "Transferred 2 blocks, 2248 total bytes",
          "Update time: "})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "Retry")) << r.out;

    expectRuns(kDevice, image.patched(kDeviceSerial), 3412, "2.12.0");
    EXPECT_EQ(sim_->control(std::string("flash ") + kDevice + " 0x10100 4"), "ok 01 a0 00 1f");
    const std::string h = history(kDevice);
    EXPECT_TRUE(contains(h, "LATEST_TRANSFER=3412.bird\n")) << h;
    EXPECT_TRUE(contains(h, "LAST_TRANSFER_DATE=")) << h;
}

// -f: the named file goes in, and its path is what the history records.
TEST_F(Update, UpdateFromAFileRecordsItsPath) {
    Image image = makeImage(*images_, {3501, "2.13.1"});
    store(kOther, image, 1); // the device is known to the store
    ProcessResult r = updater({"-U", "-d", kOther, "-f", image.path});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Updating from Birdfile: " + image.path)) << r.out;
    expectRuns(kOther, image.patched(0x1F00A002), 3501, "2.13.1");
    EXPECT_TRUE(contains(history(kOther), "LATEST_TRANSFER=" + image.path + "\n"))
        << history(kOther);
}

// Which build an update without -b and -f takes.
TEST_F(Update, BuildSelection) {
    const Image& current = *current_;
    Image older = makeImage(*images_, {3400, "2.11.9"});
    Image last = makeImage(*images_, {3390, "2.11.8"});
    const std::string down = "http://127.0.0.1:1/cgi/u";

    struct Row {
        const char* why;
        std::vector<std::pair<const Image*, uint32_t>> stored;
        std::string settings;
        bool serverUp;
        std::vector<std::string> say; // info lines, in order
        const Image* expect;          // null: the update fails
        uint32_t build;
        std::string error;
    };
    const Row rows[] = {
        {"server build not stored: the latest download",
         {{&older, 3400}},
         "LATEST_DOWNLOAD=3400.bird\n",
         true,
         {"New firmware is available.  Updater will proceed if valid firmware is found locally.",
          "Updating with the Latest Download", "Updating firmware with build: 3400"},
         &older,
         3400,
         ""},
        {"server build stored",
         {{&current, 3412}, {&older, 3400}},
         "LATEST_DOWNLOAD=3400.bird\n",
         true,
         {"Updating firmware with build: 3412"},
         &current,
         3412,
         ""},
        {"server down: the latest transfer",
         {{&last, 3390}},
         "LATEST_TRANSFER=3390.bird\n",
         false,
         {"Updating with the Latest Transfer", "Updating firmware with build: 3390"},
         &last,
         3390,
         ""},
        {"nothing found",
         {},
         "",
         false,
         {},
         nullptr,
         0,
         "Could not find valid build for this device."},
        {"recorded build missing from the store",
         {},
         "LATEST_DOWNLOAD=3380.bird\n",
         false,
         {"Updating with the Latest Download"},
         nullptr,
         0,
         "Failed to load bird file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        home = std::make_unique<TempDir>(); // a store of its own
        for (const auto& [image, build] : row.stored)
            store(kDevice, *image, build);
        if (!row.settings.empty()) {
            runProcess({"mkdir", "-p", deviceDir(kDevice)});
            writeFile(deviceDir(kDevice) + "/.settings", row.settings);
        }
        const std::string before = info(kDevice);
        // the rows run one after the other on the same device, so some of their builds are
        // older than what it runs by then: which build is chosen is the point here
        ProcessResult r = updater({"-U", "-d", kDevice, "--allow-older"}, row.serverUp ? "" : down);
        expectInOrder(r.out, row.say);
        if (row.expect) {
            ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
            expectRuns(kDevice, row.expect->patched(kDeviceSerial), row.build,
                       field(info(kDevice), "firmware"));
            EXPECT_EQ(field(info(kDevice), "build"), std::to_string(row.build));
            EXPECT_TRUE(contains(history(kDevice),
                                 "LATEST_TRANSFER=" + std::to_string(row.build) + ".bird\n"));
        } else {
            EXPECT_EQ(r.exitStatus, 1) << r.out;
            EXPECT_TRUE(contains(r.err, row.error)) << r.err;
            EXPECT_EQ(info(kDevice), before) << "the device was touched";
        }
    }
}

// The image must be for this device: model (unless -OVERRIDE) and serial number.
TEST_F(Update, ImageChecks) {
    struct Row {
        const char* why;
        ImageSpec spec;
        bool overrideChecks;
        std::string error; // "" : the update succeeds
    };
    const Row rows[] = {
        {"another model",
         {3601, "2.14.1", "VC-Relay8"},
         false,
         "Connected device model and Bird file model do not match: device VC-DIO24, image "
         "VC-Relay8"},
        {"another model with -OVERRIDE", {3602, "2.14.2", "VC-Relay8"}, true, ""},
        {"made for another device, no serial offsets",
         {3603, "2.14.3", kModel, false, "1F00A0FF"},
         false,
         "Birdfile failed validation"},
        {"made for this device, no serial offsets",
         {3604, "2.14.4", kModel, false, kDevice},
         false,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Image image = makeImage(*images_, row.spec);
        const std::string before = info(kDevice);
        std::vector<std::string> args{"-U", "-d", kDevice, "-f", image.path};
        if (row.overrideChecks)
            args.push_back("-OVERRIDE");
        ProcessResult r = updater(args);
        if (row.error.empty()) {
            ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
            expectRuns(kDevice, row.spec.serialOffsets ? image.patched(kDeviceSerial) : image,
                       row.spec.build, row.spec.version);
        } else {
            EXPECT_EQ(r.exitStatus, 1);
            EXPECT_TRUE(contains(r.err, row.error)) << r.err;
            EXPECT_TRUE(contains(r.err, "Birdfile failed validation")) << r.err;
            EXPECT_EQ(info(kDevice), before);
            EXPECT_FALSE(contains(r.out, "Transferring loader")) << r.out;
        }
    }
}

// Faults the update rides out, and the loader restarting (also under the placeholder serial
// number, reached again over the same TCP/IP address).
TEST_F(Update, DeviceFaultsThatTheUpdateSurvives) {
    struct Row {
        const char* why;
        std::vector<std::string> behaviour;
        std::vector<std::string> say;
        uint64_t minConnections;             // connections the update made
        std::vector<std::string> extra = {}; // further options
        bool bytePayloads = false;           // the pieces went as UEI byte payloads
    };
    const Row rows[] = {
        // sum 1 checks the loader; sum 3 the first firmware block's second piece
        {"a wrong sum once",
         {"upgrade_bad_sum 3"},
         {"Transferring firmware block 1 of 2, 1544 bytes", "  Retry 1",
          "Transferring firmware block 2 of 2"},
         1},
        {"a lost data reply", {"upgrade_lose_reply 20"}, {"  Retry 1"}, 1},
        // its answer comes with the next attempt's: that attempt must not take it for its own
        {"a data reply that comes too late", {"upgrade_late_reply 20"}, {"  Retry 1"}, 1},
        {"a wrong count", {"upgrade_bad_count 3"}, {"Transferring firmware block 2 of 2"}, 1},
        {"the loader restarts", {"loader_restart yes"}, {"Starting Load on Device"}, 2},
        {"the loader restarts under the placeholder serial",
         {"loader_restart placeholder"},
         {"Starting Load on Device"},
         2},
        {"-m 1: byte payloads and pooled packets",
         {"upgrade_uei_data yes", "protocol_features 0x80000000"},
         {"Transferred 2 blocks, 2248 total bytes"},
         1,
         {"-m", "1"},
         true},
        {"-m 1 on a device without byte payloads",
         {},
         {"Transferred 2 blocks, 2248 total bytes"},
         1,
         {"-m", "1"}},
    };
    uint32_t build = 3700;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ++build;
        Image image = makeImage(*images_, {build, "2.15." + std::to_string(build % 100)});
        for (const std::string& kv : row.behaviour)
            set(kDevice, kv);
        const uint64_t connections = sim_->counters(kDevice)["connections"];
        const std::string payloads = field(upgrade(kDevice), "uei_payloads");
        std::vector<std::string> args{"-U", "-d", kDevice, "-f", image.path};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        ProcessResult r = updater(args);
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_EQ(field(upgrade(kDevice), "uei_payloads") != payloads, row.bytePayloads);
        expectInOrder(r.out, row.say);
        expectRuns(kDevice, image.patched(kDeviceSerial), build,
                   "2.15." + std::to_string(build % 100));
        EXPECT_GE(sim_->counters(kDevice)["connections"], connections + row.minConnections);
        TearDown();
    }
}

// Bytes that break the packet framing arrive all through an update: the link finds its
// step again and the update may or may not get through, but success always means the device
// runs the image, and a failure leaves the history alone.
TEST_F(Update, GarbageOnTheLinkNeverGivesAFalseSuccess) {
    Image image = makeImage(*images_, {3950, "2.18.0"});
    store(kOther, image, 1, "LATEST_TRANSFER=1.bird\n");
    const uint64_t bursts = sim_->counters(kOther)["garbage_bursts"];
    std::atomic<bool> done{false};
    std::thread noise([&] { // a burst every few milliseconds while the update runs
        while (!done) {
            sim_->control(std::string("garbage ") + kOther);
            std::this_thread::sleep_for(1ms);
        }
    });
    ProcessResult r = updater({"-U", "-d", kOther, "-f", image.path}, "", 120s);
    done = true;
    noise.join();
    EXPECT_FALSE(r.timedOut);
    EXPECT_GT(sim_->counters(kOther)["garbage_bursts"], bursts) << r.out << r.err;
    if (r.exitStatus == 0) {
        expectRuns(kOther, image.patched(0x1F00A002), 3950, "2.18.0");
        EXPECT_TRUE(contains(history(kOther), "LATEST_TRANSFER=" + image.path + "\n"));
    } else {
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(history(kOther), "LATEST_TRANSFER=1.bird\n");
        EXPECT_NE(field(info(kOther), "build"), "3950");
    }
}

// A device on a router's I2C bus: found by a search of the router's network, reached through
// the router's link, and rebooted without waiting for that link to drop.
TEST_F(Update, ThroughARouter) {
    Image image = makeImage(*images_, {3901, "2.17.1"});
    const std::string routerBefore = info(kRouter);
    ProcessResult r = updater({"-U", "-d", kBehindRouter, "-r", kRouter, "-f", image.path});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    expectRuns(kBehindRouter, image.patched(0x1F00A011), 3901, "2.17.1");
    EXPECT_EQ(info(kRouter), routerBefore) << "the router was updated";
    EXPECT_EQ(field(upgrade(kRouter), "inits"), "0");

    ProcessResult missing = updater({"-U", "-d", "1F00A0EE", "-r", kRouter, "-f", image.path});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_TRUE(contains(missing.err,
                         "Module address required for indirect firmware update, could not find "
                         "serial number [0x1F00A0EE] on network"))
        << missing.err;
}

// Over USB (devices emulated in user space and bridged to a simulator): the link drops when
// the device restarts into its loader and when it reboots, and the device is reached again
// in between. The same run then lists the device with its new build.
TEST(UpdateOverUsb, LoaderRestartAndRebootAreSeenOnUsb) {
    TempDir dir, home;
    Image image = makeImage(dir, {3420, "2.12.8"});
    // With the loader restart the USB device also follows the simulated device's presence
    // (unplugged while it restarts).
    const std::string device = std::string("serial=") + kDevice + ",product=0x000F,sim=" + kDevice;
    struct Row {
        const char* why;
        std::string behaviour;
        std::vector<std::string> devices;
    };
    const Row rows[] = {
        {"answered loader start", "", {device}},
        {"loader restart",
         "loader_restart = yes\nloader_restart_ms = 700\n",
         {device + ",appear=" + kDevice}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        writeFile(dir.file("sim.conf"),
                  std::string("[device]\nserial = ") + kDevice +
                      "\naddress = 4\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\n"
                      "tcp = 0\nheartbeat_ms = 300\n" +
                      row.behaviour);
        const std::string updater = binaryPath("Updater");
        ProcessOptions opts;
        opts.timeout = std::chrono::seconds(60);
        std::vector<std::string> argv{binaryPath("tests/support/usb/vellicore-usb-harness"),
                                      "--sim", dir.file("sim.conf")};
        for (const std::string& d : row.devices) {
            argv.push_back("--device");
            argv.push_back(d);
        }
        for (std::string a : {"--", "sh", "-c"})
            argv.push_back(a);
        argv.push_back(updater + " -U -d " + kDevice + " -f " + image.path + " -i " + home.path() +
                       " && " + updater + " -D -t USB -i " + home.path());
        ProcessResult r = runProcess(argv, opts);
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Update time: ")) << r.out;
        EXPECT_TRUE(contains(r.out, std::string(kDevice) +
                                        "  04       04      VC-DIO24       2.12.8 (      3420)"))
            << r.out;
    }
}

// A device that lies or goes away: the update fails with exit status 1 in bounded time,
// records nothing, the device does not run anything new, and one line names the device, what
// it did not do and the state it is probably left in.
TEST_F(Update, DeviceThatDoesNotTakeTheImageFailsTheUpdate) {
    struct Row {
        const char* why;
        std::vector<std::string> behaviour;
        std::string log; // a line of the debug log (-X 0x401)
        std::chrono::seconds within;
        std::string ending; // the error line that ends the run
    };
    const std::string left = "left in its loader: run the same -U again to finish";
    const Row rows[] = {
        {"every firmware sum wrong",
         {"upgrade_bad_sum 2-"},
         "Error firmware transfer block failed.",
         40s,
         "Firmware transfer to 1F00A001 failed (Invalid option code); it is " + left},
        {"every count wrong",
         {"upgrade_bad_count all"},
         "Error loader transfer",
         40s,
         "1F00A001 did not take the loader (Packet byte invalid); it probably still runs its old "
         "firmware"},
        {"prepare refused",
         {"upgrade_refuse_prepare 2"},
         "Error firmware transfer init:",
         20s,
         "Firmware transfer to 1F00A001 failed (Invalid option code); it is " + left},
        {"the link never drops after the reboot",
         {"reboot_drop no"},
         "Failed _transfer_firmware(): ",
         40s,
         "1F00A001 did not restart after the reboot command (its link never dropped); the new "
         "firmware is written, but the device probably still runs its loader: power-cycle it or "
         "run the same -U again"},
        {"the loader never comes back",
         {"loader_restart yes", "loader_restart_ms 15000"},
         "Failed _transfer_firmware(): ",
         90s,
         "1F00A001 did not come back in its loader after the loader start; it is probably in its "
         "loader or still restarting: run the same -U again to finish"},
    };
    uint32_t build = 3800;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ++build;
        Image image = makeImage(*images_, {build, "2.16.0"});
        store(kDevice, image, 1, "LATEST_TRANSFER=1.bird\n");
        for (const std::string& kv : row.behaviour)
            set(kDevice, kv);
        const std::string buildBefore = field(info(kDevice), "build");
        auto start = std::chrono::steady_clock::now();
        ProcessResult r =
            updater({"-U", "-d", kDevice, "-f", image.path, "-X", "0x401"}, "", row.within);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 1) << r.out;
        EXPECT_TRUE(contains(r.err, row.log))
            << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
        EXPECT_FALSE(contains(r.out, "Update time:")) << r.out;
        EXPECT_TRUE(contains(r.err, row.ending + "\n"))
            << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
        EXPECT_EQ(history(kDevice), "LATEST_TRANSFER=1.bird\n")
            << "history recorded for a failed update";
        EXPECT_LT(std::chrono::steady_clock::now() - start, row.within);
        if (std::string(row.why).find("never drops") == std::string::npos) {
            EXPECT_EQ(field(info(kDevice), "build"), buildBefore)
                << "the device runs the new image";
        }
        TearDown();
        // bring the device back to a running firmware for the next row
        sim_->control(std::string("drop ") + kDevice);
    }
}

} // namespace
