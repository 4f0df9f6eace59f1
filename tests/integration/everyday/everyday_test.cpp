// The everyday commands with the real Updater against the devices of everyday_sim.conf (TCP/IP,
// one on emulated USB, one behind a router) and the reference update server: the device
// history, one discovery of every transport, and the screens that must say what happened.
// Runs as the child of vellicore-usb-harness (see CMakeLists.txt).
#include "firmware_image.h"
#include "process.h"
#include "rom_rig.h"
#include "sim_module.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace vctest;
using json = nlohmann::json;

namespace {

// Model of the published image and of the devices registered with the server. The VC-DAQ8 image
// serves as the one that does not fit them.
constexpr const char* kModel = "VC-DIO24";

// One command to the simulator behind the harness.
std::string sim(const std::string& command) {
    // The reply is text. Tests check that it starts with "ok" or take one named value, such as
    // build or flash_digest, out of it with field().
    return controlAt("VC_SIM_CONTROL", command);
}

// One server and one image per build for the suite; each test has its own store.
class Everyday : public ::testing::Test {
  protected:
    // gtest calls this once, before the first test of the suite. The objects are held by raw
    // static pointers, so TearDownTestSuite has to delete each of them.
    static void SetUpTestSuite() {
        files = new TempDir;
        server = startUpdateServerWithoutPreload().release();
        dio = new UpdateImage(makeUpdateImage(files->path(), kModel, 3412, 16 * 1024));
        daq = new UpdateImage(makeUpdateImage(files->path(), "VC-DAQ8", 3500, 2048));
        next = new UpdateImage(makeUpdateImage(files->path(), kModel, 3413, 8 * 1024));
        // Only the 3412 image is published. The other two can reach the tool only as a file given
        // with -f.
        ASSERT_EQ(server->publish(dio->path, {"--current"}).exitStatus, 0);
        // 0000A004 is left out: it is of another model, and no test downloads for it.
        for (const char* serial : {"0000A001", "0000A002", "0000A003", "0000A005", "0000A011"})
            ASSERT_EQ(server->device(serial, kModel).exitStatus, 0);
    }
    static void TearDownTestSuite() {
        delete dio;
        delete daq;
        delete next;
        // The server goes before the temporary directory in which the images were made.
        delete server;
        delete files;
    }

    ProcessResult updater(std::vector<std::string> args) {
        std::vector<std::string> argv{binaryPath("Updater"), "-u", server->url(), "-i",
                                      home.path()};
        // The test's arguments follow the fixture's, so a row can give a second -u; the
        // unreachable server row relies on that one being used.
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        // One run may update several devices, so it gets two minutes before it counts as hung.
        options.timeout = std::chrono::seconds(120);
        return runProcess(argv, options);
    }
    std::string historyFile(const std::string& serial) const {
        return home.file("updater/" + serial + "/.history");
    }

    // Shared by all tests of the suite, while home is new for each test. A download or history
    // entry of one test is therefore not seen by the next, but the simulated devices are outside
    // the fixture and are not reset by it.
    static TempDir* files;
    static UpdateServer* server;
    static UpdateImage* dio;
    static UpdateImage* daq;
    static UpdateImage* next; // not published: given with -f
    TempDir home;
};

// Null until SetUpTestSuite fills them; delete on a null pointer does nothing, so the teardown
// needs no checks.
TempDir* Everyday::files = nullptr;
UpdateServer* Everyday::server = nullptr;
UpdateImage* Everyday::dio = nullptr;
UpdateImage* Everyday::daq = nullptr;
UpdateImage* Everyday::next = nullptr;

// ---- history ----

TEST_F(Everyday, HistoryListsEveryEventNewestFirstAndConcurrentRunsBothLeaveTheirLines) {
    ASSERT_EQ(sim("info 0000A002").rfind("ok", 0), 0u) << "not run under the harness";

    // two downloads of one device at the same time: both lines stay
    auto first = std::async(std::launch::async, [&] { return updater({"-G", "-d", "0000A002"}); });
    ProcessResult second = updater({"-G", "-d", "0000A002"});
    ProcessResult firstResult = first.get();
    ASSERT_EQ(firstResult.exitStatus, 0) << firstResult.out << firstResult.err;
    ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;

    // The image is for VC-DAQ8, so the device keeps build 3300. The attempt still leaves a history
    // line, with 3300 before and null after.
    ProcessResult mismatch = updater({"-U", "-d", "0000A002", "-f", daq->path});
    EXPECT_EQ(mismatch.exitStatus, 1) << mismatch.out << mismatch.err;
    ProcessResult update = updater({"-U", "-d", "0000A002"});
    ASSERT_EQ(update.exitStatus, 0) << update.out << update.err;
    // The device already runs 3412, yet the run is recorded as an update from 3412 to 3412,
    // followed by its verify event.
    ProcessResult verified = updater({"-U", "-d", "0000A002", "--verify"});
    ASSERT_EQ(verified.exitStatus, 0) << verified.out << verified.err;

    // a recovery through the LPC ROM bootloader, told which device the chip is
    RomRig rig;
    const std::string firmware = randomBytes(4096, 5);
    // The second block, four zero bytes at address 0, is the end marker that closes an LPC image.
    const std::string lpcImage = rig.bird("lpc.bird", {{firmware, 0x0}, {std::string(4, '\0'), 0}},
                                          {"--encode", lpcEncodeOption()});
    // The -d here does not choose a connection, since -s already names the serial port. It tells
    // the tool whose history the recovery belongs to.
    ProcessResult recovered =
        updater({"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", lpcImage, "-d", "0000A002"});
    ASSERT_EQ(recovered.exitStatus, 0) << recovered.out << recovered.err;

    ProcessResult shown = updater({"--history", "-d", "0000A002", "--json"});
    ASSERT_EQ(shown.exitStatus, 0) << shown.out << shown.err;
    json doc;
    ASSERT_NO_THROW(doc = json::parse(shown.out)) << shown.out;
    EXPECT_EQ(doc["command"], "history");
    EXPECT_EQ(doc["ok"], true);
    struct Row {
        const char* event;
        const char* result;
        // Held as json so that nullptr compares equal to a JSON null, the value for a build that
        // the event does not have.
        json before, after;
        const char* errorKind;
    };
    // Read from the bottom up, this is the order of the runs above: two downloads, the refused
    // update, two updates with a verify each, then the recovery. That makes 2 + 1 + 4 + 1 = 8
    // events.
    const std::vector<Row> expected{
        {"recover", "ok", nullptr, 77, nullptr},
        {"verify", "ok", nullptr, 3412, nullptr},
        {"update", "ok", 3412, 3412, nullptr},
        {"verify", "ok", nullptr, 3412, nullptr}, // every update reads its build back
        {"update", "ok", 3300, 3412, nullptr},
        {"update", "failed", 3300, nullptr, "image-mismatch"},
        {"download", "ok", nullptr, 3412, nullptr},
        {"download", "ok", nullptr, 3412, nullptr},
    };
    // Must stop here on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(doc["events"].size(), expected.size()) << doc.dump(2);
    // '~' sorts after every digit, so the first time passes the comparison whatever it is.
    std::string previous = "~";
    for (size_t i = 0; i < expected.size(); ++i) {
        const json& e = doc["events"][i];
        SCOPED_TRACE(e.dump());
        EXPECT_EQ(e["serial"], "0000A002");
        EXPECT_EQ(e["event"], expected[i].event);
        EXPECT_EQ(e["result"], expected[i].result);
        EXPECT_EQ(e["build_before"], expected[i].before);
        EXPECT_EQ(e["build_after"], expected[i].after);
        if (expected[i].errorKind)
            EXPECT_EQ(e["error"]["kind"], expected[i].errorKind);
        else
            EXPECT_TRUE(e["error"].is_null());
        // The times have a fixed width and run from year to millisecond, so comparing them as text
        // compares them in time. Equal times are allowed, as two events can fall in one
        // millisecond.
        EXPECT_LE(e["time"].get<std::string>(), previous);
        previous = e["time"];
    }

    // the table: newest first, one row each
    ProcessResult table = updater({"--history"});
    ASSERT_EQ(table.exitStatus, 0) << table.err;
    // find gives the first occurrence of each word. The recovery is the newest event and the
    // downloads are the oldest, so "recover" must come first.
    const size_t recover = table.out.find("recover"), download = table.out.find("download");
    ASSERT_NE(recover, std::string::npos) << table.out;
    EXPECT_LT(recover, download) << table.out;
    EXPECT_NE(table.out.find("image-mismatch"), std::string::npos) << table.out;
}

TEST_F(Everyday, ADamagedHistoryIsShownWithOneWarningAndOnlyEverAppendedTo) {
    const std::string dir = home.file("updater/0000A003");
    ASSERT_EQ(runProcess({"mkdir", "-p", dir}).exitStatus, 0);
    const std::string good =
        R"({"time":"2026-01-01T00:00:00.000Z","serial":"0000A003","event":"download",)"
        R"("build_before":null,"build_after":3300,"result":"ok","error":null})";
    // Four lines: a good event, junk, a second good event, and the first 40 characters of an event
    // with no newline after them, as a write cut short would leave.
    const std::string damaged = good + "\n" + "junk that is no event\n" +
                                R"({"time":"2026-01-02T00:00:00.000Z","serial":"0000A003",)" +
                                R"("event":"update","build_before":3300,"build_after":3400,)" +
                                R"("result":"ok","error":null})" + "\n" + good.substr(0, 40);
    writeFile(historyFile("0000A003"), damaged);

    ProcessResult shown = updater({"--history", "-d", "0000A003", "--json"});
    ASSERT_EQ(shown.exitStatus, 0) << shown.err;
    json doc = json::parse(shown.out);
    // The two good lines are shown and the two bad ones are skipped.
    ASSERT_EQ(doc["events"].size(), 2u) << doc.dump(2);
    // Index 0 is the newest: the event of January 2, which ended on build 3400.
    EXPECT_EQ(doc["events"][0]["build_after"], 3400);
    // Two lines are damaged but the file gets one warning, both in the document and, counted
    // below, on standard error.
    EXPECT_EQ(doc["warnings"].size(), 1u);
    size_t warnings = 0;
    for (size_t at = shown.err.find("Warning: history"); at != std::string::npos;
         at = shown.err.find("Warning: history", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << shown.err;
    EXPECT_EQ(readFile(historyFile("0000A003")), damaged); // never rewritten

    ProcessResult got = updater({"-G", "-d", "0000A003"});
    ASSERT_EQ(got.exitStatus, 0) << got.out << got.err;
    const std::string after = readFile(historyFile("0000A003"));
    // compare looks only at the first damaged.size() bytes, so this holds when the old content is
    // an untouched prefix of the new file. A shorter file fails too.
    ASSERT_EQ(after.compare(0, damaged.size(), damaged), 0) << after;
    shown = updater({"--history", "-d", "0000A003", "--json"});
    doc = json::parse(shown.out);
    // The old file ended in half a line without a newline. A third readable event shows that the
    // new one was not joined onto that fragment.
    ASSERT_EQ(doc["events"].size(), 3u) << doc.dump(2);
    EXPECT_EQ(doc["events"][0]["event"], "download");
    EXPECT_EQ(doc["events"][0]["build_after"], 3412);
}

// ---- one discovery of everything ----

// Rows of the table after "Discovered Devices:" that name the serial number.
size_t rowsNaming(const std::string& out, const std::string& serial) {
    size_t rows = 0;
    for (size_t at = out.find("\n    " + serial); at != std::string::npos;
         at = out.find("\n    " + serial, at + 1))
        ++rows;
    return rows;
}

TEST_F(Everyday, DiscoverAllListsUsbTcpAndEveryRoutersBusInOneTable) {
    // one run: with --json the table goes to standard error
    ProcessResult r = updater({"-D", "--all", "--json"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ProcessResult text = r;
    // With --json the document has standard output to itself, so the table checks read the text
    // from standard error.
    text.out = r.err;
    size_t tables = 0;
    for (size_t at = text.out.find("Discovered Devices:"); at != std::string::npos;
         at = text.out.find("Discovered Devices:", at + 1))
        ++tables;
    // One heading means that the results of all transports were merged, not printed as a table for
    // each.
    EXPECT_EQ(tables, 1u) << text.out;
    // 0000A0F0 is the router itself and 0000A011 the device on its bus; both need a row of their
    // own.
    for (const char* serial :
         {"0000A001", "0000A002", "0000A003", "0000A004", "0000A005", "0000A0F0", "0000A011"})
        EXPECT_EQ(rowsNaming(text.out, serial), 1u) << serial << "\n" << text.out;
    EXPECT_NE(text.out.find("0000A011  via 0000A0F0"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("0000A005  USB"), std::string::npos) << text.out;

    json doc;
    ASSERT_NO_THROW(doc = json::parse(r.out)) << r.out;
    EXPECT_EQ(doc["command"], "discover");
    std::map<std::string, json> bySerial;
    for (const json& d : doc["devices"]) {
        // Checked before the insert, since the map would silently keep only the last of two
        // entries with one serial.
        EXPECT_EQ(bySerial.count(d["serial"]), 0u) << d.dump() << " listed twice";
        bySerial[d["serial"]] = d;
    }
    // The seven serials of the table check and no others. It comes before the lookups below
    // because operator[] on a map adds an entry for a missing key.
    EXPECT_EQ(bySerial.size(), 7u) << doc.dump(2);
    EXPECT_EQ(bySerial["0000A005"]["transport"], "USB");
    EXPECT_EQ(bySerial["0000A001"]["transport"], "TCPIP");
    EXPECT_EQ(bySerial["0000A011"]["router_serial"], "0000A0F0");
    EXPECT_EQ(bySerial["0000A011"]["build"], 3300);
    EXPECT_TRUE(bySerial["0000A001"]["router_serial"].is_null());

    // several -t: each transport is searched, no longer only the last one given
    r = updater({"-D", "-t", "USB", "-t", "TCPIP", "--json"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    doc = json::parse(r.out);
    // A set is enough here: this part asks only which serials were found, not how often.
    std::set<std::string> serials;
    for (const json& d : doc["devices"])
        serials.insert(d["serial"].get<std::string>());
    EXPECT_EQ(serials.count("0000A005"), 1u) << doc.dump(2);
    EXPECT_EQ(serials.count("0000A001"), 1u) << doc.dump(2);
    EXPECT_EQ(serials.count("0000A011"), 0u) << doc.dump(2); // no bus without --all
}

// ---- one download per build ----

size_t birdRequests(const std::string& log) {
    // Counts the requests in the server's log that fetched an image, by their "op=bird" text.
    size_t n = 0;
    for (size_t at = log.find("op=bird"); at != std::string::npos; at = log.find("op=bird", at + 1))
        ++n;
    return n;
}

TEST_F(Everyday, AFleetDownloadFetchesEachBuildOnceAndEveryDeviceEndsOnIt) {
    const std::vector<std::string> serials{"0000A001", "0000A003", "0000A005"};
    // A device already on 3412 would make the "updated" outcomes below meaningless, so all three
    // must start on 3300.
    for (const std::string& serial : serials)
        ASSERT_EQ(field(sim("info " + serial), "build"), "3300") << serial;
    // The log covers the whole suite. Remembering its length lets the test cut out the part that
    // this run added.
    const size_t logBefore = server->requestLog().size();
    ProcessResult r =
        updater({"-G", "-U", "--devices", "0000A001,0000A003,0000A005", "--jobs", "3", "--json"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::string log = server->requestLog().substr(logBefore);
    // Three devices of one model and three jobs in parallel, but the image may be fetched only
    // once.
    EXPECT_EQ(birdRequests(log), 1u) << log;

    json doc = json::parse(r.out);
    ASSERT_EQ(doc["results"].size(), serials.size()) << doc.dump(2);
    for (const json& result : doc["results"])
        EXPECT_EQ(result["outcome"], "updated") << result.dump();
    for (const std::string& serial : serials) {
        // The digest depends on the device as well as the image, so the serial is turned into a
        // number: "0000A001" read as hex is 0xA001.
        EXPECT_EQ(field(sim("upgrade " + serial), "flash_digest"),
                  dio->digestFor(std::strtoul(serial.c_str(), nullptr, 16)))
            << serial;
        EXPECT_EQ(field(sim("info " + serial), "build"), "3412") << serial;
        // each device's entry is the one shared copy
        struct stat own {
        }, shared{};
        ASSERT_EQ(::stat(home.file("updater/" + serial + "/3412.bird").c_str(), &own), 0);
        ASSERT_EQ(::stat(home.file("updater/.images/VC-DIO24/3412.bird").c_str(), &shared), 0);
        // Both paths lie in the same store, so equal inode numbers mean one file under two names
        // and not two copies with the same bytes.
        EXPECT_EQ(own.st_ino, shared.st_ino) << serial;
    }

    // -f for a fleet: every chosen device of the image's model gets it; one of another model
    // that was named is left alone as a model mismatch
    r = updater({"-U", "--devices", "0000A001,0000A004", "-f", next->path, "--json"});
    // One device was updated and the other was not; a fleet run reports that as status 1 even
    // though part of it worked.
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    doc = json::parse(r.out);
    ASSERT_EQ(doc["results"].size(), 2u) << doc.dump(2);
    EXPECT_EQ(doc["results"][0]["serial"], "0000A001");
    EXPECT_EQ(doc["results"][0]["outcome"], "updated");
    EXPECT_EQ(doc["results"][1]["serial"], "0000A004");
    EXPECT_EQ(doc["results"][1]["outcome"], "model mismatch");
    EXPECT_EQ(field(sim("upgrade 0000A001"), "flash_digest"), next->digestFor(0x0000A001));
    // The mismatch was found before anything was written: 0000A004 still runs its old build.
    EXPECT_EQ(field(sim("info 0000A004"), "build"), "3300");
}

// ---- screens that must say what happened ----

// Each row: a run, what its output must say and must not say, and for --json a check of the
// document. Every row failed before the screen was mended.
TEST_F(Everyday, ScreensSayWhatHappened) {
    ASSERT_EQ(updater({"-G", "-d", "0000A001"}).exitStatus, 0); // LATEST_DOWNLOAD for the rows
    ASSERT_EQ(updater({"-G", "-d", "0000A005"}).exitStatus, 0); // a build to try on a busy device
    // What 0000A001 has in flash before the rows run. The last check compares with it, so dry runs
    // and refused updates must leave the flash alone.
    const std::string runs = field(sim("upgrade 0000A001"), "flash_digest");
    RomRig rig;
    const std::string lpcImage =
        rig.bird("screens.bird", {{randomBytes(2048, 9), 0x0}, {std::string(4, '\0'), 0}},
                 {"--encode", lpcEncodeOption()});

    // an LPC image without its end marker: birdtool warns when it packs one (a chip of its
    // own: a recovery leaves the chip running its firmware)
    RomRig unmarkedRig;
    // One firmware block and no end marker, unlike the image above. birdtool packs it with a
    // warning, and the recovery row for it must then report 1 block.
    writeFile(rig.dir.file("unmarked.part"), randomBytes(2048, 10));
    ProcessResult packed =
        runProcess({binaryPath("tools/birdtool"), "pack", "-o", rig.dir.file("unmarked.bird"),
                    "--build", "78", "--version", "1.2.3", "--model", "LPCX", "--firmware",
                    rig.dir.file("unmarked.part") + "@0x00000000", "--encode", lpcEncodeOption()});
    // The missing marker is a warning and not an error, so the image is written and the row below
    // can use it.
    ASSERT_EQ(packed.exitStatus, 0) << packed.err;
    EXPECT_NE(packed.err.find("warning: the last firmware block is not an end marker"),
              std::string::npos)
        << packed.err;

    struct Row {
        const char* why;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> say; // in standard output or error
        std::vector<std::string> never;
        // Left empty for rows without --json; their output is then not parsed.
        std::function<void(const json&)> check; // with --json
        // run while 0000A004 (TCP/IP) drops every link at once and another client holds
        // 0000A005 (USB)
        bool busy = false;
    };
    // The rows share the devices and the store, and those without -d or -s look at what the
    // simulator shows at that moment. A new row must therefore leave 0000A001 as it found it, and
    // needs a rig of its own if it recovers a chip.
    const std::vector<Row> rows{
        {"a model mismatch names both models",
         {"-U", "-d", "0000A001", "-f", daq->path},
         1,
         {"do not match: device VC-DIO24, image VC-DAQ8"},
         {"] (0)"},
         {}},
        {"a dry run says so before the plan",
         {"-U", "-d", "0000A001", "--dry-run", "--allow-older"}, // it runs 3413
         0,
         {"Dry run (nothing is sent to the device): planning firmware with build: 3412"},
         {"Updating firmware with build"},
         {}},
        {"an unreachable server's fallback is told",
         {"-U", "-d", "0000A001", "--dry-run", "--allow-older", "-u", "http://127.0.0.1:9/cgi/u"},
         0,
         {"The update server http://127.0.0.1:9/cgi/u could not be reached; using stored build "
          "3412 (the latest download) instead"},
         {},
         {}},
        {"a build that is not stored is named with the way to get it",
         {"-U", "-d", "0000A001", "-b", "9999"},
         1,
         {"Build 9999 is not stored for device 0000A001; download it first with -G -d 0000A001 "
          "-b 9999"},
         {},
         {}},
        {"a failed download stops at its first error",
         {"-G", "-d", "0000A001", "-b", "9999", "-OVERRIDE"},
         1,
         {"Download failed"},
         {"Failed to retrieve a valid BIRD file"},
         {}},
        {"every document carries the tool's version",
         {"-L", "-d", "0000A001", "--json"},
         0,
         {},
         {},
         [](const json& doc) {
             EXPECT_EQ(doc["tool"]["name"], "Updater");
             EXPECT_EQ(doc["tool"]["version"], "2.12.0");
         }},
        {"a recovery from a file alone has no serial number, not 00000000",
         {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", lpcImage, "--json"},
         0,
         {},
         {},
         [](const json& doc) {
             // ASSERT and not EXPECT, because the next line reads element 0. It ends only this
             // check, and the loop goes on with the next row.
             ASSERT_EQ(doc["results"].size(), 1u) << doc.dump(2);
             EXPECT_TRUE(doc["results"][0]["serial"].is_null()) << doc.dump(2);
         }},
        {"a recovery image without an end marker counts its blocks",
         {"-U", "-t", "RECOVER", "-s", unmarkedRig.lpcTty, "-f", rig.dir.file("unmarked.bird")},
         0,
         {"Transferring firmware block 1 of 1, 2048 bytes", "Transferred 1 blocks"},
         {"of 0,", "Transferred 0 blocks"},
         {}},
        {"a TCP/IP device whose questions failed shows its error, not a row of zeros",
         {"-D", "-t", "TCPIP"},
         0,
         {"    0000A004  [Error ("},
         {"    0000A004  00"},
         {},
         true},
        {"what a device could not tell is null",
         {"-D", "-t", "TCPIP", "--json"},
         0,
         {},
         {},
         [](const json& doc) {
             // Counts the matches, so that a document without 0000A004 fails instead of passing
             // with nothing checked.
             size_t seen = 0;
             for (const json& d : doc["devices"]) {
                 if (d["serial"] != "0000A004")
                     continue;
                 ++seen;
                 EXPECT_FALSE(d["error"].is_null()) << d.dump();
                 EXPECT_TRUE(d["version"].is_null()) << d.dump();
                 EXPECT_TRUE(d["build"].is_null()) << d.dump();
             }
             EXPECT_EQ(seen, 1u) << doc.dump(2);
         },
         true},
        {"a USB device held by another program is busy, not missing",
         {"-U", "-d", "0000A005", "--json"},
         1,
         {"device 0000A005 is busy"},
         {"found neither on USB nor on TCP/IP"},
         [](const json& doc) {
             EXPECT_EQ(doc["error"]["kind"], "device-busy") << doc.dump(2);
             // doc is const here, and operator[] on a const json object must not be given a
             // missing key, so the key is checked first.
             ASSERT_TRUE(doc.contains("hints")) << doc.dump(2);
             EXPECT_NE(doc["hints"][0].get<std::string>().find("0000A005"), std::string::npos);
         },
         true},
        {"a bus device carries its router's serial number",
         {"-D", "-r", "0000A0F0", "--json"},
         0,
         {},
         {},
         [](const json& doc) {
             // Exactly one device is on this router's bus, and the router itself is not part of
             // the list.
             ASSERT_EQ(doc["devices"].size(), 1u) << doc.dump(2);
             EXPECT_EQ(doc["devices"][0]["router_serial"], "0000A0F0");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Made outside the if so that the connection lasts through the Updater's run below. Rows
        // that are not busy never connect it.
        Tornvale::Vellicore::Module usbHolder(2, 0);
        if (row.busy) {
            // Links of 0000A004 are cut after 1 ms, so it is still discovered but its questions
            // fail.
            ASSERT_EQ(sim("set 0000A004 drop_after_ms 1"), "ok");
            // The configuration has to be in place before connect. From then on this process holds
            // the USB device, and the Updater finds it busy.
            ASSERT_EQ(usbHolder.setConfig(unsharedConfig()), tErrNone);
            ASSERT_EQ(usbHolder.connect(USB, 0x0000A005), tErrNone);
        }
        ProcessResult r = updater(row.args);
        // Released before the checks, so that the next row finds the device free even if this one
        // fails its expectations.
        usbHolder.disconnect();
        // 0 turns the dropping off again. It is sent after each row, busy or not, which changes
        // nothing for a device that was not set.
        EXPECT_EQ(sim("set 0000A004 drop_after_ms 0"), "ok");
        EXPECT_EQ(r.exitStatus, row.status) << r.out << r.err;
        // Messages may go to either stream, and with --json the text moves to standard error, so
        // both are searched together.
        const std::string all = r.out + r.err;
        for (const std::string& text : row.say)
            EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
        for (const std::string& text : row.never)
            EXPECT_EQ(all.find(text), std::string::npos) << text << "\n" << all;
        if (row.check) {
            json doc;
            // Only standard output is parsed: it must hold the document and nothing else.
            ASSERT_NO_THROW(doc = json::parse(r.out)) << r.out << r.err;
            row.check(doc);
        }
    }
    EXPECT_EQ(field(sim("upgrade 0000A001"), "flash_digest"), runs); // no row changed it
}

} // namespace
