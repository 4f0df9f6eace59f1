// Hints where the next step after a failure is not obvious: a USB device this user may not
// open, a file that cannot be read, a device on another transport. Each function gives the
// hint's text ("" for none); the entry point shows it on standard error when that is a
// terminal and puts it into the --json document.
#pragma once

#include <string>

#include "UpdateReport.h"

// True when a USB device with the family's vendor id is present (sysfs under sysRoot) but
// its node under devRoot cannot be opened for reading and writing by this user.
bool Hints_UsbDeviceWithoutAccess(const std::string& sysRoot = "/sys/bus/usb/devices",
                                  const std::string& devRoot = "/dev/bus/usb");

// After a discovery over USB found nothing: the permission hint when it applies, else (for
// a search on the default transport) where else to look.
std::string Hints_NothingOnUsb(bool defaultTransport);

// After a failed update or recovery: an unreadable -f file with the system's reason, the
// permission hint, or the router option for a device found nowhere.
std::string Hints_AfterUpdate(const Failure& failure, const std::string& birdFile,
                              bool throughRouter);
