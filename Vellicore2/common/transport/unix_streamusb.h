// USB device links: a Vellicore device attached by USB as a tStream, and its
// link in the link table.
#pragma once

#include <cstdint>

#include "tLink.h"
#include "tStream.h"
#include "vcusb_driver.h"

#define TUSBSTREAM_CHECK 0xDEAD

// Reference of a USB stream.
struct tUSBStream {
    uint32_t serialNumber;
    vcusbDevice* device;
    uint16_t check; // TUSBSTREAM_CHECK while valid
};

// Opens the device with the serial number ("%08X") as a stream: through the
// kernel-driver node when it exists, else through libusb. Get delivers one byte
// (a libusb read waits up to 1000 ms for the device, a node read not at all;
// node streams can also wait for readiness), put and write send, delete closes
// the device (a close error is returned and the stream stays) and frees it.
// Results: tErrParam for a null output or serial number 0, tErrMemory,
// tErrResource when the record cannot be made, else the open's result
// (tErrNotFound, tErrBusy, tErrPermission, tErrConfiguration, ...). *stream is
// null on failure.
tErr tStream_CreateUSB(uint32_t serialNumber, tStream** stream);

// Link to the device with the serial number over USB. A second call for the
// same serial number adds a holder to the existing link; a link wrapped by a
// link-sharing server is refused. Opens, starts and synchronises the link
// (waits up to about 2.5 s for the device to answer); tLink_Reset reopens the
// device by its serial number. Returns the reference, or 0 on failure with
// nothing left in the link table.
tLinkRef tLink_CreateUSB(uint32_t serialNumber);
