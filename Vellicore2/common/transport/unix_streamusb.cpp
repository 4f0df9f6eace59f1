// USB device streams and their links in the link table.
#include "unix_streamusb.h"

#include <cstdio>
#include <new>

#include "tLinkCreate.h"

namespace {

// Checks the mark before the reference is used as a stream record. The callbacks below answer
// tErrParam when it gives null.
tUSBStream* sValid(void* reference) {
    auto* s = static_cast<tUSBStream*>(reference);
    return s != nullptr && s->check == TUSBSTREAM_CHECK ? s : nullptr;
}

tErr sGet(uint8_t* byte, void* reference) {
    tUSBStream* s = sValid(reference);
    return s != nullptr ? vcusb_get_from_device(s->device, byte) : tErrParam;
}

// Sends the byte as a block of length 1, so each put costs a transfer or system call of its own.
// Blocks are better sent through sWrite.
tErr sPut(uint8_t byte, void* reference) {
    tUSBStream* s = sValid(reference);
    return s != nullptr ? vcusb_write_to_device(s->device, &byte, 1) : tErrParam;
}

tErr sWrite(const uint8_t* bytes, size_t length, void* reference) {
    tUSBStream* s = sValid(reference);
    return s != nullptr ? vcusb_write_to_device(s->device, bytes, length) : tErrParam;
}

tErr sWait(uint32_t timeoutMs, void* reference) {
    tUSBStream* s = sValid(reference);
    return s != nullptr ? vcusb_wait_readable(s->device, timeoutMs) : tErrParam;
}

// Closes first and frees only afterwards. tErrMode counts as closed, because in libusb mode it
// means that no handle is open.
tErr sDelete(void* reference) {
    tUSBStream* s = sValid(reference);
    if (s == nullptr) {
        return tErrParam;
    }
    tErr err = vcusb_close_vellicore_device(s->device);
    if (err != tErrNone && err != tErrMode) {
        return err; // still open: keep the record
    }
    vcusb_destroy(&s->device);
    s->check = 0;
    delete s;
    return tErrNone;
}

// Takes the serial number from the link table entry, since the openReference used for the first
// opening points to a parameter that is gone by then.
tStream* sReopenUSB(const linkEntryInfo* entry, tErr* error) {
    tStream* stream = nullptr;
    *error = tStream_CreateUSB(entry->ident0, &stream);
    return stream;
}

tErr sOpenUSB(void* serialNumber, tStream** stream) {
    return tStream_CreateUSB(*static_cast<uint32_t*>(serialNumber), stream);
}

} // namespace

tErr tStream_CreateUSB(uint32_t serialNumber, tStream** stream) {
    if (stream == nullptr) {
        return tErrParam;
    }
    *stream = nullptr;
    if (serialNumber == 0) {
        return tErrParam;
    }
    auto* s = new (std::nothrow) tUSBStream{serialNumber, nullptr, TUSBSTREAM_CHECK};
    if (s == nullptr) {
        return tErrMemory;
    }
    // The node is looked up for this one serial number, so one device can run through the kernel
    // driver while another uses libusb.
    bool kernel = vcusb_is_kernel_driver_installed(serialNumber);
    s->device = vcusb_create_usb(!kernel);
    if (s->device == nullptr) {
        delete s;
        return tErrResource;
    }
    char text[16];
    // Eight upper-case digits with leading zeros, so 0x2A becomes "0000002A". The libusb search
    // compares this text exactly, and the node path ends in it.
    snprintf(text, sizeof text, "%08X", serialNumber);
    tErr err = vcusb_open_vellicore_device(s->device, text);
    if (err != tErrNone) {
        vcusb_destroy(&s->device);
        delete s;
        return err;
    }
    tStream* made = tStream_Create(sGet, sPut, sWrite, sDelete, s);
    if (made == nullptr) {
        // The device is already open here. vcusb_destroy closes it as well as freeing it, and must
        // run before the record that holds the pointer is deleted.
        vcusb_destroy(&s->device);
        delete s;
        return tErrMemory;
    }
    // Only node streams get a wait, because vcusb_wait_readable answers tErrMode in libusb mode.
    // There the read itself waits for the device.
    if (kernel) {
        tStream_SetWait(made, sWait);
    }
    *stream = made;
    return tErrNone;
}

tLinkRef tLink_CreateUSB(uint32_t serialNumber) {
    tLinkBlueprint bp;
    bp.ident0 = serialNumber;
    bp.type = USB;
    bp.reuse = true;
    bp.reopen = sReopenUSB;
    bp.open = sOpenUSB;
    // Points to this function's own parameter, so sOpenUSB may use it only while tLink_CreateFrom
    // is running.
    bp.openReference = &serialNumber;
    bp.sync = true;
    return tLink_CreateFrom(bp);
}
