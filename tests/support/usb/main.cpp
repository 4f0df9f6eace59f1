// vellicore-usb-harness: runs a program on Vellicore devices emulated in user space.
//
//   vellicore-usb-harness [-v] [--sim CONFIG | --sim-control SOCKET] [--control SOCKET]
//                         [--device KEYS]... [--node KEYS]... [--hid KEYS]...
//                         -- PROGRAM [ARGS...]
//
// It makes a umockdev test bed with one emulated USB device per --device (usbfs node with
// its ioctls answered here) and one kernel-driver node per --node (a pseudo-terminal behind
// /dev/vellicore.SERIAL), then runs PROGRAM with the umockdev preload, so that PROGRAM's
// libusb and file calls see those devices. It exits with PROGRAM's status.
//
// KEYS is a comma-separated list:
//   serial=TEXT      serial-number string (any text, so that wrong lengths can be tried)
//   vendor=N         vendor id (default: the build's family vendor id)       [--device]
//   product=N        product id (default 0x0021)                             [--device]
//   packet=N         maximum packet size of both bulk endpoints (default 512) [--device]
//   interface=no     no link interface (a vendor interface of another kind)  [--device]
//   sim=SERIAL       bridge to the simulated TCP device SERIAL of --sim
//   tcp=HOST:PORT    bridge to a TCP device
//   loopback         bytes written come back to be read
//   appear=SERIAL    (with --sim or --sim-control) plugged in only while the simulated
//                    device SERIAL runs
//                    and answers under this device's serial number; polled every 100 ms.
//                    Unplugging fails the program's transfers with "no device".
// Without a bridge, written bytes are counted and dropped and reads never complete. When the
// simulated device ends a claimed session (a restart or reboot closes its connection), the
// claiming program's transfers fail with "no device" until it releases the interface, as
// when a rebooting device drops off the bus.
//
// --hid KEYS emulates a USB HID device with a hidraw node, bridged to the HID socket of a
// simulated i.MX ROM bootloader (one report per datagram):
//   rom=NAME         the [imx_sdp] bootloader NAME of --sim
//   socket=PATH      or the HID socket of a bootloader of a simulator running elsewhere
//   serial=TEXT      serial-number string (default empty)
//   vendor=N, product=N  (default 0x1FC9, 0x0130)
// A device's bridge connects when a program claims its interface and closes on release, so
// every session starts fresh on the simulated device; a node's bridge connects at start.
//
// --sim starts vellicore-sim on CONFIG (without its [sim] section) and waits for it;
// --sim-control SOCKET uses the control channel of a simulator that runs already.
//
// The program's environment gets VC_USB_HARNESS_CONTROL (this control socket) and, with
// --sim, VC_SIM_CONTROL (the simulator's). Control commands, one per line, each answered
// with one line beginning with "ok" or "error":
//   ping
//   stall SERIAL in|out    halts the endpoint: transfers fail with a stall until cleared
//   ioerror SERIAL N       the next N bulk IN transfers fail with a protocol error
//   stats SERIAL           ok claimed=0|1 claims=N releases=N busy_refusals=N
//                          clear_halt_in=N clear_halt_out=N in_transfers=N
//                          out_transfers=N out_sizes=A,B,...  (the last 64 OUT sizes)
//   forget SERIAL          clears the OUT sizes
//
// umockdev runs the ioctl handlers on its own thread, one for all devices: they never wait.
// The usbfs node is made a FIFO that is kept full, so the program's poll() reports the node
// ready only when a finished transfer waits to be reaped (a regular file would always be
// ready and libusb would spin).
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace usbharness {

bool gVerbose = false;
std::atomic<bool> gStop{false};
int gWake[2] = {-1, -1}; // handler thread -> main loop

void say(const char* format, const std::string& text) {
    if (gVerbose) {
        std::fprintf(stderr, format, text.c_str());
    }
}

void wakeMain() {
    char c = 1;
    (void)!write(gWake[1], &c, 1);
}

std::mutex gLock;

std::vector<std::unique_ptr<Device>> gDevices;
std::vector<std::unique_ptr<Node>> gNodes;
std::vector<std::unique_ptr<Hid>> gHids;

std::string hex(unsigned v, int width) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", width, v);
    return b;
}

pid_t gSimPid = -1;

[[noreturn]] void fail(const std::string& why) {
    if (gSimPid > 0) {
        kill(gSimPid, SIGTERM); // nothing of ours outlives the harness
        waitpid(gSimPid, nullptr, 0);
    }
    std::fprintf(stderr, "vellicore-usb-harness: %s\n", why.c_str());
    std::exit(125);
}

unsigned number(const std::string& text) {
    try {
        return static_cast<unsigned>(std::stoul(text, nullptr, 0));
    } catch (...) {
        fail("not a number: " + text);
    }
}

std::vector<std::pair<std::string, std::string>> splitKeys(const std::string& spec) {
    std::vector<std::pair<std::string, std::string>> keys;
    std::stringstream in(spec);
    std::string item;
    while (std::getline(in, item, ',')) {
        auto eq = item.find('=');
        keys.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    return keys;
}

} // namespace usbharness

using namespace usbharness;

namespace {

// --- control channel ---

Device* findDevice(const std::string& serial) {
    for (auto& d : gDevices)
        if (d->serial == serial)
            return d.get();
    return nullptr;
}

std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, serial, arg;
    in >> verb >> serial >> arg;
    if (verb == "ping")
        return "ok";
    Device* d = findDevice(serial);
    if (d == nullptr)
        return "error unknown device";
    std::lock_guard<std::mutex> hold(gLock);
    if (verb == "stall" && (arg == "in" || arg == "out")) {
        (arg == "in" ? d->haltIn : d->haltOut) = true;
        if (arg == "in") {
            while (!d->pendingIn.empty()) {
                Urb u = d->pendingIn.front();
                d->pendingIn.pop_front();
                finish(*d, u, -EPIPE, 0);
            }
        }
        return "ok";
    }
    if (verb == "ioerror") {
        d->ioErrors = static_cast<int>(std::strtol(arg.c_str(), nullptr, 10));
        return "ok";
    }
    if (verb == "forget") {
        d->outSizes.clear();
        return "ok";
    }
    if (verb == "stats") {
        std::ostringstream o;
        o << "ok claimed=" << (d->claimedBy ? 1 : 0) << " claims=" << d->claims
          << " releases=" << d->releases << " busy_refusals=" << d->busyRefusals
          << " clear_halt_in=" << d->clearIn << " clear_halt_out=" << d->clearOut
          << " in_transfers=" << d->inTransfers << " out_transfers=" << d->outTransfers
          << " out_sizes=";
        for (size_t i = 0; i < d->outSizes.size(); i++)
            o << (i ? "," : "") << d->outSizes[i];
        return o.str();
    }
    return "error unknown command";
}

int listenUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        fail("control path too long");
    std::strcpy(a.sun_path, path.c_str());
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
        fail("cannot listen on " + path);
    return fd;
}

void onSignal(int) {
    gStop = true;
    wakeMain();
}

void usage() {
    std::fputs(
        "usage: vellicore-usb-harness [-v] [--sim CONFIG] [--control SOCKET]\n"
        "         [--sim-control SOCKET] [--device KEYS]... [--node KEYS]... [--hid KEYS]...\n"
        "         -- PROGRAM [ARGS...]\n",
        stderr);
    std::exit(125);
}

} // namespace

int main(int argc, char** argv) {
    std::string simConfig, simControl, control;
    std::vector<std::string> deviceSpecs, nodeSpecs, hidSpecs;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "-v")
            gVerbose = true;
        else if (a == "--sim" && i + 1 < argc)
            simConfig = argv[++i];
        else if (a == "--sim-control" && i + 1 < argc)
            simControl = argv[++i];
        else if (a == "--control" && i + 1 < argc)
            control = argv[++i];
        else if (a == "--device" && i + 1 < argc)
            deviceSpecs.push_back(argv[++i]);
        else if (a == "--node" && i + 1 < argc)
            nodeSpecs.push_back(argv[++i]);
        else if (a == "--hid" && i + 1 < argc)
            hidSpecs.push_back(argv[++i]);
        else
            usage();
    }
    if (i >= argc)
        usage();

    char dirTemplate[] = "/tmp/vcusb.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr)
        fail("cannot make a temporary directory");
    std::string dir = dirTemplate;
    if (control.empty())
        control = dir + "/harness.ctl";
    if (pipe2(gWake, O_NONBLOCK | O_CLOEXEC) != 0)
        fail("cannot make a pipe");
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    Sim sim;
    if (!simConfig.empty())
        sim = startSim(simConfig, dir);
    else if (!simControl.empty())
        sim.control = simControl;

    // the emulated devices and nodes
    UMockdevTestbed* bed = umockdev_testbed_new();
    for (auto& s : deviceSpecs) {
        gDevices.push_back(parseDevice(s));
        gDevices.back()->index = static_cast<int>(gDevices.size()) - 1;
        resolveBridge(gDevices.back()->bridge.spec, sim);
        if (!gDevices.back()->appear.empty() && sim.control.empty())
            fail("appear= needs --sim or --sim-control");
        if (gDevices.back()->appear.empty())
            addDevice(bed, *gDevices.back());
    }
    for (auto& s : hidSpecs) {
        auto h = std::make_unique<Hid>();
        for (auto& [key, value] : splitKeys(s)) {
            if (key == "rom")
                h->rom = value;
            else if (key == "socket")
                h->socket = value;
            else if (key == "serial")
                h->serial = value;
            else if (key == "vendor")
                h->vendor = number(value);
            else if (key == "product")
                h->product = number(value);
            else
                fail("unknown hid key: " + key);
        }
        if (h->socket.empty() && !sim.hid.count(h->rom))
            fail("the simulator has no HID bootloader " + h->rom);
        if (h->socket.empty())
            h->socket = sim.hid[h->rom];
        h->index = static_cast<int>(gHids.size());
        addHid(bed, *h);
        if (!connectHid(*h))
            fail("cannot connect to the HID socket of " + h->rom);
        gHids.push_back(std::move(h));
    }
    bool following = false;
    for (auto& d : gDevices)
        following = following || !d->appear.empty();
    if (following)
        followPresence(bed, sim);
    auto nextPresence = std::chrono::steady_clock::now();
    for (auto& s : nodeSpecs) {
        gNodes.push_back(parseNode(s));
        Node& n = *gNodes.back();
        resolveBridge(n.bridge.spec, sim);
        addNode(bed, n);
        if (n.bridge.spec.kind == BridgeSpec::Tcp && !n.bridge.connect())
            fail("cannot connect the node bridge of " + n.serial);
    }
    int listener = listenUnix(control);

    // the program, with the preload in front of whatever it preloads already; its
    // environment is made before the fork (the bed's threads may hold the allocator's lock
    // then, so the child only execs)
    const char* pre = getenv("LD_PRELOAD");
    const char* asan = getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    env["LD_PRELOAD"] =
        std::string("libumockdev-preload.so.0") + (pre ? ":" : "") + (pre ? pre : "");
    env["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
    env["VC_USB_HARNESS_CONTROL"] = control;
    if (!sim.control.empty())
        env["VC_SIM_CONTROL"] = sim.control;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& kv : envStrings)
        envp.push_back(kv.data());
    envp.push_back(nullptr);
    const std::string cannotRun =
        std::string("vellicore-usb-harness: cannot run ") + argv[i] + "\n";
    pid_t child = fork();
    if (child == 0) {
        execvpe(argv[i], argv + i, envp.data());
        [[maybe_unused]] ssize_t n = write(2, cannotRun.data(), cannotRun.size());
        _exit(127);
    }

    // serve until the program ends
    std::vector<int> clients;
    std::map<int, std::string> partial;
    int status = 0;
    bool ended = false;
    while (!ended) {
        if (following && std::chrono::steady_clock::now() >= nextPresence) {
            followPresence(bed, sim);
            nextPresence = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
        serviceDeviceBridges();
        std::vector<pollfd> fds = {{gWake[0], POLLIN, 0}, {listener, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        size_t devFirst = fds.size();
        {
            std::lock_guard<std::mutex> hold(gLock);
            for (auto& d : gDevices)
                fds.push_back({d->bridge.fd, POLLIN, 0});
        }
        size_t nodeFirst = fds.size();
        for (auto& n : gNodes) {
            fds.push_back({n->master, POLLIN, 0});
            fds.push_back({n->bridge.fd, POLLIN, 0});
        }
        size_t hidFirst = fds.size();
        for (auto& h : gHids)
            fds.push_back({h->fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 50);
        for (size_t k = 0; k < gHids.size(); k++)
            if (fds[hidFirst + k].fd >= 0 && (fds[hidFirst + k].revents & (POLLIN | POLLHUP)))
                readHid(*gHids[k]);

        if (fds[0].revents) {
            char drain[64];
            while (read(gWake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                clients.push_back(c);
        }
        for (size_t k = 0; k < clients.size(); k++) {
            if (!(fds[2 + k].revents & (POLLIN | POLLHUP)))
                continue;
            int c = clients[k];
            char buf[512];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) {
                close(c);
                partial.erase(c);
                clients[k] = -1;
                continue;
            }
            partial[c].append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = partial[c].find('\n')) != std::string::npos) {
                std::string reply = command(partial[c].substr(0, nl)) + "\n";
                partial[c].erase(0, nl + 1);
                (void)!write(c, reply.data(), reply.size());
            }
        }
        clients.erase(std::remove(clients.begin(), clients.end(), -1), clients.end());
        for (size_t k = 0; k < gDevices.size(); k++) {
            if (fds[devFirst + k].fd >= 0 &&
                (fds[devFirst + k].revents & (POLLIN | POLLHUP | POLLERR)))
                readDevice(*gDevices[k]);
        }
        for (size_t k = 0; k < gNodes.size(); k++) {
            bool fromProgram = fds[nodeFirst + 2 * k].revents & POLLIN;
            bool fromDevice = fds[nodeFirst + 2 * k + 1].fd >= 0 &&
                              (fds[nodeFirst + 2 * k + 1].revents & (POLLIN | POLLHUP | POLLERR));
            pumpNode(*gNodes[k], fromProgram, fromDevice);
        }
        if (gStop)
            kill(child, SIGTERM);
        ended = waitpid(child, &status, WNOHANG) == child;
    }

    // tear down
    for (int c : clients)
        close(c);
    close(listener);
    unlink(control.c_str());
    if (sim.pid > 0) {
        kill(sim.pid, SIGTERM);
        waitpid(sim.pid, nullptr, 0);
    }
    if (sim.controlFd >= 0)
        close(sim.controlFd);
    for (auto& h : gHids)
        if (h->fd >= 0)
            close(h->fd);
    for (auto& d : gDevices) {
        std::lock_guard<std::mutex> hold(gLock);
        for (auto* q : {&d->pendingIn, &d->finished})
            for (auto& u : *q)
                u.release();
        d->bridge.close();
    }
    g_object_unref(bed);
    for (const char* f : {"/sim.status", "/sim.ctl", "/harness.ctl"})
        unlink((dir + f).c_str());
    rmdir(dir.c_str());
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
