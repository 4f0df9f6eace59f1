// Vellicore devices attached by USB: found by serial number and driven through
// libusb, or through the family's kernel-driver node when one exists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tError.h"

struct libusb_device;
struct libusb_device_handle;

#define VCUSB_SERIAL_TEXT_SIZE 256
#define VCUSB_READ_BUFFER_SIZE 1024
#define VCUSB_READ_TIMEOUT_MS 1000
#define VCUSB_WRITE_TIMEOUT_MS 50
#define VCUSB_WRITE_ATTEMPTS 10
#define VCUSB_KERNEL_WRITE_CALLS 1000
// Consecutive I/O errors that pass silently; the next one fails the device.
#define VCUSB_TOLERATED_IO_ERRORS 4

// The link interface: vendor class with the family's subclass and protocol.
#define VCUSB_INTERFACE_CLASS 0xFF
#define VCUSB_INTERFACE_SUBCLASS 0x88
#define VCUSB_INTERFACE_PROTOCOL 0x10

enum usbState : int32_t {
    usbCreated = 1,
    usbClosed = 2,
    usbOpened = 3,
    usbReady = 4,
    usbFailed = 5,
};

// One USB transport. The reading thread owns the read buffer, its counters
// and the IN endpoint; the writing thread the OUT endpoint. `state` and
// `ioErrorCount` are shared by both and atomic. Opening and closing happen
// while neither thread uses the record.
struct vcusbDevice {
    int32_t mode;                            // 1 libusb, 0 kernel driver
    char serialText[VCUSB_SERIAL_TEXT_SIZE]; // the text the device was opened with
    int32_t descriptor;                      // kernel driver node, 0 when closed
    libusb_device_handle* handle;            // libusb mode, null when closed
    std::atomic<int32_t> state;              // a usbState value
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    uint8_t readBuffer[VCUSB_READ_BUFFER_SIZE];
    int32_t buffered;                  // bytes of readBuffer not yet delivered
    uint8_t* readPosition;             // next byte to deliver
    std::atomic<uint8_t> ioErrorCount; // consecutive tErrIO results
    uint16_t inPacketSize;
    uint16_t outPacketSize;
};

// True when the device's descriptor names the family: vendor id
// VELLICORE_USB_VENDOR_ID and product id 0x0000..0x7FFF. False for a device
// whose descriptor cannot be read.
bool is_vellicore_device(libusb_device* device);

// Path of the kernel-driver node for a serial text, into `path` (capacity
// bytes). False when it does not fit.
bool vcusb_node_path(const char* serialText, char* path, size_t capacity);

// Whether the kernel-driver node of the serial number exists (and is not a
// directory).
bool vcusb_is_kernel_driver_installed(uint32_t serialNumber);

// New record in usbCreated, libusb mode (which makes the shared libusb context)
// or kernel-driver mode. Null when memory runs out or libusb cannot start.
vcusbDevice* vcusb_create_usb(bool useLibusb);

// Opens the device whose serial text matches, in the record's mode.
// libusb: tErrNone (usbReady), tErrNotFound when no family device has the
// serial, tErrBusy when another holder claims it, tErrPermission,
// tErrConfiguration without the link interface, tErrUnknown for other claim
// failures, tErrResource without libusb; the record is usbClosed after a
// failure past the match. Kernel driver: tErrBusy, else tErrIO on failure.
// tErrMode when the record is in the other mode, tErrParam for null arguments.
tErr vcusb_open_vellicore_device(vcusbDevice* device, const char* serialText);

// Delivers one byte. libusb mode: from the read buffer, refilled by one bulk
// IN transfer of up to 1024 bytes that waits up to 1000 ms. tErrNotReady when
// nothing arrived (time-out, a stall that was cleared, not yet claimed, or an
// I/O error that the tolerance lets pass), tErrConnection after a close,
// tErrIO once the device failed. Kernel driver: a one-byte read that does not
// wait; tErrNotReady when no byte is waiting, tErrIO on failure.
tErr vcusb_get_from_device(vcusbDevice* device, uint8_t* byte);

// Writes the block. libusb mode: bulk OUT chunks of at most the OUT packet size
// (a 512-byte chunk goes as 511) with a 50 ms time-out each and at most 10
// failed transfers (stalls are cleared), so it returns within about half a
// second; tErrWrite when bytes remain unsent, state errors as for reads.
// Kernel driver: up to 1000 driver calls, tErrIO when they do not take it all.
tErr vcusb_write_to_device(vcusbDevice* device, const uint8_t* bytes, size_t length);

// Waits up to timeoutMs until the kernel-driver node has a byte: tErrNone when
// it may, tErrNotReady when the time ran out, tErrMode in libusb mode (whose
// reads wait themselves).
tErr vcusb_wait_readable(vcusbDevice* device, uint32_t timeoutMs);

// Closes the device; the record may be opened again. libusb: releases the
// interface and the handle (tErrMode without a handle). Kernel driver:
// tErrNone when not open, tErrCancel when the close fails.
tErr vcusb_close_vellicore_device(vcusbDevice* device);

// Closes a still-open libusb handle, frees the record and nulls the pointer.
// tErrParam for a null record.
tErr vcusb_destroy(vcusbDevice** device);

// Called once per family device with an 8-character serial string during
// vcusb_enumerate_devices: its serial number (parsed as hexadecimal) and
// product id. Set *found when the device is taken; return false to stop.
typedef bool (*vcusbFoundProc)(uint32_t serialNumber, uint16_t productId, bool* found,
                               void* reference);

// The serial number of a serial string: exactly eight upper-case hexadecimal
// digits ("%08X", as the devices report it and as opening compares it), not
// zero. False for anything else (lower case, signs, blanks, "0x", 7 or 9
// characters, "00000000").
bool vcusb_parse_serial(const char* text, uint32_t* serialNumber);

// Walks the USB devices of the shared context in libusb's order: family
// devices that open and have a serial string that vcusb_parse_serial takes go
// to `proc`; the others are skipped silently. Every handle is closed before it returns.
// Returns the number of calls that set *found.
uint32_t vcusb_enumerate_devices(vcusbFoundProc proc, void* reference);
