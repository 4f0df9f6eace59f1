// What a sharing program exposes to the rest of the host: only the server's
// frontend listens on a TCP port; garbage sent there, and frames larger than
// any batch in either direction, end the sender's connection without reaching
// the device or costing the memory they announce.
#include "FakeDevice.h"
#include "simulator.h"
#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkSharing.h"
#include "tStreamsocket.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace vctest;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kSerial = "0000C0A1";

// TCP ports on which process `pid` listens: its socket descriptors matched
// against the namespace's socket table.
std::set<int> listeningPorts(int pid) {
    std::set<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fdDir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[256] = {};
            std::string link = fdDir + "/" + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            std::smatch m;
            std::string t(target, n > 0 ? size_t(n) : 0);
            if (std::regex_match(t, m, std::regex("socket:\\[([0-9]+)\\]"))) {
                inodes.insert(m[1]);
            }
        }
        closedir(d);
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // heading
        while (std::getline(in, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (state == "0A" && inodes.count(inode) != 0) {
                ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
            }
        }
    }
    return ports;
}

int connectTcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// True when the peer ends the connection within timeoutMs (whatever it sends
// before is read and dropped).
bool closedByPeer(int fd, int timeoutMs) {
    uint64_t until = tTime_GetMSTicks() + uint64_t(timeoutMs);
    while (tTime_GetMSTicks() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        uint8_t sink[512];
        if (recv(fd, sink, sizeof sink, 0) <= 0) {
            return true;
        }
    }
    return false;
}

// The messaging library's handshake spoken by hand (version 3.0, no security),
// as a peer of `socketType`: greeting, then the READY command.
void handshake(int fd, const std::string& socketType) {
    Bytes greeting{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 3, 0};
    const std::string mechanism = "NULL";
    greeting.insert(greeting.end(), mechanism.begin(), mechanism.end());
    greeting.resize(64, 0); // mechanism padding, as-server 0, filler
    sendAll(fd, greeting);
    Bytes body{5, 'R', 'E', 'A', 'D', 'Y', 11};
    const std::string name = "Socket-Type";
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), {0, 0, 0, uint8_t(socketType.size())});
    body.insert(body.end(), socketType.begin(), socketType.end());
    Bytes ready{0x04, uint8_t(body.size())};
    ready.insert(ready.end(), body.begin(), body.end());
    sendAll(fd, ready);
}

// The header of a last frame of `size` bytes in the long form.
Bytes longFrameHeader(uint64_t size) {
    Bytes header{0x02};
    for (int shift = 56; shift >= 0; shift -= 8) {
        header.push_back(uint8_t(size >> shift));
    }
    return header;
}

// The device counters that any packet from the host would move.
std::map<std::string, uint64_t> deviceSide(Simulator& sim) {
    auto all = sim.counters(kSerial);
    std::map<std::string, uint64_t> some;
    for (const char* key : {"packets_received", "bad_input", "address_queries", "echoes",
                            "unhandled", "route_on", "route_off", "connections"}) {
        some[key] = all[key];
    }
    return some;
}

TEST(SharingIsolation, OnlyTheFrontendListensAndGarbageThereNeverReachesTheDevice) {
    // no heartbeats: every packet the device counts came from a request
    Simulator sim(std::string("[device]\nserial = ") + kSerial +
                  "\naddress = 4\nmodel = 0x21\ntcp = 0\nheartbeat_ms = 0\n");
    TempDir dir;
    BackgroundProcess server({binaryPath("tests/integration/sharing/sharing_peer"), "serve",
                              std::to_string(sim.tcpPort(kSerial)), kSerial},
                             dir.file("serve.log"));
    int frontend = 0;
    for (int i = 0; i < 200 && frontend == 0 && server.running(); i++) {
        std::smatch m;
        std::string text = fileExists(dir.file("serve.log")) ? readFile(dir.file("serve.log")) : "";
        if (std::regex_search(text, m, std::regex("serving ([0-9]+)"))) {
            frontend = std::stoi(m[1]);
        } else {
            tTime_MSSleep(50);
        }
    }
    ASSERT_NE(frontend, 0);

    std::set<int> ports = listeningPorts(server.pid());
    EXPECT_EQ(ports, std::set<int>{frontend}) << "a port besides the frontend listens";
    for (int port : ports) {
        int fd = connectTcp(port);
        EXPECT_GE(fd, 0) << "port " << port;
        if (fd >= 0) {
            close(fd);
        }
    }

    auto before = deviceSide(sim);
    // raw packets (address queries) with no handshake, then plain junk
    Bytes queries;
    for (int i = 0; i < 300; i++) {
        queries.insert(queries.end(), {0xAD, 0});
    }
    Bytes junk(2000);
    for (size_t i = 0; i < junk.size(); i++) {
        junk[i] = uint8_t(i * 37 + 11);
    }
    for (const Bytes& garbage : {queries, junk}) {
        int fd = connectTcp(frontend);
        ASSERT_GE(fd, 0);
        send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
        closedByPeer(fd, 300); // the library may end it or wait for more
        close(fd);
    }
    tTime_MSSleep(300); // anything that got through has reached the device by now
    EXPECT_EQ(deviceSide(sim), before);

    // a client program is served as before
    ProcessResult r = runProcess(
        {binaryPath("tests/integration/sharing/sharing_peer"), "timed", std::to_string(frontend)});
    EXPECT_NE(r.out.find("result echo"), std::string::npos) << r.out << r.err;
}

constexpr uint8_t kModule = 4;

bool put(tLinkRef link, const Bytes& wire) {
    tPacket* p = tPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
    tErr err = tLink_PutPacket(link, p);
    tPacket_Destroy(&p);
    return err == tErrNone;
}

// Frames larger than the largest batch end the connection at their header, in
// both directions; legal traffic goes on.
TEST(SharingIsolation, OversizedFramesEndTheConnectionAtTheirHeader) {
    FakeDevice dev{kModule, 0x21};
    tLinkRef device = tLink_CreateTCPIP(0x1234ABCD, FakeDevice::address(), dev.port());
    ASSERT_NE(device, 0u);
    uint16_t port = 0;
    uint32_t iface = 0;
    tLinkRef owner = tLink_CreateServer(device, &port, &iface, true);
    ASSERT_NE(owner, 0u);
    size_t learnt = dev.received().size();

    struct Case {
        uint64_t size;
        bool ends;
    } cases[] = {
        {4097, true},              // one byte more than a batch
        {uint64_t(1) << 40, true}, // a terabyte: must never be allocated
        {4096, false},             // a whole batch is legal (not a packet: dropped)
    };
    for (const Case& c : cases) {
        int fd = connectTcp(port);
        ASSERT_GE(fd, 0);
        handshake(fd, "DEALER");
        sendAll(fd, longFrameHeader(c.size));
        EXPECT_EQ(closedByPeer(fd, c.ends ? 5000 : 1000), c.ends) << "frame of " << c.size;
        close(fd);
    }
    EXPECT_EQ(dev.received().size(), learnt) << "nothing reached the device";

    // a client link is served as before
    tLinkRef client = tLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    ASSERT_NE(client, 0u);
    put(client, {kModule, 3, 0x17, 0xC5, 1});
    tPacket* reply = tLink_AwaitPacket(client, 3000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->data[1], 0xC5);
    tPacket_Destroy(&reply);
    tLink_Destroy(&client);
    tLink_Destroy(&owner);

    // a server that sends its client an oversized frame loses the connection
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    client = tLink_CreateClient(htonl(INADDR_LOOPBACK), ntohs(a.sin_port), 0);
    ASSERT_NE(client, 0u);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the client did not connect";
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    handshake(fd, "ROUTER");
    sendAll(fd, longFrameHeader(uint64_t(1) << 40));
    EXPECT_TRUE(closedByPeer(fd, 5000)) << "the client waits for a terabyte";
    close(fd);
    close(listener);
    tLink_Destroy(&client);
}

} // namespace
