// What the Updater does when a run is interrupted, when two runs share a store or a device,
// and when the store's disk is full or read-only: the device's state is explained, the history
// stays true, and nothing is flashed that was not asked for. Real Updater processes against
// simulated devices on TCP/IP and the reference update server; disks run full on small tmpfs
// mounts in private mount namespaces.
#include "firmware_image.h"
#include "process.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

using namespace vctest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kModel = "VC-DIO24";
// One device per concern, so that a device left in its loader by one test bothers no other.
constexpr const char* kSignalled = "1F00C001"; // interrupted updates
constexpr const char* kPiped = "1F00C002";     // output pipe closed
constexpr const char* kShared = "1F00C003";    // two runs on one device or one store
constexpr const char* kDisk = "1F00C004";      // full and read-only disks
constexpr const char* kServed = "1F00C005";    // -G -U, server down
constexpr const char* kNeighbour = "1F00C006"; // a second device on the same store

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A loader and one firmware block of `size` bytes beginning with the identity record a
// simulated device reports after its reboot; serial offsets, so any device takes it.
std::string makeImage(const TempDir& dir, uint32_t build, const std::string& version, size_t size) {
    SeededBytes random(build);
    std::string firmware = identityRecord(build, version);
    firmware += random.next(size - firmware.size());
    const std::string loader = random.next(300);
    const std::string tag = dir.file(std::to_string(build));
    writeFile(tag + ".fw", firmware);
    writeFile(tag + ".ldr", loader);
    packBird(tag + ".bird", {"--build", std::to_string(build), "--version", version, "--model",
                             kModel, "--loader", tag + ".ldr@0x20000000", "--firmware",
                             tag + ".fw@0x10000", "--serial-offsets", "65792,66048"});
    return tag + ".bird";
}

class Hardship : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        images_ = new TempDir;
        server_ = new UpdateServer;
        std::string config;
        int address = 4;
        for (const char* serial : {kSignalled, kPiped, kShared, kDisk, kServed, kNeighbour})
            config +=
                std::string("[device]\nserial = ") + serial +
                "\naddress = " + std::to_string(address += 2) +
                "\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\ntcp = 0\nheartbeat_ms = 300\n";
        sim_ = new Simulator(config);
        // the server's current build: small, so downloads are quick
        current_ = new std::string(makeImage(*images_, 3412, "2.12.0", 4096));
        // long enough to be interrupted in the middle of its firmware block
        long_ = new std::string(makeImage(*images_, 3500, "2.13.0", 4 << 20));
        small_ = new std::string(makeImage(*images_, 3390, "2.11.8", 4096));
        if (server_->publish(*current_, {"--current"}).exitStatus != 0 ||
            server_->publish(*long_).exitStatus != 0)
            throw std::runtime_error("the update server took no catalog");
        for (const char* serial : {kSignalled, kPiped, kShared, kDisk, kServed, kNeighbour})
            if (server_->device(serial, kModel).exitStatus != 0)
                throw std::runtime_error("the update server took no device");
    }
    static void TearDownTestSuite() {
        delete small_;
        delete long_;
        delete current_;
        delete sim_;
        delete server_;
        delete images_;
    }

    std::vector<std::string> argv(const std::vector<std::string>& args,
                                  const std::string& url = "") const {
        std::vector<std::string> a{binaryPath("Updater"), "-u", url.empty() ? server_->url() : url,
                                   "-i", home.path()};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    ProcessResult updater(const std::vector<std::string>& args, const std::string& url = "") {
        ProcessOptions opts;
        opts.timeout = 120s;
        return runProcess(argv(args, url), opts);
    }
    // An Updater in the background, its standard output and error in `log`.
    std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& args,
                                             const std::string& log) {
        return std::make_unique<BackgroundProcess>(argv(args), log);
    }
    std::string deviceDir(const std::string& serial) const {
        return home.file("updater/" + serial);
    }
    std::string history(const std::string& serial) const {
        const std::string path = deviceDir(serial) + "/.settings";
        return fileExists(path) ? readFile(path) : "";
    }
    void remember(const std::string& serial, const std::string& settings) {
        fs::create_directories(deviceDir(serial));
        writeFile(deviceDir(serial) + "/.settings", settings);
    }
    std::string info(const std::string& serial) { return sim_->control("info " + serial); }
    std::string upgrade(const std::string& serial) { return sim_->control("upgrade " + serial); }
    std::string build(const std::string& serial) { return field(info(serial), "build"); }

    static TempDir* images_;
    static UpdateServer* server_;
    static Simulator* sim_;
    static std::string* current_; // build 3412, the server's current build
    static std::string* long_;    // build 3500, 4 MiB of firmware
    static std::string* small_;   // build 3390
    TempDir home;
};

TempDir* Hardship::images_ = nullptr;
UpdateServer* Hardship::server_ = nullptr;
Simulator* Hardship::sim_ = nullptr;
std::string* Hardship::current_ = nullptr;
std::string* Hardship::long_ = nullptr;
std::string* Hardship::small_ = nullptr;

// Ctrl-C or SIGTERM in the middle of the firmware: the run stops between two pieces, says the
// device is left in its loader, records the attempt, and the same -U run again finishes it.
TEST_F(Hardship, SignalMidTransferStopsAtASafePointAndTheSameUpdateFinishes) {
    for (int sig : {SIGINT, SIGTERM}) {
        const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        remember(kSignalled, "LATEST_TRANSFER=1.bird\n");
        const std::string buildBefore = build(kSignalled);
        const std::string log = home.file(std::string(name) + ".log");
        auto run = start({"-U", "-d", kSignalled, "-f", *long_}, log);
        ASSERT_TRUE(waitForText(log, "Transferring firmware block 1 of 1")) << readFile(log);
        std::this_thread::sleep_for(300ms);
        ::kill(run->pid(), sig);
        EXPECT_EQ(waitForExit(*run, 60s), 1) << readFile(log);
        const std::string out = readFile(log);
        EXPECT_TRUE(contains(out, std::string("Update stopped by ") + name + ": " + kSignalled +
                                      " is left in its loader; run the same -U again to finish"))
            << out;
        EXPECT_FALSE(contains(out, "Update time:")) << out;
        EXPECT_EQ(field(upgrade(kSignalled), "state"), "loader");
        EXPECT_EQ(build(kSignalled), buildBefore);
        const std::string h = history(kSignalled);
        EXPECT_TRUE(contains(h, "LATEST_TRANSFER=1.bird\n")) << h;
        EXPECT_TRUE(contains(h, "; build " + *long_ + "; interrupted by " + name +
                                    "; left in its loader\n"))
            << h;

        ProcessResult again = updater({"-U", "-d", kSignalled, "-f", *long_});
        ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
        EXPECT_EQ(build(kSignalled), "3500");
        EXPECT_TRUE(contains(history(kSignalled), "LATEST_TRANSFER=" + *long_ + "\n"));
    }
}

// A reader that goes away (| head -3) never ends the update: the device gets the new build
// and the exit status tells how the update went.
TEST_F(Hardship, ClosedOutputPipeDoesNotEndTheUpdate) {
    const std::string command = "set -o pipefail; " + binaryPath("Updater") + " -u " +
                                server_->url() + " -i " + home.path() + " -U -d " + kPiped +
                                " -f " + *long_ + " | head -3; echo status=${PIPESTATUS[0]}";
    ProcessOptions opts;
    opts.timeout = 120s;
    // a shell at a terminal starts programs with SIGPIPE at its default, whatever this test
    // process does with it
    ProcessResult r = runProcess({"env", "--default-signal=PIPE", "bash", "-c", command}, opts);
    EXPECT_TRUE(contains(r.out, "status=0")) << r.out << r.err;
    EXPECT_EQ(build(kPiped), "3500") << r.out << r.err;
    EXPECT_EQ(field(upgrade(kPiped), "reboots"), "1");
}

// A second -U of a device that is being updated refuses and touches nothing; the first
// finishes without retries.
TEST_F(Hardship, SecondUpdateOfABusyDeviceRefusesAndTheFirstFinishes) {
    const std::string log = home.file("first.log");
    auto first = start({"-U", "-d", kShared, "-f", *long_}, log);
    ASSERT_TRUE(waitForText(log, "Transferring firmware block 1 of 1")) << readFile(log);
    const uint64_t connections = sim_->counters(kShared)["connections"];
    ProcessResult second = updater({"-U", "-d", kShared, "-f", *small_});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_TRUE(contains(second.err, std::string("Device ") + kShared +
                                         " is busy: another Updater run is updating it"))
        << second.err;
    EXPECT_EQ(sim_->counters(kShared)["connections"], connections) << "the second run connected";
    EXPECT_EQ(waitForExit(*first), 0) << readFile(log);
    EXPECT_FALSE(contains(readFile(log), "Retry")) << readFile(log);
    EXPECT_EQ(build(kShared), "3500");
}

// Two runs updating two devices from one store at the same time: neither waits for the
// other, both devices end on the new build and both histories hold their own transfer.
TEST_F(Hardship, UpdatesOfTwoDevicesFromOneStoreRunTogether) {
    remember(kShared, "LATEST_TRANSFER=1.bird\n");
    remember(kNeighbour, "LATEST_TRANSFER=2.bird\n");
    auto a = start({"-U", "-d", kShared, "-f", *long_}, home.file("a.log"));
    auto b = start({"-U", "-d", kNeighbour, "-f", *long_}, home.file("b.log"));
    ASSERT_TRUE(waitForText(home.file("a.log"), "Transferring firmware block 1 of 1"))
        << readFile(home.file("a.log"));
    ASSERT_TRUE(waitForText(home.file("b.log"), "Transferring firmware block 1 of 1"))
        << readFile(home.file("b.log"));
    EXPECT_TRUE(a->running() && b->running()) << "the two updates did not overlap";
    EXPECT_EQ(waitForExit(*a), 0) << readFile(home.file("a.log"));
    EXPECT_EQ(waitForExit(*b), 0) << readFile(home.file("b.log"));
    for (const char* serial : {kShared, kNeighbour}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(build(serial), "3500");
        EXPECT_TRUE(contains(history(serial), "LATEST_TRANSFER=" + *long_ + "\n"))
            << history(serial);
    }
    for (const char* log : {"a.log", "b.log"})
        EXPECT_FALSE(contains(readFile(home.file(log)), "Waiting for lock"))
            << readFile(home.file(log));
}

// A run that finds a device's store locked by another process says so, waits, and finishes
// once the other lets go.
TEST_F(Hardship, RunWaitingForTheStoreLockSaysSoAndFinishes) {
    remember(kNeighbour, "LATEST_TRANSFER=2.bird\n");
    const std::string lock = home.file(std::string("updater/.") + kNeighbour + ".lock");
    BackgroundProcess holder({"flock", "-x", lock, "sleep", "2"});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fileExists(lock) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = updater({"-G", "-d", kNeighbour});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "Waiting for lock " + lock +
                                            " (another Updater run is changing the store of " +
                                            kNeighbour + ")"))
        << r.out << r.err;
    EXPECT_GE(took, 1s) << "the run did not wait for the holder";
    const std::string h = history(kNeighbour);
    EXPECT_TRUE(contains(h, "LATEST_TRANSFER=2.bird\n")) << h;
    EXPECT_TRUE(contains(h, "LATEST_DOWNLOAD=3412.bird\n")) << h;
}

// A -G that finishes while a long -U of the same device runs: the -U's save keeps the
// download, and the download keeps nothing of the -U's that was not saved yet.
TEST_F(Hardship, GetDuringALongUpdateKeepsBothHistories) {
    remember(kShared, "LATEST_TRANSFER=1.bird\n");
    const std::string log = home.file("update.log");
    auto update = start({"-U", "-d", kShared, "-f", *long_}, log);
    ASSERT_TRUE(waitForText(log, "Transferring firmware block 1 of 1")) << readFile(log);
    ProcessResult get = updater({"-G", "-d", kShared});
    ASSERT_EQ(get.exitStatus, 0) << get.out << get.err;
    EXPECT_TRUE(update->running()) << "the update ended before the download: nothing is shown";
    EXPECT_EQ(waitForExit(*update), 0) << readFile(log);
    const std::string h = history(kShared);
    EXPECT_TRUE(contains(h, "LATEST_DOWNLOAD=3412.bird\n")) << h;
    EXPECT_TRUE(contains(h, "LAST_DOWNLOAD_DATE=")) << h;
    EXPECT_TRUE(contains(h, "LATEST_TRANSFER=" + *long_ + "\n")) << h;
}

// Two -G of the same (large) build at once both succeed and leave one image and no
// temporaries.
TEST_F(Hardship, TwoGetsAtOnceBothSucceed) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto a = start({"-G", "-b", "3500", "-d", kShared}, home.file("a.log"));
        auto b = start({"-G", "-b", "3500", "-d", kShared}, home.file("b.log"));
        EXPECT_EQ(waitForExit(*a), 0) << readFile(home.file("a.log"));
        EXPECT_EQ(waitForExit(*b), 0) << readFile(home.file("b.log"));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(deviceDir(kShared)))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".history", ".settings", "3500.bird"}));
        EXPECT_EQ(readFile(deviceDir(kShared) + "/3500.bird"), readFile(*long_));
        EXPECT_TRUE(contains(history(kShared), "LATEST_DOWNLOAD=3500.bird\n"));
    }
}

// A -G that was killed while writing leaves a hidden temporary; the next -G removes it, but
// never one that is younger than itself.
TEST_F(Hardship, NextGetRemovesStaleTemporaries) {
    remember(kShared, "LATEST_TRANSFER=1.bird\n");
    const std::string stale = deviceDir(kShared) + "/.3412.bird.download.999999";
    const std::string staleSave = deviceDir(kShared) + "/.settings.tmp.999999.0";
    const std::string keep = deviceDir(kShared) + "/3400.bird";
    for (const std::string& path : {stale, staleSave, keep}) {
        writeFile(path, "left over");
        fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
    }
    ProcessResult r = updater({"-G", "-d", kShared});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_FALSE(fileExists(stale));
    EXPECT_FALSE(fileExists(staleSave));
    EXPECT_TRUE(fileExists(keep)) << "a file that is not a temporary was removed";
}

// -G -U with the server down and an older build stored: nothing is flashed.
TEST_F(Hardship, GetUpdateWithTheServerDownFlashesNothing) {
    fs::create_directories(deviceDir(kServed));
    fs::copy_file(*small_, deviceDir(kServed) + "/3390.bird");
    remember(kServed, "LATEST_DOWNLOAD=3390.bird\n");
    const std::string before = upgrade(kServed);
    ProcessResult r = updater({"-G", "-U", "-d", kServed}, "http://127.0.0.1:1/cgi/u");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(contains(r.err, "The update was not attempted because the download failed"))
        << r.err;
    EXPECT_FALSE(contains(r.out, "Updating with the Latest Download")) << r.out;
    EXPECT_EQ(upgrade(kServed), before) << "the device was touched";
    EXPECT_EQ(build(kServed), "3300");
}

// The store on a tmpfs of its own (in a private mount namespace) that is full or read-only
// while the Updater runs: `prepare` is a shell command run after the mount.
class DiskTrouble : public Hardship {
  protected:
    // `after`, when given, runs once the Updater ended, while the disk is still mounted; the
    // exit status stays the Updater's.
    ProcessResult onSmallDisk(const std::string& prepare, const std::vector<std::string>& args,
                              const std::string& after = "") {
        std::string command = "set -e; mount -t tmpfs -o size=256k tmpfs " + home.path() +
                              "; mkdir -p " + deviceDir(kDisk) + "; " + prepare + "; set +e; " +
                              (after.empty() ? "exec" : "");
        for (const std::string& a : argv(args))
            command += " '" + a + "'";
        if (!after.empty())
            command += "; rc=$?; " + after + "; exit $rc";
        ProcessOptions opts;
        opts.timeout = 120s;
        return runProcess({"unshare", "-m", "--propagation", "private", "bash", "-c", command},
                          opts);
    }
    // Fills the file system; the history file exists already.
    static std::string fill(const std::string& dir) {
        return "(dd if=/dev/zero of=" + dir + "/filler bs=4k 2>/dev/null || true)";
    }
};

// -G with no room for the image: the file and the reason are named, exit 1.
TEST_F(DiskTrouble, GetOnAFullDiskNamesTheFileAndTheReason) {
    const std::string settings = deviceDir(kDisk) + "/.settings";
    ProcessResult r =
        onSmallDisk("echo LATEST_TRANSFER=1.bird > " + settings + "; " + fill(home.path()),
                    {"-G", "-d", kDisk});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Failed to write file with ")) << r.err;
    EXPECT_TRUE(contains(r.err, deviceDir(kDisk) + "/3412.bird: No space left on device")) << r.err;
}

// -G with trusted keys when the image fits on the disk and its signature does not: a
// permission failure naming the signature file and the reason (in --json too), exit 1. The
// image, checked already, stays; the history does not name it.
TEST_F(DiskTrouble, GetWhoseSignatureFindsNoRoomIsAPermissionFailure) {
    TempDir keys;
    const std::string birdtool = binaryPath("tools/birdtool");
    fs::create_directories(keys.file("trusted"));
    ASSERT_EQ(runProcess({birdtool, "keygen", "-p", keys.file("trusted/vendor.pub"), "-s",
                          keys.file("vendor.key"), "--unprotected"})
                  .exitStatus,
              0);
    const std::string image = makeImage(keys, 3450, "2.12.5", 4096);
    ASSERT_EQ(runProcess({birdtool, "sign", "-s", keys.file("vendor.key"), image}).exitStatus, 0);
    ASSERT_EQ(server_->publish(image).exitStatus, 0);

    // room for the image's pages and no more
    const std::string dir = deviceDir(kDisk), settings = dir + "/.settings";
    const uintmax_t room = (fs::file_size(image) + 4095) / 4096 * 4096;
    const std::string listing = keys.file("listing");
    ProcessResult r = onSmallDisk(
        "echo LATEST_DOWNLOAD=3390.bird > " + settings + "; " + fill(home.path()) +
            "; truncate -s -" + std::to_string(room) + " " + home.file("filler"),
        {"-G", "-d", kDisk, "-b", "3450", "--trusted-keys-dir", keys.file("trusted"), "--json"},
        "ls -a " + dir + " > " + listing + "; cat " + settings + " >> " + listing);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    const std::string why = dir + "/3450.bird.minisig: No space left on device";
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out << r.err;
    EXPECT_EQ(doc["error"]["kind"], "permission") << r.out;
    EXPECT_TRUE(contains(doc["error"]["message"].get<std::string>(), why)) << r.out;
    EXPECT_TRUE(contains(r.err, "Failed to write the signature of 3450.bird")) << r.err;
    EXPECT_TRUE(contains(r.err, "Build 3450 is stored without its signature (" + why + ")"))
        << r.err;

    const std::string after = readFile(listing);
    EXPECT_TRUE(contains(after, "3450.bird\n")) << after;
    EXPECT_FALSE(contains(after, "3450.bird.minisig")) << after;
    EXPECT_TRUE(contains(after, "LATEST_DOWNLOAD=3390.bird")) << after;
}

// -U whose history cannot be saved: the update stands, a warning says the store is stale,
// exit 1.
TEST_F(DiskTrouble, UpdateWhoseHistoryCannotBeSavedWarnsAndFails) {
    const std::string settings = deviceDir(kDisk) + "/.settings";
    ProcessResult r =
        onSmallDisk("echo LATEST_TRANSFER=1.bird > " + settings + "; " + fill(home.path()),
                    {"-U", "-d", kDisk, "-f", *small_});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Update time: ")) << r.out;
    EXPECT_TRUE(contains(r.err, "Failed to save history " + settings + ": No space left on device"))
        << r.err;
    EXPECT_TRUE(contains(r.err, std::string("Warning: ") + kDisk + " runs the new firmware"))
        << r.err;
    EXPECT_EQ(build(kDisk), "3390");
}

// A store where no lock file can be created: the run fails with the path before it touches
// the device.
TEST_F(DiskTrouble, ReadOnlyStoreFailsBeforeTouchingTheDevice) {
    const std::string before = upgrade(kDisk);
    ProcessResult r =
        onSmallDisk("mount -o remount,ro " + home.path(), {"-U", "-d", kDisk, "-f", *small_});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Cannot create lock file " + home.path() + "/updater/." + kDisk +
                                    ".update.lock: Read-only file system"))
        << r.err;
    EXPECT_EQ(upgrade(kDisk), before) << "the device was touched";
}

} // namespace
