// Small pieces of network discovery that need no network: the beacon
// interface lock, address text and the multicast endpoint's argument checks.
#include "tMulticast.h"
#include "tNetworkDiscovery.h"
#include "zBeaconInterface.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <thread>

namespace {

// True when another thread takes the beacon interface lock within 300 ms.
// `release` runs afterwards either way (it unlocks what the caller holds), so
// the other thread always finishes.
template <typename Release> bool lockTakenByOther(Release release) {
    std::promise<void> taken;
    auto got = taken.get_future();
    std::thread other([&] {
        if (zBeaconInterface_setAndLock("*")) {
            zBeaconInterface_unlock();
        }
        taken.set_value();
    });
    bool soon = got.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    release();
    other.join();
    return soon;
}

bool lockIsFree() {
    return lockTakenByOther([] {});
}

TEST(BeaconInterface, OnlyAddressesEmptyOrStarAreTakenAndLockTheSetting) {
    struct Case {
        const char* text;
        bool taken;
    } cases[] = {{"10.200.0.1", true}, {"", true},          {"*", true},
                 {"eth0", false},      {"10.200.0", false}, {"fe80::1", false}};
    for (const Case& c : cases) {
        ASSERT_EQ(zBeaconInterface_setAndLock(c.text), c.taken) << c.text;
        if (c.taken) {
            EXPECT_EQ(zBeaconInterface_get(), c.text);
            EXPECT_FALSE(lockTakenByOther([] { zBeaconInterface_unlock(); })) << c.text;
        }
        EXPECT_TRUE(lockIsFree()) << c.text;
    }
}

TEST(BeaconInterface, BackupIsRestoredOnUnlock) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.2.3"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("*"));
    EXPECT_EQ(zBeaconInterface_get(), "*");
    EXPECT_EQ(zBeaconInterface_getBackup(), "10.1.2.3");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_EQ(zBeaconInterface_get(), "10.1.2.3");
    EXPECT_TRUE(lockIsFree());
}

TEST(DiscoveryText, DottedFormNeedsSixteenBytes) {
    char buffer[32];
    uint32_t address = htonl(0x0AC80002); // 10.200.0.2
    EXPECT_EQ(tDiscovery_ConvertIPv4Interface(address, buffer, 15), 0u);
    EXPECT_EQ(tDiscovery_ConvertIPv4Interface(address, nullptr, 16), 0u);
    ASSERT_EQ(tDiscovery_ConvertIPv4Interface(address, buffer, 16), 10u);
    EXPECT_STREQ(buffer, "10.200.0.2");
    EXPECT_EQ(tDiscovery_GetIPv4Interfaces(nullptr, 4), 0u);
}

TEST(Multicast, ArgumentAndModeErrors) {
    uint8_t byte = 0;
    EXPECT_EQ(tMulticast_Send(nullptr, &byte, 1), -2);
    EXPECT_EQ(tMulticast_Receive(nullptr, &byte, 1), -2);
    MulticastEndpoint* none = nullptr;
    EXPECT_EQ(tMulticast_Destroy(&none), -2);
    EXPECT_EQ(tMulticast_Destroy(nullptr), -2);
    EXPECT_EQ(tMulticast_Create(0, htonl(0xE0000007), 9850, 7), nullptr);
    // a mode mix-up is told apart from a socket error
    MulticastEndpoint fake{};
    fake.socket = -1;
    fake.mode = MULTICAST_MODE_SEND;
    EXPECT_EQ(tMulticast_Receive(&fake, &byte, 1), -3);
    fake.mode = MULTICAST_MODE_RECEIVE;
    EXPECT_EQ(tMulticast_Send(&fake, &byte, 1), -3);
}

} // namespace
