// Promises at the edges, with the real Updater against vellicore-sim, the simulated LPC ROM on
// a pseudo-terminal, the reference update server and real minisign: a stored image is used
// only as the build it holds, trusted keys that cannot be read refuse every image, two runs
// never work on one device or one serial port at once, and bad arguments or a bad environment
// end in a clear message and exit status 1. Every refusal leaves the simulated device as it
// was (its upgrade counters and flash) and the store's files as they were.
#include "firmware_image.h"
#include "process.h"
#include "rom_rig.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace vctest;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr const char* kDevice = "1F00B001";
constexpr const char* kOther = "1F00B002";
constexpr const char* kModel = "VC-DIO24"; // model 15

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

ProcessResult must(const std::vector<std::string>& argv) {
    ProcessResult r = runProcess(argv);
    if (r.exitStatus != 0)
        throw std::runtime_error(argv[0] + ": " + r.err);
    return r;
}

Json document(const ProcessResult& r) {
    Json d = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(d.is_discarded()) << "no JSON document on standard output:\n" << r.out << r.err;
    return d;
}

// Standard base64, for a public key file's second line.
std::string base64Decode(const std::string& text) {
    static const std::string abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t v = abc.find(c);
        if (v == std::string::npos)
            continue;
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}
std::string base64Encode(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            n |= uint32_t(uint8_t(bytes[i + 2]));
        out += abc[(n >> 18) & 63];
        out += abc[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? abc[n & 63] : '=';
    }
    return out;
}

class Guards : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new TempDir;
        server_ = new UpdateServer;
        std::string config;
        for (const char* serial : {kDevice, kOther})
            config += std::string("[device]\nserial = ") + serial +
                      "\naddress = 4\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\ntcp = 0\n"
                      "tcp_address = 10.200.0.1\nheartbeat_ms = 300\n";
        sim_ = new Simulator(config);
        runProcess({"mkdir", "-p", files_->file("trusted"), files_->file("none")});
        must({binaryPath("tools/birdtool"), "keygen", "-p", files_->file("trusted/vendor.pub"),
              "-s", files_->file("vendor.key"), "--unprotected"});
        must({"minisign", "-G", "-W", "-p", files_->file("ms.pub"), "-s", files_->file("ms.key")});
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete server_;
        delete files_;
    }
    void TearDown() override {
        for (const char* serial : {kDevice, kOther}) {
            sim_->control(std::string("set ") + serial + " loader_restart no");
            sim_->control(std::string("set ") + serial + " upgrade_refuse_prepare none");
        }
    }

    // A firmware image of kDevice's model whose firmware reports `build` once it runs.
    static std::string image(uint32_t build, const std::string& name = "") {
        SeededBytes random(build);
        const std::string tag = name.empty() ? std::to_string(build) : name;
        writeFile(files_->file(tag + ".ldr"), random.next(300));
        writeFile(files_->file(tag + ".fw"), identityRecord(build, "2.20.0") + random.next(1500));
        const std::string out = files_->file(tag + ".bird");
        packBird(out, {"--build", std::to_string(build), "--version", "2.20.0", "--model", kModel,
                       "--serial", kDevice, "--loader", files_->file(tag + ".ldr") + "@0x20000000",
                       "--firmware", files_->file(tag + ".fw") + "@0x10000"});
        return out;
    }
    static void sign(const std::string& path) {
        must({binaryPath("tools/birdtool"), "sign", "-s", files_->file("vendor.key"), path});
    }

    static ProcessResult updater(const std::string& home, std::vector<std::string> args,
                                 ProcessOptions opts = {}) {
        std::vector<std::string> argv{binaryPath("Updater"), "-u", server_->url(), "-i", home};
        argv.insert(argv.end(), args.begin(), args.end());
        if (opts.timeout == ProcessOptions().timeout)
            opts.timeout = 60s;
        return runProcess(argv, opts);
    }
    // What the device has received and runs: a refusal must leave all of it as it was.
    static std::string touched(const char* serial = kDevice) {
        const std::string u = sim_->control(std::string("upgrade ") + serial);
        return field(u, "prepares") + "/" + field(u, "loads") + "/" + field(u, "reboots") + "/" +
               field(u, "flash_digest") + "/" +
               field(sim_->control(std::string("info ") + serial), "build");
    }
    static std::string deviceDir(const TempDir& home) {
        return home.file(std::string("updater/") + kDevice);
    }

    static TempDir* files_;
    static UpdateServer* server_;
    static Simulator* sim_;
};

TempDir* Guards::files_ = nullptr;
UpdateServer* Guards::server_ = nullptr;
Simulator* Guards::sim_ = nullptr;

// An old, validly signed image stored under a newer build's name is the old build: whatever
// chooses the build (-b, the history, a fleet), nothing is sent and the run says which build
// the file holds.
TEST_F(Guards, AStoredImageIsUsedOnlyAsTheBuildItHolds) {
    const std::string old = image(1100);
    sign(old);
    struct Row {
        const char* why;
        bool signatures;
        std::string history; // the device's .settings
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {"-b names it, signatures required",
         true,
         "LATEST_TRANSFER=900.bird\n",
         {"-U", "-d", kDevice, "-b", "1300"}},
        {"-b names it, no trusted keys",
         false,
         "LATEST_TRANSFER=900.bird\n",
         {"-U", "-d", kDevice, "-b", "1300"}},
        {"the history names it", true, "LATEST_DOWNLOAD=1300.bird\n", {"-U", "-d", kDevice}},
        {"a fleet worker",
         true,
         "LATEST_TRANSFER=900.bird\n",
         {"-U", "--devices", kDevice, "-t", "TCPIP", "-b", "1300"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        runProcess({"mkdir", "-p", deviceDir(home)});
        writeFile(deviceDir(home) + "/1300.bird", readFile(old));
        writeFile(deviceDir(home) + "/1300.bird.minisig", readFile(old + ".minisig"));
        writeFile(deviceDir(home) + "/.settings", row.history);
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--json", "--trusted-keys-dir",
                                 files_->file(row.signatures ? "trusted" : "none")});
        const std::string before = touched();
        ProcessResult r = updater(home.path(), args);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err + r.out, "holds build 1100, not build 1300")) << r.out << r.err;
        const Json d = document(r);
        ASSERT_TRUE(d["results"].is_array() && d["results"].size() == 1) << r.out;
        EXPECT_EQ(d["results"][0]["error"]["kind"], "image-mismatch") << r.out;
        EXPECT_TRUE(d["results"][0]["build_after"].is_null()) << r.out;
        EXPECT_EQ(touched(), before);
        EXPECT_EQ(readFile(deviceDir(home) + "/1300.bird"), readFile(old));
        EXPECT_EQ(readFile(deviceDir(home) + "/.settings"), row.history);
    }

    // a recovery: the chip's entry on the server names build 1300, the store's 1300.bird
    // holds build 1100
    RomRig rig;
    std::vector<std::string> words;
    std::string encode;
    for (int i = 0; i < 4; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", kRomUid[i]);
        words.push_back(text);
        encode += (i ? ",0x" : "0x") + std::string(text);
    }
    ASSERT_EQ(server_->recovery(words, "0000BEEF", "1300").exitStatus, 0);
    TempDir home;
    runProcess({"mkdir", "-p", home.file("updater/0000BEEF")});
    writeFile(
        home.file("updater/0000BEEF/1300.bird"),
        readFile(rig.bird("old.bird", {{randomBytes(1024, 3), 0}}, {"--encode", encode}, 1100)));
    ProcessResult r = updater(home.path(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-d",
                                            "0000BEEF", "-b", "1300", "--json"});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "holds build 1100, not build 1300")) << r.err;
    EXPECT_EQ(document(r)["error"]["kind"], "image-mismatch") << r.out;
    EXPECT_EQ(rig.flashNow(), std::string(512 * 1024, '\xFF'));
}

// Trusted keys that cannot be read refuse the run instead of meaning "no keys"; a FIFO among
// the keys is skipped without blocking; two keys with one key id are each tried.
TEST_F(Guards, TrustFailsClosed) {
    const std::string signedImage = image(3412);
    sign(signedImage);
    const std::string unsignedImage = image(3413);

    // a FIFO beside the vendor's key
    runProcess({"mkdir", "-p", files_->file("fifo")});
    writeFile(files_->file("fifo/vendor.pub"), readFile(files_->file("trusted/vendor.pub")));
    runProcess({"mkfifo", files_->file("fifo/a.pub"), files_->file("key.fifo")});
    // a stranger's key that claims the vendor's key id, sorted before the vendor's own
    runProcess({"mkdir", "-p", files_->file("twin")});
    must(
        {"minisign", "-G", "-W", "-p", files_->file("other.pub"), "-s", files_->file("other.key")});
    auto secondLine = [](const std::string& pub) {
        const std::string text = readFile(pub);
        const size_t start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    };
    std::string vendor = base64Decode(secondLine(files_->file("trusted/vendor.pub")));
    std::string forged = base64Decode(secondLine(files_->file("other.pub")));
    ASSERT_EQ(vendor.size(), 42u);
    ASSERT_EQ(forged.size(), 42u);
    forged.replace(2, 8, vendor.substr(2, 8));
    writeFile(files_->file("twin/a.pub"),
              "untrusted comment: twin\n" + base64Encode(forged) + "\n");
    writeFile(files_->file("twin/b.pub"), readFile(files_->file("trusted/vendor.pub")));
    // a directory only root may list, for a run as another user
    runProcess({"mkdir", "-p", files_->file("closed")});
    chmod(files_->file("closed").c_str(), 0700);
    chmod(files_->path().c_str(), 0755);

    struct Row {
        const char* why;
        std::vector<std::string> args; // after -U -d DEVICE --dry-run --json
        bool asNobody;
        int status;
        std::string said;
        const char* kind; // "" for none
    };
    const Row rows[] = {
        {"a keys directory that does not exist",
         {"-f", unsignedImage, "--trusted-keys-dir", files_->file("typo")},
         false,
         1,
         "Cannot read trusted keys directory " + files_->file("typo") +
             ": No such file or directory",
         "usage"},
        {"a keys directory the user may not read",
         {"-f", unsignedImage, "--trusted-keys-dir", files_->file("closed")},
         true,
         1,
         "Cannot read trusted keys directory " + files_->file("closed") + ": Permission denied",
         "usage"},
        {"a FIFO among the keys",
         {"-f", signedImage, "--trusted-keys-dir", files_->file("fifo")},
         false,
         0,
         "Trusted key " + files_->file("fifo/a.pub") + " is not used: not a regular file",
         ""},
        {"a FIFO as --trusted-key",
         {"-f", signedImage, "--trusted-key", files_->file("key.fifo")},
         false,
         1,
         "Cannot read trusted key " + files_->file("key.fifo") + ": not a regular file",
         "usage"},
        {"two keys with one key id",
         {"-f", signedImage, "--trusted-keys-dir", files_->file("twin")},
         false,
         0,
         "is signed by " + files_->file("twin/b.pub"),
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir home;
        chmod(home.path().c_str(), 0777);
        std::vector<std::string> args{"-U", "-d", kDevice, "--dry-run", "--json"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ProcessOptions opts;
        opts.timeout = 20s;
        if (row.asNobody) {
            std::vector<std::string> argv{"setpriv",
                                          "--reuid=65534",
                                          "--regid=65534",
                                          "--clear-groups",
                                          binaryPath("Updater"),
                                          "-u",
                                          server_->url(),
                                          "-i",
                                          home.path()};
            argv.insert(argv.end(), args.begin(), args.end());
            args = argv;
        }
        const std::string before = touched();
        ProcessResult r = row.asNobody ? runProcess(args, opts) : updater(home.path(), args, opts);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, row.status) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, row.said)) << r.out << r.err;
        const Json d = document(r);
        if (*row.kind)
            EXPECT_EQ(d["error"]["kind"], row.kind) << r.out;
        else
            EXPECT_TRUE(d["error"].is_null()) << r.out;
        EXPECT_EQ(touched(), before);
    }
}

// A second run that would work on a device or serial port another run is at is refused at
// once with device-busy, and the first one goes through; a lock file that is a symbolic link
// is not followed.
TEST_F(Guards, LocksHoldAcrossRunsAndStores) {
    const std::string img = image(3500);
    const std::string before = touched();

    // two stores, one device: the first run's loader takes 3 s to come back
    ASSERT_EQ(sim_->control(std::string("set ") + kDevice + " loader_restart yes"), "ok");
    ASSERT_EQ(sim_->control(std::string("set ") + kDevice + " loader_restart_ms 3000"), "ok");
    TempDir first, second;
    ProcessResult one;
    std::thread running([&] { one = updater(first.path(), {"-U", "-d", kDevice, "-f", img}); });
    const std::string loads = field(sim_->control(std::string("upgrade ") + kDevice), "loads");
    for (int i = 0; i < 200; ++i) {
        if (field(sim_->control(std::string("upgrade ") + kDevice), "loads") != loads)
            break;
        std::this_thread::sleep_for(50ms);
    }
    const auto started = std::chrono::steady_clock::now();
    ProcessResult two = updater(second.path(), {"-U", "-d", kDevice, "-f", img, "--json"});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    running.join();
    EXPECT_EQ(two.exitStatus, 1) << two.out << two.err;
    EXPECT_TRUE(contains(two.err + two.out, "Device 1F00B001 is busy")) << two.out << two.err;
    EXPECT_EQ(document(two)["error"]["kind"], "device-busy") << two.out;
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(one.exitStatus, 0) << one.out << one.err;
    EXPECT_EQ(field(sim_->control(std::string("info ") + kDevice), "build"), "3500");
    EXPECT_NE(touched(), before);

    // a store lock that is a symbolic link into somewhere else
    {
        TempDir home;
        runProcess({"mkdir", "-p", home.file("updater")});
        const std::string victim = files_->file("victim");
        ASSERT_EQ(symlink(victim.c_str(), home.file("updater/.1F00B001.update.lock").c_str()), 0);
        const std::string now = touched();
        ProcessResult r = updater(home.path(), {"-U", "-d", kDevice, "-f", img, "--json"});
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, "symbolic link")) << r.out << r.err;
        EXPECT_EQ(document(r)["error"]["kind"], "permission") << r.out;
        EXPECT_FALSE(fileExists(victim));
        EXPECT_EQ(touched(), now);
    }

    // one serial port, two recoveries: the first waits on a chip that does not answer
    {
        RomRig rig("fault = silent");
        TempDir home;
        const std::string bird = rig.bird("r.bird", {{randomBytes(4096, 7), 0x0}}, {});
        ProcessResult slow;
        std::thread recovering([&] {
            slow = updater(home.path(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", bird});
        });
        // its lock appears when it has the port
        struct stat port {};
        ASSERT_EQ(stat(rig.lpcTty.c_str(), &port), 0);
        const std::string lock = "/run/lock/vellicore-port." + std::to_string(major(port.st_rdev)) +
                                 "-" + std::to_string(minor(port.st_rdev)) + ".lock";
        for (int i = 0; i < 100 && !fileExists(lock); ++i)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        ProcessResult r =
            updater(home.path(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", bird, "--json"});
        const double wait =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        recovering.join();
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, "Serial port " + rig.lpcTty + " is busy"))
            << r.out << r.err;
        EXPECT_EQ(document(r)["error"]["kind"], "device-busy") << r.out;
        EXPECT_LT(wait, 3.0);
        EXPECT_FALSE(slow.timedOut);
    }
}

// Smaller wrong results: only the web for -u, each --devices device of another model named,
// a failed fleet update not reported on the downloaded build, no home directory explained.
TEST_F(Guards, BadArgumentsAndEnvironmentsAreNamed) {
    struct Row {
        const char* why;
        std::vector<std::string> argv; // "URL" stands for the server
        ProcessOptions opts;
        std::string said;
        const char* kind;
        std::string neverSaid;
    };
    ProcessOptions noHome;
    noHome.unsetEnv = {"HOME"};
    const Row rows[] = {
        {"a file URL",
         {"-u", "file:///etc/passwd", "-X", "0x20", "-L", "-d", kDevice},
         {},
         "Invalid -u argument: \"file:///etc/passwd\" (expected an http:// or https:// URL)",
         "usage",
         "root:"},
        {"an ftp URL", {"-u", "ftp://127.0.0.1/u", "-G", "-d", kDevice}, {}, "-u", "usage", ""},
        {"a gopher URL",
         {"-u", "gopher://127.0.0.1/u", "-G", "-d", kDevice},
         {},
         "-u",
         "usage",
         ""},
        {"a dict URL", {"-u", "DICT://127.0.0.1/u", "-L", "-d", kDevice}, {}, "-u", "usage", ""},
        {"no home directory",
         {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "UPDATER", "-D"},
         noHome,
         "HOME is not set; name the store's directory with -i DIR",
         "usage",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<std::string> argv;
        if (row.argv[0] == "setpriv") {
            for (const std::string& a : row.argv)
                argv.push_back(a == "UPDATER" ? binaryPath("Updater") : a);
        } else {
            TempDir home;
            argv = {binaryPath("Updater"), "-i", home.path()};
            argv.insert(argv.end(), row.argv.begin(), row.argv.end());
        }
        argv.push_back("--json");
        ProcessResult r = runProcess(argv, row.opts);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, row.said)) << r.out << r.err;
        if (!row.neverSaid.empty()) {
            EXPECT_FALSE(contains(r.out + r.err, row.neverSaid)) << r.out << r.err;
        }
        EXPECT_EQ(document(r)["error"]["kind"], row.kind) << r.out;
    }

    // --devices of another model than --model: each named, nothing sent
    {
        TempDir home;
        const std::string before = touched(kDevice) + touched(kOther);
        ProcessResult r =
            updater(home.path(), {"-U", "--devices", std::string(kDevice) + "," + kOther, "--model",
                                  "VC-DAQ8", "-t", "TCPIP", "-b", "3300", "--json"});
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "No devices found")) << r.out << r.err;
        const Json d = document(r);
        ASSERT_TRUE(d["results"].is_array() && d["results"].size() == 2) << r.out;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(d["results"][i]["serial"], i == 0 ? kDevice : kOther) << r.out;
            EXPECT_EQ(d["results"][i]["outcome"], "model mismatch") << r.out;
            EXPECT_TRUE(
                contains(d["results"][i]["error"]["message"].get<std::string>(), "not a VC-DAQ8"))
                << r.out;
        }
        EXPECT_EQ(touched(kDevice) + touched(kOther), before);
    }

    // -G then a failing update: the fleet reports it as the single-device path does, not on
    // the build that was only downloaded
    {
        const std::string img = image(3600);
        ASSERT_EQ(server_->publish(img, {"--device", kDevice}).exitStatus, 0);
        ASSERT_EQ(sim_->control(std::string("set ") + kDevice + " upgrade_refuse_prepare all"),
                  "ok");
        TempDir single, fleet;
        ProcessResult s = updater(single.path(), {"-G", "-U", "-d", kDevice, "--json"});
        ProcessResult f =
            updater(fleet.path(), {"-G", "-U", "--devices", kDevice, "-t", "TCPIP", "--json"});
        EXPECT_EQ(s.exitStatus, 1) << s.out << s.err;
        EXPECT_EQ(f.exitStatus, 1) << f.out << f.err;
        const Json one = document(s)["results"][0];
        const Json many = document(f)["results"][0];
        EXPECT_NE(many["build_after"], Json(3600)) << f.out;
        EXPECT_EQ(many["build_after"], one["build_after"]) << f.out << s.out;
        EXPECT_EQ(many["error"]["kind"], one["error"]["kind"]) << f.out << s.out;
    }
}

// -L reads every stored image to its end, as an update would: one whose compressed payload
// is cut after its descriptor is listed without a version (and -X 8 says why), a good one
// with its version.
TEST_F(Guards, TheLocalListingTellsADamagedImageFromAGoodOne) {
    TempDir home;
    runProcess({"mkdir", "-p", deviceDir(home)});
    writeFile(deviceDir(home) + "/3300.bird", readFile(image(3300, "good")));
    const std::string whole = readFile(image(3400, "cut"));
    writeFile(deviceDir(home) + "/3400.bird", whole.substr(0, whole.size() - 300));
    ProcessResult r = updater(home.path(), {"-L", "-d", kDevice, "-X", "8", "--json"});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    const Json d = document(r);
    ASSERT_TRUE(d["builds"].is_array() && d["builds"].size() == 2) << r.out;
    for (const Json& b : d["builds"])
        EXPECT_EQ(b["version"], b["build"] == 3300 ? "2.20.0" : "") << r.out;
    EXPECT_TRUE(contains(r.err, "BIRDFILE: Block parsing mismatch in number of blocks.")) << r.err;
}

} // namespace
