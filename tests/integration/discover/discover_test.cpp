// The real Updater's discover command against simulated devices: the device tables over
// TCP/IP and over emulated USB, and the search of a router's I2C network.
//
// Two programs run this file: it_discover (TCP/IP and routers, in a private network
// namespace, one simulator for the whole suite) and it_discover_usb (the Usb suite, as the
// child of vellicore-usb-harness, whose simulator stands behind the emulated devices).
#include "Module.h"
#include "discover.h"
#include "tLinkSpec.h"
#include "process.h"
#include "sim_module.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace vctest;
using namespace std::chrono_literals;

namespace {

const std::string kTcpHeader = "    Device    Module   Router  Model          Firmware Version "
                               "(Build)   [IP address]       Device Name";
const std::string kUsbHeader = "    Device    Module   Router  Model          Firmware Version "
                               "(Build)    Device Name";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The table printed after the "Discovered Devices" line: header and rows, without that line.
std::vector<std::string> table(const std::string& out) {
    std::vector<std::string> all = lines(out), rows;
    bool inTable = false;
    for (const std::string& line : all) {
        if (inTable)
            rows.push_back(line);
        else if (line.rfind("Discovered Devices: ", 0) == 0)
            inTable = true;
    }
    return rows;
}

// Rows in any order (devices are listed in the order their discovery replies came).
std::multiset<std::string> rowSet(const std::vector<std::string>& tableLines) {
    return std::multiset<std::string>(tableLines.begin() + (tableLines.empty() ? 0 : 1),
                                      tableLines.end());
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// "ok a=1 b=x" -> {a: 1, b: x}
std::map<std::string, std::string> fields(const std::string& reply) {
    std::map<std::string, std::string> m;
    std::istringstream in(reply);
    std::string word;
    in >> word; // "ok"
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            m[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return m;
}

// The simulator's probe list ("02,04,...", "-" for none) grows with every transfer on the
// bus: the part added between two readings.
std::string probedSince(const std::string& before, const std::string& after) {
    if (before == "-")
        return after;
    if (after.rfind(before + ",", 0) != 0)
        return "(list did not grow: " + after + ")";
    return after.substr(before.size() + 1);
}

std::string everyEvenAddressBut(int own) {
    std::string list;
    for (int a = 2; a <= 252; a += 2) {
        if (a == own)
            continue;
        char text[4];
        snprintf(text, sizeof text, "%02X", a);
        list += (list.empty() ? "" : ",") + std::string(text);
    }
    return list;
}

// ---------------------------------------------------------------------------------------
// TCP/IP devices and a router, one simulator for the suite

// The simulator in the namespace: every device listens on the veth address and answers
// discovery there, so the tables show that address.
const std::string kSimConfig = R"(
# direct devices
[device]
serial = 0000D001
address = 4
model = 13
firmware = 2.10.3
build = 1203
name = Old unit
tcp = 0
tcp_address = 10.200.0.1

[device]
serial = 0000D002
address = 6
model = 14
firmware = 2.10.4
build = 1204
name = Bench B
tcp = 0
tcp_address = 10.200.0.1

# answers the version, never the build query
[device]
serial = 0000D003
address = 8
model = 15
firmware = 2.15.3
build = 1500
name = Lost build
tcp = 0
tcp_address = 10.200.0.1
uei_lose = 0x49/255

# a router with three devices on its bus, one of which will not tell its serial number
[device]
serial = 0000D0F0
address = 10
model = 5
firmware = 2.15.0
build = 1600
name = Router
tcp = 0
tcp_address = 10.200.0.1

[device]
serial = 0000D011
address = 2
model = 16
firmware = 2.11.0
build = 1102
router = 0000D0F0

[device]
serial = 0000D012
address = 12
model = 17
firmware = 2.15.1
build = 1512
name = Behind
router = 0000D0F0
bus_also = 0x16

[device]
serial = 0
address = 48
model = 16
firmware = 2.11.0
build = 1100
router = 0000D0F0

[device]
serial = 0000D013
address = 252
model = 18
firmware = 2.15.2
build = 1513
router = 0000D0F0
uei_fault = 3/9=0x12

[device]
serial = 0000D014
address = 40
model = 19
firmware = 2.15.2
build = 1514
router = 0000D0F0
uei_lose = 0x49/255
)";

class Discover : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new Simulator(kSimConfig); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    ProcessResult updater(const std::vector<std::string>& args) {
        std::vector<std::string> argv{binaryPath("Updater"), "-i", home.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }

    static Simulator* sim;
    TempDir home;
};

Simulator* Discover::sim = nullptr;

TEST_F(Discover, TcpTableShowsEveryColumn) {
    ProcessResult r = updater({"-D", "-t", "TCPIP"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Searching for Vellicore devices\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Discovered Devices: (TCPIP)\n"), std::string::npos) << r.out;
    std::vector<std::string> t = table(r.out);
    ASSERT_FALSE(t.empty()) << r.out;
    EXPECT_EQ(t[0], kTcpHeader);
    // model, name rules: 2.10.3 has no name, 2.10.4 has one; a lost build query gives 0
    std::multiset<std::string> expected{
        "    0000D001  04       04      VC-DAQ8        2.10.3 (      1203)        [10.200.0.1]  "
        "     ",
        "    0000D002  06       06      VC-DAQ16       2.10.4 (      1204)        [10.200.0.1]  "
        "     Bench B",
        "    0000D003  08       08      VC-DIO24       2.15.3 (         0)        [10.200.0.1]  "
        "     Lost build",
        "    0000D0F0  0A       0A      VC-Router      2.15.0 (      1600)        [10.200.0.1]  "
        "     Router",
    };
    EXPECT_EQ(rowSet(t), expected) << r.out;
}

TEST_F(Discover, RouterNetworkListsBusDevicesWithTheRoutersAddress) {
    std::map<std::string, std::string> before = fields(sim->control("i2c 0000D0F0"));
    ProcessResult r = updater({"-D", "-t", "TCPIP", "-r", "0000D0F0", "-X", "0x1"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Searching for Vellicore Network devices connected to 0000D0F0\n"),
              std::string::npos)
        << r.out;
    std::vector<std::string> t = table(r.out);
    ASSERT_FALSE(t.empty()) << r.out;
    EXPECT_EQ(t[0], kTcpHeader);
    // in bus order; 0000D013 does not tell its serial number and is left out; 0000D014
    // loses its build query and shows build 0; 0000D012 also answers at 0x16 and is listed
    // once; the device at 0x30 says its serial number is 0 and is left out
    std::vector<std::string> expected{
        kTcpHeader,
        "    0000D011  02       0A      VC-AO4         2.11.0 (      1102)        [10.200.0.1]  "
        "     ",
        "    0000D012  0C       0A      VC-Thermo8     2.15.1 (      1512)        [10.200.0.1]  "
        "     ",
        "    0000D014  28       0A      VC-Counter4    2.15.2 (         0)        [10.200.0.1]  "
        "     ",
    };
    EXPECT_EQ(t, expected) << r.out;

    EXPECT_NE(r.err.find("Got Serial [0x0000D012]\n"), std::string::npos) << r.err;

    // the bus saw one probe at every even address but the router's own, ascending, at
    // speed 3, and the route to this host was released afterwards
    std::map<std::string, std::string> after = fields(sim->control("i2c 0000D0F0"));
    EXPECT_EQ(after["speed"], "3");
    EXPECT_EQ(probedSince(before["probed"], after["probed"]), everyEvenAddressBut(0x0A));
    EXPECT_EQ(fields(sim->control("system 0000D0F0"))["route_to_me"], "0");
}

TEST_F(Discover, RouterFoundWithoutTransportIsSearchedOnTcp) {
    // no -t: the router is looked for on USB, then TCP/IP
    ProcessResult r = updater({"-D", "-r", "0000D0F0", "-X", "0x100"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find("NETWORK: Found device [0000D0F0] via link type [2]\n"), std::string::npos)
        << r.err;
    std::vector<std::string> t = table(r.out);
    EXPECT_EQ(t.size(), 4u) << r.out;
    EXPECT_NE(r.out.find("Discovered Devices: (Unknown)\n"), std::string::npos) << r.out;
}

TEST_F(Discover, UnknownRouterGivesAnEmptyListAfterBothSearches) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = updater({"-D", "-r", "0BADF00D"});
    double took = seconds(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Discovered Devices: (Unknown)\n    No devices found.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(took, 1.9); // the TCP/IP search ran to its time-out
}

TEST(DiscoverRouterFault, RouterRefusingRouteToMeGivesAnErrorAndNoProbes) {
    Simulator faulty(R"(
[device]
serial = 0000D0E0
address = 2
model = 5
firmware = 2.15.0
build = 1600
tcp = 0
tcp_address = 10.200.0.1
uei_fault = 3/20=0x0C

[device]
serial = 0000D0E1
address = 4
model = 16
firmware = 2.11.0
build = 1102
router = 0000D0E0
)");
    TempDir home;
    ProcessResult r = runProcess(
        {binaryPath("Updater"), "-i", home.path(), "-D", "-t", "TCPIP", "-r", "0000D0E0"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "Error 12 on route to me\n");
    EXPECT_NE(r.out.find("Discovered Devices: (TCPIP)\n    No devices found.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(fields(faulty.control("i2c 0000D0E0"))["probed"], "-");
}

TEST(DiscoverMany, EveryDeviceOfARackListedOnceInEnumerationOrderWithItsOwnAnswers) {
    // a rack of devices, asked while the search still listens: each is listed once, in the
    // order its reply came (the simulator answers in its configuration's order), and each
    // row holds exactly what its own device answered (serial, addresses, model, version,
    // build and name belong together)
    const int count = 120;
    std::ostringstream config;
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        char serial[9], row[160];
        std::snprintf(serial, sizeof serial, "00BE%04X", 0x100 + i);
        const int address = 2 + 2 * i, model = 13 + i % 3, build = 3000 + 7 * i;
        const char* names[] = {"VC-DAQ8", "VC-DAQ16", "VC-DIO24"};
        config << "[device]\nserial = " << serial << "\naddress = " << address
               << "\nmodel = " << model << "\nfirmware = 2.15." << i << "\nbuild = " << build
               << "\nname = Unit " << i << "\ntcp = 0\ntcp_address = 10.200.0.1\n\n";
        std::snprintf(row, sizeof row,
                      "    %s  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  Unit %d",
                      serial, address, address, names[i % 3], 2, 15, i, unsigned(build),
                      "[10.200.0.1]", i);
        expected.push_back(row);
    }
    Simulator many(config.str());
    TempDir home;
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = runProcess({binaryPath("Updater"), "-i", home.path(), "-D", "-t", "TCPIP"});
    double took = seconds(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::string> t = table(r.out);
    ASSERT_FALSE(t.empty()) << r.out;
    EXPECT_EQ(t[0], kTcpHeader);
    EXPECT_EQ(std::vector<std::string>(t.begin() + 1, t.end()), expected) << r.out;
    // the 2 s reply window, with the questions asked beside it; room for a loaded machine
    // and the sanitizer builds
    EXPECT_LT(took, 8.0) << r.out;
}

TEST(DiscoverMany, ThreadsFindingSingleDevicesAtOnceEachGetTheirOwn) {
    // eight threads look for eight devices of a network of twelve at the same time, and one
    // for a device that is not there: the searches they share hand each its own device's
    // reply, and the one that is missing is not found
    std::ostringstream config;
    for (int i = 0; i < 12; ++i) {
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", 0x00C01000 + i);
        config << "[device]\nserial = " << serial << "\naddress = " << 2 + 2 * i
               << "\nmodel = 15\nfirmware = 2.15.0\nbuild = 3000\ntcp = 0\n"
               << "tcp_address = 10.200.0.1\n\n";
    }
    Simulator network(config.str());
    std::vector<uint32_t> wanted;
    for (int i = 0; i < 8; ++i)
        wanted.push_back(0x00C01000 + uint32_t(i));
    wanted.push_back(0x00C0F00D); // not on the network
    std::vector<linkSpec> found(wanted.size());
    std::vector<int> ok(wanted.size(), 0);
    std::vector<std::thread> finders;
    for (size_t k = 0; k < wanted.size(); ++k)
        finders.emplace_back([&, k] {
            LinkSpecPtr spec(tDiscovery_FindModule(TCPIP, wanted[k], 0));
            if (spec) {
                found[k] = *spec;
                ok[k] = 1;
            }
        });
    for (std::thread& t : finders)
        t.join();
    for (size_t k = 0; k + 1 < wanted.size(); ++k) {
        ASSERT_TRUE(ok[k]) << std::hex << wanted[k];
        EXPECT_EQ(found[k].serialNumber, wanted[k]);
        EXPECT_EQ(found[k].router, 2 + 2 * k) << std::hex << wanted[k];
    }
    EXPECT_FALSE(ok.back());
}

// ---------------------------------------------------------------------------------------
// Emulated USB (run under vellicore-usb-harness; see CMakeLists.txt for the devices)

std::string harnessControl(const std::string& command) {
    return vctest::controlAt("VC_USB_HARNESS_CONTROL", command);
}

TEST(Usb, TableShowsNamesFromVersionOnAndBusyDevices) {
    ASSERT_EQ(harnessControl("ping"), "ok");

    // another client holds 0000E003
    Tornvale::Vellicore::Module holder(2, 0);
    ASSERT_EQ(holder.setConfig(vctest::unsharedConfig()), tErrNone);
    ASSERT_EQ(holder.connect(USB, 0x0000E003), tErrNone);

    TempDir home;
    ProcessResult r = runProcess({binaryPath("Updater"), "-i", home.path(), "-D"});
    holder.disconnect();
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Discovered Devices: (USB)\n"), std::string::npos) << r.out;
    std::vector<std::string> t = table(r.out);
    ASSERT_FALSE(t.empty()) << r.out;
    EXPECT_EQ(t[0], kUsbHeader);
    std::multiset<std::string> rows = rowSet(t);
    EXPECT_EQ(rows.count("    0000E001  04       04      VC-DAQ8        2.10.3 (      1203)   "
                         "      "),
              1u)
        << r.out;
    EXPECT_EQ(rows.count("    0000E002  06       06      VC-DAQ16       2.10.4 (      1204)   "
                         "      Bench B"),
              1u)
        << r.out;
    // the busy device: its link never comes up (tErrConnection)
    EXPECT_EQ(rows.count("    0000E003  [Error (25): Is someone else connected to this device?]"),
              1u)
        << r.out;
    EXPECT_EQ(rows.count("    0000E0F0  02       02      VC-Router      2.15.0 (      1600)   "
                         "      "),
              1u)
        << r.out;
    EXPECT_EQ(rows.size(), 4u) << r.out;
}

TEST(Usb, RouterOnUsbIsFoundWithoutTransportAndItsNetworkListed) {
    TempDir home;
    ProcessResult r = runProcess(
        {binaryPath("Updater"), "-i", home.path(), "-D", "-r", "0000E0F0", "-X", "0x100"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find("NETWORK: Found device [0000E0F0] via link type [1]\n"), std::string::npos)
        << r.err;
    // no transport given: the table has the address column, rows of USB devices do not
    std::vector<std::string> expected{
        kTcpHeader,
        "    0000E011  04       02      VC-AO4         2.10.4 (      1104)         ",
        "    0000E012  C8       02      VC-Thermo8     2.15.1 (      1512)         ",
    };
    EXPECT_EQ(table(r.out), expected) << r.out;
    EXPECT_NE(r.out.find("Discovered Devices: (Unknown)\n"), std::string::npos) << r.out;
}

// Odd serial strings, duplicates, a long name and a device that stops answering (run under
// vellicore-usb-harness with usb_edges_sim.conf; see CMakeLists.txt for the devices)

TEST(UsbEdges, OnlyExactSerialsAreListedEachDuplicateSaysSoAndLongNamesAreCut) {
    ASSERT_EQ(harnessControl("ping"), "ok");
    TempDir home;
    ProcessResult r = runProcess({binaryPath("Updater"), "-i", home.path(), "-D", "-t", "USB"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::string> t = table(r.out);
    ASSERT_FALSE(t.empty()) << r.out;
    EXPECT_EQ(t[0], kUsbHeader);
    std::vector<std::string> rows(t.begin() + 1, t.end());
    // 0000f004, -0000001, " 000F006", +000F007, 0x00F008 and 00000000 are not listed
    ASSERT_EQ(rows.size(), 5u) << r.out;
    std::map<std::string, std::vector<std::string>> bySerial;
    for (const std::string& row : rows)
        bySerial[row.substr(4, 8)].push_back(row);
    EXPECT_EQ(bySerial.size(), 4u) << r.out;

    // a device that opens but never answers did not answer; nobody else holds it
    ASSERT_EQ(bySerial["0000F009"].size(), 1u) << r.out;
    EXPECT_NE(bySerial["0000F009"][0].find("did not answer"), std::string::npos) << r.out;

    // the name is cut to the 32 bytes the table holds, not taken for a busy device
    ASSERT_EQ(bySerial["0000F001"].size(), 1u) << r.out;
    const std::string& named = bySerial["0000F001"][0];
    EXPECT_NE(named.find("2.15.3 (      1500)"), std::string::npos) << named;
    EXPECT_EQ(named.substr(named.size() - 33), " Thirty-three bytes of device nam") << named;

    // two devices with one serial number: two rows, each saying so with its own model, and
    // neither showing the other's firmware or name
    ASSERT_EQ(bySerial["0000F002"].size(), 2u) << r.out;
    std::set<std::string> models;
    for (const std::string& row : bySerial["0000F002"]) {
        EXPECT_NE(row.find("Serial number duplicated: 2 USB devices report it"), std::string::npos)
            << row;
        EXPECT_EQ(row.find("twin"), std::string::npos) << row;
        EXPECT_EQ(row.find("someone else"), std::string::npos) << row;
        models.insert(row.substr(row.find("(this one a ")));
    }
    EXPECT_EQ(models.size(), 2u) << r.out;
    EXPECT_EQ(bySerial["0000F005"].size(), 1u) << r.out;

    // the JSON report names the same causes
    r = runProcess({binaryPath("Updater"), "-i", home.path(), "-D", "-t", "USB", "--json"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("\"kind\": \"device-not-found\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"kind\": \"no-response\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("device-busy"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Thirty-three bytes of device nam\""), std::string::npos) << r.out;
}

// An update image made for the device with that serial number; "" when birdtool fails.
std::string updateImageFor(const TempDir& home, const std::string& serial) {
    const std::string firmware = home.file("fw.bin"), image = home.file("1300.bird");
    vctest::writeFile(firmware, std::string(4096, '\x5a'));
    const ProcessResult r = runProcess(
        {binaryPath("tools/birdtool"), "pack", "-o", image, "--build", "1300", "--version",
         "2.16.0", "--serial", serial, "--model", "VC-DAQ8", "--firmware", firmware + "@0x10000"});
    return r.exitStatus == 0 ? image : "";
}

TEST(UsbEdges, ADeviceThatStopsAnsweringDuringAnUpdateIsNoResponse) {
    TempDir home;
    const std::string image = updateImageFor(home, "0000F005");
    ASSERT_FALSE(image.empty());
    ProcessResult r = runProcess(
        {binaryPath("Updater"), "-i", home.path(), "-U", "-d", "0000F005", "-f", image, "--json"});
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_NE(r.err.find("Device [0000F005] did not answer its serial number"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Birdfile failed validation"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"kind\": \"no-response\""), std::string::npos) << r.out;
}

// A device that is found and opens but never answers on its link is no-response, named, and
// not taken for one another program holds.
TEST(UsbEdges, ADeviceThatOpensButNeverAnswersIsNoResponseNotBusy) {
    TempDir home;
    const std::string image = updateImageFor(home, "0000F009");
    ASSERT_FALSE(image.empty());
    ProcessResult r = runProcess(
        {binaryPath("Updater"), "-i", home.path(), "-U", "-d", "0000F009", "-f", image, "--json"});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("device 0000F009 was found on USB and opens, but did not answer"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("busy"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("found neither on USB nor on TCP/IP"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"kind\": \"no-response\""), std::string::npos) << r.out;
}

} // namespace
