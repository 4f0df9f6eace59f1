// Fleet updates with the real Updater (-G -U --all): seven devices on TCP/IP, emulated USB and
// a router's bus, one of another model than the server believes, one already on the build, one
// whose link drops in the middle of its transfer. Runs as the child of vellicore-usb-harness
// (see CMakeLists.txt), whose simulator holds every device.
#include "firmware_image.h"
#include "process.h"
#include "simulator.h"
#include "update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace vctest;
using json = nlohmann::json;

namespace {

constexpr const char* kModel = "VC-DIO24";

// One command to the simulator behind the harness; the reply line without its line feed.
std::string sim(const std::string& command) {
    return controlAt("VC_SIM_CONTROL", command);
}

using Image = UpdateImage;

Image makeImage(const TempDir& dir, const std::string& model, uint32_t build, size_t size) {
    return makeUpdateImage(dir.path(), model, build, size);
}

std::string history(const TempDir& home, const std::string& serial) {
    const std::string path = home.file("updater/" + serial + "/.settings");
    return fileExists(path) ? readFile(path) : "";
}

TEST(Fleet, UpdatesEveryDeviceThatCanBeAndSaysWhatBecameOfEachOne) {
    ASSERT_EQ(sim("info 0000F001").rfind("ok", 0), 0u) << "not run under the harness";
    TempDir files, home;
    std::unique_ptr<UpdateServer> started = startUpdateServerWithoutPreload();
    UpdateServer& server = *started;
    const Image dio = makeImage(files, kModel, 3412, 64 * 1024);
    const Image router = makeImage(files, "VC-Router", 1700, 2048);
    ASSERT_EQ(server.publish(dio.path, {"--current"}).exitStatus, 0);
    ASSERT_EQ(server.publish(router.path, {"--current"}).exitStatus, 0);
    for (const char* serial :
         {"0000F001", "0000F002", "0000F003", "0000F004", "0000F005", "0000F011"})
        ASSERT_EQ(server.device(serial, kModel).exitStatus, 0); // 0000F004 is a VC-AO4
    ASSERT_EQ(server.device("0000F0F0", "VC-Router").exitStatus, 0);

    // 0000F003 loses its link once its firmware is on the way, and every link after that
    // within a millisecond: a reconnecting Updater could otherwise finish the update
    std::atomic<bool> stop{false}, dropped{false};
    std::thread dropper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            const std::string up = sim("upgrade 0000F003");
            if (field(up, "state") == "loader" && std::atoi(field(up, "data").c_str()) > 50) {
                sim("set 0000F003 drop_after_ms 1");
                dropped = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    ProcessOptions options;
    options.timeout = std::chrono::seconds(300);
    ProcessResult r = runProcess({binaryPath("Updater"), "-u", server.url(), "-i", home.path(),
                                  "-G", "-U", "--all", "-r", "0000F0F0", "--jobs", "4", "--json"},
                                 options);
    stop = true;
    dropper.join();
    EXPECT_EQ(sim("set 0000F003 drop_after_ms 0"), "ok");
    EXPECT_TRUE(dropped) << "the transfer to 0000F003 was never seen under way";
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << r.err;

    // the JSON results: one per device, each outcome as it happened
    json doc;
    ASSERT_NO_THROW(doc = json::parse(r.out)) << r.out << r.err;
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["command"], "update");
    const std::map<std::string, std::string> expected{
        {"0000F001", "updated"},        {"0000F002", "current"}, {"0000F003", "failed"},
        {"0000F004", "model mismatch"}, {"0000F005", "updated"}, {"0000F0F0", "updated"},
        {"0000F011", "updated"}};
    std::map<std::string, std::string> outcomes, transports;
    for (const json& result : doc["results"]) {
        const std::string serial = result["serial"];
        EXPECT_EQ(outcomes.count(serial), 0u) << serial << " reported twice";
        outcomes[serial] = result["outcome"];
        transports[serial] = result["transport"];
        const bool good = outcomes[serial] == "updated" || outcomes[serial] == "current";
        EXPECT_EQ(result["ok"], good) << result.dump();
        if (good) {
            EXPECT_EQ(result["build_after"], serial == "0000F0F0" ? 1700 : 3412) << result.dump();
            EXPECT_TRUE(result["error"].is_null()) << result.dump();
        } else {
            EXPECT_FALSE(result["error"].is_null()) << result.dump();
        }
    }
    EXPECT_EQ(outcomes, expected) << r.out;
    EXPECT_EQ(transports["0000F005"], "USB"); // seen on USB first, then on TCP/IP
    EXPECT_EQ(transports["0000F001"], "TCPIP");
    EXPECT_EQ(transports["0000F011"], "via 0000F0F0");
    EXPECT_FALSE(doc["error"].is_null());

    // what the devices hold: the new build and exactly the image meant for each
    for (const char* serial : {"0000F001", "0000F005", "0000F011"}) {
        const std::string up = sim(std::string("upgrade ") + serial);
        EXPECT_EQ(field(up, "flash_digest"), dio.digestFor(std::strtoul(serial, nullptr, 16)))
            << serial << ": " << up;
        EXPECT_EQ(field(sim(std::string("info ") + serial), "build"), "3412") << serial;
    }
    EXPECT_EQ(field(sim("upgrade 0000F0F0"), "flash_digest"), router.digestFor(0x0000F0F0));
    EXPECT_EQ(field(sim("upgrade 0000F002"), "inits"), "0"); // never asked to upgrade
    EXPECT_EQ(field(sim("upgrade 0000F004"), "inits"), "0");
    EXPECT_NE(field(sim("info 0000F003"), "build"), "3412");

    // each history says what happened to its own device
    for (const char* serial : {"0000F001", "0000F005", "0000F011", "0000F0F0"}) {
        const std::string transfer =
            std::string("LATEST_TRANSFER=") + (serial[7] == '0' ? "1700" : "3412") + ".bird";
        EXPECT_NE(history(home, serial).find(transfer), std::string::npos) << serial << ":\n"
                                                                           << history(home, serial);
    }
    for (const char* serial : {"0000F002", "0000F003", "0000F004"}) {
        EXPECT_EQ(history(home, serial).find("LATEST_TRANSFER"), std::string::npos)
            << serial << ":\n"
            << history(home, serial);
    }

    // the summary on the console
    EXPECT_NE(r.err.find("Fleet update: 7 devices: 4 updated, 1 current, 0 planned, 1 model "
                         "mismatch, 1 failed"),
              std::string::npos)
        << r.err;
}

TEST(Fleet, NamedDevicesReportProgressLinesUnderTheirSerialNumbers) {
    // a build of its own, so that the devices take it whatever the run above left them on
    TempDir files, home;
    std::unique_ptr<UpdateServer> started = startUpdateServerWithoutPreload();
    UpdateServer& server = *started;
    const Image image = makeImage(files, kModel, 3500, 32 * 1024);
    ASSERT_EQ(server.publish(image.path, {"--current"}).exitStatus, 0);
    for (const char* serial : {"0000F001", "0000F005"})
        ASSERT_EQ(server.device(serial, kModel).exitStatus, 0);

    ProcessOptions options;
    options.timeout = std::chrono::seconds(300);
    ProcessResult r = runProcess({binaryPath("Updater"), "-u", server.url(), "-i", home.path(),
                                  "-G", "-U", "-b", "3500", "--devices", "0000F005,0x0000f001",
                                  "-t", "TCPIP", "-t", "USB", "--progress=lines", "--jobs", "2"},
                                 options);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    for (const char* serial : {"0000F001", "0000F005"}) {
        EXPECT_EQ(field(sim(std::string("info ") + serial), "build"), "3500") << serial;
        EXPECT_EQ(field(sim(std::string("upgrade ") + serial), "flash_digest"),
                  image.digestFor(std::strtoul(serial, nullptr, 16)));
        // every tenth of the transfer, under the device's own serial number
        for (int percent : {10, 100}) {
            char line[48];
            std::snprintf(line, sizeof line, "%s progress: %3d%%  ", serial, percent);
            EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
        }
        EXPECT_NE(r.out.find(std::string(serial) + ": Transferring loader to device\n"),
                  std::string::npos)
            << r.out;
    }
    // in the order named; 0000F005 is on both transports and goes over TCP/IP, listed first
    const size_t first = r.out.find("    0000F005  VC-DIO24      TCPIP ");
    const size_t second = r.out.find("    0000F001  VC-DIO24      TCPIP ");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(first, second) << r.out;
    EXPECT_NE(r.out.find("Fleet update: 2 devices: 2 updated, 0 current"), std::string::npos)
        << r.out;
}

// Devices named with --devices end discovery as soon as they all answered; --all waits out
// the 2 s window. A dry run from the store, so only the choosing is timed.
TEST(Fleet, NamedDevicesEndDiscoveryOnceAllAnswered) {
    TempDir files, home;
    const Image image = makeImage(files, kModel, 3600, 1024);
    for (const char* serial : {"0000F001", "0000F002"}) {
        runProcess({"mkdir", "-p", home.file(std::string("updater/") + serial)});
        runProcess({"cp", image.path, home.file(std::string("updater/") + serial + "/3600.bird")});
    }
    auto timed = [&](const std::vector<std::string>& choice, ProcessResult& r) {
        std::vector<std::string> argv{binaryPath("Updater"),
                                      "-u",
                                      "http://127.0.0.1:1/cgi/u",
                                      "-i",
                                      home.path(),
                                      "-U",
                                      "-b",
                                      "3600",
                                      "--dry-run",
                                      "-t",
                                      "TCPIP"};
        argv.insert(argv.end(), choice.begin(), choice.end());
        const auto start = std::chrono::steady_clock::now();
        r = runProcess(argv);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    ProcessResult named, all;
    const double namedS = timed({"--devices", "0000F001,0000F002"}, named);
    const double allS = timed({"--all", "--model", kModel}, all);
    ASSERT_EQ(named.exitStatus, 0) << named.out << named.err;
    EXPECT_NE(named.out.find("Fleet update: 2 devices: 0 updated, 0 current, 2 planned"),
              std::string::npos)
        << named.out;
    EXPECT_GE(allS, 2.0) << "--all did not wait for the discovery window";
    EXPECT_LT(namedS, allS - 1.0) << "named devices waited for the whole window";
}

// Whether a TCP/IP discovery search of this network namespace is under way: it holds the
// host's discovery lock while its reply window is open.
bool discoverySearching() {
    struct stat ns {};
    if (stat("/proc/self/ns/net", &ns) != 0)
        return false;
    for (const char* dir : {"/run/lock", "/tmp"}) {
        const std::string path = std::string(dir) + "/vellicore-discovery." +
                                 std::to_string(static_cast<unsigned long long>(ns.st_ino)) +
                                 ".lock";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd); // drops it again when taken
        return held;
    }
    return false;
}

// With --all the devices go to work as discovery reports them, within its reply window; what
// they print still follows the run's heading, and the list keeps one entry per device.
TEST(Fleet, AllDevicesGoToWorkWhileDiscoveryListens) {
    TempDir files, home;
    const Image image = makeImage(files, kModel, 3650, 1024);
    const std::vector<std::string> serials{"0000F001", "0000F002", "0000F003", "0000F005"};
    for (const std::string& serial : serials) {
        runProcess({"mkdir", "-p", home.file("updater/" + serial)});
        runProcess({"cp", image.path, home.file("updater/" + serial + "/3650.bird")});
    }
    const auto connections = [] { return field(sim("counters 0000F001"), "connections"); };
    const std::string before = connections();

    std::atomic<bool> finished{false};
    ProcessResult r;
    std::thread run([&] {
        r = runProcess({binaryPath("Updater"), "-u", "http://127.0.0.1:1/cgi/u", "-i", home.path(),
                        "-U", "-b", "3650", "--dry-run", "--all", "-t", "TCPIP", "--model", kModel,
                        "--jobs", "1"});
        finished = true;
    });
    bool overlapped = false;
    while (!finished && !overlapped) {
        overlapped = discoverySearching() && connections() != before;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.join();
    EXPECT_TRUE(overlapped) << "no device was connected before discovery's window ended";

    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const size_t heading = r.out.find("Updating 4 devices, up to 1 at a time\n");
    ASSERT_NE(heading, std::string::npos) << r.out;
    for (const std::string& serial : serials) {
        EXPECT_GT(r.out.find(serial + ": "), heading) << serial << "\n" << r.out;
        EXPECT_NE(r.out.find("    " + serial + "  VC-DIO24      TCPIP "), std::string::npos)
            << serial << "\n"
            << r.out;
    }
    EXPECT_NE(r.out.find("Fleet update: 4 devices: 0 updated, 0 current, 4 planned"),
              std::string::npos)
        << r.out;
}

TEST(Fleet, BadChoicesAreRefusedBeforeAnythingRuns) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-U", "--devices", "0000F001,12345678G"},
         "Invalid serial number [12345678G] in [--devices]"},
        {{"-U", "--devices", "0000F001,,0000F002"}, "Invalid serial number [] in [--devices]"},
        {{"-U", "--devices", "123456789"}, "Invalid serial number [123456789] in [--devices]"},
        {{"-U", "--all", "--jobs", "0"}, "Invalid value for [--jobs]: [0]"},
        {{"-U", "--all", "--jobs", "many"}, "Invalid value for [--jobs]: [many]"},
        {{"-U", "--all", "--model", "VC-Nothing"}, "Unknown model [VC-Nothing] for [--model]"},
        {{"--all"}, "Option [--all] needs -U"},
        {{"-U", "--jobs", "2", "-d", "0000F001"}, "Option [--jobs] needs --all or --devices"},
        {{"-U", "--all", "-d", "0000F001"}, "Option [--all] replaces -d"},
        {{"-U", "--all", "--devices", "0000F001"}, "Options [--all] and [--devices] exclude"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{binaryPath("Updater"), "-i", home.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.exitStatus, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find("Application Usage:"), std::string::npos) << c.message;
    }
}

TEST(Fleet, NothingFoundIsAFailure) {
    // a model none of the devices has narrows the list to nothing
    TempDir home;
    ProcessResult r =
        runProcess({binaryPath("Updater"), "-u", "http://127.0.0.1:1/cgi/u", "-i", home.path(),
                    "-U", "--all", "-t", "TCPIP", "--model", "VC-Thermo8"});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("No devices found."), std::string::npos) << r.err;
}

} // namespace
