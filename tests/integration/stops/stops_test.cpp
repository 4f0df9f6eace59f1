// Runs that keep their promises about time and stops. Waits, time-outs and durations come from
// the monotonic clock: the date set back or forward under a run (libfaketime, the wall clock
// stepped while the run goes on) changes none of them, and the sources read the wall clock
// only where they write dates. SIGINT and SIGTERM end a run that waits (for the device after
// its reboot, for another run's store lock) within seconds, stop a recovery and a fleet at a
// safe point with the device's state said and recorded, and never leave a --json run without
// its document. Real Updater processes against vellicore-sim devices on TCP/IP, the LPC ROM
// simulator on a pseudo-terminal and the reference update server.
#include "firmware_image.h"
#include "process.h"
#include "rom_rig.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

using namespace vctest;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kModel = "VC-DIO24";
constexpr const char* kClock = "1F00D001";  // the clock rows
constexpr const char* kVerify = "1F00D002"; // stopped in its verify
constexpr const char* kLocked = "1F00D003"; // stopped waiting for the store lock
constexpr const char* kFleetA = "1F00D004"; // a fleet stopped in its first device
constexpr const char* kFleetB = "1F00D005"; // ... whose second device is never started

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A loader and one firmware block of `size` bytes; with `identity` the firmware begins with
// the record from which a simulated device reports its build after the reboot, without it the
// device reports build 0 (its build cannot be read back). Serial offsets: any device takes it.
std::string makeImage(const TempDir& dir, uint32_t build, size_t size, bool identity = true) {
    SeededBytes random(build);
    std::string firmware = identity ? identityRecord(build, "2.13.0") : std::string();
    firmware += random.next(size - firmware.size());
    const std::string tag = dir.file(std::to_string(build));
    writeFile(tag + ".fw", firmware);
    writeFile(tag + ".ldr", random.next(300));
    packBird(tag + ".bird", {"--build", std::to_string(build), "--version", "2.13.0", "--model",
                             kModel, "--loader", tag + ".ldr@0x20000000", "--firmware",
                             tag + ".fw@0x10000", "--serial-offsets", "65792,66048"});
    return tag + ".bird";
}

// The Debian libfaketime library, with which a run sees the date the step file says
// ("+0", "-30", "+3600": seconds from the real date) while its monotonic clock stays true.
std::string fakeTimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/faketime/libfaketimeMT.so.1"})
        if (fileExists(path))
            return path;
    return "";
}

ProcessOptions steppedWallClock(const std::string& stepFile) {
    ProcessOptions o;
    o.env = {{"LD_PRELOAD", fakeTimeLibrary()},
             {"FAKETIME_TIMESTAMP_FILE", stepFile},
             {"FAKETIME_NO_CACHE", "1"},
             {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
    return o;
}

class Stops : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        images_ = new TempDir;
        server_ = new UpdateServer;
        std::string config;
        int address = 4;
        for (const char* serial : {kClock, kVerify, kLocked, kFleetA, kFleetB})
            config +=
                std::string("[device]\nserial = ") + serial +
                "\naddress = " + std::to_string(address += 2) +
                "\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\ntcp = 0\nheartbeat_ms = 300\n";
        sim_ = new Simulator(config);
        long_ = new std::string(makeImage(*images_, 3500, 1 << 20));
        blank_ = new std::string(makeImage(*images_, 3600, 4096, false));
        small_ = new std::string(makeImage(*images_, 3412, 4096));
        if (server_->publish(*long_, {"--current"}).exitStatus != 0)
            throw std::runtime_error("the update server took no catalog");
        for (const char* serial : {kFleetA, kFleetB})
            if (server_->device(serial, kModel).exitStatus != 0)
                throw std::runtime_error("the update server took no device");
    }
    static void TearDownTestSuite() {
        delete small_;
        delete blank_;
        delete long_;
        delete sim_;
        delete server_;
        delete images_;
    }

    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> a{binaryPath("Updater"), "-u", server_->url(), "-i", home.path()};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    // An Updater in the background, its standard output and error together in `log`.
    std::unique_ptr<BackgroundProcess> start(const std::vector<std::string>& args,
                                             const std::string& log,
                                             const ProcessOptions& opts = {}) {
        return std::make_unique<BackgroundProcess>(argv(args), log, opts);
    }
    // The same, standard output (the --json document) in `out` and standard error in `err`.
    std::unique_ptr<BackgroundProcess> startSplit(const std::vector<std::string>& args,
                                                  const std::string& out, const std::string& err) {
        std::string command = "exec";
        for (const std::string& a : argv(args))
            command += " '" + a + "'";
        command += " >'" + out + "' 2>'" + err + "'";
        return std::make_unique<BackgroundProcess>(std::vector<std::string>{"bash", "-c", command});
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
    std::string build(const std::string& serial) {
        return field(sim_->control("info " + serial), "build");
    }

    static TempDir* images_;
    static UpdateServer* server_;
    static Simulator* sim_;
    static std::string* long_;  // build 3500, 1 MiB of firmware, the server's current build
    static std::string* blank_; // build 3600, whose build the device cannot report
    static std::string* small_; // build 3412
    TempDir home;
};

TempDir* Stops::images_ = nullptr;
UpdateServer* Stops::server_ = nullptr;
Simulator* Stops::sim_ = nullptr;
std::string* Stops::long_ = nullptr;
std::string* Stops::blank_ = nullptr;
std::string* Stops::small_ = nullptr;

// ---- the clock ----

// Calls that read the wall clock, found in a text with its comments left out.
std::vector<std::string> wallClockReads(const std::string& text) {
    static const std::regex read(
        R"(\bgettimeofday\s*\(|\btime\s*\(\s*(nullptr|NULL|0|&\w+)?\s*\)|system_clock|CLOCK_REALTIME|\bftime\s*\(|\bclock\s*\(\s*\))");
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    bool inBlock = false;
    while (std::getline(lines, line)) {
        std::string code;
        for (size_t i = 0; i < line.size(); ++i) {
            if (inBlock) {
                if (line.compare(i, 2, "*/") == 0) {
                    inBlock = false;
                    ++i;
                }
            } else if (line.compare(i, 2, "/*") == 0) {
                inBlock = true;
                ++i;
            } else if (line.compare(i, 2, "//") == 0) {
                break;
            } else {
                code += line[i];
            }
        }
        if (std::regex_search(code, read))
            found.push_back(line);
    }
    return found;
}

// Every wait, time-out and duration of the library, the application and the tools is measured
// on the monotonic clock: the wall clock is read only by the code that writes dates into logs
// and histories.
TEST(ClockSource, OnlyTheWritersOfDatesReadTheWallClock) {
    // the check finds what it looks for
    EXPECT_EQ(wallClockReads("gettimeofday(&now, nullptr);\n").size(), 1u);
    EXPECT_EQ(wallClockReads("auto t = std::chrono::system_clock::now();\n").size(), 1u);
    EXPECT_EQ(wallClockReads("const time_t now = std::time(nullptr);\n").size(), 1u);
    EXPECT_EQ(wallClockReads("clock_gettime(CLOCK_REALTIME, &ts);\n").size(), 1u);
    EXPECT_EQ(wallClockReads("// gettimeofday() was here\n/* time(nullptr) */\n").size(), 0u);
    EXPECT_EQ(wallClockReads("tTime_GetMSTicks(); ctime_r(&now, buf); run_time(x);\n").size(), 0u);

    const std::set<std::string> dateWriters{
        "app/common/Log.cpp",              // the time of day of each debug log line
        "app/updater/Updater_history.cpp", // dates in a device's history
        "app/store/KeyValueStore.cpp",     // the date line of a saved settings file
        "app/store/DeviceHistory.cpp",     // the time stamps of history entries
        "app/store/DeviceStore.cpp",       // this run's start, against temporaries' dates
    };
    size_t files = 0;
    for (const char* tree : {"Vellicore2", "app", "tools"}) {
        for (const auto& entry : fs::recursive_directory_iterator(sourcePath(tree))) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c"))
                continue;
            ++files;
            const std::string relative =
                fs::relative(entry.path(), sourcePath("")).generic_string();
            if (dateWriters.count(relative) != 0)
                continue;
            for (const std::string& line : wallClockReads(readFile(entry.path().string())))
                ADD_FAILURE() << relative << " reads the wall clock: " << line;
        }
    }
    EXPECT_GT(files, 100u) << "the sources were not found under " << sourcePath("");
}

// The date set back or forward while a run goes on: a transfer keeps its time-outs and says
// how long it took, a verify waits its whole time-out and no longer.
TEST_F(Stops, SteppedWallClockChangesNoWaitAndNoDuration) {
    ASSERT_FALSE(fakeTimeLibrary().empty()) << "libfaketime is not installed (scripts/deps.sh)";
    struct Row {
        const char* what;
        std::vector<std::string> args;
        const char* when; // the step comes once the run shows this
        const char* step;
        int status;
        const char* shown;
        std::chrono::seconds least, most; // from the step to the end of the run
    } rows[] = {
        {"a transfer, the date set back 30 s",
         {"-U", "-d", kClock, "-f", *long_},
         "Transferring firmware block 1 of 1",
         "-30",
         0,
         "Update time: ",
         0s,
         60s},
        {"a verify, the date set forward an hour",
         {"-U", "-d", kClock, "-f", *blank_, "--verify", "--verify-timeout", "3"},
         "Verifying that",
         "+3600",
         1,
         "came back but its build could not be read",
         2s,
         15s},
        {"a verify, the date set back an hour",
         {"-U", "-d", kClock, "-f", *blank_, "--verify", "--verify-timeout", "3"},
         "Verifying that",
         "-3600",
         1,
         "came back but its build could not be read",
         2s,
         15s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string step = home.file("step"), log = home.file("clock.log");
        writeFile(step, "+0\n");
        std::remove(log.c_str());
        auto run = start(row.args, log, steppedWallClock(step));
        ASSERT_TRUE(waitForText(log, row.when)) << readFile(log);
        writeFile(step, std::string(row.step) + "\n");
        const auto stepped = Clock::now();
        const int status = waitForExit(*run, row.most);
        const auto took = Clock::now() - stepped;
        const std::string out = readFile(log);
        EXPECT_EQ(status, row.status) << out;
        EXPECT_TRUE(contains(out, row.shown)) << out;
        EXPECT_GE(took, row.least) << out;
        std::smatch m;
        if (std::regex_search(out, m, std::regex(R"(Update time: ([0-9.]+) sec)"))) {
            EXPECT_LT(std::stod(m[1]), 60.0) << out;
        }
    }
}

// ---- stops ----

// SIGINT or SIGTERM while a run waits: for the device to report its build after the reboot
// (the verify allows a day), or for another run's hold on the device's store after the
// transfer. The run ends within seconds, says where the device stands, and records it; a
// second signal says what ending at once leaves, which is no transfer in the middle.
TEST_F(Stops, WaitsEndSoonAfterASignal) {
    struct Row {
        const char* what;
        const char* serial;
        std::vector<std::string> args;
        const char* when;
        int first, second; // the signals sent; second 0 for none
        const char* shown;
        const char* recorded; // in the device's history
    } rows[] = {
        {"SIGINT in a verify of a day",
         kVerify,
         {"-U", "-d", kVerify, "-f", *blank_, "--verify", "--verify-timeout", "86400"},
         "Verifying that",
         SIGINT,
         0,
         "Verify stopped by SIGINT: 1F00D002 was updated and restarted; its build was not read "
         "back",
         "LAST_VERIFY=stopped "},
        {"SIGTERM waiting for the store lock",
         kLocked,
         {"-U", "-d", kLocked, "-f", *small_},
         "Waiting for lock",
         SIGTERM,
         0,
         "Stopped by SIGTERM while waiting for lock",
         "LATEST_TRANSFER=1.bird\n"},
        {"SIGINT twice waiting for the store lock",
         kLocked,
         {"-U", "-d", kLocked, "-f", *small_},
         "Waiting for lock",
         SIGINT,
         SIGINT,
         "Ended at once: ",
         "LATEST_TRANSFER=1.bird\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        remember(row.serial, "LATEST_TRANSFER=1.bird\n");
        std::unique_ptr<BackgroundProcess> holder;
        if (std::string(row.when) == "Waiting for lock") {
            const std::string lock = home.file(std::string("updater/.") + row.serial + ".lock");
            holder = std::make_unique<BackgroundProcess>(
                std::vector<std::string>{"flock", "-x", lock, "sleep", "20"});
            const auto until = Clock::now() + 10s;
            while (!fileExists(lock) && Clock::now() < until)
                std::this_thread::sleep_for(10ms);
        }
        const std::string log = home.file("stop.log");
        std::remove(log.c_str());
        auto run = start(row.args, log);
        ASSERT_TRUE(waitForText(log, row.when)) << readFile(log);
        std::this_thread::sleep_for(200ms);
        const auto signalled = Clock::now();
        ::kill(run->pid(), row.first);
        if (row.second != 0) {
            std::this_thread::sleep_for(200ms);
            ::kill(run->pid(), row.second);
        }
        const int status = waitForExit(*run, 20s);
        const auto took = Clock::now() - signalled;
        const std::string out = readFile(log);
        EXPECT_EQ(status, 1) << out;
        EXPECT_LT(took, 5s) << out;
        EXPECT_TRUE(contains(out, row.shown)) << out;
        EXPECT_FALSE(contains(out, "middle of a transfer")) << out;
        holder.reset();
        EXPECT_TRUE(contains(history(row.serial), row.recorded)) << history(row.serial);
    }
}

// SIGINT in the middle of an LPC recovery: it stops between two pieces, says the chip's state,
// records the attempt, writes the --json document, and leaves the chip in its bootloader so
// that the same recovery run again finishes it.
TEST_F(Stops, SignalledRecoveryStopsAtASafePointAndASecondOneFinishes) {
    RomRig rig;
    // 384 KiB take the ROM simulator about a second and a half: the signal, sent as the
    // transfer begins, lands between two pieces however fast the machine is
    const std::string firmware = randomBytes(384 * 1024, 31);
    const std::string image =
        rig.bird("long.bird", {{firmware, 0x0}}, {"--encode", lpcEncodeOption()});
    const std::vector<std::string> args{"--json",   "-U", "-t",       "RECOVER", "-s",
                                        rig.lpcTty, "-d", "0000BEEF", "-f",      image};
    const std::string out = home.file("rec.out"), err = home.file("rec.err");
    auto run = startSplit(args, out, err);
    ASSERT_TRUE(waitForText(err, "Transferring firmware block 1 of 1")) << readFile(err);
    const auto signalled = Clock::now();
    ::kill(run->pid(), SIGINT);
    const int status = waitForExit(*run, 20s);
    EXPECT_LT(Clock::now() - signalled, 5s);
    EXPECT_EQ(status, 1) << readFile(err);
    EXPECT_TRUE(contains(readFile(err), "Recovery stopped by SIGINT: the chip's flash is written "
                                        "only in part; it waits in its ROM bootloader"))
        << readFile(err);
    EXPECT_FALSE(contains(readFile(err), "Update time:"));
    const json doc = json::parse(readFile(out), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << readFile(out);
    EXPECT_EQ(doc["command"], "recover");
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["kind"], "transfer-failed") << doc.dump();
    EXPECT_TRUE(contains(doc["error"]["message"].get<std::string>(), "stopped by SIGINT"))
        << doc.dump();
    EXPECT_TRUE(contains(history("0000BEEF"), "; build " + image + "; interrupted by SIGINT; "))
        << history("0000BEEF");
    EXPECT_EQ(rig.romState("lpc")["started"], "-1");

    ProcessOptions opts;
    opts.timeout = 60s;
    ProcessResult again = runProcess(
        argv({"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-d", "0000BEEF", "-f", image}), opts);
    ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_TRUE(rig.flashNow().compare(0, firmware.size(), firmware) == 0);
    EXPECT_EQ(rig.romState("lpc")["started"], "0");
}

// A fleet stopped while its first device is being updated starts nothing more: the second
// device is neither downloaded for nor updated.
TEST_F(Stops, StoppedFleetStartsNoFurtherDevice) {
    const std::string log = home.file("fleet.log");
    auto run = start({"-G", "-U", "--devices", std::string(kFleetA) + "," + kFleetB, "-t", "TCPIP",
                      "--jobs", "1"},
                     log);
    ASSERT_TRUE(waitForText(log, "Transferring firmware block 1 of 1")) << readFile(log);
    std::this_thread::sleep_for(300ms);
    const auto signalled = Clock::now();
    ::kill(run->pid(), SIGINT);
    const int status = waitForExit(*run, 30s);
    EXPECT_LT(Clock::now() - signalled, 5s) << readFile(log);
    EXPECT_EQ(status, 1) << readFile(log);
    EXPECT_FALSE(fileExists(deviceDir(kFleetB) + "/3500.bird")) << readFile(log);
    EXPECT_EQ(build(kFleetB), "3300");
    EXPECT_TRUE(contains(readFile(log), std::string(kFleetB) + ": not started: the run was "
                                                               "stopped by SIGINT"))
        << readFile(log);
}

// A signal while devices are searched for ends the run, but a --json run still writes its
// document first. The search is held up by another search's lock (a file named after the
// network namespace), so the signal comes while it waits.
TEST_F(Stops, SignalDuringDiscoveryStillWritesTheDocument) {
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &ns), 0);
    const std::string dir = fs::is_directory("/run/lock") ? "/run/lock" : "/tmp";
    const std::string lock =
        dir + "/vellicore-discovery." + std::to_string((unsigned long long)ns.st_ino) + ".lock";
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        BackgroundProcess other({"flock", "-x", lock, "sleep", "8"});
        std::this_thread::sleep_for(200ms);
        const std::string out = home.file("d.out"), err = home.file("d.err");
        auto run = startSplit({"--json", "-D", "-t", "TCPIP"}, out, err);
        ASSERT_TRUE(waitForText(err, "Updater (Version")) << readFile(err);
        std::this_thread::sleep_for(300ms);
        const auto signalled = Clock::now();
        ::kill(run->pid(), sig);
        const int status = waitForExit(*run, 20s);
        EXPECT_LT(Clock::now() - signalled, 5s);
        EXPECT_EQ(status, 128 + sig);
        const json doc = json::parse(readFile(out), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << "[" << readFile(out) << "]";
        EXPECT_EQ(doc["command"], "discover");
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["error"]["kind"], "interrupted") << doc.dump();
    }
}

} // namespace
