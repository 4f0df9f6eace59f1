// A program that shares a device on (emulated) USB: a second Updater finds the
// device busy for direct access, while programs that join the shared link
// still reach it. Runs as the child of vellicore-usb-harness.
#include "Module.h"
#include "discover.h"
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <vector>

using namespace vctest;
using Tornvale::Vellicore::Module;

namespace {

bool sCollect(const linkSpec* spec, bool* found, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *found = true;
    return true;
}

TEST(SharedUsb, UpdaterFindsASharedDeviceBusyWhileClientsReachIt) {
    Module sharing(2, 0); // the default configuration shares the link
    ASSERT_EQ(sharing.connect(USB, 0x0000E501), tErrNone);
    tEtherConfig served;
    ASSERT_EQ(sharing.getConfig(&served), tErrNone);
    ASSERT_NE(served.assignedPort, 0);

    TempDir home;
    ProcessResult r = runProcess({binaryPath("Updater"), "-i", home.path(), "-D"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("    0000E501  [Error (25): Is someone else connected to this device?]"),
              std::string::npos)
        << r.out;

    // the shared link is found on this host and works for another module
    std::vector<linkSpec> found;
    ASSERT_EQ(tDiscovery_EnumerateModules(TETHER, sCollect, &found, htonl(INADDR_LOOPBACK)), 1u);
    EXPECT_EQ(found[0].type, uint32_t(TETHER_USB));
    EXPECT_EQ(found[0].serialNumber, 0x0000E501u);
    EXPECT_EQ(found[0].ipPort, served.assignedPort);
    Module joined(2, 0);
    ASSERT_EQ(joined.connectFromSpec(found[0]), tErrNone);
    EXPECT_EQ(joined.getModuleAddress(), 4);
    EXPECT_EQ(sharing.getModuleAddress(), 4);
}

} // namespace
