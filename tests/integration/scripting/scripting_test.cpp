// What scripts and CI jobs see of the real Updater: one JSON document on standard output for
// every command (success and each kind of failure a test can provoke), the dry run that
// changes nothing, the build read back after the reboot, the notices before a downgrade,
// the skipped current build, and progress lines. Against vellicore-sim devices on TCP/IP,
// the simulated ROM bootloaders and the reference update server.
#include "firmware_image.h"
#include "process.h"
#include "rom_rig.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

using namespace vctest;
using json = nlohmann::json;

namespace {

// Two devices of model 15 on TCP/IP at the namespace's veth address; A is known to the
// server, B is the one whose behaviour the fault rows change.
constexpr const char* kA = "1F00B001";
constexpr const char* kB = "1F00B002";
// A router on TCP/IP with a device of the same model on its I2C bus.
constexpr const char* kRouter = "1F00B010";
constexpr const char* kBehind = "1F00B011";
// Has to name the same model as the model = 15 in the simulator config, or the plain updates would
// be refused as a mismatch.
constexpr const char* kModel = "VC-DIO24";
constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An image a simulated device takes: a loader block and a firmware block that begins with
// the record from which the device reports its build and version after the reboot.
std::string makeImage(const TempDir& dir, uint32_t build, const std::string& version,
                      const std::string& model = kModel, size_t firmwareSize = 1500) {
    // The seed is the build, so the random content repeats from run to run.
    SeededBytes random(build);
    // Build and model together name the files, for example 3601-VC-Relay8.bird, so the same build
    // packed for two models does not overwrite itself.
    const std::string tag = std::to_string(build) + "-" + model;
    const std::string loader = dir.file(tag + ".ldr"), fw = dir.file(tag + ".fw");
    writeFile(loader, random.next(300));
    // The record must lead the block, for the reason given above. firmwareSize counts only the
    // random bytes behind it.
    writeFile(fw, identityRecord(build, version) + random.next(firmwareSize));
    const std::string image = dir.file(tag + ".bird");
    packBird(image, {"--build", std::to_string(build), "--version", version, "--model", model,
                     "--loader", loader + "@0x20000000", "--firmware", fw + "@0x10000",
                     "--serial-offsets", "65792,66048"});
    return image;
}

// The run's standard output must be exactly one JSON document whose "ok" agrees with the
// exit status; the version line and the messages went to standard error.
json document(const ProcessResult& r) {
    json doc;
    try {
        doc = json::parse(r.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << r.out << r.err;
        return json::object();
    }
    // A missing "ok" counts as false. A run that succeeds without writing it is caught here.
    EXPECT_EQ(doc.value("ok", false), r.exitStatus == 0) << r.out;
    EXPECT_TRUE(contains(r.err, "Updater (Version: ")) << r.err;
    EXPECT_TRUE(doc.contains("command") && doc.contains("error")) << r.out;
    return doc;
}

// Server, simulator and packed images last for the whole suite, while home is new for each test. A
// device keeps its build from one test to the next, so tests that expect 3300 on kB depend on what
// ran before them.
class Scripting : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new TempDir;
        server_ = new UpdateServer;
        std::string config;
        for (const char* serial : {kA, kB}) {
            config += std::string("[device]\nserial = ") + serial +
                      "\naddress = 4\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\nname = Bench\n"
                      "tcp = 0\ntcp_address = 10.200.0.1\nheartbeat_ms = 300\n";
        }
        // The device behind the router has no TCP/IP settings of its own, only the "router" line,
        // so a run can reach it only by way of kRouter.
        config += std::string("[device]\nserial = ") + kRouter +
                  "\naddress = 2\nmodel = 5\nfirmware = 2.15.0\nbuild = 900\ntcp = 0\n"
                  "tcp_address = 10.200.0.1\n[device]\nserial = " +
                  kBehind +
                  "\naddress = 0x10\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\n"
                  "router = " +
                  kRouter + "\n";
        sim_ = new Simulator(config);
        current_ = makeImage(*files_, 3412, "2.12.0");
        // Only kA is registered, which is why the tests of the server's builds use it and those on
        // kB bring their image with -f. Without this catalog half the suite would fail for reasons
        // of its own, so the setup stops at once.
        if (server_->publish(current_, {"--current"}).exitStatus != 0 ||
            server_->device(kA, kModel).exitStatus != 0)
            throw std::runtime_error("the update server took no catalog");
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete server_;
        delete files_;
    }
    // Puts back the two settings that the fault rows change on kB. A row that sets a further one
    // needs it added here, or the fault would leak into the next row or test.
    void TearDown() override {
        for (const char* kv : {"upgrade_bad_sum none", "reboot_into new"})
            sim_->control(std::string("set ") + kB + " " + kv);
    }

    // An empty url means the suite's own server. No transport is given, so a test that wants a
    // certain one passes -t itself.
    ProcessResult updater(std::vector<std::string> args, const std::string& url = "") {
        std::vector<std::string> argv{binaryPath("Updater"), "-u",
                                      url.empty() ? server_->url() : url, "-i", home.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opts;
        // Covers the whole process, with its transfer, reboot and read-back.
        opts.timeout = std::chrono::seconds(120);
        return runProcess(argv, opts);
    }
    // The whole reply as text: tests pick a value with field(), or compare two replies to see that
    // nothing at all has changed.
    std::string info(const char* serial) { return sim_->control(std::string("info ") + serial); }
    std::string upgrade(const char* serial) {
        return sim_->control(std::string("upgrade ") + serial);
    }
    // Gives empty text both for a missing file and for an empty one. Tests that need to tell
    // "nothing written" from "nowhere to write" call known() first.
    std::string history(const char* serial) {
        const std::string path = home.file(std::string("updater/") + serial + "/.settings");
        return fileExists(path) ? readFile(path) : "";
    }
    // A store entry, so that the update records its history.
    void known(const char* serial) {
        runProcess({"mkdir", "-p", home.file(std::string("updater/") + serial)});
        // Truncates what is there, so calling it again also forgets the history of an earlier run.
        writeFile(home.file(std::string("updater/") + serial + "/.settings"), "");
    }

    static TempDir* files_;
    static UpdateServer* server_;
    static Simulator* sim_;
    static std::string current_;
    TempDir home;
};

TempDir* Scripting::files_ = nullptr;
UpdateServer* Scripting::server_ = nullptr;
Simulator* Scripting::sim_ = nullptr;
std::string Scripting::current_;

// Discover, list, get, list the store, update with a read-back: the shapes a script reads.
TEST_F(Scripting, EveryDeviceCommandWritesItsDocument) {
    ProcessResult r = updater({"--json", "-D", "-t", "TCPIP"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    json doc = document(r);
    EXPECT_EQ(doc["command"], "discover");
    EXPECT_TRUE(doc["error"].is_null());
    // Without this flag a run that lists no devices would skip every check in the loop and pass.
    bool seen = false;
    for (const json& d : doc["devices"]) {
        // The simulator offers other devices on TCP/IP as well, and the checks below hold only for
        // kA.
        if (d["serial"] != kA)
            continue;
        seen = true;
        EXPECT_EQ(d["model"], kModel);
        EXPECT_EQ(d["transport"], "TCPIP");
        EXPECT_EQ(d["address"], "10.200.0.1");
        EXPECT_EQ(d["module"], 4);
        EXPECT_EQ(d["name"], "Bench");
        // Only the type is checked, since the build depends on which tests have already updated
        // this device.
        EXPECT_TRUE(d["build"].is_number());
        EXPECT_TRUE(d["error"].is_null());
    }
    EXPECT_TRUE(seen) << r.out;
    EXPECT_TRUE(contains(r.err, "Discovered Devices: (TCPIP)")) << "the table goes to stderr";

    r = updater({"--json", "-B", "-d", kA});
    doc = document(r);
    EXPECT_EQ(doc["command"], "builds");
    EXPECT_EQ(doc["serial"], kA);
    // The whole list is compared, so an extra build, a missing version or a number written as text
    // would fail.
    EXPECT_EQ(doc["builds"], json::parse(R"([{"build": 3412, "version": "2.12.0"}])"));

    // The steps build on each other from here: -G puts 3412 into the store, -L lists it from
    // there, and the -U below finds both the image and a place for its history.
    r = updater({"--json", "-G", "-d", kA});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    doc = document(r);
    EXPECT_EQ(doc["command"], "get");
    ASSERT_EQ(doc["results"].size(), 1u) << r.out;
    // A reference into doc, which is assigned again for the next command. It must not be used
    // beyond that point.
    const json& got = doc["results"][0];
    EXPECT_EQ(got["serial"], kA);
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["build_after"], 3412);
    EXPECT_EQ(got["image"], home.file(std::string("updater/") + kA + "/3412.bird"));
    // Nothing was installed, so there is nothing to verify. Null keeps this apart from a read-back
    // that failed.
    EXPECT_TRUE(got["verified"].is_null());
    EXPECT_TRUE(got["error"].is_null());

    r = updater({"--json", "-L", "-d", kA});
    doc = document(r);
    EXPECT_EQ(doc["command"], "local-builds");
    // The same list as from the server, but now it comes from the store that -G filled.
    EXPECT_EQ(doc["builds"], json::parse(R"([{"build": 3412, "version": "2.12.0"}])"));

    // Taken from the simulator before the run, so that build_before is checked against the device
    // and not against a fixed number.
    const std::string before = field(info(kA), "build");
    // Neither -f nor -b is given, so the command has to choose 3412 by itself.
    r = updater({"--json", "-U", "-d", kA, "--verify", "--verify-timeout", "30"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    doc = document(r);
    EXPECT_EQ(doc["command"], "update");
    const json& up = doc["results"][0];
    EXPECT_EQ(up["ok"], true);
    // The simulator answers in text and the document holds a number, hence the conversion.
    EXPECT_EQ(up["build_before"], std::stoul(before));
    EXPECT_EQ(up["build_after"], 3412);
    EXPECT_EQ(up["verified"], true);
    EXPECT_GT(up["duration_s"].get<double>(), 0.0);
    EXPECT_EQ(field(info(kA), "build"), "3412");
    EXPECT_TRUE(contains(history(kA), "LAST_VERIFY=ok ")) << history(kA);
    EXPECT_TRUE(contains(r.err, "Verified: 1F00B001 runs build 3412")) << r.err;
}

// The read-back goes the way the update went: through the router for a device on its bus.
TEST_F(Scripting, VerifyThroughARouter) {
    const std::string image = makeImage(*files_, 3901, "2.17.1");
    // The serial in -d is the target and the one in -r only the way to it. Mixing them up would
    // update the router, which the last check of this test would show.
    ProcessResult r =
        updater({"--json", "-U", "-d", kBehind, "-r", kRouter, "-f", image, "--verify"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const json doc = document(r);
    EXPECT_EQ(doc["results"][0]["verified"], true) << r.out;
    // An exact number is possible because no other test of this suite updates the device behind
    // the router.
    EXPECT_EQ(doc["results"][0]["build_before"], 3300);
    EXPECT_EQ(doc["results"][0]["build_after"], 3901);
    EXPECT_EQ(field(info(kBehind), "build"), "3901");
    EXPECT_EQ(field(info(kRouter), "build"), "900") << "the router was updated";
}

// Each kind a script branches on, provoked for real; "ok" always follows the exit status.
TEST_F(Scripting, ErrorKinds) {
    // A well-formed image whose only fault is its model, so that row can fail for no other reason.
    const std::string otherModel = makeImage(*files_, 3601, "2.14.1", "VC-Relay8");
    const std::string good = makeImage(*files_, 3602, "2.14.2");
    const std::string down = "http://127.0.0.1:1/cgi/u";
    // Each row is one run. Its behaviour goes to kB even if the arguments name another device, and
    // "message" is matched as a part of the error's text.
    struct Row {
        const char* why;
        std::vector<std::string> behaviour; // set on kB before the run
        std::vector<std::string> args;
        std::string url;
        std::string command;
        std::string kind;
        std::string message; // part of the error's message
    };
    // Only two rows start a transfer to kB, and neither leaves 3602 running: one has its sums
    // refused, the other boots the old build. kB is thus still on 3300 at the end, which the
    // verify-failed check and the notices test further down both expect.
    const Row rows[] = {
        {"no server for a download",
         {},
         {"-G", "-d", kA},
         down,
         "get",
         "server-unreachable",
         "Server request failed for"},
        {"no server for the list",
         {},
         {"-B", "-d", kA},
         down,
         "builds",
         "server-unreachable",
         "Server request failed for"},
        {"a device that is nowhere",
         {},
         {"-U", "-d", "1F00B0EE", "-f", good},
         "",
         "update",
         "device-not-found",
         "Failed to connect to module [1F00B0EE]"},
        {"an image that is not there",
         {},
         {"-U", "-d", kA, "-f", "/nonexistent/x.bird"},
         "",
         "update",
         "image-invalid",
         "Failed to load bird file"},
        {"an image for another model",
         {},
         {"-U", "-d", kA, "-f", otherModel},
         "",
         "update",
         "image-mismatch",
         "Connected device model and Bird file model do not match"},
        {"every firmware sum wrong",
         {"upgrade_bad_sum 2-"},
         {"-U", "-d", kB, "-f", good},
         "",
         "update",
         "transfer-failed",
         "firmware transfer failed"},
        {"the device boots its old build",
         {"reboot_into old"},
         {"-U", "-d", kB, "-f", good, "--verify", "--verify-timeout", "20"},
         "",
         "update",
         "verify-failed",
         "1F00B002 runs build"},
        {"-U without -d",
         {},
         {"-U"},
         "",
         "update",
         "usage",
         "Must specify the specific device to be updated"},
        {"--verify without -U",
         {},
         {"-D", "--verify"},
         "",
         "discover",
         "usage",
         "Option [--verify] needs -U"},
        {"an unknown long option",
         {},
         {"-U", "-d", kA, "--dryrun"},
         "",
         "update",
         "usage",
         "Unknown option: [--dryrun]"},
        {"a long option without its value",
         {},
         {"-U", "-d", kA, "--verify", "--verify-timeout"},
         "",
         "update",
         "usage",
         "Option [--verify-timeout] needs a value"},
        {"a fingerprint without a chip",
         {},
         {"-N", "-s", "/dev/null"},
         "",
         "fingerprint",
         "no-response",
         "Got no response from chip"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        for (const std::string& kv : row.behaviour)
            ASSERT_EQ(sim_->control(std::string("set ") + kB + " " + kv), "ok");
        // Gives every row a fresh, empty history, so a LAST_VERIFY found below was written by this
        // run.
        known(kB);
        // Placed ahead of the row's arguments. The usage errors, too, must arrive as a document.
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ProcessResult r = updater(args, row.url);
        json doc = document(r);
        EXPECT_EQ(doc["command"], row.command);
        ASSERT_TRUE(doc["error"].is_object()) << r.out << r.err;
        EXPECT_EQ(doc["error"]["kind"], row.kind) << r.out;
        EXPECT_TRUE(contains(doc["error"]["message"].get<std::string>(), row.message)) << r.out;
        // A -B without a server is left out of the check for status 1. For that row document() has
        // only required that "ok" agrees with whatever the status was.
        if (row.kind != "server-unreachable" || row.command != "builds") {
            EXPECT_EQ(r.exitStatus, 1) << r.out;
        }
        // Commands that got as far as a device or an image report a result. Its error must be the
        // very object found at the top, so a script may read either.
        if (doc.contains("results")) {
            const json& result = doc["results"][0];
            EXPECT_EQ(result["ok"], false);
            EXPECT_EQ(result["error"], doc["error"]);
        }
        // Of these rows only the failed transfer is required to give a numeric code beside its
        // kind.
        if (row.kind == "transfer-failed") {
            EXPECT_TRUE(doc["error"]["code"].is_number()) << r.out;
        }
        if (row.kind == "verify-failed") {
            EXPECT_EQ(doc["results"][0]["verified"], false);
            // The build that was read back, not the 3602 that was sent.
            EXPECT_EQ(doc["results"][0]["build_after"], 3300) << "what the device runs";
            EXPECT_TRUE(contains(history(kB), "LAST_VERIFY=failed ")) << history(kB);
        }
        if (row.kind == "image-invalid") {
            // The message says only that loading failed. The reason from the system is in the
            // first hint, and the ASSERT keeps the lookup below from running without one.
            ASSERT_TRUE(doc.contains("hints")) << r.out;
            EXPECT_EQ(doc["hints"][0],
                      "cannot read /nonexistent/x.bird: No such file or directory");
        }
        // The framework calls this once per test, not once per row, so each row has to undo its
        // own fault before the next one starts.
        TearDown();
    }
}

// --dry-run stops before the first byte that would change the device: the plan is printed,
// and the device saw no upgrade request, its flash and build are as they were, and no
// history is written.
TEST_F(Scripting, DryRunChangesNothing) {
    // 9001 and 1001 lie far above and below anything kA runs in this suite, so upgrade and
    // downgrade come out the same whichever tests ran before.
    const std::string newer = makeImage(*files_, 9001, "9.0.1");
    const std::string older = makeImage(*files_, 1001, "1.0.1");
    const std::string otherModel = makeImage(*files_, 9002, "9.0.2", "VC-Relay8");
    struct Row {
        const char* why;
        std::string image;
        std::vector<std::string> extra;
        int status;
        std::string plan;
        std::string line; // after "<serial> VC-DIO24: build <running> -> "
    };
    // A mismatch makes even the dry run fail with status 1, so a script learns of it without
    // touching the device. With -OVERRIDE the plan names both the direction and the overridden
    // mismatch.
    const Row rows[] = {
        {"newer", newer, {}, 0, "upgrade", "9001 (9.0.1), upgrade"},
        {"older", older, {}, 0, "downgrade", "1001 (1.0.1), downgrade"},
        {"another model", otherModel, {}, 1, "model mismatch", "9002 (9.0.2), model mismatch"},
        {"another model, -OVERRIDE",
         otherModel,
         {"-OVERRIDE"},
         0,
         "upgrade, model mismatch overridden",
         "9002 (9.0.2), upgrade, model mismatch overridden"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The history file has to exist, though empty. Otherwise an empty history after the run
        // would prove little, as there would have been no entry to record it in.
        known(kA);
        // Both replies are kept from before the run, because the counters carry on from earlier
        // tests and only a difference means anything.
        const std::string infoBefore = info(kA), upgradeBefore = upgrade(kA);
        std::vector<std::string> args{"--json", "-U", "-d", kA, "-f", row.image, "--dry-run"};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        ProcessResult r = updater(args);
        EXPECT_EQ(r.exitStatus, row.status) << r.out << r.err;
        json doc = document(r);
        EXPECT_EQ(doc["results"][0]["plan"], row.plan) << r.out;
        // Rebuilt from the simulator's own answer, for example "3412 (2.12.0)" once kA has been
        // updated, so the row does not assume a build.
        const std::string running =
            field(infoBefore, "build") + " (" + field(infoBefore, "firmware") + ")";
        EXPECT_TRUE(
            contains(r.err, std::string(kA) + " VC-DIO24: build " + running + " -> " + row.line))
            << r.err;
        EXPECT_EQ(info(kA), infoBefore);
        // Three signs of contact, from the first request to the written flash: none may move. They
        // are compared one by one, not as a whole reply.
        EXPECT_EQ(field(upgrade(kA), "inits"), field(upgradeBefore, "inits"));
        EXPECT_EQ(field(upgrade(kA), "prepares"), field(upgradeBefore, "prepares"));
        EXPECT_EQ(field(upgrade(kA), "flash_digest"), field(upgradeBefore, "flash_digest"));
        EXPECT_EQ(history(kA), "");
        // This is the line a real transfer prints, as the next test confirms, so its absence on
        // both streams means that none began.
        EXPECT_FALSE(contains(r.err + r.out, "Transferring loader"));
    }
}

// A build older than the running one, or the same, is announced before the transfer; with
// --skip-current a device on the chosen build is left alone.
TEST_F(Scripting, NoticesAndSkipCurrent) {
    // Older than the 3300 on which kB has to start. The text of the notice quotes both numbers.
    const std::string older = makeImage(*files_, 3100, "2.10.9");
    ProcessResult r = updater({"-U", "-d", kB, "-f", older});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const size_t notice = r.err.find("1F00B002 runs build 3300; installing older build 3100");
    EXPECT_NE(notice, std::string::npos) << r.err;
    // The image was named with -f, so the downgrade is only announced and not refused.
    EXPECT_TRUE(contains(r.out, "Transferring loader")) << "the update still goes ahead";
    EXPECT_EQ(field(info(kB), "build"), "3100");

    // Kept to show that the skipped run sent no upgrade request: a repeated install of 3100 would
    // leave the build number as it is and so prove nothing.
    const std::string inits = field(upgrade(kB), "inits");
    r = updater({"--json", "-U", "-d", kB, "-f", older, "--skip-current"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    json doc = document(r);
    EXPECT_EQ(doc["results"][0]["ok"], true);
    // Skipping is a success with a note, not an error, so a script that repeats an update gets
    // status 0.
    EXPECT_EQ(doc["results"][0]["note"], "already runs build 3100; skipped") << r.out;
    EXPECT_EQ(field(upgrade(kB), "inits"), inits) << "the device was updated";

    // The same command without --skip-current: equal builds are no reason to stop, so the image is
    // installed again and the notice says so.
    r = updater({"-U", "-d", kB, "-f", older});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "1F00B002 runs build 3100; installing the same build again"))
        << r.err;
}

// --progress=lines: at least one line per tenth of a block, each with its percentage, on
// standard error, though nothing is a terminal.
TEST_F(Scripting, ProgressLines) {
    // 16 KiB of firmware instead of the usual 1500 bytes, to give the transfer enough steps for a
    // line per tenth.
    const std::string big = makeImage(*files_, 3700, "2.15.0", kModel, 16 * 1024);
    ProcessResult r = updater({"-U", "-d", kB, "-f", big, "--progress=lines"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Allows for padding before the numbers and for any of the three units. A line such as
    // "progress:  50% 8192 bytes 1.5 MiB/s" matches and gives 50.
    const std::regex line(R"(progress: +(\d+)% +(\d+) bytes +[0-9.]+ (B|KiB|MiB)/s)");
    std::istringstream in(r.err);
    std::string text;
    std::vector<int> percents;
    // Other messages share standard error. Only a line that matches from end to end counts, so a
    // progress text glued to another message is not collected.
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line))
            percents.push_back(std::stoi(m[1]));
    }
    EXPECT_GE(percents.size(), 10u) << r.err;
    // The check before it does not stop the test, and back() on an empty vector is undefined.
    ASSERT_FALSE(percents.empty());
    // Also holds the order: the last line collected has to be the finished block.
    EXPECT_EQ(percents.back(), 100);
    EXPECT_FALSE(contains(r.out, "progress:"));
}

// The ROM bootloader commands: -N prints the words, -U -t RECOVER writes the chip's flash.
TEST(ScriptingRom, FingerprintAndRecoveryDocuments) {
    // A plain TEST with its own rig, since the ROM commands need a serial line and a chip, and
    // none of the shared devices or the server.
    RomRig rig;
    ProcessResult r = rig.updater(kNoServer, {"--json", "-N", "-s", rig.lpcTty});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    json doc = document(r);
    EXPECT_EQ(doc["command"], "fingerprint");
    json words = json::array();
    for (uint32_t w : kRomUid) {
        // Eight hex digits and the closing zero. Leading zeros are kept, so 0x1A2B would be
        // expected as 00001A2B.
        char text[9];
        std::snprintf(text, sizeof text, "%08X", w);
        words.push_back(text);
    }
    // Arrays compare in order, so the words have to come in the order of kRomUid.
    EXPECT_EQ(doc["words"], words);

    // a chip fresh from its reset for the recovery
    RomRig chip;
    std::string encode;
    for (int i = 0; i < 4; ++i) {
        char text[16];
        // At most a comma, 0x, eight digits and the closing zero, which is 12 of the 16 bytes. The
        // comma is left out before the first word.
        std::snprintf(text, sizeof text, "%s0x%08X", i ? "," : "", kRomUid[i]);
        encode += text;
    }
    const std::string firmware = randomBytes(3000, 5);
    // The image is made with the words this chip reports. The firmware goes to address 0, and the
    // 610 at the end is the build the document must give as build_after.
    const std::string image =
        chip.bird("rec.bird", {{firmware, 0x0}, {"\0\0\0\0", 0}}, {"--encode", encode}, 610);
    r = chip.updater(kNoServer, {"--json", "-U", "-t", "RECOVER", "-s", chip.lpcTty, "-f", image});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    doc = document(r);
    EXPECT_EQ(doc["command"], "recover");
    EXPECT_EQ(doc["results"][0]["ok"], true);
    EXPECT_EQ(doc["results"][0]["image"], image);
    EXPECT_EQ(doc["results"][0]["build_after"], 610);
    // Compares the first 3000 bytes of the flash, from address 0, with what was packed. What lies
    // behind them is not looked at.
    EXPECT_EQ(chip.flashNow().compare(0, firmware.size(), firmware), 0);
}

} // namespace
