// What keeps an update from saying "updated" for a device that is not, or from installing what
// the site never meant to install: the read-back after every -U, the refused implicit
// downgrade, the site policy, revoked signing keys, and fleet rollouts with canaries and a
// failure cap. The real Updater against vellicore-sim devices on TCP/IP; no update server (its
// absence is one of the cases).
#include "firmware_image.h"
#include "process.h"
#include "simulator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

using namespace vctest;
using json = nlohmann::json;

namespace {

// The simulator config below gives every device model = 15, while the images and policy sections
// use this name. The two have to stay a pair, or -U would meet a model mismatch instead of the
// safeguard under test.
constexpr const char* kModel = "VC-DIO24";
// Passed to every run by updater(), so that no case can lean on a catalog: the image has to come
// from -f or from the store under home.
constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";
// single-device cases: A and B run build 3300; L is the one that stays away after its reboot
constexpr const char* kA = "1F00C001";
constexpr const char* kB = "1F00C002";
// Used by one row only. Its 60 s absence outlasts the run that causes it, so a later test that
// needs a device at once should not pick this one.
constexpr const char* kL = "1F00C003";
// the fleet: eight devices
const std::vector<std::string> kFleet = {"1F00C011", "1F00C012", "1F00C013", "1F00C014",
                                         "1F00C015", "1F00C016", "1F00C017", "1F00C018"};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Packs an image whose bytes depend on the build alone, as the build is the seed. The files are
// named after it, so build 3401 leaves 3401.ldr, 3401.fw and 3401.bird in dir. The version is
// 2.12.0 for every build, which the dry-run row of SitePolicy expects in its message.
std::string makeImage(const TempDir& dir, uint32_t build) {
    SeededBytes random(build);
    const std::string tag = std::to_string(build);
    writeFile(dir.file(tag + ".ldr"), random.next(200));
    // The identity record must come first: the simulated device reports its build from it after
    // the reboot, and both the read-back and build() rest on that.
    writeFile(dir.file(tag + ".fw"), identityRecord(build, "2.12.0") + random.next(600));
    const std::string image = dir.file(tag + ".bird");
    // 65792 is 0x10100 and 66048 is 0x10200, that is 256 and 512 bytes past the firmware's start
    // at 0x10000. The 600 random bytes make the block long enough to reach past both; a shorter
    // block might not.
    packBird(image, {"--build", tag, "--version", "2.12.0", "--model", kModel, "--loader",
                     dir.file(tag + ".ldr") + "@0x20000000", "--firmware",
                     dir.file(tag + ".fw") + "@0x10000", "--serial-offsets", "65792,66048"});
    return image;
}

// The parser takes the whole text, so empty output or a stray line before or after the document
// fails here.
json parse(const ProcessResult& r) {
    try {
        return json::parse(r.out);
    } catch (const std::exception& e) {
        // ADD_FAILURE marks the test as failed but lets it run on; an ASSERT could not be used in
        // a function that returns a value.
        ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << r.out << r.err;
        return json::object();
    }
}

// The simulator and the packed images are shared by the whole suite, while home is new for each
// test. Stores and histories therefore start empty, but a device keeps the build that an earlier
// test or row left on it, so tests read the build first or install a known one.
class Safeguards : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new TempDir;
        std::string config;
        std::vector<std::string> serials{kA, kB, kL};
        serials.insert(serials.end(), kFleet.begin(), kFleet.end());
        // Eleven device blocks, three single ones and the fleet of eight, that differ in their
        // serial alone. All start on build 3300, which the first rows and the first rollout count
        // on.
        for (const std::string& serial : serials)
            config += "[device]\nserial = " + serial +
                      "\naddress = 4\nmodel = 15\nfirmware = 2.11.0\nbuild = 3300\ntcp = 0\n"
                      "tcp_address = 10.200.0.1\nheartbeat_ms = 300\n";
        sim_ = new Simulator(config);
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete files_;
    }

    // The common options come first and the caller's after them, so a test states only what its
    // case is about. Transport and store directory are fixed here.
    ProcessResult updater(std::vector<std::string> args) {
        std::vector<std::string> argv{binaryPath("Updater"), "-u", kNoServer, "-i",
                                      home.path(),           "-t", "TCPIP"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opts;
        // Bounds the whole process, read-back waits included. The longest run, a rollout over
        // eight devices, has to fit in it.
        opts.timeout = std::chrono::seconds(60);
        return runProcess(argv, opts);
    }
    // Packs a build on first request and hands out the same path afterwards. The file is shared
    // between tests, so whoever wants to alter or sign an image has to work on a copy.
    std::string image(uint32_t build) {
        auto found = images_.find(build);
        if (found == images_.end())
            found = images_.emplace(build, makeImage(*files_, build)).first;
        return found->second;
    }
    // The build stored for the device, with a history that names it.
    void store(const std::string& serial, uint32_t build, const std::string& settings = "") {
        // The entry is updater/<serial>/<build>.bird under home. Builds add up over several calls
        // for one serial, but .settings is written anew each time, so any history or
        // LATEST_DOWNLOAD from before is gone.
        const std::string dir = home.file("updater/" + serial);
        runProcess({"mkdir", "-p", dir});
        runProcess({"cp", image(build), dir + "/" + std::to_string(build) + ".bird"});
        writeFile(dir + "/.settings", settings);
    }
    // A missing file reads as empty text, so that a check for an entry fails with a plain message
    // instead of an error from reading.
    std::string history(const std::string& serial) {
        const std::string path = home.file("updater/" + serial + "/.settings");
        return fileExists(path) ? readFile(path) : "";
    }
    // Asks the simulator and not the Updater, so the answer is independent of the report being
    // tested. It is text, hence the comparisons with "3402" and not 3402.
    std::string build(const std::string& serial) {
        return field(sim_->control("info " + serial), "build");
    }
    // Only compared with an earlier reading: the same value before and after a run shows that the
    // run prepared no upgrade on the device.
    std::string prepares(const std::string& serial) {
        return field(sim_->control("upgrade " + serial), "prepares");
    }
    // Stands for the flash content, and so shows a write even where the reported build has not
    // changed.
    std::string digest(const std::string& serial) {
        return field(sim_->control("upgrade " + serial), "flash_digest");
    }
    // The ASSERT leaves only this helper. The calling test is marked as failed but continues.
    void set(const std::string& serial, const std::string& kv) {
        ASSERT_EQ(sim_->control("set " + serial + " " + kv), "ok");
    }

    static TempDir* files_;
    static Simulator* sim_;
    static std::map<uint32_t, std::string> images_;
    TempDir home;
};

TempDir* Safeguards::files_ = nullptr;
Simulator* Safeguards::sim_ = nullptr;
std::map<uint32_t, std::string> Safeguards::images_;

// -U reads the build back by default: a device on its old build, or one that does not come
// back, is a failure; --no-verify restores the old ending with a warning.
TEST_F(Safeguards, EveryUpdateIsVerifiedUnlessToldNot) {
    struct Row {
        const char* why;
        const char* serial;
        std::vector<std::string> behaviour; // set before, undone after
        std::vector<std::string> extra;
        int status;
        std::string kind; // "" for success
        std::string says;
        // Three states: true for a build read back and right, false for a wrong build or a lost
        // device, null when nobody looked.
        json verified;
        // The closing space is part of the expected text, so that the word has to end there and
        // "ok " cannot match the start of a longer one.
        std::string lastVerify;
    };
    // Every row installs 3401 over 3300. The kB rows can share a device because one that boots its
    // old build is still on 3300 afterwards. For kL, 60000 ms away against a timeout of 2 s makes
    // the loss certain without a long wait.
    const Row rows[] = {
        {"a good update", kA, {}, {}, 0, "", "Verified: 1F00C001 runs build 3401", true, "ok "},
        {"boots its old build",
         kB,
         {"reboot_into old"},
         {},
         1,
         "verify-failed",
         "1F00C002 runs build 3300 after the reboot, not build 3401",
         false,
         "failed "},
        {"never comes back",
         kL,
         {"reboot_away_ms 60000"},
         {"--verify-timeout", "2"},
         1,
         "device-lost",
         "Verify it later with: Updater -D -t TCPIP -d 1F00C003",
         false,
         "not back "},
        {"--no-verify on a device that boots its old build",
         kB,
         {"reboot_into old"},
         {"--no-verify"},
         0,
         "",
         "Warning: 1F00C002 was not verified (--no-verify)",
         nullptr,
         "not checked "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Also empties the history, so the LAST_VERIFY found at the end of the row can only come
        // from this run.
        store(row.serial, 3300);
        for (const std::string& kv : row.behaviour)
            set(row.serial, kv);
        std::vector<std::string> args{"--json", "-U", "-d", row.serial, "-f", image(3401)};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        // The behaviours are put back right after the run and before the first check, because the
        // ASSERT on "results" leaves the test and would otherwise hand a misbehaving device to the
        // next one.
        ProcessResult r = updater(args);
        set(row.serial, "reboot_into new");
        set(row.serial, "reboot_away_ms 0");
        EXPECT_EQ(r.exitStatus, row.status) << r.out << r.err;
        const json doc = parse(r);
        ASSERT_TRUE(doc.contains("results")) << r.out;
        EXPECT_EQ(doc["results"][0]["verified"], row.verified) << r.out;
        // With --no-verify the device did boot its old build, yet the run counts as a success:
        // status 0 and a null error. Only the warning, the null and the history tell it from a
        // good update.
        if (row.kind.empty()) {
            EXPECT_TRUE(doc["error"].is_null()) << r.out;
        } else {
            EXPECT_EQ(doc["error"]["kind"], row.kind) << r.out;
        }
        EXPECT_TRUE(contains(r.err + r.out, row.says)) << r.err;
        EXPECT_TRUE(contains(history(row.serial), "LAST_VERIFY=" + row.lastVerify))
            << history(row.serial);
    }
}

// A build that -U chose itself and that is older than the running one is refused before
// anything is sent; --allow-older or -b installs it.
TEST_F(Safeguards, NoSilentDowngrade) {
    store(kB, 3300); // puts the device on 3300 first (a -f update, named: allowed)
    ProcessResult r = updater({"-U", "-d", kB, "-f", image(3402)});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Everything below compares with 3402, so the test stops here if the device is not on it.
    ASSERT_EQ(build(kB), "3402");

    // LATEST_DOWNLOAD makes 3350 the build that a -U without -b or -f picks by itself, and 3350 is
    // older than the running 3402.
    store(kB, 3350, "LATEST_DOWNLOAD=3350.bird\n");
    const std::string sent = prepares(kB);
    r = updater({"--json", "-U", "-d", kB});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(parse(r)["error"]["kind"], "downgrade-refused") << r.out;
    EXPECT_TRUE(contains(r.err, "1F00C002 runs build 3402; build 3350, the latest download, is "
                                "older: nothing was sent. Name it with -b 3350, or give "
                                "--allow-older, to install it"))
        << r.err;
    EXPECT_EQ(prepares(kB), sent) << "something was sent";
    EXPECT_EQ(build(kB), "3402");

    // The same implicit choice as before. Only the option differs, so the option alone turns the
    // refusal into a notice and an install.
    r = updater({"-U", "-d", kB, "--allow-older"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(build(kB), "3350");
    EXPECT_TRUE(contains(r.err, "runs build 3402; installing older build 3350")) << r.err;

    // This writes empty settings, so no latest download is left to choose. 3320 is below the 3350
    // now running, but naming it with -b is consent enough and --allow-older is not needed.
    store(kB, 3320);
    r = updater({"-U", "-d", kB, "-b", "3320"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(build(kB), "3320");
    EXPECT_TRUE(contains(r.err, "runs build 3350; installing older build 3320")) << r.err;
}

// Each rule refuses what it must (nothing sent, the rule's file and line named) and lets the
// rest through; a policy that is not one runs no update at all.
TEST_F(Safeguards, SitePolicy) {
    // The path is fixed before the table because the expected messages quote it together with a
    // line number.
    const std::string policy = files_->file("site.conf");
    struct Row {
        const char* why;
        std::string text;
        uint32_t build;
        std::vector<std::string> extra;
        std::string kind; // "" : installed
        std::string says;
    };
    // The numbers sit on the edges: 3390 falls below a floor of 3400 and 3400 itself passes. A [*]
    // section covers VC-DIO24, one for VC-DAQ8 does not. In ":3" the comment line counts too:
    // comment, section, rule. The last policy has two letters O in 34OO, so it is no number.
    const Row rows[] = {
        {"below the floor, whatever the options",
         "[VC-DIO24]\nmin-build = 3400\n",
         3390,
         {"-OVERRIDE", "--allow-older"},
         "policy-refused",
         "the site policy refuses it: build 3390 is below min-build 3400 for VC-DIO24 (" + policy +
             ":2); nothing was sent"},
        {"at the floor", "[VC-DIO24]\nmin-build = 3400\n", 3400, {}, "", ""},
        {"not approved",
         "# approved\n[*]\napproved-builds = 3410, 3420\n",
         3415,
         {},
         "policy-refused",
         "not among the approved-builds 3410, 3420 for VC-DIO24 (" + policy + ":3)"},
        {"approved", "[*]\napproved-builds = 3410, 3420\n", 3420, {}, "", ""},
        {"blocked",
         "[VC-DIO24]\nblocked-builds = 3430\n",
         3430,
         {},
         "policy-refused",
         "among the blocked-builds 3430"},
        {"another model's block", "[VC-DAQ8]\nblocked-builds = 3430\n", 3430, {}, "", ""},
        {"the dry run shows the refusal",
         "[VC-DIO24]\nmin-build = 9000\n",
         3440,
         {"--dry-run"},
         "policy-refused",
         "-> 3440 (2.12.0), policy refused"},
        {"a policy that is not one",
         "[VC-DIO24]\nmin-build = 34OO\n",
         3440,
         {},
         "policy-invalid",
         "Site policy not usable: " + policy + ":2: min-build needs a build number, not [34OO]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        writeFile(policy, row.text);
        // Read for each row, since the rows that succeed move the device on: after the approved
        // row it runs 3420, and the blocked row must leave it there.
        const std::string before = build(kA), sent = prepares(kA);
        // The image is always named with -f, so the refusal of implicit downgrades stays out of
        // the way and the policy alone decides, even where the row's build is older than the
        // running one.
        std::vector<std::string> args{"--json",         "-U",       "-d",  kA, "-f",
                                      image(row.build), "--policy", policy};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        ProcessResult r = updater(args);
        const json doc = parse(r);
        if (row.kind.empty()) {
            EXPECT_EQ(r.exitStatus, 0) << r.err;
            EXPECT_EQ(build(kA), std::to_string(row.build));
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << r.err;
        EXPECT_EQ(doc["error"]["kind"], row.kind) << r.out;
        EXPECT_TRUE(contains(r.err, row.says)) << r.err;
        // The exit status alone would not show a refusal that came too late. The unchanged counter
        // does.
        EXPECT_EQ(prepares(kA), sent) << "something was sent";
        EXPECT_EQ(build(kA), before);
    }
}

// A revoked key refuses what it signed even while its .pub is installed; the image signed
// again with the new key goes in. A revocation list that is not one refuses every image.
TEST_F(Safeguards, RevokedKeyAndReSigning) {
    const std::string birdtool = binaryPath("tools/birdtool");
    TempDir keys;
    // Only the .pub files and the revocation list go in here. The private keys stay one level up
    // in keys.
    const std::string trusted = keys.file("trusted");
    runProcess({"mkdir", "-p", trusted});
    for (const char* name : {"old", "new"})
        ASSERT_EQ(runProcess({birdtool, "keygen", "--unprotected", "-p",
                              trusted + "/" + name + ".pub", "-s", keys.file(name) + ".key"})
                      .exitStatus,
                  0);
    // A copy, because image() shares its file with other tests, and because signing leaves a
    // signature file beside the image.
    const std::string signedImage = keys.file("3450.bird");
    runProcess({"cp", image(3450), signedImage});
    ASSERT_EQ(runProcess({birdtool, "sign", "-s", keys.file("old.key"), signedImage}).exitStatus,
              0);
    const std::string firstLine =
        readFile(trusted + "/old.pub").substr(0, readFile(trusted + "/old.pub").find('\n'));
    // The key id is the last 16 characters of the first line of the .pub file. A shorter line
    // would make the subtraction wrap and substr throw.
    const std::string oldId = firstLine.substr(firstLine.size() - 16);
    // The id stands on the second line, after a comment and with another comment behind it. The
    // message must therefore name revoked.list:2 and the bare id.
    writeFile(trusted + "/revoked.list", "# retired in 2026\n" + oldId + "  # the old key\n");

    const std::string sent = prepares(kA);
    ProcessResult r =
        updater({"--json", "-U", "-d", kA, "-f", signedImage, "--trusted-keys-dir", trusted});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(parse(r)["error"]["kind"], "image-signature-invalid") << r.out;
    EXPECT_TRUE(contains(r.err, "key revoked: " + oldId + " (" + trusted +
                                    "/old.pub) is named in " + trusted + "/revoked.list:2"))
        << r.err;
    EXPECT_EQ(prepares(kA), sent);

    // the image signed again with the new key: the old signature file is replaced
    ASSERT_EQ(runProcess({birdtool, "sign", "-s", keys.file("new.key"), signedImage}).exitStatus,
              0);
    // The revocation list and old.pub are still in place. Only the signature has changed, so it is
    // what lets the image in.
    r = updater({"-U", "-d", kA, "-f", signedImage, "--trusted-keys-dir", trusted});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "is signed by " + trusted + "/new.pub")) << r.out;
    EXPECT_EQ(build(kA), "3450");

    // The image now carries a good signature by the new key and the first line is well formed, so
    // the refusal can come only from the second line.
    writeFile(trusted + "/revoked.list", oldId + "\nnot-a-key-id\n");
    r = updater({"--json", "-U", "-d", kA, "-f", signedImage, "--trusted-keys-dir", trusted});
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_TRUE(contains(r.err, trusted + "/revoked.list:2: [not-a-key-id] is not a key id"))
        << r.err;
}

// Canaries first: one that fails halts the rollout with the others untouched; good ones let
// the rest follow. --max-failures stops starting devices once that many failed.
TEST_F(Safeguards, CanaryRolloutAndFailureCap) {
    // Joined with commas for --devices. The order matters: the first two serials become the
    // canaries, and results[7] below is the last one.
    std::string devices;
    for (const std::string& s : kFleet) {
        devices += (devices.empty() ? "" : ",") + s;
        store(s, 3460);
        store(s, 3461);
        store(s, 3462);
    }
    // Two jobs unless extra says otherwise. It is appended last, so the --jobs 1 of the final run
    // comes after the 2 given here.
    auto fleet = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"--json", "-U", "--devices", devices, "--jobs", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return updater(args);
    };
    // Keyed by serial, so that the checks on outcomes do not depend on the order in which the
    // devices finished.
    auto outcomes = [](const json& doc) {
        std::map<std::string, std::string> out;
        for (const json& d : doc["results"])
            out[d["serial"].get<std::string>()] = d["outcome"].get<std::string>();
        return out;
    };

    // the second canary boots its old build
    std::map<std::string, std::string> digests;
    for (const std::string& s : kFleet)
        digests[s] = digest(s);
    set(kFleet[1], "reboot_into old");
    // With --canary 2 the first two devices go alone. The first takes 3460, the second comes back
    // on 3300 and fails its read-back, and the other six must never start.
    ProcessResult r = fleet({"-b", "3460", "--canary", "2"});
    set(kFleet[1], "reboot_into new");
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    json doc = parse(r);
    std::map<std::string, std::string> got = outcomes(doc);
    EXPECT_EQ(got[kFleet[0]], "updated") << r.out;
    EXPECT_EQ(got[kFleet[1]], "failed") << r.out;
    for (size_t i = 2; i < kFleet.size(); ++i) {
        SCOPED_TRACE(kFleet[i]);
        EXPECT_EQ(got[kFleet[i]], "not started");
        EXPECT_EQ(digest(kFleet[i]), digests[kFleet[i]]) << "an untouched device was written";
        EXPECT_EQ(build(kFleet[i]), "3300");
    }
    // A device that was never started still has its entry in the results, with a kind of its own.
    // The document's error below is the canary's, since that is the cause.
    EXPECT_EQ(doc["results"][7]["error"]["kind"], "halted") << r.out;
    EXPECT_EQ(doc["rollout"]["halted"], true) << r.out;
    EXPECT_EQ(doc["rollout"]["canary"], 2);
    EXPECT_EQ(doc["rollout"]["not_started"], 6);
    EXPECT_EQ(doc["rollout"]["reason"], "canary 1F00C012 failed") << r.out;
    EXPECT_EQ(doc["error"]["kind"], "verify-failed") << r.out;
    EXPECT_TRUE(contains(r.err, "Rollout halted: canary 1F00C012 failed; 6 devices not started"))
        << r.err;

    // both canaries good: everyone follows
    r = fleet({"-b", "3461", "--canary", "2"});
    // The first canary runs 3460 by now and the others 3300, so 3461 is an upgrade for all eight.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    doc = parse(r);
    for (const auto& [serial, outcome] : outcomes(doc)) {
        EXPECT_EQ(outcome, "updated") << serial;
        EXPECT_EQ(build(serial), "3461") << serial;
    }
    EXPECT_EQ(doc["rollout"]["halted"], false);

    // two failing among eight, a cap of one, one device at a time
    set(kFleet[2], "reboot_into old");
    set(kFleet[5], "reboot_into old");
    // With one job the outcome is exact: the first two succeed, the third fails and reaches the
    // cap, and 8 - 3 = 5 are left. The second bad device is never reached. With two jobs another
    // device could already be under way when the third fails.
    r = fleet({"-b", "3462", "--max-failures", "1", "--jobs", "1"});
    set(kFleet[2], "reboot_into new");
    set(kFleet[5], "reboot_into new");
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    doc = parse(r);
    got = outcomes(doc);
    EXPECT_EQ(got[kFleet[0]], "updated");
    EXPECT_EQ(got[kFleet[1]], "updated");
    EXPECT_EQ(got[kFleet[2]], "failed");
    for (size_t i = 3; i < kFleet.size(); ++i) {
        EXPECT_EQ(got[kFleet[i]], "not started") << kFleet[i];
        EXPECT_EQ(build(kFleet[i]), "3461") << kFleet[i];
    }
    EXPECT_EQ(doc["rollout"]["max_failures"], 1);
    EXPECT_EQ(doc["rollout"]["reason"], "1 device failed (--max-failures 1)") << r.out;
    EXPECT_TRUE(contains(r.err, "5 not started")) << r.err;
}

} // namespace
