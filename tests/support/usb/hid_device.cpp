// The emulated USB HID device of the i.MX ROM bootloader: a hidraw node whose reads and
// writes are reports, bridged to the simulator's HID socket one report per datagram.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/hidraw.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace usbharness {

namespace {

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

// Answers the three hidraw queries about the device itself. TRUE tells umockdev that the ioctl has
// been dealt with, FALSE that this handler does not know it.
gboolean onHidIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    // Runs without gLock: it reads only vendor and product, which main() sets before addHid() and
    // nothing changes afterwards.
    Hid& h = *static_cast<Hid*>(user);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* v = nullptr;
    if (request == HIDIOCGRDESCSIZE) {
        // When resolveArg() returns false it has already failed the ioctl, so the handler still
        // returns TRUE and must not answer a second time.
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
            // The whole descriptor is copied whatever size the program put in the structure; size
            // tells it how many bytes of value count.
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
            // The kernel's structure has signed 16-bit ids. An id such as 0x8001 turns negative
            // here but keeps its bits, so a program reading it as unsigned gets 0x8001 back.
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
    // The lock keeps readHid() on the main thread from closing h.fd between the check and the
    // send.
    std::lock_guard<std::mutex> hold(gLock);
    h.writes++;
    // fd is -1 once the simulator has hung up. MSG_DONTWAIT matters because this thread serves all
    // devices: a full socket fails the write with EIO rather than stopping the others.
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
    // An empty queue gives EAGAIN at once, even to a program that opened the node for blocking
    // reads, since the handler thread must not wait.
    if (h.reports.empty()) {
        complete(client, -1, EAGAIN);
        return TRUE;
    }
    std::string r = h.reports.front();
    h.reports.pop_front();
    // The program's read is answered from the queue and does not touch the terminal. Without this
    // the token would stay there, and poll() would report a report that is already gone.
    char token;
    (void)!read(h.slave, &token, 1);
    // A report longer than the program's buffer is cut and its rest is lost, as it has left the
    // queue: 64 bytes read into 16 give the first 16.
    size_t n = std::min(r.size(), static_cast<size_t>(arg->data_len));
    std::memcpy(arg->data, r.data(), n);
    h.reads++;
    complete(client, static_cast<long>(n), 0);
    return TRUE;
}

} // namespace

void addHid(UMockdevTestbed* bed, Hid& h) {
    h.devnode = "/dev/hidraw" + std::to_string(h.index);
    h.handler = umockdev_ioctl_base_new();
    // The handlers keep the address of h, so the Hid must not move while they are connected.
    // main() holds it in a unique_ptr, and moving that into gHids leaves the object in place.
    g_signal_connect(h.handler, "handle-ioctl", G_CALLBACK(onHidIoctl), &h);
    g_signal_connect(h.handler, "handle-read", G_CALLBACK(onHidRead), &h);
    g_signal_connect(h.handler, "handle-write", G_CALLBACK(onHidWrite), &h);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, h.devnode.c_str(), h.handler, &error))
        fail(std::string("cannot attach hidraw handler: ") + error->message);

    // usb_device -> usb_interface -> hid -> hidraw, written out whole: the test bed's
    // own parent check looks at the real /sys, which this process does not redirect
    std::string vid = hex(h.vendor, 4), pid = hex(h.product, 4);
    // With index 0 and the default ids the names are port "1-100", interface "1-100:1.0", HID
    // device "0003:1FC9:0130.0001" and node "hidraw0". The index keeps these apart for several
    // devices.
    std::string port = "1-" + std::to_string(100 + h.index);
    std::string devnum = hex(static_cast<unsigned>(200 + h.index), 0);
    std::string usb = "/devices/hidbus/usb1/" + port;
    std::string iface = usb + "/" + port + ":1.0";
    std::string hid =
        iface + "/0003:" + vid + ":" + pid + "." + hex(static_cast<unsigned>(h.index + 1), 4);
    std::string raw = hid + "/hidraw/hidraw" + std::to_string(h.index);
    // Two digits per byte with nothing between them, the form the test bed's H: lines take: bytes
    // 1 and 10 become "010A".
    auto hexBytes = [](const uint8_t* p, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += hex(p[i], 2);
        return out;
    };
    // The ids are stored low byte first, so vendor 0x1FC9 becomes 0xC9, 0x1F. The report
    // descriptor's length is taken with sizeof and so follows the array; it has to fit in one
    // byte.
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
    // Four records in umockdev's text format, parents first, each ended by an empty line. PRODUCT
    // has the ids without leading zeros (1FC9/130/1), while HID_ID pads them to eight digits
    // (0003:00001FC9:00000130). The link ../.. leads from the hidraw directory up to its HID
    // device.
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
    // O_NONBLOCK keeps onHidRead() from hanging if no token is there, and O_NOCTTY keeps the
    // terminal from becoming the harness's controlling one.
    h.slave = pts ? open(pts, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (h.slave < 0)
        fail("cannot open the hidraw node's terminal");
    // In line mode a lone byte would stay hidden until a line end came. The setting belongs to the
    // terminal, so it also holds for the program's own open of the node.
    termios t{};
    tcgetattr(h.slave, &t);
    cfmakeraw(&t);
    tcsetattr(h.slave, TCSANOW, &t);
    say("emulated HID device %s\n", h.rom + " at " + h.devnode);
}

bool connectHid(Hid& h) {
    if (h.fd >= 0)
        close(h.fd);
    // SOCK_SEQPACKET keeps message borders, so one send() or recv() is exactly one report and no
    // length has to go with it.
    h.fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating zero needs room too: Linux has 108 bytes here, so a path may have at most
    // 107 characters.
    if (h.socket.size() >= sizeof a.sun_path)
        return false;
    std::strcpy(a.sun_path, h.socket.c_str());
    if (h.fd < 0 || ::connect(h.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (h.fd >= 0)
            close(h.fd);
        // With -1 the main loop leaves this device out and onHidWrite() answers EIO.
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
    // After a hang-up nothing connects again. Reports already queued can still be read; after them
    // reads give EAGAIN, and writes fail with EIO.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(h.fd);
        h.fd = -1;
        return;
    }
    if (n < 0)
        return;
    // Report and token are added under one hold of gLock, so onHidRead() never finds one without
    // the other. The token's value does not matter, only that a byte waits.
    h.reports.emplace_back(buf, static_cast<size_t>(n));
    char token = 0;
    (void)!write(h.master, &token, 1);
}

} // namespace usbharness
