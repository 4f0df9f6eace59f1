// The hints after a failure: which one applies, from a made-up sysfs and device tree.
#include "Hints.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using vctest::TempDir;
using vctest::writeFile;

namespace {

// A sysfs entry for one USB device and, when wanted, its node.
void usbDevice(const TempDir& dir, const std::string& name, const std::string& vendor, int bus,
               int dev, bool node) {
    const std::string sys = dir.file("sys/" + name);
    // The dev directory is made even when no node is wanted, so a device without access is a
    // missing node and not a missing tree.
    vctest::runProcess({"mkdir", "-p", sys, dir.file("dev")});
    writeFile(sys + "/idVendor", vendor + "\n");
    writeFile(sys + "/busnum", std::to_string(bus) + "\n");
    writeFile(sys + "/devnum", std::to_string(dev) + "\n");
    if (node) {
        char path[32];
        // Both numbers are padded to three digits: bus 1, device 7 gives 001/007, whose first
        // three characters name the directory that must exist before the node is written.
        std::snprintf(path, sizeof path, "%03d/%03d", bus, dev);
        vctest::runProcess({"mkdir", "-p", dir.file("dev/" + std::string(path).substr(0, 3))});
        writeFile(dir.file("dev/" + std::string(path)), "");
    }
}

} // namespace

TEST(Hints, UsbDeviceWithoutAccess) {
    char family[8];
    // sysfs shows idVendor as four lower-case hex digits without a prefix, so the number is
    // written the same way to match.
    std::snprintf(family, sizeof family, "%04x", unsigned(VELLICORE_USB_VENDOR_ID));
    struct Row {
        const char* why;
        std::string vendor;
        bool node;
        bool expected;
    };
    const Row rows[] = {
        {"a family device that may be opened", family, true, false},
        {"a family device whose node cannot be opened", family, false, true},
        {"another vendor's device", "1d6b", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir dir;
        usbDevice(dir, "1-1", row.vendor, 1, 7, row.node);
        // The hub has its node in every row, so it cannot be what causes the hint where one is
        // expected.
        usbDevice(dir, "usb1", "1d6b", 1, 1, true); // the root hub
        EXPECT_EQ(Hints_UsbDeviceWithoutAccess(dir.file("sys"), dir.file("dev")), row.expected);
    }
    EXPECT_FALSE(Hints_UsbDeviceWithoutAccess("/nonexistent/sys", "/nonexistent/dev"));
}

TEST(Hints, AfterAFailedUpdate) {
    Failure f;
    f.kind = ErrorKind::ImageInvalid;
    EXPECT_EQ(Hints_AfterUpdate(f, "/nonexistent/x.bird", false),
              "cannot read /nonexistent/x.bird: No such file or directory");
    EXPECT_EQ(Hints_AfterUpdate(f, "", false), "");
    f.kind = ErrorKind::DeviceNotFound;
    const std::string where = Hints_AfterUpdate(f, "", false);
    // Called without arguments, the check depends on the machine running the test, so the router
    // advice is only expected when no inaccessible device is reported there.
    if (!Hints_UsbDeviceWithoutAccess()) {
        EXPECT_NE(where.find("-r ROUTER"), std::string::npos) << where;
        EXPECT_EQ(Hints_AfterUpdate(f, "", true), "") << "a router was named already";
    }
    // The same unreadable path gave a hint for ImageInvalid above; here it gives none, so the
    // error kind decides.
    f.kind = ErrorKind::TransferFailed;
    EXPECT_EQ(Hints_AfterUpdate(f, "/nonexistent/x.bird", false), "");
}
