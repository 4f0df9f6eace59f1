// USB devices found by serial number and driven through libusb or the kernel driver's node.
#include "vcusb_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Vellicore-C.h"

namespace {

// The mode is fixed when the record is created and decides which fields count: descriptor for the
// kernel node, handle, endpoints and read buffer for libusb.
constexpr int32_t kModeKernel = 0;
constexpr int32_t kModeLibusb = 1;
constexpr int kEnumerateSerialSize = 32;
constexpr int kSerialChars = 8;

bool sInMode(const vcusbDevice* device, int32_t mode) {
    return device != nullptr && device->mode == mode;
}

// The error tolerance of reads and writes: the first VCUSB_TOLERATED_IO_ERRORS
// consecutive I/O errors pass (as `tolerated`), the next one fails the device.
tErr sTolerate(vcusbDevice* device, tErr result, tErr tolerated) {
    // Any result other than tErrIO ends the run of errors, including tErrNotReady from a read that
    // merely timed out. Reads and writes share the counter, so a good read also forgives earlier
    // write errors.
    if (result != tErrIO) {
        device->ioErrorCount = 0;
        return result;
    }
    uint8_t before = device->ioErrorCount.load();
    // Adds one atomically and leaves the previous count in `before`. The count stops at 0xFF,
    // since wrapping to 0 would make a failed device look tolerable again.
    while (!device->ioErrorCount.compare_exchange_weak(
        before, static_cast<uint8_t>(before == 0xFF ? before : before + 1))) {
    }
    // `before` is the number of errors already seen. With a limit of 3, the errors that find 0, 1
    // and 2 pass, and the one that finds 3 fails the device.
    if (before < VCUSB_TOLERATED_IO_ERRORS) {
        return tolerated;
    }
    device->state = usbFailed;
    return tErrIO;
}

// Result for a record that is not ready for transfers.
tErr sStateError(int32_t state) {
    // A failed device falls to the default and gives tErrIO, which sTolerate counts again. It
    // therefore stays failed until a new opening resets the counter and the state.
    switch (state) {
    case usbClosed:
        return tErrConnection;
    case usbCreated:
    case usbOpened:
        return tErrNotReady;
    default:
        return tErrIO;
    }
}

// Finds the link interface and its endpoints in the first configuration.
tErr sFindEndpoints(vcusbDevice* device, libusb_device* usb) {
    // Copies what it needs from the descriptor into the record, since the interface and endpoint
    // data are gone once the descriptor is freed. Both directions must be found. If several
    // endpoints of one direction match, the last one seen is kept.
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(usb, 0, &config) != LIBUSB_SUCCESS) {
        return tErrConfiguration;
    }
    bool haveIn = false;
    bool haveOut = false;
    for (int i = 0; i < config->bNumInterfaces; i++) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting; a++) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            if (alt.bInterfaceClass != VCUSB_INTERFACE_CLASS ||
                alt.bInterfaceSubClass != VCUSB_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != VCUSB_INTERFACE_PROTOCOL) {
                continue;
            }
            device->interfaceNumber = alt.bInterfaceNumber;
            for (int e = 0; e < alt.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // The low two bits give the transfer type: 0 control, 1 isochronous, 2 bulk, 3
                // interrupt. Bit 0x02 is therefore set for bulk and interrupt endpoints alone.
                if ((ep.bmAttributes & 0x02) == 0) {
                    continue; // control or isochronous
                }
                // The top bit of the address is the direction: 0x81 is endpoint 1 towards the
                // host, 0x01 is endpoint 1 towards the device. The whole address is kept because
                // libusb transfers expect it with that bit.
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                    device->inEndpoint = ep.bEndpointAddress;
                    device->inPacketSize = ep.wMaxPacketSize;
                    haveIn = true;
                } else {
                    device->outEndpoint = ep.bEndpointAddress;
                    device->outPacketSize = ep.wMaxPacketSize;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return haveIn && haveOut ? tErrNone : tErrConfiguration;
}

// Translates a failed claim for the caller of the open. A device that vanished in between is
// reported as busy, like one whose interface another program holds.
tErr sClaimError(int result) {
    switch (result) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return tErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return tErrPermission;
    default:
        return tErrUnknown;
    }
}

// Reads the serial string of an open device as ASCII; -1 when it has none.
int sSerialString(libusb_device_handle* handle, unsigned char* text, int capacity) {
    libusb_device_descriptor desc{};
    // A serial string index of 0 is the USB way of saying that the device has no such string.
    if (libusb_get_device_descriptor(libusb_get_device(handle), &desc) != LIBUSB_SUCCESS ||
        desc.iSerialNumber == 0) {
        return -1;
    }
    // One byte is held back so that the terminator written at text[n] fits even when the string
    // fills the rest of the buffer.
    int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, capacity - 1);
    if (n < 0) {
        return -1;
    }
    text[n] = 0;
    return n;
}

// Sets up the matched device: endpoints, then the claim.
tErr sAttach(vcusbDevice* device, libusb_device* usb, libusb_device_handle* handle,
             const char* serialText) {
    // Takes over the open handle: on success the record keeps it, on failure it is closed here.
    // The caller must not close it in either case.
    snprintf(device->serialText, sizeof device->serialText, "%s", serialText);
    device->handle = handle;
    device->state = usbOpened;
    tErr err = sFindEndpoints(device, usb);
    if (err == tErrNone) {
        int claim = libusb_claim_interface(handle, device->interfaceNumber);
        err = claim == LIBUSB_SUCCESS ? tErrNone : sClaimError(claim);
    }
    if (err != tErrNone) {
        device->state = usbClosed;
        libusb_close(handle);
        device->handle = nullptr;
        return err;
    }
    // Forgets bytes and errors left from an earlier connection. The state becomes usbReady last,
    // because reads and writes go ahead on that state and need the endpoints and the claim in
    // place.
    device->buffered = 0;
    device->readPosition = device->readBuffer;
    device->ioErrorCount = 0;
    device->state = usbReady;
    return tErrNone;
}

tErr sOpenLibusb(vcusbDevice* device, const char* serialText) {
    if (device->state.load() == 0) {
        return tErrResource;
    }
    libusb_context* context = Vellicore_libusb_context();
    if (context == nullptr) {
        return tErrResource;
    }
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        return tErrResource;
    }
    // Stays the answer when the loop ends without a match.
    tErr err = tErrNotFound;
    for (ssize_t i = 0; i < count; i++) {
        if (!is_vellicore_device(list[i])) {
            continue;
        }
        libusb_device_handle* handle = nullptr;
        // The serial number can only be read through an open handle, so each candidate is opened
        // in turn. One that cannot be opened is passed over, as there is nothing to compare.
        if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) {
            continue;
        }
        unsigned char text[VCUSB_SERIAL_TEXT_SIZE];
        if (sSerialString(handle, text, sizeof text) < 0 ||
            strcmp(reinterpret_cast<char*>(text), serialText) != 0) {
            libusb_close(handle);
            continue;
        }
        // The search ends at the first device with this serial number, even if attaching fails, so
        // the caller gets the reason for that failure and not tErrNotFound.
        err = sAttach(device, list[i], handle, serialText);
        break;
    }
    // The 1 also drops the list's reference on each device. The attached one survives, because its
    // open handle holds a reference of its own.
    libusb_free_device_list(list, 1);
    return err;
}

tErr sOpenKernel(vcusbDevice* device, const char* serialText) {
    snprintf(device->serialText, sizeof device->serialText, "%s", serialText);
    char path[512];
    // A path that does not fit is refused, since a shortened one could name a different node.
    if (!vcusb_node_path(serialText, path, sizeof path)) {
        return tErrIO;
    }
    // reads must not wait: "no byte now" is an empty read for the link engine
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno == EBUSY ? tErrBusy : tErrIO;
    }
    device->descriptor = fd;
    return tErrNone;
}

// Refills the read buffer with one transfer and starts again at its beginning. It overwrites what
// is there, so it may run only when `buffered` is used up, as vcusb_get_from_device makes sure.
tErr sReadLibusb(vcusbDevice* device) {
    int32_t state = device->state.load();
    if (state != usbReady) {
        return sStateError(state);
    }
    int transferred = 0;
    int r = libusb_bulk_transfer(device->handle, device->inEndpoint, device->readBuffer,
                                 VCUSB_READ_BUFFER_SIZE, &transferred, VCUSB_READ_TIMEOUT_MS);
    // A stalled endpoint stays stalled until the halt is cleared. The read then counts as empty,
    // and the next get tries again.
    if (r == LIBUSB_ERROR_PIPE) {
        libusb_clear_halt(device->handle, device->inEndpoint);
        return tErrNotReady;
    }
    // A transfer can time out after part of the data has arrived. Only a timeout without data is
    // an empty read; otherwise the bytes are kept below, as dropping them would leave a gap in the
    // stream.
    if (r == LIBUSB_ERROR_TIMEOUT && transferred <= 0) {
        return tErrNotReady;
    }
    if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_TIMEOUT) {
        return tErrIO;
    }
    device->buffered = transferred;
    device->readPosition = device->readBuffer;
    return transferred > 0 ? tErrNone : tErrNotReady;
}

// Sends the block in chunks of at most one packet and goes on from `sent` after each transfer.
// VCUSB_WRITE_ATTEMPTS limits the failed transfers of the whole call, and a success in between
// does not reset that count.
tErr sWriteLibusb(vcusbDevice* device, const uint8_t* bytes, size_t length) {
    int32_t state = device->state.load();
    if (state != usbReady) {
        return sStateError(state);
    }
    tErr result = tErrNone;
    size_t sent = 0;
    int failures = 0;
    // Falls back to 64 when no packet size is known, since a size of 0 would make every chunk
    // empty and the loop would not advance.
    size_t packetSize = device->outPacketSize > 0 ? device->outPacketSize : 64;
    while (sent < length && failures < VCUSB_WRITE_ATTEMPTS) {
        // With 512-byte packets, 1000 bytes go out as 511 and 489. With 64-byte packets, 130 bytes
        // go out as 64, 64 and 2.
        size_t chunk = length - sent < packetSize ? length - sent : packetSize;
        if (chunk == 512) {
            chunk = 511; // a full 512-byte packet would need a zero-length packet after it
        }
        int transferred = 0;
        int r = libusb_bulk_transfer(device->handle, device->outEndpoint,
                                     const_cast<uint8_t*>(bytes + sent), static_cast<int>(chunk),
                                     &transferred, VCUSB_WRITE_TIMEOUT_MS);
        // bytes that went out are never sent twice, also from a failed transfer
        if (transferred > 0) {
            sent += static_cast<size_t>(transferred);
        }
        if (r == LIBUSB_SUCCESS) {
            continue;
        }
        failures++;
        // Clearing the halt lets the next round retry on the same endpoint. If even that fails,
        // the result becomes tErrIO, the one value that sTolerate counts.
        if (r == LIBUSB_ERROR_PIPE &&
            libusb_clear_halt(device->handle, device->outEndpoint) != LIBUSB_SUCCESS) {
            result = tErrIO;
        }
    }
    // Attempts ran out before the end. Without an earlier tErrIO this is tErrWrite, which
    // sTolerate hands on unchanged.
    if (sent < length) {
        result = result == tErrNone ? tErrWrite : result;
    }
    return result;
}

} // namespace

bool is_vellicore_device(libusb_device* device) {
    libusb_device_descriptor desc{};
    if (device == nullptr || libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) {
        return false;
    }
    // Besides the vendor, the top bit of the product id must be clear: 0x0001 is accepted and
    // 0x8001 is not.
    return desc.idVendor == VELLICORE_USB_VENDOR_ID && (desc.idProduct & 0x8000) == 0;
}

bool vcusb_node_path(const char* serialText, char* path, size_t capacity) {
    int n = snprintf(path, capacity, "%s%s", VC_DRIVER_NODE_PREFIX, serialText);
    // snprintf returns the length the full text needs, so a value equal to the capacity already
    // means that the last character was lost to the terminator.
    return n > 0 && static_cast<size_t>(n) < capacity;
}

// Tests for the node of this one device, not for the driver in general. A directory of that name
// does not count.
bool vcusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char text[16];
    snprintf(text, sizeof text, "%08X", serialNumber);
    char path[512];
    struct stat info {};
    return vcusb_node_path(text, path, sizeof path) && stat(path, &info) == 0 &&
           !S_ISDIR(info.st_mode);
}

vcusbDevice* vcusb_create_usb(bool useLibusb) {
    // Checked before anything is allocated, so a failure leaves nothing to free. Kernel mode works
    // without a libusb context.
    if (useLibusb && Vellicore_libusb_context() == nullptr) {
        return nullptr;
    }
    auto* device = new (std::nothrow) vcusbDevice{};
    if (device == nullptr) {
        return nullptr;
    }
    device->mode = useLibusb ? kModeLibusb : kModeKernel;
    device->state = usbCreated;
    // Points into the record's own buffer, so a record must not be copied: the copy would read
    // from the original's buffer.
    device->readPosition = device->readBuffer;
    return device;
}

tErr vcusb_open_vellicore_device(vcusbDevice* device, const char* serialText) {
    if (device == nullptr || serialText == nullptr) {
        return tErrParam;
    }
    return device->mode == kModeLibusb ? sOpenLibusb(device, serialText)
                                       : sOpenKernel(device, serialText);
}

tErr vcusb_get_from_device(vcusbDevice* device, uint8_t* byte) {
    if (device == nullptr || byte == nullptr) {
        return tErrParam;
    }
    if (device->mode == kModeKernel) {
        // A descriptor of 0 or less stands for "no node open" throughout this code, and closing
        // sets it back to 0.
        if (device->descriptor <= 0) {
            return tErrMode;
        }
        ssize_t n = read(device->descriptor, byte, 1);
        if (n == 1) {
            return tErrNone;
        }
        // The node is opened non-blocking, so EAGAIN is the normal answer when no byte has
        // arrived, and an interrupted read is simply tried again by the next get.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EFAULT ||
            errno == EINTR) {
            return tErrNotReady;
        }
        return tErrIO;
    }
    if (!sInMode(device, kModeLibusb)) {
        return tErrMode;
    }
    tErr err = tErrNone;
    // Bytes are handed out from the buffer, and the device is asked only when it is empty. A
    // transfer of 10 bytes serves this get and the next nine without touching USB again.
    if (device->buffered <= 0) {
        err = sReadLibusb(device);
    }
    if (err == tErrNone && device->buffered > 0) {
        *byte = *device->readPosition++;
        device->buffered--;
    }
    // a tolerated error is an empty read: no byte was received
    return sTolerate(device, err, tErrNotReady);
}

tErr vcusb_write_to_device(vcusbDevice* device, const uint8_t* bytes, size_t length) {
    if (device == nullptr || (bytes == nullptr && length > 0)) {
        return tErrParam;
    }
    if (device->mode == kModeKernel) {
        if (device->descriptor <= 0) {
            return tErrMode;
        }
        size_t done = 0;
        // The limit counts calls, not errors: a partial write and an EAGAIN each use one up.
        // Whatever is still unsent after the last call makes the result tErrIO.
        for (int call = 0; call < VCUSB_KERNEL_WRITE_CALLS && done < length; call++) {
            ssize_t n = write(device->descriptor, bytes + done, length - done);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return tErrIO;
            }
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return done == length ? tErrNone : tErrIO;
    }
    if (!sInMode(device, kModeLibusb)) {
        return tErrMode;
    }
    // A tolerated I/O error comes back as tErrNone, so this result alone does not prove that each
    // byte reached the device.
    return sTolerate(device, sWriteLibusb(device, bytes, length), tErrNone);
}

// Works for node devices only, because poll needs a descriptor. It consumes nothing; the byte is
// still there for the next get.
tErr vcusb_wait_readable(vcusbDevice* device, uint32_t timeoutMs) {
    if (!sInMode(device, kModeKernel) || device->descriptor <= 0) {
        return tErrMode;
    }
    pollfd p{device->descriptor, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeoutMs));
    return r == 0 ? tErrNotReady : tErrNone; // errors are for get to report
}

// Keeps the record, so that it can be opened again. With nothing open, kernel mode answers
// tErrNone and libusb mode tErrMode; the stream's delete accepts both.
tErr vcusb_close_vellicore_device(vcusbDevice* device) {
    if (device == nullptr) {
        return tErrParam;
    }
    if (device->mode == kModeKernel) {
        if (device->descriptor <= 0) {
            return tErrNone;
        }
        // On failure the descriptor and state stay as they were, so the caller still sees an open
        // device.
        if (close(device->descriptor) != 0) {
            return tErrCancel;
        }
        device->descriptor = 0;
        device->state = usbClosed;
        return tErrNone;
    }
    if (device->handle == nullptr) {
        return tErrMode;
    }
    // The interface is released through the handle, so this has to come before the handle is
    // closed.
    libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
    device->handle = nullptr;
    device->state = usbClosed;
    device->interfaceNumber = 0;
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    // Without this, a later get would still hand out old bytes. With the buffer empty it goes to
    // sReadLibusb, finds usbClosed and gives tErrConnection.
    device->buffered = 0;
    return tErrNone;
}

// Closes whatever is still open in either mode and then frees the record. It takes the address of
// the pointer so that the caller's copy becomes null and a second call ends in tErrParam.
tErr vcusb_destroy(vcusbDevice** device) {
    if (device == nullptr || *device == nullptr) {
        return tErrParam;
    }
    if ((*device)->mode == kModeLibusb && (*device)->handle != nullptr) {
        vcusb_close_vellicore_device(*device);
    }
    if ((*device)->mode == kModeKernel && (*device)->descriptor > 0) {
        close((*device)->descriptor);
    }
    delete *device;
    *device = nullptr;
    return tErrNone;
}

// Accepts exactly the form that "%08X" prints: eight digits, letters in upper case, so "0000002A"
// gives 42 and "0000002a" is refused. The output is written only on success.
bool vcusb_parse_serial(const char* text, uint32_t* serialNumber) {
    if (text == nullptr || serialNumber == nullptr) {
        return false;
    }
    uint32_t value = 0;
    for (int i = 0; i < kSerialChars; i++) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            // Each digit shifts the value by 4 bits, so eight digits fill the 32 bits exactly and
            // cannot overflow.
            value = value << 4 | uint32_t(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            value = value << 4 | uint32_t(c - 'A' + 10);
        } else {
            return false; // also the end of a shorter text
        }
    }
    // A ninth character makes the text too long, and 0 is refused because it is not a valid serial
    // number here.
    if (text[kSerialChars] != 0 || value == 0) {
        return false;
    }
    *serialNumber = value;
    return true;
}

// Offers each readable device to `proc`, which steers the walk: its return value says whether to
// go on, and its `found` flag whether the device counts. The result is the number of devices
// flagged, not the number seen.
uint32_t vcusb_enumerate_devices(vcusbFoundProc proc, void* reference) {
    libusb_context* context = Vellicore_libusb_context();
    libusb_device** list = nullptr;
    if (proc == nullptr || context == nullptr) {
        return 0;
    }
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        return 0;
    }
    uint32_t taken = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; i++) {
        libusb_device_descriptor desc{};
        libusb_device_handle* handle = nullptr;
        // The cheap id check comes first, so foreign devices are never opened. Neither way of
        // skipping leaves an open handle behind.
        if (!is_vellicore_device(list[i]) || libusb_open(list[i], &handle) != LIBUSB_SUCCESS) {
            continue;
        }
        unsigned char text[kEnumerateSerialSize];
        uint32_t serial = 0;
        if (libusb_get_device_descriptor(list[i], &desc) == LIBUSB_SUCCESS &&
            sSerialString(handle, text, sizeof text) == kSerialChars &&
            vcusb_parse_serial(reinterpret_cast<char*>(text), &serial)) {
            bool found = false;
            // The device is still open during the call. A false return stops the loop only after
            // this handle is closed, and a device flagged in that last call is still counted.
            goOn = proc(serial, desc.idProduct, &found, reference);
            taken += found ? 1 : 0;
        }
        libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    return taken;
}
