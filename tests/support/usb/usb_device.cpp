// The emulated USB device: a usbfs node whose ioctls are answered here, its transfers held
// as URBs until bytes from the bridge finish them.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbharness {

namespace {

// Turns the usbfs requests of a program under umockdev into operations on a Device and its two URB
// queues. onIoctl dispatches each request; a submitted URB either goes straight to finished or
// waits in pendingIn until deliverIn, a discard or an unplug ends it, and reapUrb hands it back.
// The queues, halt flags, claim and bridge buffers are shared with the main loop under gLock,
// which finish, deliverIn and signalFinished expect their caller to hold. A device is built by
// parseDevice, needs its index before addDevice publishes it, and ends with unplugDevice.
constexpr size_t kPage = 4096;
// Bounds the history of OUT transfer sizes: the 65th entry pushes out the oldest.
constexpr size_t kMaxOutSizes = 64;

// Writes whole pages until the non-blocking FIFO refuses one, so a 64 KiB FIFO takes 16 pages and
// the 17th write ends the loop. A full FIFO is not writable, which keeps a program polling for
// POLLOUT asleep. The content is irrelevant; only the fill level carries meaning.
void fillFifo(Device& d) {
    static const char zeros[kPage] = {};
    while (write(d.fifo, zeros, kPage) == static_cast<ssize_t>(kPage)) {
    }
    d.fifoFull = true;
}

// --- descriptors ---

std::vector<uint8_t> descriptors(const Device& d) {
    // USB descriptors store 16-bit values low byte first: a packet size of 512 (0x0200) gives lo
    // 0x00 and hi 0x02. Both bulk endpoints get the same pair.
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
    // The serial number is the only text offered; submitUrb turns the empty result for another
    // index into a stall.
    if (index != 3) {
        return {};
    }
    // The text is sent as UTF-16LE after a length byte and a type byte: serial "AB" gives length 2
    // + 2 * 2 = 6, then 3, 'A', 0, 'B', 0. Each char becomes one code unit, so this is exact for
    // ASCII.
    std::vector<uint8_t> s = {static_cast<uint8_t>(2 + 2 * d.serial.size()), 3};
    for (char c : d.serial) {
        s.push_back(static_cast<uint8_t>(c));
        s.push_back(0);
    }
    return s;
}

// Takes references to the URB and its buffer, then finishes or queues it. A transfer that fails
// still makes the ioctl succeed: the error goes into the URB's status and the program learns it
// when reaping. Takes gLock itself, so the caller must not hold it.
void submitUrb(Device& d, UMockdevIoctlClient* client) {
    UMockdevIoctlData* data = nullptr;
    if (!resolveArg(client, sizeof(usbdevfs_urb), &data)) {
        return;
    }
    auto* u = reinterpret_cast<usbdevfs_urb*>(data->data);
    GError* error = nullptr;
    // The buffer can be resolved only after the URB, because its pointer and length are fields of
    // that struct.
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length), &error);
    if (buffer == nullptr) {
        g_clear_error(&error);
        g_object_unref(data);
        complete(client, -1, EFAULT);
        return;
    }
    // From here the URB owns both references; they are dropped when it is reaped or when its
    // client vanishes.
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
        // Any control request other than a known string leaves s empty and ends as a stall,
        // reported as EPIPE.
        if (s.empty()) {
            finish(d, urb, -EPIPE, 0);
        } else {
            // The reply goes behind the 8 setup bytes and is cut to the shortest of descriptor,
            // requested length and room. With a 6-byte descriptor, a request for 255 and a
            // 263-byte buffer, n is min(6, 255, 255) = 6; the reported length leaves out the setup
            // bytes. The subtraction cannot go negative, since s is filled only when data_len is
            // at least 8.
            size_t want = static_cast<size_t>(setup[6] | (setup[7] << 8));
            size_t n = std::min({s.size(), want, static_cast<size_t>(buffer->data_len - 8)});
            std::memcpy(buffer->data + 8, s.data(), n);
            finish(d, urb, 0, static_cast<int>(n));
        }
    } else if (in) {
        d.inTransfers++;
        // The halt is tested first, so injected I/O errors are not used up while the endpoint is
        // stalled.
        if (d.haltIn) {
            finish(d, urb, -EPIPE, 0);
        } else if (d.ioErrors > 0) {
            d.ioErrors--;
            finish(d, urb, -EPROTO, 0);
        } else {
            // Queued behind earlier reads before delivery, so bytes left in inBytes go to the
            // oldest waiting URB first.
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
            // Loopback feeds the bytes to waiting reads at once, so such a read is queued as
            // finished ahead of this write. For TCP the bytes are only buffered and the main loop
            // is woken to send them, because this thread must not block on a socket. The write
            // finishes without waiting for that.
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

// Serves the blocking and the non-blocking reap alike: with nothing finished for this client it
// answers EAGAIN instead of waiting, since a wait here would hold up every device on the handler
// thread.
void reapUrb(Device& d, UMockdevIoctlClient* client) {
    std::unique_lock<std::mutex> hold(gLock);
    // Several programs may have the node open, so only the caller's own URBs count; the oldest of
    // them comes first.
    auto it = std::find_if(d.finished.begin(), d.finished.end(),
                           [client](const Urb& u) { return u.client == client; });
    if (it == d.finished.end()) {
        hold.unlock();
        complete(client, -1, EAGAIN);
        return;
    }
    Urb urb = *it;
    d.finished.erase(it);
    // Refilling after the last finished URB makes poll() wait again. While others remain, the node
    // has to stay ready.
    if (d.finished.empty()) {
        fillFifo(d);
    }
    hold.unlock();
    UMockdevIoctlData* ptr = nullptr;
    // On failure resolveArg has already answered the ioctl; the URB has left the queue, so its
    // references are dropped here.
    if (!resolveArg(client, sizeof(void*), &ptr)) {
        urb.release();
        return;
    }
    umockdev_ioctl_data_set_ptr(ptr, 0, urb.data);
    complete(client, 0, 0);
    g_object_unref(ptr);
    urb.release();
}

// Cancels a waiting read, found by the address its URB has in the program. The cancelled URB moves
// to finished with ENOENT, as usbfs reports a discarded URB, and still has to be reaped.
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
    // Both queues hold references that nobody will reap now. erase() returns the next element, so
    // the iterator advances only when nothing was removed.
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
    // Losing the client counts as a release, and waking the main loop lets it end the bridge
    // session.
    if (d.claimedBy == client) {
        d.claimedBy = nullptr;
        d.sessionLost = false;
        d.releases++;
        wakeMain();
    }
}

// Reads the unsigned integer an ioctl points to. When *ok is false the request has already been
// answered with EFAULT, so the caller must return without completing it again.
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

// Runs on umockdev's thread. TRUE means the request was dealt with here and has been completed;
// FALSE leaves it to umockdev.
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
        // The interface number is fetched to check the pointer but otherwise ignored, as the
        // device has a single interface.
        argValue(client, &ok);
        if (!ok)
            return TRUE;
        std::lock_guard<std::mutex> hold(gLock);
        if (d.claimedBy != nullptr && d.claimedBy != client) {
            d.busyRefusals++;
            complete(client, -1, EBUSY);
            return TRUE;
        }
        // A repeated claim by the holder succeeds without counting. A first claim raises session,
        // say from 0 to 1, which no longer matches connected and so tells the main loop to open a
        // fresh bridge connection.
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
        // Bit 7 of the endpoint address is the direction: 0x81 clears the IN halt, 0x01 the OUT
        // halt.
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
    // These succeed without changing the device: halts, counters and the claim stay as they are.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
    case USBDEVFS_DISCONNECT_CLAIM:
        complete(client, 0, 0);
        return TRUE;
    // ENODATA is how usbfs says that no kernel driver is bound to the interface.
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        complete(client, -1, ENODATA);
        return TRUE;
    case USBDEVFS_SUBMITURB: {
        std::unique_lock<std::mutex> hold(gLock);
        // After an unplug all clients are refused; after a lost session only the claimer is, until
        // it releases. Reaping has no such check, so URBs already finished can still be collected,
        // in line with the REAP_AFTER_DISCONNECT capability.
        if (d.gone || (d.sessionLost && d.claimedBy == client)) {
            hold.unlock();
            complete(client, -1, ENODEV);
            return TRUE;
        }
        // submitUrb locks gLock again and the mutex is not recursive, so holding it across the
        // call would deadlock.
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

} // namespace

// --- the node's FIFO: ready for the program only while a finished URB waits ---

void signalFinished(Device& d) {
    if (d.fifoFull) {
        char page[kPage];
        (void)!read(d.fifo, page, kPage);
        d.fifoFull = false;
    }
}

// The one way into the finished queue. Status is 0 or a negative errno, length the bytes
// transferred; the URB's references move to the queue with it.
void finish(Device& d, Urb urb, int status, int length) {
    urb.urb()->status = status;
    urb.urb()->actual_length = length;
    d.finished.push_back(urb);
    signalFinished(d);
}

// Moves device bytes into waiting IN URBs.
void deliverIn(Device& d) {
    // A read finishes with whatever is there and does not wait to be filled: 700 bytes with two
    // 512-byte URBs waiting give 512 and 188. Bytes without a waiting URB stay in inBytes until
    // the next submit.
    while (!d.pendingIn.empty() && !d.inBytes.empty()) {
        Urb urb = d.pendingIn.front();
        d.pendingIn.pop_front();
        size_t n = std::min(d.inBytes.size(), static_cast<size_t>(urb.buffer->data_len));
        std::memcpy(urb.buffer->data, d.inBytes.data(), n);
        d.inBytes.erase(0, n);
        finish(d, urb, 0, static_cast<int>(n));
    }
}

// --- ioctl handlers (umockdev's thread; never wait) ---

void complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
}

// On success the caller owns the reference in *out and must still complete the ioctl. On failure
// the ioctl is already answered with EFAULT and must not be completed again.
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

std::unique_ptr<Device> parseDevice(const std::string& spec) {
    auto d = std::make_unique<Device>();
    // Tracks that the key was given, not that it has text, so an empty serial is accepted. When a
    // key is repeated the last value wins, and a later bridge key replaces an earlier one.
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

// Publishes the device in the test bed. The signal handlers keep the address of d, so the Device
// must not move or be freed while its handler can still run.
void addDevice(UMockdevTestbed* bed, Device& d) {
    char num[16];
    // Index 0 becomes device number 2: node 002, devnum "2" and bus name "1-1".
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
    // mkfifo fails on an existing path, so anything already at the node's place has to go first.
    unlink(d.fifoPath.c_str());
    gchar* parent = g_path_get_dirname(d.fifoPath.c_str());
    g_mkdir_with_parents(parent, 0755);
    g_free(parent);
    if (mkfifo(d.fifoPath.c_str(), 0666) != 0)
        fail("cannot make FIFO " + d.fifoPath);
    // Holding both ends lets the harness fill the FIFO and take a page back. Opening only the
    // write end without blocking would fail while no reader exists. Non-blocking mode is also what
    // ends the loop in fillFifo.
    d.fifo = open(d.fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d.fifo < 0)
        fail("cannot open FIFO " + d.fifoPath);
    fillFifo(d);
    say("emulated USB device %s\n", d.serial + " at " + d.devnode);
}

// Unplugs a device: its held transfers end with "no device", later ones fail at once.
void unplugDevice(UMockdevTestbed* bed, Device& d) {
    {
        std::lock_guard<std::mutex> hold(gLock);
        d.gone = true;
        // Only waiting reads are ended here; URBs already in finished keep their own status and
        // can still be reaped.
        while (!d.pendingIn.empty()) {
            Urb u = d.pendingIn.front();
            d.pendingIn.pop_front();
            finish(d, u, -ENODEV, 0);
        }
        signalFinished(d); // a program waiting on the node wakes and sees the loss
        d.bridge.close();
    }
    // Called after the lock is dropped, so handlers on umockdev's thread are not held up by the
    // removal.
    umockdev_testbed_remove_device(bed, d.syspath.c_str());
    say("unplugged %s\n", d.serial + " at " + d.devnode);
}

} // namespace usbharness
