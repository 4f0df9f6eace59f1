// The process-wide libusb context shared by the USB transport and USB enumeration.
#pragma once

struct libusb_context;

// The shared context, made on first use under a process-wide mutex. Null when
// libusb cannot be initialised (the next call tries again).
libusb_context* Vellicore_libusb_context();

// Same as Vellicore_libusb_context: makes the context when there is none.
libusb_context* Vellicore_libusb_init();

// Releases the context under the same mutex; the next use makes a fresh one.
// Devices opened on the old context must be closed before (the caller's duty).
void Vellicore_libusb_exit();
