// TCP/IP discovery of simulated devices through the library: one enumeration lists every
// TCP device once with its address, port, serial number and model; connections by serial
// number find the device by discovery.
#include "Module.h"
#include "SystemClass.h"
#include "simulator.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Tornvale::Vellicore;

namespace {

// Devices on both ends of the namespace's veth pair and on the loopback address; a device
// on a router's bus and one on a terminal only, which discovery does not list.
const char* const kConfig = "[device]\nserial = 0000C001\naddress = 4\nmodel = 0x21\n"
                            "tcp = 0\ntcp_address = 10.200.0.2\n"
                            "[device]\nserial = 0000C002\naddress = 6\nmodel = 0x22\n"
                            "tcp = 0\ntcp_address = 10.200.0.1\n"
                            "[device]\nserial = 0000C003\naddress = 8\nmodel = 0x1F3\n"
                            "tcp = 0\n"
                            "[device]\nserial = 0000C010\naddress = 0x10\nrouter = 0000C001\n"
                            "[device]\nserial = 0000C004\naddress = 10\npty = auto\n";

bool collect(const linkSpec* candidate, bool* found, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*candidate);
    *found = true;
    return true;
}

std::string ip(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &networkOrder, text, sizeof text);
    return text;
}

class Discovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new vctest::Simulator(kConfig); }
    static void TearDownTestSuite() { delete sim; }
    static vctest::Simulator* sim;
};

vctest::Simulator* Discovery::sim = nullptr;

TEST_F(Discovery, EnumerationListsEveryTcpDeviceOnce) {
    std::vector<linkSpec> found;
    uint64_t start = tTime_GetMSTicks();
    uint8_t count = tDiscovery_EnumerateModules(TCPIP, collect, &found, 0);
    uint64_t took = tTime_GetMSTicks() - start;
    EXPECT_GE(took, 1900u) << "the walk ends with the receive time-out";
    EXPECT_LT(took, 4000u);

    struct Want {
        std::string address;
        uint32_t module, model;
    };
    const std::map<uint32_t, Want> want = {
        {0xC001, {"10.200.0.2", 4, 0x21}},
        {0xC002, {"10.200.0.1", 6, 0x22}},
        {0xC003, {"127.0.0.1", 8, 0xF3}}, // the model code's low byte
    };
    EXPECT_EQ(count, want.size());
    ASSERT_EQ(found.size(), want.size()) << "each device once, whatever the interfaces";
    for (const linkSpec& s : found) {
        auto w = want.find(s.serialNumber);
        ASSERT_NE(w, want.end()) << std::hex << s.serialNumber;
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", s.serialNumber);
        EXPECT_EQ(s.type, uint32_t(TCPIP));
        EXPECT_EQ(ip(s.ipAddress), w->second.address) << serial;
        EXPECT_EQ(s.ipPort, uint32_t(sim->tcpPort(serial))) << serial;
        EXPECT_EQ(s.module, w->second.module) << serial;
        EXPECT_EQ(s.model, w->second.model) << serial;
    }
}

// Replies come to one fixed port, which the system hands each datagram to one socket of:
// searches started at the same moment (threads here; two programs alike) must each still
// see every device rather than take each other's replies.
TEST_F(Discovery, SearchesAtTheSameTimeEachListEveryDevice) {
    constexpr int kSearches = 4;
    std::vector<std::vector<linkSpec>> found(kSearches);
    std::atomic<int> ready{0};
    std::vector<std::thread> searches;
    for (int i = 0; i < kSearches; ++i)
        searches.emplace_back([&, i] {
            ready++;
            while (ready < kSearches) {
            }
            tDiscovery_EnumerateModules(TCPIP, collect, &found[i], 0);
        });
    for (std::thread& t : searches)
        t.join();
    for (int i = 0; i < kSearches; ++i)
        EXPECT_EQ(found[i].size(), 3u) << "search " << i;
}

// What the update does: USB first, then TCP/IP, by serial number; the specifier found by
// discovery leads to the device.
TEST_F(Discovery, ConnectBySerialNumberFallsBackToTcp) {
    for (uint32_t serial : {0xC001u, 0xC002u, 0xC003u}) {
        Module module(2, uint8_t(0));
        tEtherConfig config;
        config.enabled = 0;
        config.fallback = 0;
        ASSERT_EQ(module.setConfig(config), tErrNone);
        EXPECT_EQ(module.connect(USB, serial), tErrNotFound);
        ASSERT_EQ(module.connect(TCPIP, serial), tErrNone) << std::hex << serial;
        EXPECT_EQ(module.getModuleAddress(), serial == 0xC001 ? 4 : serial == 0xC002 ? 6 : 8);
        SystemClass system;
        system.init(&module, 0);
        uint32_t got = 0;
        EXPECT_EQ(system.getSerialNumber(&got), tErrNone);
        EXPECT_EQ(got, serial);
    }
    std::string stats = sim->control("discovery");
    EXPECT_EQ(stats.substr(0, 2), "ok") << stats;
}

} // namespace
