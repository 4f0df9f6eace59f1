// The bridges: TCP connections from the emulated devices and kernel-driver nodes to the
// simulated devices, and the simulator itself (started, asked, followed).
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace usbharness {

namespace {

// One line to the simulator's control channel and its answer ("" when it has none).
std::string simCommand(Sim& sim, const std::string& line) {
    // The connection opens on the first command and stays in sim.controlFd for later ones. A
    // failed connect or write puts it back to -1, so the next command starts with a new socket.
    if (sim.controlFd < 0) {
        sim.controlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        sim.control.copy(a.sun_path, sizeof a.sun_path - 1);
        // Each read waits at most two seconds, so a silent simulator cannot hold up the main loop
        // for good.
        timeval tv{2, 0};
        setsockopt(sim.controlFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(sim.controlFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(sim.controlFd);
            sim.controlFd = -1;
            return "";
        }
    }
    std::string msg = line + "\n", reply;
    // main() ignores SIGPIPE, so writing to a simulator that has ended shows up here as an error
    // instead of killing the harness.
    if (write(sim.controlFd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
        close(sim.controlFd);
        sim.controlFd = -1;
        return "";
    }
    char c;
    while (read(sim.controlFd, &c, 1) == 1 && c != '\n')
        reply += c;
    return reply;
}

// The simulated device ended a claimed session: held transfers end with "no device" and
// the claimer's later ones fail until it lets go. The caller holds gLock.
void loseSession(Device& d) {
    d.sessionLost = true;
    while (!d.pendingIn.empty()) {
        // The URB leaves pendingIn before finish() queues it to be reaped, so it is never held in
        // both queues.
        Urb u = d.pendingIn.front();
        d.pendingIn.pop_front();
        finish(d, u, -ENODEV, 0);
    }
    signalFinished(d);
}

} // namespace

bool Bridge::connect() {
    // This also empties toDevice; a caller that wants to keep waiting bytes over a reconnect must
    // save them first, as serviceDeviceBridges() does.
    close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(spec.host.c_str(), std::to_string(spec.port).c_str(), &hints, &res) != 0) {
        return false;
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    if (!ok) {
        close();
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set only after the connect, which therefore blocks and gives a plain yes or no. From here on
    // flush() and the readers rely on EAGAIN instead of waiting.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return true;
}

// May be called at any time, also twice: fd is -1 whenever there is no connection, and poll()
// skips negative descriptors.
void Bridge::close() {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = -1;
    toDevice.clear();
}

void Bridge::flush() {
    while (fd >= 0 && !toDevice.empty()) {
        ssize_t n = send(fd, toDevice.data(), toDevice.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            // A full socket keeps the unsent rest in toDevice for a later flush(); any other error
            // means the connection is of no more use.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            close();
            return;
        }
        toDevice.erase(0, static_cast<size_t>(n));
    }
}

BridgeSpec bridgeKey(const std::string& key, const std::string& value, bool* known) {
    BridgeSpec b;
    *known = true;
    if (key == "sim") {
        b.kind = BridgeSpec::Tcp;
        b.simSerial = value;
    } else if (key == "tcp") {
        // Splits at the last colon, and number() takes hexadecimal too: tcp=box:0x1F90 gives host
        // "box" and port 8080.
        auto colon = value.rfind(':');
        if (colon == std::string::npos)
            fail("tcp needs HOST:PORT: " + value);
        b.kind = BridgeSpec::Tcp;
        b.host = value.substr(0, colon);
        b.port = static_cast<int>(number(value.substr(colon + 1)));
    } else if (key == "loopback") {
        b.kind = BridgeSpec::Loopback;
    } else {
        *known = false;
    }
    return b;
}

std::unique_ptr<Node> parseNode(const std::string& spec) {
    auto n = std::make_unique<Node>();
    for (auto& [key, value] : splitKeys(spec)) {
        bool bridge = false;
        BridgeSpec b = bridgeKey(key, value, &bridge);
        if (bridge)
            n->bridge.spec = b;
        else if (key == "serial")
            n->serial = value;
        else
            fail("unknown node key: " + key);
    }
    if (n->serial.empty())
        fail("a node needs serial=");
    return n;
}

void addNode(UMockdevTestbed* bed, Node& n) {
    char name[256];
    // The slave end stays open in n.slave, so the master does not report a hang-up while the
    // program has the node closed.
    if (openpty(&n.master, &n.slave, name, nullptr, nullptr) != 0)
        fail("cannot open a pty");
    // Raw mode passes bytes through unchanged; a terminal's defaults would echo input and
    // translate line ends.
    termios t{};
    tcgetattr(n.slave, &t);
    cfmakeraw(&t);
    tcsetattr(n.slave, TCSANOW, &t);
    fcntl(n.master, F_SETFL, O_NONBLOCK);
    fcntl(n.master, F_SETFD, FD_CLOEXEC);
    fcntl(n.slave, F_SETFD, FD_CLOEXEC);
    gchar* root = umockdev_testbed_get_root_dir(bed);
    std::string dir = std::string(root) + "/dev";
    g_free(root);
    mkdir(dir.c_str(), 0755);
    std::string link = dir + "/vellicore." + n.serial;
    if (symlink(name, link.c_str()) != 0)
        fail("cannot link " + link);
    say("kernel-driver node %s\n", link + " -> " + name);
}

Sim startSim(const std::string& config, const std::string& dir) {
    Sim sim;
    std::string status = dir + "/sim.status";
    sim.control = dir + "/sim.ctl";
    sim.pid = fork();
    if (sim.pid == 0) {
        execl(VC_SIM_BINARY, VC_SIM_BINARY, "--status", status.c_str(), "--control",
              sim.control.c_str(), config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Stored before anything below can call fail(), which ends the simulator by this pid.
    gSimPid = sim.pid;
    // Up to 200 tries 50 ms apart, so about 10 seconds. Each try reads the status file from its
    // start, and entries seen before just overwrite themselves in the maps.
    for (int i = 0; i < 200; i++) {
        std::ifstream in(status);
        std::string line, all;
        bool ready = false;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string w, serial, kind, address;
            int port = 0;
            words >> w;
            if (w == "ready")
                ready = true;
            if (w == "device" && (words >> serial >> kind) && kind == "tcp" &&
                (words >> address >> port)) {
                sim.tcp[serial] = {address, port};
            }
            std::string name, path;
            // Expects "rom NAME KIND hid PATH"; the variable serial only holds the fourth word
            // here.
            if (w == "rom" && (words >> name >> kind >> serial) && serial == "hid" &&
                (words >> path))
                sim.hid[name] = path;
        }
        if (ready)
            return sim;
        int st = 0;
        if (waitpid(sim.pid, &st, WNOHANG) == sim.pid)
            fail("vellicore-sim ended at start");
        usleep(50000);
    }
    fail("vellicore-sim did not get ready");
}

void resolveBridge(BridgeSpec& b, const Sim& sim) {
    if (b.simSerial.empty())
        return;
    auto it = sim.tcp.find(b.simSerial);
    // Under --sim-control no status file is read and sim.tcp stays empty, so a sim= bridge ends
    // here.
    if (it == sim.tcp.end())
        fail("the simulator has no TCP device " + b.simSerial);
    b.host = it->second.first;
    b.port = it->second.second;
}

// Plugs in and unplugs the devices that follow a simulated device's presence. An
// unplugged device is retired; a fresh copy of it waits to be plugged in again.
void followPresence(UMockdevTestbed* bed, Sim& sim) {
    std::map<std::string, std::string> runsAs; // simulated device -> serial it runs under
    // Taken before the loop, because replacements are appended during it; they get their first
    // look on the next call. The reference d survives the vector's growth, since the vector holds
    // pointers.
    size_t count = gDevices.size();
    for (size_t k = 0; k < count; k++) {
        Device& d = *gDevices[k];
        if (d.appear.empty() || d.gone)
            continue;
        // Devices that follow the same simulated device share one query per call, so all of them
        // are judged by the same answer.
        if (!runsAs.count(d.appear)) {
            std::string reply = simCommand(sim, "present " + d.appear);
            std::string serial;
            // The prefix is 14 characters long: "ok yes serial=AB12" gives "AB12". Any other
            // reply, also the empty one of a failed query, leaves the serial empty and the device
            // counts as absent.
            if (reply.rfind("ok yes serial=", 0) == 0)
                serial = reply.substr(14);
            runsAs[d.appear] = serial;
        }
        // Several devices may follow one simulated device under different serials; only those
        // whose serial it runs under now are plugged in.
        bool want = runsAs[d.appear] == d.serial;
        if (want && d.syspath.empty()) {
            addDevice(bed, d);
        } else if (!want && !d.syspath.empty()) {
            unplugDevice(bed, d);
            auto next = std::make_unique<Device>();
            next->serial = d.serial;
            next->vendor = d.vendor;
            next->product = d.product;
            next->packet = d.packet;
            next->linkInterface = d.linkInterface;
            next->bridge.spec = d.bridge.spec;
            next->appear = d.appear;
            std::lock_guard<std::mutex> hold(gLock);
            next->index = static_cast<int>(gDevices.size());
            gDevices.push_back(std::move(next));
        }
    }
}

void serviceDeviceBridges() {
    std::lock_guard<std::mutex> hold(gLock);
    for (auto& d : gDevices) {
        if (d->bridge.spec.kind != BridgeSpec::Tcp)
            continue;
        // The session number catches a release and new claim between two passes, when claimedBy is
        // never seen empty. With session 3 and connected 2 the bridge reconnects and connected
        // becomes 3. That happens even if connecting failed, so there is one attempt per claim.
        if (d->claimedBy == nullptr) {
            d->bridge.close(); // unclaimed: no session, nothing to send
        } else if (d->connected != d->session) {
            // the new holder's first bytes may already wait
            std::string early = d->bridge.toDevice;
            d->inBytes.clear();
            if (!d->bridge.connect())
                say("cannot connect the bridge of %s\n", d->serial);
            d->bridge.toDevice = early;
            d->connected = d->session;
        }
        d->bridge.flush();
    }
}

void readDevice(Device& d) {
    char buf[4096];
    ssize_t n = recv(d.bridge.fd, buf, sizeof buf, 0);
    // Saved at once, because taking the lock may change errno.
    int error = errno;
    std::lock_guard<std::mutex> hold(gLock);
    if (n <= 0) {
        if (n == 0 || (error != EAGAIN && error != EINTR)) {
            // connected still equals session, so the bridge stays closed until the interface is
            // claimed again.
            d.bridge.close();
            if (d.claimedBy != nullptr)
                loseSession(d);
        }
        return;
    }
    d.inBytes.append(buf, static_cast<size_t>(n));
    deliverIn(d);
}

void pumpNode(Node& n, bool fromProgram, bool fromDevice) {
    char buf[4096];
    if (fromProgram) {
        ssize_t k = read(n.master, buf, sizeof buf);
        if (k > 0) {
            // Looped-back bytes return through inBytes in the write loop below. Without a bridge
            // they have been read and are dropped.
            if (n.bridge.spec.kind == BridgeSpec::Loopback)
                n.inBytes.append(buf, k);
            else if (n.bridge.spec.kind == BridgeSpec::Tcp) {
                n.bridge.toDevice.append(buf, k);
                n.bridge.flush();
            }
        }
    }
    // fd is checked again because the flush() above may just have closed the bridge.
    if (fromDevice && n.bridge.fd >= 0) {
        ssize_t k = recv(n.bridge.fd, buf, sizeof buf, 0);
        if (k > 0)
            n.inBytes.append(buf, k);
        else if (k == 0 || (errno != EAGAIN && errno != EINTR))
            n.bridge.close();
    }
    // The master does not block: when the terminal is full the rest stays in inBytes. The main
    // loop calls this for every node on each pass, so it is tried again soon.
    while (!n.inBytes.empty()) {
        ssize_t k = write(n.master, n.inBytes.data(), n.inBytes.size());
        if (k <= 0)
            break;
        n.inBytes.erase(0, static_cast<size_t>(k));
    }
}

} // namespace usbharness
