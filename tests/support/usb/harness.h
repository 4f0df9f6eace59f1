// What the parts of vellicore-usb-harness share: the emulated USB devices, kernel-driver
// nodes and HID devices, their bridges to the simulator, and the helpers every part uses.
// The program itself is described in main.cpp.
#pragma once

#include <umockdev.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <linux/usbdevice_fs.h>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace usbharness {

// ---- shared by every part (main.cpp) ----

extern bool gVerbose;
extern std::atomic<bool> gStop;
extern int gWake[2];  // handler thread -> main loop
extern pid_t gSimPid; // the simulator --sim started; fail() ends it

// Writes the formatted text to standard error when -v was given.
void say(const char* format, const std::string& text);
// Makes the main loop's poll() return (from the handler thread).
void wakeMain();
// Prints why, ends the simulator --sim started and exits with status 125.
[[noreturn]] void fail(const std::string& why);
// v in upper-case hexadecimal, zero-padded to width digits.
std::string hex(unsigned v, int width);
// Decimal, 0x-hexadecimal or octal text; fails the harness when it is not a number.
unsigned number(const std::string& text);
// "KEY=VALUE,KEY,..." as (key, value) pairs; a key without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> splitKeys(const std::string& spec);

// ---- the emulated devices ----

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

    // Connects to spec's host and port (closing any earlier connection), non-blocking with
    // TCP_NODELAY. False when it cannot.
    bool connect();
    // Closes the connection and drops the bytes waiting to be sent.
    void close();
    // Sends what waits while the socket takes it; closes the bridge on a send error.
    void flush();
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
extern std::mutex gLock;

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

extern std::vector<std::unique_ptr<Device>> gDevices;
extern std::vector<std::unique_ptr<Node>> gNodes;
extern std::vector<std::unique_ptr<Hid>> gHids;

// ---- the emulated USB device (usb_device.cpp); the caller holds gLock ----

// Makes the node readable for the program: a finished URB waits.
void signalFinished(Device& d);
// Ends a held URB with status and length and queues it to be reaped.
void finish(Device& d, Urb urb, int status, int length);
// Moves device bytes into waiting IN URBs.
void deliverIn(Device& d);
// Answers an ioctl (umockdev's handler thread).
void complete(UMockdevIoctlClient* client, long result, int error);
// The ioctl's argument of size bytes in *out (to be unreferenced); false after failing the
// ioctl with EFAULT when it cannot be read.
bool resolveArg(UMockdevIoctlClient* client, size_t size, UMockdevIoctlData** out);

// ---- the emulated USB device: set-up (usb_device.cpp) ----

// The KEYS given with --device; fails the harness on an unknown key or without serial=.
std::unique_ptr<Device> parseDevice(const std::string& spec);
// Plugs the device into the test bed with its ioctl handler and its FIFO node.
void addDevice(UMockdevTestbed* bed, Device& d);
// Unplugs a device: its held transfers end with "no device", later ones fail at once.
void unplugDevice(UMockdevTestbed* bed, Device& d);

// ---- the HID device (hid_device.cpp) ----

// Adds the hidraw node and its USB parents to the test bed, with the report handlers.
void addHid(UMockdevTestbed* bed, Hid& h);
// Connects to the simulator's HID socket; false when it cannot.
bool connectHid(Hid& h);
// Takes one report from the simulator for the program's next read.
void readHid(Hid& h);

// ---- bridges and the simulator (bridge.cpp) ----

// The bridge of a sim=, tcp= or loopback key; *known is false for any other key.
BridgeSpec bridgeKey(const std::string& key, const std::string& value, bool* known);
// The KEYS given with --node; fails the harness on an unknown key or without serial=.
std::unique_ptr<Node> parseNode(const std::string& spec);
// Opens the node's pseudo-terminal and links /dev/vellicore.SERIAL in the test bed to it.
void addNode(UMockdevTestbed* bed, Node& n);

struct Sim {
    pid_t pid = -1;
    std::string control;
    std::map<std::string, std::pair<std::string, int>> tcp; // serial -> address, port
    std::map<std::string, std::string> hid;                 // bootloader -> HID socket
    int controlFd = -1;                                     // for presence queries
};

// Starts vellicore-sim on config with its status and control sockets in dir and waits until
// it is ready; fails the harness when it ends or does not get ready.
Sim startSim(const std::string& config, const std::string& dir);
// Fills in the host and port of a sim= bridge; fails when the simulator has no such device.
void resolveBridge(BridgeSpec& b, const Sim& sim);
// Plugs in and unplugs the devices that follow a simulated device's presence.
void followPresence(UMockdevTestbed* bed, Sim& sim);
// Connects each claimed device's bridge for its new session and closes unclaimed ones.
void serviceDeviceBridges();
// Bytes from a device's bridge to its waiting IN transfers.
void readDevice(Device& d);
// Moves bytes between a node's program side and its bridge.
void pumpNode(Node& n, bool fromProgram, bool fromDevice);

} // namespace usbharness
