// Link sharing between processes: a program shares a vellicore-sim device and
// other programs use it through the server; servers are found by local
// discovery on this host and by beacons from another network namespace.
#include "discover.h"
#include "simulator.h"
#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkSharing.h"
#include "unix_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using namespace vctest;

namespace {

// The serials must match the [device] sections in SetUpTestSuite. As text they name a device to
// the simulator and the peer program; discovery hands them back as numbers, 0000C001 as 0xC001.
const char* kSerialA = "0000C001";
const char* kSerialB = "0000C002";

// A log file's text so far; empty while the program has not made it yet.
std::string logText(const std::string& path) {
    return fileExists(path) ? readFile(path) : "";
}

std::string peer() {
    return binaryPath("tests/integration/sharing/sharing_peer");
}

// The "result ..." line of a peer's output (without "result ").
std::string resultOf(const std::string& out) {
    std::smatch m;
    // The capture stops at the line end and the first match wins. Output without a result line
    // gives an empty string, so a peer that failed early shows up as a mismatch in the caller's
    // comparison.
    return std::regex_search(out, m, std::regex("result ([^\n]*)")) ? m[1].str() : "";
}

// A program that shares one simulated device.
class SharingProgram {
  public:
    // Returns once the program has logged its port, or with port_ still 0 if it exits first or
    // stays silent for 200 rounds of 50 ms, about ten seconds. The body runs after the member
    // initialisers, so the process is already started when the polling begins.
    SharingProgram(const std::vector<std::string>& argv, const std::string& log)
        : log_(log), proc_(argv, log) {
        for (int i = 0; i < 200 && port_ == 0 && proc_.running(); i++) {
            std::smatch m;
            std::string text = logText(log_);
            if (std::regex_search(text, m, std::regex("serving ([0-9]+)"))) {
                port_ = std::stoi(m[1]);
            } else {
                tTime_MSSleep(50);
            }
        }
    }
    int port() const { return port_; }
    int stop() { return proc_.stop(); }
    std::string log() const { return logText(log_); }

  private:
    std::string log_;
    BackgroundProcess proc_;
    int port_ = 0;
};

// One simulator serves the whole suite while dir is new for each test. Device counters and
// settings therefore carry over from test to test: compare counters before and after, and undo any
// setting that was changed.
class SharingProcesses : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim = new Simulator("[device]\nserial = 0000C001\naddress = 4\nmodel = 0x21\ntcp = 0\n"
                            "name = first\n\n"
                            "[device]\nserial = 0000C002\naddress = 6\nmodel = 0x22\ntcp = 0\n");
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }

    // The caller's pointer keeps the server; dropping it destroys the SharingProgram. The serial
    // in the log name keeps two servers of one test from reading each other's port.
    std::unique_ptr<SharingProgram> share(const char* serial) {
        auto p = std::make_unique<SharingProgram>(
            std::vector<std::string>{peer(), "serve", std::to_string(sim->tcpPort(serial)), serial},
            dir.file(std::string("serve-") + serial + ".log"));
        // An ASSERT cannot be used in a function that returns a value, so a failed start is
        // recorded here and the object is still returned, with port 0.
        EXPECT_NE(p->port(), 0) << p->log();
        return p;
    }
    // Runs a client program; its output.
    static ProcessResult client(std::vector<std::string> args) {
        args.insert(args.begin(), peer());
        return runProcess(args);
    }
    static std::future<ProcessResult> clientLater(std::vector<std::string> args) {
        // The launch policy starts the program at once instead of at get(), which is what lets two
        // clients overlap. The arguments are copied because the thread can outlive this call.
        return std::async(std::launch::async, [args] { return client(args); });
    }

    static Simulator* sim;
    TempDir dir;
};

Simulator* SharingProcesses::sim = nullptr;

TEST_F(SharingProcesses, TwoClientProgramsGetExactlyTheirOwnReplies) {
    auto server = share(kSerialA);
    std::string port = std::to_string(server->port());
    auto a = clientLater({"echo", port, "161", "60"});
    auto b = clientLater({"echo", port, "177", "60"});
    // Both programs are already running before the first get() waits, so their requests compete
    // for the same device.
    ProcessResult ra = a.get(), rb = b.get();
    EXPECT_EQ(resultOf(ra.out), "ok") << ra.out << ra.err;
    EXPECT_EQ(resultOf(rb.out), "ok") << rb.out << rb.err;
}

TEST_F(SharingProcesses, BytesTransfersOfTwoProgramsNeverInterleave) {
    auto server = share(kSerialA);
    std::string port = std::to_string(server->port());
    const std::string first(60, 'x'), second(60, 'y'); // three packets each
    auto a = clientLater({"name", port, first, "25"});
    auto b = clientLater({"name", port, second, "25"});
    ProcessResult ra = a.get(), rb = b.get();
    EXPECT_EQ(resultOf(ra.out), "refused 0") << ra.out;
    EXPECT_EQ(resultOf(rb.out), "refused 0") << rb.out;
    std::string info = sim->control(std::string("info ") + kSerialA);
    // Either program may finish last, so both names are accepted. A name mixing x and y would
    // match neither.
    EXPECT_TRUE(info.find("name=" + first) != std::string::npos ||
                info.find("name=" + second) != std::string::npos)
        << info;
}

TEST_F(SharingProcesses, StreamSubscriberReceivesEverySample) {
    auto server = share(kSerialB);
    auto samples = [] {
        std::smatch m;
        std::string s = sim->control(std::string("streams ") + kSerialB);
        // With no count in the answer this yields -1; if both readings fail, the difference is 0
        // and the check for more than 10 samples fails.
        return std::regex_search(s, m, std::regex("samples=([0-9]+)")) ? std::stol(m[1]) : -1L;
    };
    long before = samples();
    ProcessResult r = client({"stream", std::to_string(server->port()), "1500"});
    // Read after the client has exited. If the count went from 120 to 270, the client must report
    // exactly 150, so a lost sample, or one sent after the client stopped counting, fails the
    // test.
    long sent = samples() - before;
    EXPECT_GT(sent, 10);
    EXPECT_EQ(resultOf(r.out), "samples " + std::to_string(sent) + " switched 1") << r.out;
}

TEST_F(SharingProcesses, RoutePacketsOfClientProgramsNeverReachTheDevice) {
    auto server = share(kSerialA);
    // Taken once the server is up, so that whatever its start does to the counters is not charged
    // to the client.
    auto before = sim->counters(kSerialA);
    ProcessResult r = client({"route", std::to_string(server->port())});
    EXPECT_EQ(resultOf(r.out), "ok") << r.out;
    auto after = sim->counters(kSerialA);
    EXPECT_EQ(after["route_on"], before["route_on"]);
    EXPECT_EQ(after["route_off"], before["route_off"]);
    // Growing echoes prove that the client's other traffic arrived; without this, unchanged route
    // counters could simply mean that nothing got through.
    EXPECT_GT(after["echoes"], before["echoes"]);
}

TEST_F(SharingProcesses, UnansweredRequestHoldsOthersForTwoSecondsOnly) {
    auto server = share(kSerialB);
    std::string port = std::to_string(server->port());
    ASSERT_EQ(sim->control(std::string("set ") + kSerialB + " uei_lose 3/43"), "ok");
    auto lost = clientLater({"lose", port});
    tTime_MSSleep(300); // the lost request is queued first
    ProcessResult timed = client({"timed", port});
    EXPECT_EQ(resultOf(lost.get().out), "unanswered");
    // Restored only after both programs have ended, and ahead of the ASSERT below, which would
    // leave the test early and pass the setting on to later users of this simulator.
    sim->control(std::string("set ") + kSerialB + " uei_lose none");
    std::smatch m;
    std::string result = resultOf(timed.out);
    ASSERT_TRUE(std::regex_match(result, m, std::regex("echo ([0-9]+)"))) << timed.out;
    // A two-second hold less the 300 ms head start leaves about 1700 ms to wait; the lower bound
    // of 1000 allows for a slow program start.
    EXPECT_GE(std::stol(m[1]), 1000) << "waited behind the unanswered request";
    EXPECT_LT(std::stol(m[1]), 5000);
}

TEST_F(SharingProcesses, StoppingTheSharingProgramEndsDeviceLinkAndServer) {
    auto server = share(kSerialA);
    std::string port = std::to_string(server->port());
    // Only the word is compared, since the elapsed time after it varies. substr from 0 is also
    // valid on an empty result.
    EXPECT_EQ(resultOf(client({"timed", port}).out).substr(0, 4), "echo");
    auto before = sim->counters(kSerialA);
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(resultOf(server->log()), "stopped");
    auto after = sim->counters(kSerialA);
    EXPECT_EQ(after["disconnects"], before["disconnects"] + 1);
    EXPECT_EQ(after["route_off"], before["route_off"] + 1);
    EXPECT_EQ(resultOf(client({"timed", port}).out), "no-server");
}

// Holds a UDP port the way a server's responder does (no address reuse).
class PortHolder {
  public:
    // The address stays zero, so the port is taken on all local IPv4 addresses until the
    // destructor closes the socket.
    explicit PortHolder(int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    }
    ~PortHolder() { close(fd_); }

  private:
    int fd_ = -1;
};

bool sCollect(const linkSpec* spec, bool* found, void* reference) {
    // The spec is copied, so the entry does not depend on the caller's storage after the callback
    // returns.
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *found = true;
    return true;
}

TEST_F(SharingProcesses, LocalDiscoveryFindsServersOnNumbersZeroAndThreeOnce) {
    // with 9850 to 9852 taken the first server answers as number 3
    auto held = std::make_unique<std::vector<std::unique_ptr<PortHolder>>>();
    for (int port = 9850; port <= 9852; port++) {
        held->push_back(std::make_unique<PortHolder>(port));
    }
    auto onThree = share(kSerialA);
    // The ports are freed only after the first server has settled on number 3. The second can then
    // take number 0, leaving 1 and 2 empty, so discovery has to search past a gap.
    held.reset();
    auto onZero = share(kSerialB);
    std::vector<linkSpec> found;
    uint64_t start = tTime_GetMSTicks();
    uint8_t count = tDiscovery_EnumerateModules(TETHER, sCollect, &found, htonl(INADDR_LOOPBACK));
    EXPECT_LT(tTime_GetMSTicks() - start, 3000u);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(found.size(), 2u);
    struct Want {
        uint32_t serial, module, model;
        int port;
    } want[] = {{0xC002, 6, 0x22, onZero->port()}, {0xC001, 4, 0x21, onThree->port()}};
    // The server on zero was started last but is expected first.
    for (int i = 0; i < 2; i++) { // in number order
        EXPECT_EQ(found[i].type, uint32_t(TETHER_TCPIP));
        EXPECT_EQ(found[i].serialNumber, want[i].serial);
        EXPECT_EQ(found[i].module, want[i].module);
        EXPECT_EQ(found[i].model, want[i].model);
        EXPECT_EQ(found[i].ipAddress, htonl(INADDR_LOOPBACK));
        // This is the frontend's TCP port, not the UDP port from 9850 upwards on which the server
        // answers discovery.
        EXPECT_EQ(found[i].ipPort, uint32_t(want[i].port));
    }
}

TEST(NoSharingServer, LocalDiscoveryFindsNothingAtOnce) {
    std::vector<linkSpec> found;
    uint64_t start = tTime_GetMSTicks();
    EXPECT_EQ(tDiscovery_EnumerateModules(TETHER_USB, sCollect, &found, 0), 0u);
    EXPECT_LT(tTime_GetMSTicks() - start, 500u);
}

// Runs alone in its namespace: the peer namespace takes vc1 away for good.
TEST(BeaconDiscovery, FindsAServerInAnotherNamespaceAndIgnoresOtherBeacons) {
    TempDir dir;
    // The device port is fixed at 47001 because the serve command in the same script needs it in
    // advance.
    writeFile(dir.file("peer.conf"), "[sim]\ncontrol = " + dir.file("peer.ctl") +
                                         "\nstatus = " + dir.file("peer.status") +
                                         "\n[device]\nserial = 0000C0B1\naddress = 8\n"
                                         "model = 0x23\ntcp = 47001\n");
    // The simulator and both junk senders run in the background; exec then lets the server replace
    // the shell. The junk senders are given the same address as the server, so a count of 1 below
    // means their beacons were told apart by something other than address.
    std::string script = binaryPath("sim/vellicore-sim") + " " + dir.file("peer.conf") + " & " +
                         peer() + " junk 10.200.0.2 127 8000 & " + peer() +
                         " junk 10.200.0.2 129 8000 & exec " + peer() +
                         " serve 47001 0000C0B1 10.200.0.2";
    BackgroundProcess other(
        {sourcePath("tests/integration/sharing/peer-netns.sh"), "bash", "-c", script},
        dir.file("peer.log"));
    // the server is up once it learnt its device
    for (int i = 0; i < 200 && logText(dir.file("peer.log")).find("serving") == std::string::npos;
         i++) {
        tTime_MSSleep(50);
    }
    ASSERT_NE(logText(dir.file("peer.log")).find("serving"), std::string::npos)
        << logText(dir.file("peer.log"));
    std::vector<linkSpec> found;
    in_addr here{};
    inet_pton(AF_INET, "10.200.0.1", &here);
    uint8_t count = tDiscovery_EnumerateModules(TETHER, sCollect, &found, here.s_addr);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(found.size(), 1u);
    in_addr there{};
    inet_pton(AF_INET, "10.200.0.2", &there);
    EXPECT_EQ(found[0].type, uint32_t(TETHER_TCPIP));
    EXPECT_EQ(found[0].serialNumber, 0xC0B1u);
    EXPECT_EQ(found[0].model, 0x23u);
    EXPECT_EQ(found[0].ipAddress, there.s_addr);
    // and the server it names answers across the namespaces
    tLinkRef link = tLink_CreateClient(found[0].ipAddress, uint16_t(found[0].ipPort), 0);
    ASSERT_NE(link, 0u);
    tPacket* query = tPacket_Create();
    query->address = 0xAD;
    query->index = 2;
    tLink_PutPacket(link, query);
    // tLink_PutPacket leaves the packet with the caller, who destroys it here.
    tPacket_Destroy(&query);
    tPacket* reply = tLink_AwaitPacket(link, 3000);
    ASSERT_NE(reply, nullptr);
    // 8 is the address set in peer.conf, so the reply carries the address of the device behind the
    // server.
    EXPECT_EQ(reply->address, 8);
    tPacket_Destroy(&reply);
    tLink_Destroy(&link);
}

} // namespace
