// A router with devices on its I2C bus, through the device API: route-to-me, the bus probe
// of a network search, I2C transfers, connections through the router's link to the bus
// devices, and an upgrade of a bus device through the router.
#include "Entity.h"
#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "sim_module.h"
#include "simulator.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Tornvale::Vellicore;

namespace {

// The first section is the router at address 2 and the only one with a tcp key; the other two name
// it in `router`. Order matters: RouterRestart appends more keys to this text, and they fall into
// the last section, the device at 0x12.
const char* const kConfig = "[device]\n"
                            "serial = 0000B001\n"
                            "address = 2\n"
                            "model = 0x30\n"
                            "firmware = 2.15.0\n"
                            "build = 900\n"
                            "tcp = 0\n"
                            "\n"
                            "[device]\n"
                            "serial = 0000B010\n"
                            "address = 0x10\n"
                            "model = 0x21\n"
                            "firmware = 2.14.7\n"
                            "build = 1100\n"
                            "router = 0000B001\n"
                            "\n"
                            "[device]\n"
                            "serial = 0000B012\n"
                            "address = 0x12\n"
                            "model = 0x22\n"
                            "firmware = 2.15.5\n"
                            "build = 1150\n"
                            "router = 0000B001\n";

using vctest::unsharedConfig;

// The router's key=value report word.
std::string word(const std::string& line, const std::string& key) {
    // The key has to follow a space and end at '=', so a key that is only the tail of a longer one
    // does not match.
    size_t at = (line + " ").find(" " + key + "=");
    // A missing key yields a marker with its name, which then shows up in the text of a failed
    // EXPECT_EQ.
    if (at == std::string::npos)
        return "<no " + key + ">";
    // Steps over the space, the key and the '=': for "speed" that is 5 + 2 characters.
    at += key.size() + 2;
    // For the last word of the line find returns npos; the count is then larger than what is left,
    // and substr stops at the end of the line.
    return line.substr(at, line.find(' ', at) - at);
}

// One simulator and one connected router module serve all tests of this suite, so routing state
// and bus state carry over from test to test. A test that changes the link or the routing has to
// put it back before it ends.
class Router : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim = new vctest::Simulator(kConfig);
        router = new Module(2, uint8_t(0));
        ASSERT_EQ(router->setConfig(unsharedConfig()), tErrNone);
        const linkSpec spec = vctest::tcpSpec(*sim, 0xB001);
        // A failed ASSERT leaves only this function and the tests still run, which is why SetUp
        // checks the pointer and the connection again for each test.
        ASSERT_EQ(router->connectFromSpec(spec), tErrNone);
    }
    static void TearDownTestSuite() {
        // The module goes first, while the simulator at the other end of its link still exists.
        delete router;
        delete sim;
    }
    void SetUp() override {
        ASSERT_NE(router, nullptr);
        ASSERT_TRUE(router->isConnected());
        i2c.init(router, 0);
        system.init(router, 0);
    }

    // A module for the bus device at `address`, connected through the router's link.
    static std::unique_ptr<Module> throughRouter(uint8_t address) {
        // With the `false` argument (networking off) the module keeps the address given here
        // instead of taking another when it connects.
        auto m = std::make_unique<Module>(address, false, uint8_t(0));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. Callers see a failed connection through isConnected().
        EXPECT_EQ(m->setConfig(unsharedConfig()), tErrNone);
        EXPECT_EQ(m->connectThroughLinkModule(router), tErrNone);
        return m;
    }

    static vctest::Simulator* sim;
    static Module* router;
    I2CClass i2c;
    SystemClass system;
};

vctest::Simulator* Router::sim = nullptr;
Module* Router::router = nullptr;

// The probe of a network search: route-to-me, speed 3, two zero bytes to every even
// address but the router's own; only the bus devices acknowledge.
TEST_F(Router, BusProbeFindsTheBusDevicesOnly) {
    ASSERT_EQ(system.routeToMe(1), tErrNone);
    EXPECT_EQ(word(sim->control("router 0000B001"), "route_to_me"), "1");
    ASSERT_EQ(i2c.setSpeed(3), tErrNone);
    const uint8_t zeros[2] = {0, 0};
    std::vector<int> found;
    for (int a = 2; a <= 252; a += 2) {
        // Of the 126 even addresses from 2 to 252 this leaves 125 to probe.
        if (a == 2)
            continue; // the router itself
        tErr e = i2c.write(uint8_t(a), 2, zeros);
        if (e == tErrNone)
            found.push_back(a);
        else
            EXPECT_EQ(e, tErrIO) << "an empty address does not acknowledge: " << a;
    }
    // The loop climbs, so the addresses that acknowledged are already in ascending order.
    EXPECT_EQ(found, (std::vector<int>{0x10, 0x12}));

    std::string bus = sim->control("i2c 0000B001");
    EXPECT_EQ(word(bus, "speed"), "3") << "the speed travels with every transfer";
    // These are exact counts: 125 probes, of which the devices at 0x10 and 0x12 acknowledge two,
    // leaving 123 nacks. No earlier test of the suite makes bus transfers that would add to them.
    EXPECT_EQ(word(bus, "writes"), "125");
    EXPECT_EQ(word(bus, "nacks"), "123");
    std::string probed = word(bus, "probed");
    EXPECT_EQ(probed.substr(0, 8), "04,06,08");
    // Entries are two hex digits parted by commas, so "02" can be found only if address 2 itself
    // was probed.
    EXPECT_EQ(probed.find("02"), std::string::npos) << probed;

    // Has to be off again for RoutingIsOffForALinkThatDidNotAskForIt, which expects the router to
    // stay silent at first.
    ASSERT_EQ(system.routeToMe(0), tErrNone);
    EXPECT_EQ(word(sim->control("router 0000B001"), "route_to_me"), "0");
    EXPECT_EQ(system.routeToMe(2), tErrRange);
}

TEST_F(Router, I2cTransfersReachATargetsRegisters) {
    const uint8_t write[] = {0x05, 0xAA, 0xBB, 0xCC}; // register 5 on
    ASSERT_EQ(i2c.write(0x12, sizeof write, write), tErrNone);
    const uint8_t pointer[] = {0x06};
    // A write of one byte only moves the register pointer. The first write put 0xAA, 0xBB and 0xCC
    // in registers 5, 6 and 7, so a read of two bytes from register 6 gives 0xBB and 0xCC.
    ASSERT_EQ(i2c.write(0x12, 1, pointer), tErrNone);
    uint8_t back[4] = {};
    ASSERT_EQ(i2c.read(0x12, 2, back), tErrNone);
    EXPECT_EQ(back[0], 0xBB);
    EXPECT_EQ(back[1], 0xCC);

    struct Row {
        const char* what;
        std::function<tErr()> call;
        tErr want;
    };
    uint8_t buffer[24];
    I2CClass second;
    // Same module, but entity index 1: the request is well formed and fails only because the
    // router has no such bus.
    second.init(router, 1);
    const Row rows[] = {
        {"read at an empty address", [&] { return i2c.read(0x40, 2, buffer); }, tErrIO},
        {"no bus at index 1", [&] { return second.write(0x12, 1, pointer); }, tErrIndexRange},
        {"pull-ups on", [&] { return i2c.setPullup(true); }, tErrNone},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.call(), row.want) << row.what;
    // Depends on the last row of the table having switched the pull-ups on.
    EXPECT_EQ(word(sim->control("i2c 0000B001"), "pullups"), "1");
}

TEST_F(Router, BusDevicesAnswerThroughTheRoutersLink) {
    struct Row {
        uint8_t address;
        uint32_t serial, version, build;
        uint8_t model;
    };
    // The expected values follow kConfig. In 0x2F020F05 the top byte holds 2 and 15 as two
    // nibbles, and the bytes 02, 0F and 05 spell out 2.15.5; the legacy word has the nibbles 2 and
    // 14 and a final 7.
    const Row rows[] = {
        {0x10, 0xB010, 0x2E000007, 1100, 0x21}, // 2.14.7 in the legacy packing
        {0x12, 0xB012, 0x2F020F05, 1150, 0x22},
    };
    for (const Row& row : rows) {
        auto device = throughRouter(row.address);
        ASSERT_TRUE(device->isConnected());
        EXPECT_EQ(device->getModuleAddress(), row.address) << "networking off keeps it";
        SystemClass s;
        s.init(device.get(), 0);
        // Both variables are reused for every getter. The expected values that follow one another
        // differ, so a getter that left its output untouched would be noticed.
        uint32_t u32 = 0;
        uint8_t u8 = 0;
        EXPECT_EQ(s.getSerialNumber(&u32), tErrNone);
        EXPECT_EQ(u32, row.serial);
        EXPECT_EQ(s.getVersion(&u32), tErrNone);
        EXPECT_EQ(u32, row.version);
        EXPECT_EQ(device->getBuild(&u32), tErrNone);
        EXPECT_EQ(u32, row.build);
        EXPECT_EQ(s.getModel(&u8), tErrNone);
        EXPECT_EQ(u8, row.model);
        EXPECT_EQ(s.getModule(&u8), tErrNone);
        EXPECT_EQ(u8, row.address);
        EXPECT_EQ(s.getRouter(&u8), tErrNone);
        EXPECT_EQ(u8, 2) << "the router's address";
        // Ends only this module's use of the shared link; the next row and the router's own entity
        // go on using it.
        EXPECT_EQ(device->disconnect(), tErrNone);
    }
    // the router's own entity still answers on the shared link
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), tErrNone);
    EXPECT_EQ(serial, 0xB001u);
    EXPECT_NE(word(sim->control("router 0000B001"), "forwarded"), "0");
}

// A bus device has no transport of its own, and the router forwards only for links that
// switched routing on (the route packet) or while route-to-me is set.
TEST_F(Router, RoutingIsOffForALinkThatDidNotAskForIt) {
    for (const auto& e : sim->endpoints())
        EXPECT_EQ(e.serial, "0000B001") << "bus devices are not listed";
    EXPECT_NE(sim->control("list").find("0000B010"), std::string::npos);

    // A plain socket is used so that the bytes sent are exactly those below, with no route packet
    // added by the library.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(sim->tcpPort("0000B001")));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << "replaces the library's link";
    // Sends one raw packet (address, data length, data) and returns the data of the reply. A
    // time-out, a closed connection and a short read all give an empty vector, which callers read
    // as no answer.
    auto exchange = [&](std::vector<uint8_t> bytes, uint8_t wantAddress) {
        EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        // the first reply that is not a heartbeat, or nothing within 300 ms
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 300) <= 0)
                return std::vector<uint8_t>{};
            uint8_t head[2];
            // TCP may deliver a packet in pieces; MSG_WAITALL waits for the whole header here and
            // for the whole data below, so the next read starts at a packet boundary.
            if (recv(fd, head, 2, MSG_WAITALL) != 2)
                return std::vector<uint8_t>{};
            std::vector<uint8_t> data(head[1]);
            if (head[1] && recv(fd, data.data(), data.size(), MSG_WAITALL) != ssize_t(data.size()))
                return std::vector<uint8_t>{};
            if (head[1] == 2 && data[0] == 0)
                continue; // heartbeat
            EXPECT_EQ(head[0], wantAddress);
            return data;
        }
    };
    const std::vector<uint8_t> getSerial{0x10, 3, 3, 0x49, 0x20};
    EXPECT_TRUE(exchange(getSerial, 0x10).empty()) << "no route packet, no route-to-me";
    EXPECT_EQ(exchange({0x02, 4, 3, 0x94, 0x20, 1}, 0x02), (std::vector<uint8_t>{3, 0xD4, 0}))
        << "route-to-me";
    // The same request is now answered from 0x10, and the last four bytes are the serial number
    // 0x0000B010, high byte first.
    EXPECT_EQ(exchange(getSerial, 0x10), (std::vector<uint8_t>{3, 9, 0, 0, 0, 0xB0, 0x10}));
    // Route-to-me goes off before the route packet is sent, so the answer after it can come only
    // from the link's own routing.
    EXPECT_EQ(exchange({0x02, 4, 3, 0x94, 0x20, 0}, 0x02), (std::vector<uint8_t>{3, 0xD4, 0}));
    EXPECT_EQ(exchange({0xAF, 1, 1}, 0).size(), 0u); // route on: no answer
    EXPECT_EQ(exchange(getSerial, 0x10).size(), 7u) << "the link's own route packet";
    close(fd);

    // the library's link was replaced: connect the suite's router again
    ASSERT_EQ(router->disconnect(), tErrNone);
    ASSERT_EQ(router->reconnect(), tErrNone);
}

// An upgrade of a bus device goes through the router; its reboot leaves the router's link
// up and the device then reports the build it was given.
TEST_F(Router, BusDeviceUpgradesThroughTheRouter) {
    auto device = throughRouter(0x12);
    vctest::UpgradeExchange exchange(device.get());
    std::string record = "VCFWINFO1200            2.16.0          ";
    // The record is 8 + 16 + 16 characters, padded with spaces. Its length has to agree with the
    // 40 in the request that follows the data, so the padding must not be trimmed.
    ASSERT_EQ(record.size(), 40u);
    exchange({0}, {0x5F, 0});
    exchange({2}, {0x5F, 2});
    // The byte after the two that identify the reply is its status; 0 means the step was accepted.
    ASSERT_EQ(exchange({3, 0, 0, 0, 0x40, 0}, {0x5F, 7}).at(2), 0);
    exchange.send(record);
    ASSERT_EQ(exchange({5, 0, 40}, {0x5F, 7}).at(2), 0);
    exchange({6}, {}); // reboot (the bus device would drop its own link)
    // Leaves time for the reboot before the build is asked for.
    usleep(200 * 1000);

    EXPECT_TRUE(router->isConnected());
    EXPECT_TRUE(device->isConnected());
    uint32_t build = 0;
    EXPECT_EQ(device->getBuild(&build), tErrNone);
    // 1200 is the number in the record sent above; before the upgrade the device reported 1150
    // from kConfig.
    EXPECT_EQ(build, 1200u);
    EXPECT_EQ(word(sim->control("upgrade 0000B012"), "reboots"), "1");
}

TEST(RouterConfig, FaultsAreRefusedAtStart) {
    // A section that is valid by itself; each row appends what makes the configuration fail.
    // Serials may be written short, as B010, while the messages give all eight digits.
    const std::string router = "[device]\nserial = 0000B001\naddress = 2\ntcp = 0\n";
    struct Row {
        const char* what;
        std::string config;
        const char* message;
    };
    const Row rows[] = {
        {"unknown router", router + "[device]\nserial = B010\naddress = 4\nrouter = 0000B002\n",
         "router 0000B002 is not configured"},
        {"bus device with a transport",
         router + "[device]\nserial = B010\naddress = 4\nrouter = B001\ntcp = 0\n",
         "no tcp or pty"},
        {"the router's own address",
         router + "[device]\nserial = B010\naddress = 2\nrouter = B001\n",
         "bus address 2 of router 0000B001 is taken"},
        {"a router on a bus",
         router + "[device]\nserial = B010\naddress = 4\nrouter = B001\n" +
             "[device]\nserial = B011\naddress = 6\nrouter = B010\n",
         "router 0000B010 is itself on a bus"},
    };
    vctest::TempDir dir;
    for (const Row& row : rows) {
        std::string path = dir.file("sim.conf");
        vctest::writeFile(path, row.config);
        // runProcess hands back an exit status, so the simulator has to stop by itself on each of
        // these files instead of starting to serve.
        auto r = vctest::runProcess({vctest::binaryPath("sim/vellicore-sim"), path});
        EXPECT_EQ(r.exitStatus, 1) << row.what;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << row.what << ": " << r.err;
    }
}

} // namespace

namespace {

// A bus device whose loader restarts is away for the restart; its start reply comes
// through the router once it is back, while the router's link stays up.
TEST(RouterRestart, LoaderStartReplyComesThroughTheRouterAfterTheRestart) {
    vctest::Simulator sim(std::string(kConfig) + "loader_restart = yes\nloader_restart_ms = 300\n");
    ASSERT_EQ(sim.control("set 0000B001 heartbeat_ms 200"), "ok");
    // Simulator, router and device are locals in this order, so they are destroyed in reverse: the
    // device that borrows the router's link goes before the router, and the simulator goes last.
    Module router(2, uint8_t(0));
    ASSERT_EQ(router.setConfig(unsharedConfig()), tErrNone);
    const linkSpec spec = vctest::tcpSpec(sim, 0xB001);
    ASSERT_EQ(router.connectFromSpec(spec), tErrNone);
    Module device(0x12, false, uint8_t(0)); // the last section: the restarting one
    ASSERT_EQ(device.setConfig(unsharedConfig()), tErrNone);
    ASSERT_EQ(device.connectThroughLinkModule(&router), tErrNone);

    EntityClass upgrade;
    upgrade.init(&device, 0x5F, 0);
    uint8_t data[28];
    uint8_t length = 2;
    const uint8_t init[] = {0}, load[] = {2};
    const uint8_t initReply[] = {0x5F, 0}, loadReply[] = {0x5F, 2};
    ASSERT_EQ(upgrade.sendPacket(0x5F, 1, init), tErrNone);
    ASSERT_EQ(upgrade.receivePacket(initReply, &length, data), tErrNone);

    // Taken before the request is sent, so the measured time covers the whole restart. The check
    // below asks for 290 ms, 10 less than the configured 300.
    uint64_t start = tTime_GetMSTicks();
    ASSERT_EQ(upgrade.sendPacket(0x5F, 1, load), tErrNone);
    // Set back to 2, the size of the match array, before each receive, since the call gets a
    // pointer to it and may leave another length there.
    length = 2;
    EXPECT_EQ(upgrade.receivePacket(loadReply, &length, data), tErrNone);
    EXPECT_GE(tTime_GetMSTicks() - start, 290u) << "not before the restart is over";
    EXPECT_TRUE(router.isConnected());
    EXPECT_NE(sim.control("upgrade 0000B012").find("state=loader"), std::string::npos);

    // the next upgrade request ends the announcements
    length = 2;
    ASSERT_EQ(upgrade.sendPacket(0x5F, 1, init), tErrNone);
    EXPECT_EQ(upgrade.receivePacket(initReply, &length, data), tErrNone);
}

} // namespace
