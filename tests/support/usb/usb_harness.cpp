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
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kMaxOutSizes = 64;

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

struct BridgeSpec {
    enum Kind { None, Loopback, Tcp } kind = None;
    std::string simSerial; // resolved to host/port once the simulator is up
    std::string host;
    int port = 0;
};

// A TCP connection to a simulated device; used by the main thread only.
struct Bridge {
    BridgeSpec spec;
    int fd = -1;
    std::string toDevice; // bytes waiting to be sent

    bool connect() {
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
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return true;
    }
    void close() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
        toDevice.clear();
    }
    void flush() {
        while (fd >= 0 && !toDevice.empty()) {
            ssize_t n = send(fd, toDevice.data(), toDevice.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    return;
                }
                close();
                return;
            }
            toDevice.erase(0, static_cast<size_t>(n));
        }
    }
};

// A submitted URB held until it is finished and reaped.
struct Urb {
    UMockdevIoctlData* data = nullptr;   // the usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr; // its transfer buffer
    UMockdevIoctlClient* client = nullptr;
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    void release() {
        if (buffer)
            g_object_unref(buffer);
        if (data)
            g_object_unref(data);
        buffer = data = nullptr;
    }
};

// Everything below is guarded by gLock: the handler thread and the main loop share it.
std::mutex gLock;

struct Device {
    std::string serial;
    unsigned vendor = VELLICORE_USB_VENDOR_ID;
    unsigned product = 0x0021;
    unsigned packet = 512;
    bool linkInterface = true;
    Bridge bridge;
    int index = 0;
    std::string devnode;  // /dev/bus/usb/001/NNN
    std::string fifoPath; // the node in the test bed
    int fifo = -1;        // read and write end of the node's FIFO
    bool fifoFull = false;
    UMockdevIoctlBase* handler = nullptr;
    std::string appear;  // simulated device whose presence this device follows
    std::string syspath; // in the test bed, while plugged in
    bool gone = false;   // unplugged: every new transfer fails
    // The simulated device ended the claimed session (it restarted or rebooted): like a
    // device that drops off the bus, the claiming program's transfers fail until it
    // releases the interface.
    bool sessionLost = false;

    std::deque<Urb> pendingIn; // bulk IN waiting for bytes
    std::deque<Urb> finished;  // waiting to be reaped
    std::string inBytes;       // from the device, not yet delivered
    bool haltIn = false, haltOut = false;
    int ioErrors = 0;
    UMockdevIoctlClient* claimedBy = nullptr;
    uint64_t session = 0;   // claims so far: each claim starts a new bridge session
    uint64_t connected = 0; // the session the bridge belongs to (main loop)
    uint64_t claims = 0, releases = 0, busyRefusals = 0, clearIn = 0, clearOut = 0;
    uint64_t inTransfers = 0, outTransfers = 0;
    std::deque<size_t> outSizes;
};

struct Node {
    std::string serial;
    Bridge bridge;
    int master = -1;
    int slave = -1;
    std::string inBytes; // from the device, for the program
};

// An emulated USB HID device (the i.MX ROM bootloader's): a hidraw node whose reads and
// writes are reports, bridged to the simulator's HID socket.
struct Hid {
    std::string rom, serial;
    unsigned vendor = 0x1FC9, product = 0x0130;
    int index = 0;
    std::string devnode; // /dev/hidrawN
    std::string socket;  // the simulator's HID socket
    int fd = -1;         // SOCK_SEQPACKET to the simulator
    int master = -1;     // the node's pseudo-terminal, test side (umockdev's)
    int slave = -1;      // its program side, opened here to take back tokens
    UMockdevIoctlBase* handler = nullptr;
    std::deque<std::string> reports; // from the device, not yet read
    uint64_t writes = 0, reads = 0;
};

std::vector<std::unique_ptr<Device>> gDevices;
std::vector<std::unique_ptr<Node>> gNodes;
std::vector<std::unique_ptr<Hid>> gHids;

// --- the node's FIFO: ready for the program only while a finished URB waits ---

void fillFifo(Device& d) {
    static const char zeros[kPage] = {};
    while (write(d.fifo, zeros, kPage) == static_cast<ssize_t>(kPage)) {
    }
    d.fifoFull = true;
}

void signalFinished(Device& d) {
    if (d.fifoFull) {
        char page[kPage];
        (void)!read(d.fifo, page, kPage);
        d.fifoFull = false;
    }
}

void finish(Device& d, Urb urb, int status, int length) {
    urb.urb()->status = status;
    urb.urb()->actual_length = length;
    d.finished.push_back(urb);
    signalFinished(d);
}

// Moves device bytes into waiting IN URBs.
void deliverIn(Device& d) {
    while (!d.pendingIn.empty() && !d.inBytes.empty()) {
        Urb urb = d.pendingIn.front();
        d.pendingIn.pop_front();
        size_t n = std::min(d.inBytes.size(), static_cast<size_t>(urb.buffer->data_len));
        std::memcpy(urb.buffer->data, d.inBytes.data(), n);
        d.inBytes.erase(0, n);
        finish(d, urb, 0, static_cast<int>(n));
    }
}

// --- descriptors ---

std::vector<uint8_t> descriptors(const Device& d) {
    uint8_t lo = static_cast<uint8_t>(d.packet & 0xFF), hi = static_cast<uint8_t>(d.packet >> 8);
    std::vector<uint8_t> b = {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(d.vendor & 0xFF),
                              static_cast<uint8_t>(d.vendor >> 8),
                              static_cast<uint8_t>(d.product & 0xFF),
                              static_cast<uint8_t>(d.product >> 8), 0x00, 0x01, 0, 0, 3, 1,
                              // configuration, one interface with a bulk IN and a bulk OUT endpoint
                              9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF,
                              static_cast<uint8_t>(d.linkInterface ? 0x88 : 0x00),
                              static_cast<uint8_t>(d.linkInterface ? 0x10 : 0x00), 0, 7, 5, 0x81,
                              0x02, lo, hi, 0, 7, 5, 0x01, 0x02, lo, hi, 0};
    return b;
}

// String descriptor `index` (0: languages); empty when there is none.
std::vector<uint8_t> stringDescriptor(const Device& d, unsigned index) {
    if (index == 0) {
        return {4, 3, 0x09, 0x04};
    }
    if (index != 3) {
        return {};
    }
    std::vector<uint8_t> s = {static_cast<uint8_t>(2 + 2 * d.serial.size()), 3};
    for (char c : d.serial) {
        s.push_back(static_cast<uint8_t>(c));
        s.push_back(0);
    }
    return s;
}

// --- ioctl handlers (umockdev's thread; never wait) ---

void complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

bool resolveArg(UMockdevIoctlClient* client, size_t size, UMockdevIoctlData** out) {
    GError* error = nullptr;
    *out = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (*out == nullptr) {
        g_clear_error(&error);
        complete(client, -1, EFAULT);
        return false;
    }
    return true;
}

void submitUrb(Device& d, UMockdevIoctlClient* client) {
    UMockdevIoctlData* data = nullptr;
    if (!resolveArg(client, sizeof(usbdevfs_urb), &data)) {
        return;
    }
    auto* u = reinterpret_cast<usbdevfs_urb*>(data->data);
    GError* error = nullptr;
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length), &error);
    if (buffer == nullptr) {
        g_clear_error(&error);
        g_object_unref(data);
        complete(client, -1, EFAULT);
        return;
    }
    Urb urb{data, buffer, client};
    std::lock_guard<std::mutex> hold(gLock);
    bool in = (u->endpoint & 0x80) != 0;
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        // string descriptors only: GET_DESCRIPTOR(STRING, index)
        const uint8_t* setup = buffer->data;
        std::vector<uint8_t> s;
        if (buffer->data_len >= 8 && setup[0] == 0x80 && setup[1] == 6 && setup[3] == 3) {
            s = stringDescriptor(d, setup[2]);
        }
        if (s.empty()) {
            finish(d, urb, -EPIPE, 0);
        } else {
            size_t want = static_cast<size_t>(setup[6] | (setup[7] << 8));
            size_t n = std::min({s.size(), want, static_cast<size_t>(buffer->data_len - 8)});
            std::memcpy(buffer->data + 8, s.data(), n);
            finish(d, urb, 0, static_cast<int>(n));
        }
    } else if (in) {
        d.inTransfers++;
        if (d.haltIn) {
            finish(d, urb, -EPIPE, 0);
        } else if (d.ioErrors > 0) {
            d.ioErrors--;
            finish(d, urb, -EPROTO, 0);
        } else {
            d.pendingIn.push_back(urb);
            deliverIn(d);
        }
    } else {
        d.outTransfers++;
        if (d.haltOut) {
            finish(d, urb, -EPIPE, 0);
        } else {
            std::string bytes(reinterpret_cast<char*>(buffer->data),
                              static_cast<size_t>(u->buffer_length));
            d.outSizes.push_back(bytes.size());
            if (d.outSizes.size() > kMaxOutSizes)
                d.outSizes.pop_front();
            if (d.bridge.spec.kind == BridgeSpec::Loopback) {
                d.inBytes += bytes;
                deliverIn(d);
            } else if (d.bridge.spec.kind == BridgeSpec::Tcp) {
                d.bridge.toDevice += bytes;
                wakeMain();
            }
            finish(d, urb, 0, u->buffer_length);
        }
    }
    complete(client, 0, 0);
}

void reapUrb(Device& d, UMockdevIoctlClient* client) {
    std::unique_lock<std::mutex> hold(gLock);
    auto it = std::find_if(d.finished.begin(), d.finished.end(),
                           [client](const Urb& u) { return u.client == client; });
    if (it == d.finished.end()) {
        hold.unlock();
        complete(client, -1, EAGAIN);
        return;
    }
    Urb urb = *it;
    d.finished.erase(it);
    if (d.finished.empty()) {
        fillFifo(d);
    }
    hold.unlock();
    UMockdevIoctlData* ptr = nullptr;
    if (!resolveArg(client, sizeof(void*), &ptr)) {
        urb.release();
        return;
    }
    umockdev_ioctl_data_set_ptr(ptr, 0, urb.data);
    complete(client, 0, 0);
    g_object_unref(ptr);
    urb.release();
}

void discardUrb(Device& d, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    gulong address = 0;
    if (arg->data_len >= static_cast<gint>(sizeof(gulong))) {
        std::memcpy(&address, arg->data, sizeof address);
    }
    std::lock_guard<std::mutex> hold(gLock);
    auto it = std::find_if(d.pendingIn.begin(), d.pendingIn.end(),
                           [&](const Urb& u) { return u.data->client_addr == address; });
    if (it == d.pendingIn.end()) {
        complete(client, -1, EINVAL); // already finished
        return;
    }
    Urb urb = *it;
    d.pendingIn.erase(it);
    finish(d, urb, -ENOENT, 0);
    complete(client, 0, 0);
}

// Drops what a vanished client left behind; the caller holds gLock.
void forgetClient(Device& d, UMockdevIoctlClient* client) {
    for (auto* q : {&d.pendingIn, &d.finished}) {
        for (auto it = q->begin(); it != q->end();) {
            if (it->client == client) {
                it->release();
                it = q->erase(it);
            } else {
                ++it;
            }
        }
    }
    if (d.claimedBy == client) {
        d.claimedBy = nullptr;
        d.sessionLost = false;
        d.releases++;
        wakeMain();
    }
}

unsigned argValue(UMockdevIoctlClient* client, bool* ok) {
    UMockdevIoctlData* v = nullptr;
    *ok = resolveArg(client, sizeof(unsigned), &v);
    unsigned value = 0;
    if (*ok) {
        std::memcpy(&value, v->data, sizeof value);
        g_object_unref(v);
    }
    return value;
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Device& d = *static_cast<Device*>(user);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    bool ok = true;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* v = nullptr;
        if (resolveArg(client, sizeof(uint32_t), &v)) {
            uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                            USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(v->data, &caps, sizeof caps);
            complete(client, 0, 0);
            g_object_unref(v);
        }
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        argValue(client, &ok);
        if (!ok)
            return TRUE;
        std::lock_guard<std::mutex> hold(gLock);
        if (d.claimedBy != nullptr && d.claimedBy != client) {
            d.busyRefusals++;
            complete(client, -1, EBUSY);
            return TRUE;
        }
        if (d.claimedBy == nullptr) {
            d.claimedBy = client;
            d.claims++;
            d.session++;
            d.sessionLost = false;
            wakeMain();
        }
        complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        argValue(client, &ok);
        if (!ok)
            return TRUE;
        std::lock_guard<std::mutex> hold(gLock);
        if (d.claimedBy != client) {
            complete(client, -1, EINVAL);
            return TRUE;
        }
        d.claimedBy = nullptr;
        d.sessionLost = false;
        d.releases++;
        wakeMain();
        complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
        unsigned endpoint = argValue(client, &ok);
        if (!ok)
            return TRUE;
        std::lock_guard<std::mutex> hold(gLock);
        if (endpoint & 0x80) {
            d.haltIn = false;
            d.clearIn++;
        } else {
            d.haltOut = false;
            d.clearOut++;
        }
        complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
    case USBDEVFS_DISCONNECT_CLAIM:
        complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        complete(client, -1, ENODATA);
        return TRUE;
    case USBDEVFS_SUBMITURB: {
        std::unique_lock<std::mutex> hold(gLock);
        if (d.gone || (d.sessionLost && d.claimedBy == client)) {
            hold.unlock();
            complete(client, -1, ENODEV);
            return TRUE;
        }
        hold.unlock();
        submitUrb(d, client);
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        reapUrb(d, client);
        return TRUE;
    case USBDEVFS_DISCARDURB:
        discardUrb(d, client);
        return TRUE;
    default:
        return FALSE;
    }
}

void onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    std::lock_guard<std::mutex> hold(gLock);
    forgetClient(*static_cast<Device*>(user), client);
}

// --- set-up ---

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

BridgeSpec bridgeKey(const std::string& key, const std::string& value, bool* known) {
    BridgeSpec b;
    *known = true;
    if (key == "sim") {
        b.kind = BridgeSpec::Tcp;
        b.simSerial = value;
    } else if (key == "tcp") {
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

std::unique_ptr<Device> parseDevice(const std::string& spec) {
    auto d = std::make_unique<Device>();
    bool haveSerial = false;
    for (auto& [key, value] : splitKeys(spec)) {
        bool bridge = false;
        BridgeSpec b = bridgeKey(key, value, &bridge);
        if (bridge)
            d->bridge.spec = b;
        else if (key == "serial")
            d->serial = value, haveSerial = true;
        else if (key == "vendor")
            d->vendor = number(value);
        else if (key == "product")
            d->product = number(value);
        else if (key == "packet")
            d->packet = number(value);
        else if (key == "interface")
            d->linkInterface = value != "no";
        else if (key == "appear")
            d->appear = value;
        else
            fail("unknown device key: " + key);
    }
    if (!haveSerial)
        fail("a device needs serial=");
    return d;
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

void addDevice(UMockdevTestbed* bed, Device& d) {
    char num[16];
    std::snprintf(num, sizeof num, "%03d", d.index + 2);
    d.devnode = std::string("/dev/bus/usb/001/") + num;

    // handler first: a program may open the device as soon as it appears
    d.handler = umockdev_ioctl_base_new();
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(onIoctl), &d);
    g_signal_connect(d.handler, "client-vanished", G_CALLBACK(onClientVanished), &d);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, d.devnode.c_str(), d.handler, &error)) {
        fail(std::string("cannot attach ioctl handler: ") + error->message);
    }

    std::string name = "1-" + std::to_string(d.index + 1);
    std::string dev = std::to_string(d.index + 2);
    gchar* syspath = umockdev_testbed_add_device(
        bed, "usb", name.c_str(), nullptr,
        // attributes
        "idVendor", hex(d.vendor, 4).c_str(), "idProduct", hex(d.product, 4).c_str(), "serial",
        d.serial.c_str(), "busnum", "1", "devnum", dev.c_str(), "speed", "480",
        "bConfigurationValue", "1", nullptr,
        // properties
        "DEVTYPE", "usb_device", "DEVNAME", d.devnode.c_str(), "BUSNUM", "001", "DEVNUM", num,
        "PRODUCT", (hex(d.vendor, 0) + "/" + hex(d.product, 0) + "/100").c_str(), nullptr);
    if (syspath == nullptr)
        fail("cannot add device " + d.serial);
    std::vector<uint8_t> desc = descriptors(d);
    umockdev_testbed_set_attribute_binary(bed, syspath, "descriptors", desc.data(),
                                          static_cast<gssize>(desc.size()));
    d.syspath = syspath;
    g_free(syspath);

    // the node as a FIFO kept full: poll() then waits for finished URBs
    gchar* root = umockdev_testbed_get_root_dir(bed);
    d.fifoPath = std::string(root) + d.devnode;
    g_free(root);
    unlink(d.fifoPath.c_str());
    gchar* parent = g_path_get_dirname(d.fifoPath.c_str());
    g_mkdir_with_parents(parent, 0755);
    g_free(parent);
    if (mkfifo(d.fifoPath.c_str(), 0666) != 0)
        fail("cannot make FIFO " + d.fifoPath);
    d.fifo = open(d.fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d.fifo < 0)
        fail("cannot open FIFO " + d.fifoPath);
    fillFifo(d);
    say("emulated USB device %s\n", d.serial + " at " + d.devnode);
}

void addNode(UMockdevTestbed* bed, Node& n) {
    char name[256];
    if (openpty(&n.master, &n.slave, name, nullptr, nullptr) != 0)
        fail("cannot open a pty");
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

// Unplugs a device: its held transfers end with "no device", later ones fail at once.
void unplugDevice(UMockdevTestbed* bed, Device& d) {
    {
        std::lock_guard<std::mutex> hold(gLock);
        d.gone = true;
        while (!d.pendingIn.empty()) {
            Urb u = d.pendingIn.front();
            d.pendingIn.pop_front();
            finish(d, u, -ENODEV, 0);
        }
        signalFinished(d); // a program waiting on the node wakes and sees the loss
        d.bridge.close();
    }
    umockdev_testbed_remove_device(bed, d.syspath.c_str());
    say("unplugged %s\n", d.serial + " at " + d.devnode);
}

// --- HID ---

// Vendor page 0xFF00: reports 1 (16 bytes) and 2 (1024 bytes) out, 3 (4) and 4 (64) in.
const uint8_t kHidReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                     //
    0x85, 0x01, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, //
    0x91, 0x02,                                                                   //
    0x85, 0x02, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, //
    0x04, 0x91, 0x02,                                                             //
    0x85, 0x03, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, //
    0x81, 0x02,                                                                   //
    0x85, 0x04, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, //
    0x81, 0x02, 0xC0};

gboolean onHidIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Hid& h = *static_cast<Hid*>(user);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* v = nullptr;
    if (request == HIDIOCGRDESCSIZE) {
        if (resolveArg(client, sizeof(int), &v)) {
            int size = sizeof kHidReportDescriptor;
            std::memcpy(v->data, &size, sizeof size);
            complete(client, 0, 0);
            g_object_unref(v);
        }
        return TRUE;
    }
    if (request == HIDIOCGRDESC) {
        if (resolveArg(client, sizeof(hidraw_report_descriptor), &v)) {
            auto* d = reinterpret_cast<hidraw_report_descriptor*>(v->data);
            d->size = sizeof kHidReportDescriptor;
            std::memcpy(d->value, kHidReportDescriptor, sizeof kHidReportDescriptor);
            complete(client, 0, 0);
            g_object_unref(v);
        }
        return TRUE;
    }
    if (request == HIDIOCGRAWINFO) {
        if (resolveArg(client, sizeof(hidraw_devinfo), &v)) {
            hidraw_devinfo info{};
            info.bustype = 3; // BUS_USB
            info.vendor = static_cast<__s16>(h.vendor);
            info.product = static_cast<__s16>(h.product);
            std::memcpy(v->data, &info, sizeof info);
            complete(client, 0, 0);
            g_object_unref(v);
        }
        return TRUE;
    }
    return FALSE;
}

// A report from the program goes to the simulator as one datagram.
gboolean onHidWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Hid& h = *static_cast<Hid*>(user);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> hold(gLock);
    h.writes++;
    ssize_t n = h.fd < 0 ? -1
                         : send(h.fd, arg->data, static_cast<size_t>(arg->data_len),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0)
        complete(client, -1, EIO);
    else
        complete(client, n, 0);
    return TRUE;
}

// One report per read; the token that made the program's poll() ready is taken back.
gboolean onHidRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Hid& h = *static_cast<Hid*>(user);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> hold(gLock);
    if (h.reports.empty()) {
        complete(client, -1, EAGAIN);
        return TRUE;
    }
    std::string r = h.reports.front();
    h.reports.pop_front();
    char token;
    (void)!read(h.slave, &token, 1);
    size_t n = std::min(r.size(), static_cast<size_t>(arg->data_len));
    std::memcpy(arg->data, r.data(), n);
    h.reads++;
    complete(client, static_cast<long>(n), 0);
    return TRUE;
}

void addHid(UMockdevTestbed* bed, Hid& h) {
    h.devnode = "/dev/hidraw" + std::to_string(h.index);
    h.handler = umockdev_ioctl_base_new();
    g_signal_connect(h.handler, "handle-ioctl", G_CALLBACK(onHidIoctl), &h);
    g_signal_connect(h.handler, "handle-read", G_CALLBACK(onHidRead), &h);
    g_signal_connect(h.handler, "handle-write", G_CALLBACK(onHidWrite), &h);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, h.devnode.c_str(), h.handler, &error))
        fail(std::string("cannot attach hidraw handler: ") + error->message);

    // usb_device -> usb_interface -> hid -> hidraw, written out whole: the test bed's
    // own parent check looks at the real /sys, which this process does not redirect
    std::string vid = hex(h.vendor, 4), pid = hex(h.product, 4);
    std::string port = "1-" + std::to_string(100 + h.index);
    std::string devnum = hex(static_cast<unsigned>(200 + h.index), 0);
    std::string usb = "/devices/hidbus/usb1/" + port;
    std::string iface = usb + "/" + port + ":1.0";
    std::string hid =
        iface + "/0003:" + vid + ":" + pid + "." + hex(static_cast<unsigned>(h.index + 1), 4);
    std::string raw = hid + "/hidraw/hidraw" + std::to_string(h.index);
    auto hexBytes = [](const uint8_t* p, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += hex(p[i], 2);
        return out;
    };
    const uint8_t usbDesc[] = {18,
                               1,
                               0x00,
                               0x02,
                               0,
                               0,
                               0,
                               64,
                               static_cast<uint8_t>(h.vendor),
                               static_cast<uint8_t>(h.vendor >> 8),
                               static_cast<uint8_t>(h.product),
                               static_cast<uint8_t>(h.product >> 8),
                               0x01,
                               0x00,
                               1,
                               2,
                               3,
                               1,
                               9,
                               2,
                               34,
                               0,
                               1,
                               1,
                               0,
                               0xC0,
                               50,
                               9,
                               4,
                               0,
                               0,
                               1,
                               3,
                               0,
                               0,
                               0,
                               9,
                               0x21,
                               0x10,
                               0x01,
                               0,
                               1,
                               0x22,
                               sizeof kHidReportDescriptor,
                               0,
                               7,
                               5,
                               0x81,
                               0x03,
                               64,
                               0,
                               1};
    std::string minor = std::to_string(h.index);
    std::string text =
        "P: " + usb + "\nN: bus/usb/001/" + std::to_string(200 + h.index) +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=" +
        std::to_string(200 + h.index) + "\nE: PRODUCT=" + hex(h.vendor, 0) + "/" +
        hex(h.product, 0) + "/1\nA: idVendor=" + vid + "\nA: idProduct=" + pid +
        "\nA: serial=" + h.serial + "\nA: manufacturer=NXP\nA: product=SE Blank RT Family" +
        "\nA: bcdDevice=0001\nA: busnum=1\nA: devnum=" + std::to_string(200 + h.index) +
        "\nA: speed=12\nH: descriptors=" + hexBytes(usbDesc, sizeof usbDesc) + "\n\nP: " + iface +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=3/0/0" +
        "\nA: bInterfaceNumber=00\nA: bInterfaceClass=03\nA: bInterfaceSubClass=00" +
        "\nA: bInterfaceProtocol=00\n\nP: " + hid + "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:0000" +
        vid + ":0000" + pid + "\nE: HID_NAME=NXP SE Blank RT Family\nE: HID_UNIQ=" + h.serial +
        "\nE: HID_PHYS=usb-hidbus-" + std::to_string(100 + h.index) + "/input0" +
        "\nH: report_descriptor=" + hexBytes(kHidReportDescriptor, sizeof kHidReportDescriptor) +
        "\n\nP: " + raw + "\nN: hidraw" + minor + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=" + h.devnode +
        "\nE: MAJOR=247\nE: MINOR=" + minor + "\nA: dev=247:" + minor + "\nL: device=../..\n";
    (void)devnum;
    if (!umockdev_testbed_add_from_string(bed, text.c_str(), &error))
        fail(std::string("cannot add the HID device: ") + error->message);

    // the node is a pseudo-terminal: raw, so that one token byte makes it readable
    h.master = umockdev_testbed_get_dev_fd(bed, h.devnode.c_str());
    if (h.master < 0)
        fail("the hidraw node has no pseudo-terminal");
    const char* pts = ptsname(h.master);
    h.slave = pts ? open(pts, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (h.slave < 0)
        fail("cannot open the hidraw node's terminal");
    termios t{};
    tcgetattr(h.slave, &t);
    cfmakeraw(&t);
    tcsetattr(h.slave, TCSANOW, &t);
    say("emulated HID device %s\n", h.rom + " at " + h.devnode);
}

bool connectHid(Hid& h) {
    if (h.fd >= 0)
        close(h.fd);
    h.fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (h.socket.size() >= sizeof a.sun_path)
        return false;
    std::strcpy(a.sun_path, h.socket.c_str());
    if (h.fd < 0 || ::connect(h.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (h.fd >= 0)
            close(h.fd);
        h.fd = -1;
        return false;
    }
    fcntl(h.fd, F_SETFL, O_NONBLOCK);
    return true;
}

// Reports from the simulator wait for the program's reads, one token byte each.
void readHid(Hid& h) {
    char buf[4096];
    ssize_t n = recv(h.fd, buf, sizeof buf, 0);
    std::lock_guard<std::mutex> hold(gLock);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(h.fd);
        h.fd = -1;
        return;
    }
    if (n < 0)
        return;
    h.reports.emplace_back(buf, static_cast<size_t>(n));
    char token = 0;
    (void)!write(h.master, &token, 1);
}

// --- the simulator ---

struct Sim {
    pid_t pid = -1;
    std::string control;
    std::map<std::string, std::pair<std::string, int>> tcp; // serial -> address, port
    std::map<std::string, std::string> hid;                 // bootloader -> HID socket
    int controlFd = -1;                                     // for presence queries
};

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
    gSimPid = sim.pid;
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
    if (it == sim.tcp.end())
        fail("the simulator has no TCP device " + b.simSerial);
    b.host = it->second.first;
    b.port = it->second.second;
}

// One line to the simulator's control channel and its answer ("" when it has none).
std::string simCommand(Sim& sim, const std::string& line) {
    if (sim.controlFd < 0) {
        sim.controlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        sim.control.copy(a.sun_path, sizeof a.sun_path - 1);
        timeval tv{2, 0};
        setsockopt(sim.controlFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(sim.controlFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(sim.controlFd);
            sim.controlFd = -1;
            return "";
        }
    }
    std::string msg = line + "\n", reply;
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

// Plugs in and unplugs the devices that follow a simulated device's presence. An
// unplugged device is retired; a fresh copy of it waits to be plugged in again.
void followPresence(UMockdevTestbed* bed, Sim& sim) {
    std::map<std::string, std::string> runsAs; // simulated device -> serial it runs under
    size_t count = gDevices.size();
    for (size_t k = 0; k < count; k++) {
        Device& d = *gDevices[k];
        if (d.appear.empty() || d.gone)
            continue;
        if (!runsAs.count(d.appear)) {
            std::string reply = simCommand(sim, "present " + d.appear);
            std::string serial;
            if (reply.rfind("ok yes serial=", 0) == 0)
                serial = reply.substr(14);
            runsAs[d.appear] = serial;
        }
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

// --- main loop pieces ---

void serviceDeviceBridges() {
    std::lock_guard<std::mutex> hold(gLock);
    for (auto& d : gDevices) {
        if (d->bridge.spec.kind != BridgeSpec::Tcp)
            continue;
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

// The simulated device ended a claimed session: held transfers end with "no device" and
// the claimer's later ones fail until it lets go. The caller holds gLock.
void loseSession(Device& d) {
    d.sessionLost = true;
    while (!d.pendingIn.empty()) {
        Urb u = d.pendingIn.front();
        d.pendingIn.pop_front();
        finish(d, u, -ENODEV, 0);
    }
    signalFinished(d);
}

void readDevice(Device& d) {
    char buf[4096];
    ssize_t n = recv(d.bridge.fd, buf, sizeof buf, 0);
    int error = errno;
    std::lock_guard<std::mutex> hold(gLock);
    if (n <= 0) {
        if (n == 0 || (error != EAGAIN && error != EINTR)) {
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
            if (n.bridge.spec.kind == BridgeSpec::Loopback)
                n.inBytes.append(buf, k);
            else if (n.bridge.spec.kind == BridgeSpec::Tcp) {
                n.bridge.toDevice.append(buf, k);
                n.bridge.flush();
            }
        }
    }
    if (fromDevice && n.bridge.fd >= 0) {
        ssize_t k = recv(n.bridge.fd, buf, sizeof buf, 0);
        if (k > 0)
            n.inBytes.append(buf, k);
        else if (k == 0 || (errno != EAGAIN && errno != EINTR))
            n.bridge.close();
    }
    while (!n.inBytes.empty()) {
        ssize_t k = write(n.master, n.inBytes.data(), n.inBytes.size());
        if (k <= 0)
            break;
        n.inBytes.erase(0, static_cast<size_t>(k));
    }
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

    // the program, with the preload in front of whatever it preloads already
    pid_t child = fork();
    if (child == 0) {
        const char* pre = getenv("LD_PRELOAD");
        std::string preload =
            std::string("libumockdev-preload.so.0") + (pre ? ":" : "") + (pre ? pre : "");
        setenv("LD_PRELOAD", preload.c_str(), 1);
        const char* asan = getenv("ASAN_OPTIONS");
        std::string asanOptions =
            std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
        setenv("VC_USB_HARNESS_CONTROL", control.c_str(), 1);
        if (!sim.control.empty())
            setenv("VC_SIM_CONTROL", sim.control.c_str(), 1);
        execvp(argv[i], argv + i);
        std::fprintf(stderr, "vellicore-usb-harness: cannot run %s\n", argv[i]);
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
