// The device API over real sockets: TCP/IP enumeration by UDP multicast, and Module
// connections to vellicore-sim devices.
#include "Module.h"
#include "sim_module.h"
#include "simulator.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Tornvale::Vellicore;

namespace {

// Answers the first discovery request it receives with the given reply datagrams and
// records the request.
class DiscoveryResponder {
  public:
    // The thread starts last, when the socket is bound and in the multicast group. A request sent
    // right after construction therefore waits in the socket even if the thread has not reached
    // recvfrom yet.
    explicit DiscoveryResponder(std::vector<std::vector<uint8_t>> replies)
        : replies_(std::move(replies)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(9888);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ip_mreq m{};
        inet_pton(AF_INET, "232.2.2.2", &m.imr_multiaddr);
        inet_pton(AF_INET, "10.200.0.2", &m.imr_interface);
        EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        // Bounds the wait for a request to five seconds. Without it a test that sends none would
        // hang in the destructor's join.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    // Joins first, since run() still uses the socket until it returns.
    ~DiscoveryResponder() {
        thread_.join();
        close(fd_);
    }
    // Filled before the first reply goes out, so a search that has received a reply finds it set.
    // Stays empty when no request came.
    std::vector<uint8_t> request;

  private:
    void run() {
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) {
            return;
        }
        request.assign(buf, buf + n);
        // Replies go to the requester's address but to the fixed port 9889, not to the port the
        // request was sent from.
        from.sin_port = htons(9889);
        for (const auto& r : replies_) {
            sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }
    std::vector<std::vector<uint8_t>> replies_;
    int fd_ = -1;
    std::thread thread_;
};

// The reference is the vector that the test handed to the enumeration. The specifier is copied
// into it, so the list does not depend on the candidate pointer afterwards.
bool collect(const linkSpec* candidate, bool* found, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*candidate);
    *found = true;
    return true;
}

TEST(Enumeration, RepliesBecomeSpecifiersAndTheTimeOutEndsTheWalk) {
    // Numbers are little-endian, as the expected rows below show: 88 13 is port 5000 (0x1388) and
    // 01 A0 00 00 is serial number 0xA001. Byte 1 is the module address and byte 12 begins the
    // model.
    std::vector<std::vector<uint8_t>> replies = {
        {0, 4, 0x88, 0x13, 0x01, 0xA0, 0, 0, 9, 9, 9, 9, 0x21, 0, 0, 0},
        {0, 6, 0x89, 0x13, 0x02, 0xA0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0},
        {0, 8, 0x8A, 0x13, 0x03, 0xA0, 0, 0, 0, 0, 0, 0}, // 12 bytes: no model
    };
    DiscoveryResponder responder(replies);
    std::vector<linkSpec> found;
    uint64_t start = tTime_GetMSTicks();
    uint8_t count = tDiscovery_EnumerateModules(TCPIP, collect, &found, 0);
    uint64_t took = tTime_GetMSTicks() - start;
    EXPECT_EQ(count, 3);
    ASSERT_EQ(found.size(), 3u);
    // Three quick replies do not end the walk; it goes on until its receive time-out. The lower
    // bound leaves some slack for timing, the upper one catches a walk that does not end.
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 6000u);
    // The request is 16 bytes, all zero but for the leading 1.
    std::vector<uint8_t> wantRequest(16, 0);
    wantRequest[0] = 1;
    EXPECT_EQ(responder.request, wantRequest);
    struct Row {
        uint32_t module;
        uint32_t port;
        uint32_t serial;
        uint32_t model;
    };
    // The third reply stops before the model, which is then reported as 0xFF. A device found this
    // way is its own router, so module and router are compared with the same value, and so are the
    // two serial numbers.
    const Row rows[] = {{4, 5000, 0xA001, 0x21}, {6, 5001, 0xA002, 0x22}, {8, 5002, 0xA003, 0xFF}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(found[i].type, uint32_t(TCPIP));
        EXPECT_EQ(found[i].module, rows[i].module);
        EXPECT_EQ(found[i].router, rows[i].module);
        EXPECT_EQ(found[i].ipPort, rows[i].port);
        EXPECT_EQ(found[i].serialNumber, rows[i].serial);
        EXPECT_EQ(found[i].routerSerialNumber, rows[i].serial);
        EXPECT_EQ(found[i].model, rows[i].model);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &found[i].ipAddress, text, sizeof text);
        // The address is the one the datagram came from. The 9 9 9 9 inside the first reply has no
        // influence on it.
        EXPECT_STREQ(text, "10.200.0.2");
    }
}

TEST(Enumeration, FinderStopsAtTheMatchAndNothingFoundIsNull) {
    std::vector<std::vector<uint8_t>> replies = {
        {0, 4, 0x88, 0x13, 0x01, 0xA0, 0, 0, 0, 0, 0, 0, 0x21, 0, 0, 0},
        {0, 6, 0x89, 0x13, 0x02, 0xA0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0},
    };
    {
        // The inner block ends the responder before the second search, so that one gets no answer.
        DiscoveryResponder responder(replies);
        uint64_t start = tTime_GetMSTicks();
        linkSpec* spec = tDiscovery_FindModule(TCPIP, 0xA001, 0);
        // Well below the 1900 ms that a full walk takes at least, so a finder that waited for the
        // time-out would fail here.
        EXPECT_LT(tTime_GetMSTicks() - start, 1500u) << "stops at the first match";
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->ipPort, 5000u);
        // The specifier returned by the finder belongs to the caller and has to be released.
        tLinkSpec_Destroy(&spec);
    }
    uint64_t start = tTime_GetMSTicks();
    // The same serial number as before, now with nobody answering: the result is null, and only
    // after the full time-out.
    EXPECT_EQ(tDiscovery_FindModule(TCPIP, 0xA001, 0), nullptr);
    uint64_t took = tTime_GetMSTicks() - start;
    EXPECT_GE(took, 1900u);
    EXPECT_LT(took, 6000u);
}

// A Module connected to a simulated device over TCP learns its address and echoes.
TEST(ModuleOnSim, ConnectFromSpecLearnsAddressAndEchoes) {
    vctest::Simulator sim("[device]\nserial = 0000A001\naddress = 4\nmodel = 0x21\ntcp = 0\n");
    const linkSpec spec = vctest::tcpSpec(sim, 0xA001);

    Module module(2, uint8_t(0));
    // Set before connecting, because sharing is on by default and would put a server between the
    // module and the device.
    ASSERT_EQ(module.setConfig(vctest::unsharedConfig()), tErrNone);
    ASSERT_EQ(module.connectFromSpec(spec), tErrNone);
    EXPECT_TRUE(module.isConnected());
    // The module was constructed with 2, so the 4 can only have come from the device.
    EXPECT_EQ(module.getModuleAddress(), 4);
    const uint8_t data[] = {1, 2, 3, 0xFE};
    EXPECT_EQ(module.debug(data, sizeof data), tErrNone);
    // A second connect on an open link is refused and leaves the link alone: the disconnect after
    // it still succeeds.
    EXPECT_EQ(module.connectFromSpec(spec), tErrBusy);

    // Disconnect keeps the specifier; reconnect reaches the same device.
    EXPECT_EQ(module.disconnect(), tErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.reconnect(), tErrNone);
    EXPECT_EQ(module.debug(data, sizeof data), tErrNone);
}

// Sharing on (the default): the direct link goes behind a local link-sharing server and
// the module talks to it as a client, so a TETHER specifier with the server's port reaches
// the same device while direct access is refused. TETHER specifiers with sharing off, and
// unknown types, fail without leaving a link.
TEST(ModuleOnSim, SharingAndTetherResults) {
    vctest::Simulator sim("[device]\nserial = 0000A001\naddress = 4\nmodel = 0x21\ntcp = 0\n");
    linkSpec spec = vctest::tcpSpec(sim, 0xA001);
    Module shared(2, uint8_t(0));
    // No configuration is set here, so the default with sharing applies. This module has to stay
    // connected through the next steps, as the server behind it holds the device's link.
    ASSERT_EQ(shared.connectFromSpec(spec), tErrNone);
    EXPECT_EQ(shared.getModuleAddress(), 4);
    tEtherConfig served;
    ASSERT_EQ(shared.getConfig(&served), tErrNone);
    // The port is read back after connecting, and the client below needs it to reach the server.
    EXPECT_NE(served.assignedPort, 0);

    Module direct(2, uint8_t(0));
    EXPECT_EQ(direct.connectFromSpec(spec), tErrConnection);
    Module client(2, uint8_t(0));
    // Only type and port change; address and serial number stay those of the device.
    linkSpec tetherSpec = spec;
    tetherSpec.type = TETHER_TCPIP;
    tetherSpec.ipPort = served.assignedPort;
    ASSERT_EQ(client.connectFromSpec(tetherSpec), tErrNone);
    EXPECT_EQ(client.getModuleAddress(), 4);

    Module tether(2, uint8_t(0));
    tEtherConfig config;
    config.enabled = 0;
    tether.setConfig(config);
    spec.type = TETHER;
    EXPECT_EQ(tether.connectFromSpec(spec), tErrConfiguration);
    spec.type = INVALID;
    // The same module is used again after the failed attempt. Getting tErrMode rather than
    // tErrBusy shows that the first failure left no link open.
    EXPECT_EQ(tether.connectFromSpec(spec), tErrMode);
}

} // namespace
