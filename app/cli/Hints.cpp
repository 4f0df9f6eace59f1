// Hints after a failure: USB devices this user cannot open, and where else a device may be.
#include "Hints.h"
#include "path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

// The first word of a small sysfs attribute file, "" when it cannot be read.
std::string readAttribute(const std::string& path) {
    // Extraction stops before the newline that ends a sysfs value; when the file cannot be opened,
    // it fails and the word stays empty.
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

const char* const kPermissionHint =
    "a Vellicore USB device is present but this user cannot open it; install the udev rule "
    "70-vellicore.rules (access for the user at the seat), or for remote users a rule with "
    "GROUP=\"plugdev\" and membership of the plugdev group, then plug the device in again";

} // namespace

// Walks the sysfs entries, keeps those with the family's vendor id, and turns the bus and device
// number of each into its node path to test that node's permissions. A sysRoot that cannot be
// listed counts as no such device.
bool Hints_UsbDeviceWithoutAccess(const std::string& sysRoot, const std::string& devRoot) {
    DIR* dir = opendir(sysRoot.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = BuildPath(sysRoot.c_str(), entry->d_name, nullptr);
        const std::string vendor = readAttribute(base + "/idVendor");
        // sysfs writes the id as hexadecimal without a prefix, hence base 16. Entries without the
        // attribute, such as USB interfaces, are passed over.
        if (vendor.empty() || strtoul(vendor.c_str(), nullptr, 16) != VELLICORE_USB_VENDOR_ID)
            continue;
        const unsigned long bus = strtoul(readAttribute(base + "/busnum").c_str(), nullptr, 10);
        const unsigned long dev = strtoul(readAttribute(base + "/devnum").c_str(), nullptr, 10);
        char node[64];
        // Bus 1 and device 7 give "/001/007", the zero-padded layout of /dev/bus/usb.
        snprintf(node, sizeof node, "/%03lu/%03lu", bus, dev);
        // A node that does not exist fails this test too, so it also counts as inaccessible.
        if (access((devRoot + node).c_str(), R_OK | W_OK) != 0) {
            found = true;
            // Leaves the loop rather than the function, so that the directory is still closed
            // below.
            break;
        }
    }
    closedir(dir);
    return found;
}

std::string Hints_NothingOnUsb(bool defaultTransport) {
    if (Hints_UsbDeviceWithoutAccess())
        return kPermissionHint;
    if (defaultTransport)
        return "only USB was searched; try -t TCPIP for devices on the network, or -r ROUTER "
               "for devices behind a router";
    return "";
}

std::string Hints_AfterUpdate(const Failure& failure, const std::string& birdFile,
                              bool throughRouter) {
    if (failure.kind == ErrorKind::ImageInvalid && !birdFile.empty()) {
        const int fd = open(birdFile.c_str(), O_RDONLY);
        if (fd < 0)
            return "cannot read " + birdFile + ": " + strerror(errno);
        close(fd);
        return "";
    }
    if (failure.kind == ErrorKind::DeviceBusy && !failure.message.empty())
        return failure.message +
               "; close the program that holds it (another Updater, a program of the family or "
               "a link-sharing server) and try again";
    // The USB scan below is run for these two kinds alone; for the others a node's permissions
    // would explain nothing.
    if (failure.kind != ErrorKind::DeviceNotFound && failure.kind != ErrorKind::Permission)
        return "";
    if (Hints_UsbDeviceWithoutAccess())
        return kPermissionHint;
    // A permission failure for which the scan found no closed node ends without a hint, and so
    // does a search that already went through a router.
    if (failure.kind == ErrorKind::DeviceNotFound && !throughRouter)
        return "the device was found neither on USB nor on TCP/IP; for a device behind a "
               "router add -r ROUTER";
    return "";
}
