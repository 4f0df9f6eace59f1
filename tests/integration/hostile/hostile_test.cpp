// Broken and hostile peers against the real Updater. Each case scripts one peer inside the
// test's network namespace and asserts the bound within which the tool ends: a device whose
// name never stops coming, a host that keeps sending discovery replies, an HTTP server that
// trickles its reply, and text laden with terminal controls from a device, a server and an
// image.
#include "process.h"
#include "simulator.h"
#include "update_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <termios.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace vctest;
using namespace std::chrono_literals;

namespace {

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A name that would set the window title, clear the screen and start a C1 control
// sequence, raw and in UTF-8.
const std::string kEvilName = "Evil\x1b]0;pwn\x07\x1b[2J\xc2\x9b"
                              "31m\x9b";
const std::string kEvilNameShown = "Evil\\x1b]0;pwn\\x07\\x1b[2J\\xc2\\x9b31m\\x9b";

// True when the text holds a byte a terminal acts on (other than tab and line feed).
bool hasRawControl(const std::string& text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || (c >= 0x80 && c <= 0x9F))
            return true;
    return false;
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const std::string kSimConfig = "[device]\n"
                               "serial = 0000E501\naddress = 4\nmodel = 13\nfirmware = 2.15.0\n"
                               "build = 1501\nname = " +
                               kEvilName +
                               "\n"
                               "tcp = 0\ntcp_address = 10.200.0.1\n"
                               "\n[device]\n"
                               "serial = 0000E502\naddress = 6\nmodel = 14\nfirmware = 2.15.0\n"
                               "build = 1502\nname = Endless\nuei_endless = 3/32\n"
                               "tcp = 0\ntcp_address = 10.200.0.1\n"
                               "\n[device]\n"
                               "serial = 0000E503\naddress = 8\nmodel = 15\nfirmware = 2.15.0\n"
                               "build = 1503\nname = Good\n"
                               "tcp = 0\ntcp_address = 10.200.0.1\n";

class Hostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim = new Simulator(kSimConfig); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    ProcessResult updater(const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = 120s) {
        std::vector<std::string> argv{binaryPath("Updater"), "-i", home.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions o;
        o.timeout = timeout;
        return runProcess(argv, o);
    }
    static Simulator* sim;
    TempDir home;
};

Simulator* Hostile::sim = nullptr;

// The device row of a serial number in a discovery table, or "".
std::string row(const std::string& out, const std::string& serial) {
    size_t at = out.find("    " + serial + "  ");
    if (at == std::string::npos)
        return "";
    return out.substr(at, out.find('\n', at) - at);
}

// A device that answers its name read with continuation packets for ever: discovery lists
// it with the read's error, in bounded time, and lists the others as usual.
TEST_F(Hostile, EndlessNameReplyEndsAndDiscoveryGoesOn) {
    const uint64_t before = sim->counters("0000E502")["endless_packets"];
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = updater({"-D", "-t", "TCPIP"}, 60s);
    double took = seconds(std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // 2 s of discovery, three connections and reads; the endless read gets one request's
    // second at most
    EXPECT_LT(took, 15.0) << r.out;
    EXPECT_GT(sim->counters("0000E502")["endless_packets"], before);
    std::string endless = row(r.out, "0000E502");
    ASSERT_FALSE(endless.empty()) << r.out;
    // its name read failed: the row says so, as for a device on any transport
    EXPECT_NE(endless.find("[Error (15): "), std::string::npos) << endless;
    EXPECT_NE(row(r.out, "0000E503").find("Good"), std::string::npos) << r.out;
}

// Terminal controls in a device name, a server's build list and a stored image's version
// reach standard output only as visible escapes.
// Replaces text in an image's payload by other text of the same length: inflates the payload
// after the 6-byte header, swaps the bytes and deflates it again.
void withDescriptorText(const std::string& image, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string file = readFile(image);
    ASSERT_GT(file.size(), 6u);
    std::string payload(1 << 20, '\0');
    uLongf size = payload.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(payload.data()), &size,
                         reinterpret_cast<const Bytef*>(file.data() + 6), file.size() - 6),
              Z_OK);
    payload.resize(size);
    size_t at = payload.find(from);
    ASSERT_NE(at, std::string::npos);
    payload.replace(at, from.size(), to);
    std::string packed(compressBound(payload.size()), '\0');
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                        reinterpret_cast<const Bytef*>(payload.data()), payload.size(), 9),
              Z_OK);
    writeFile(image, file.substr(0, 6) + packed.substr(0, packedSize));
}

TEST_F(Hostile, ControlCharactersNeverReachTheTerminalRaw) {
    // device name
    ProcessResult d = updater({"-D", "-t", "TCPIP"}, 60s);
    ASSERT_EQ(d.exitStatus, 0) << d.err;
    EXPECT_FALSE(hasRawControl(d.out)) << d.out;
    EXPECT_NE(row(d.out, "0000E501").find(kEvilNameShown), std::string::npos) << d.out;
    ProcessResult j = updater({"--json", "-D", "-t", "TCPIP"}, 60s); // the same as a document
    ASSERT_EQ(j.exitStatus, 0) << j.err;
    EXPECT_FALSE(hasRawControl(j.out)) << j.out;
    EXPECT_NE(j.out.find("Evil\\u001b]0;pwn\\u0007"), std::string::npos) << j.out;
    EXPECT_FALSE(hasRawControl(j.err)) << j.err;

    // build list from a server
    httplib::Server server;
    server.Get("/cgi/u", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("op") == "builds")
            res.set_content("ok\n1300;2.1\x1b[8m\n1200;\x07\x9b"
                            "5m\n",
                            "text/plain");
        else
            res.set_content("ok\n", "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(1ms);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
    ProcessResult b = updater({"-u", url, "-B", "-d", "0000E501", "-X", "0x20"}, 60s);
    server.stop();
    t.join();
    EXPECT_EQ(b.exitStatus, 0) << b.err;
    EXPECT_FALSE(hasRawControl(b.out)) << b.out;
    EXPECT_FALSE(hasRawControl(b.err)) << b.err; // the debug log quotes the reply
    EXPECT_NE(b.out.find("2.1\\x1b[8m"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("\\x07\\x9b5m"), std::string::npos) << b.out;

    // version of a stored image
    TempDir images;
    // the image tool refuses such text, so the descriptor is rewritten inside the payload
    std::string image = makeBird(images, 1400, "2.14.0-hostile", "VC-DAQ8");
    withDescriptorText(image, "2.14.0-hostile", "2.14.0\x1b]2;x\x07\xc2\x85");
    std::filesystem::create_directories(home.file("updater/0000E501"));
    std::filesystem::copy_file(image, home.file("updater/0000E501/1400.bird"));
    ProcessResult l = updater({"-L", "-d", "0000E501"}, 60s);
    EXPECT_EQ(l.exitStatus, 0) << l.err;
    EXPECT_FALSE(hasRawControl(l.out)) << l.out;
    EXPECT_NE(l.out.find("1400"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("2.14.0\\x1b]2;"), std::string::npos) << l.out; // cut at 15
}

// A host that sends discovery replies every half second, valid and broken ones: the
// enumeration still ends 2 s after its request, lists the sender's device once, and the
// simulated devices as usual.
TEST_F(Hostile, DiscoveryRepliesCannotKeepTheWindowOpen) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9889);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto datagram = [](uint32_t serial, size_t length) {
        std::vector<uint8_t> d(length, 0);
        d[0] = 2;
        if (length > 1)
            d[1] = 0x20;
        if (length > 3)
            d[2] = 1, d[3] = 0; // TCP port 1: nothing listens there
        for (int i = 0; i < 4 && 4 + i < int(length); ++i)
            d[4 + i] = uint8_t(serial >> (8 * i));
        if (length > 12)
            d[12] = 13;
        return d;
    };
    const std::vector<std::vector<uint8_t>> burst{
        datagram(0xBAD0BAD0, 16), // a device, again and again
        datagram(0xBAD0BAD1, 8),  // too short
        datagram(0xBAD0BAD2, 40), // too long
        datagram(0, 16),          // no serial number
    };
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        auto until = std::chrono::steady_clock::now() + 40s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            for (const auto& d : burst)
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(500ms);
        }
    });
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = updater({"-D", "-t", "TCPIP"}, 60s);
    double took = seconds(std::chrono::steady_clock::now() - start);
    stop = true;
    sender.join();
    close(fd);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_LT(took, 15.0) << r.out;
    EXPECT_EQ(countOf(r.out, "    BAD0BAD0  "), 1) << r.out;
    for (const char* absent : {"BAD0BAD1", "BAD0BAD2", "00000000"})
        EXPECT_EQ(r.out.find(absent), std::string::npos) << absent << "\n" << r.out;
    EXPECT_NE(row(r.out, "0000E503").find("Good"), std::string::npos) << r.out;
}

// An update server that trickles its reply a byte a second: the request ends within the
// low-speed window (30 s) and a little averaging time, with the server error.
TEST_F(Hostile, TricklingServerEndsTheRequest) {
    httplib::Server server;
    std::atomic<bool> stop{false};
    server.Get("/cgi/u", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "text/plain",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     for (int i = 0; i < 10 && !stop; ++i)
                                         std::this_thread::sleep_for(100ms);
                                     if (stop)
                                         return false;
                                     const char c = offset == 0 ? 'o' : offset == 1 ? 'k' : '\n';
                                     return sink.write(&c, 1);
                                 });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(1ms);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = updater({"-u", url, "-B", "-d", "0000E501"}, 120s);
    double took = seconds(std::chrono::steady_clock::now() - start);
    stop = true;
    server.stop();
    t.join();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_NE(r.err.find("Server request failed for " + url), std::string::npos) << r.err;
    EXPECT_GT(took, 25.0);
    EXPECT_LT(took, 50.0);
}

// A serial line that never stops sending junk, of the kinds each read loop of the ISP client
// skips, collects or fails to match: -N ends in bounded time with its error.
TEST_F(Hostile, JunkSerialLineEndsTheFingerprint) {
    const std::vector<std::pair<const char*, std::string>> junk{
        {"line ends only", std::string(256, '\n') + std::string(256, '\r')},
        {"zero bytes", std::string(512, '\0')},
        {"text without a line end", std::string(512, 'x')},
    };
    for (const auto& [why, bytes] : junk) {
        SCOPED_TRACE(why);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        std::string port = ttyname(slave);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        std::atomic<bool> stop{false};
        std::thread line([&] {
            auto until = std::chrono::steady_clock::now() + 90s;
            while (!stop && std::chrono::steady_clock::now() < until) {
                (void)!write(master, bytes.data(), bytes.size());
                char sink[4096];
                while (read(master, sink, sizeof sink) > 0) {
                }
                std::this_thread::sleep_for(2ms);
            }
        });
        auto start = std::chrono::steady_clock::now();
        ProcessResult r = updater({"-u", "http://127.0.0.1:9/cgi/u", "-N", "-s", port}, 100s);
        double took = seconds(std::chrono::steady_clock::now() - start);
        stop = true;
        line.join();
        close(slave);
        close(master);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
        EXPECT_LT(took, 20.0);
    }
}

// A port that does not exist is named with the system's reason.
TEST_F(Hostile, MissingSerialPortSaysSo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-N", "-s", "/dev/ttyVC404"},
          std::vector<std::string>{"-U", "-t", "RECOVER", "-s", "/dev/ttyVC404"}}) {
        ProcessResult r = updater(args, 30s);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_NE(r.err.find("cannot open /dev/ttyVC404: No such file or directory"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Got no response from chip"), std::string::npos) << r.err;
    }
}

} // namespace
