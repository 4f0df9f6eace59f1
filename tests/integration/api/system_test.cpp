// The system entity and module information through the device API, against a simulated
// device over TCP: every getter, settings with save/reset/factory defaults, the name as a
// multi-packet value, device error replies, and what an update reboot changes.
#include "Entity.h"
#include "Module.h"
#include "SystemClass.h"
#include "sim_module.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Tornvale::Vellicore;

namespace {

// Sends system entity requests to a simulated device and compares the answers with fixed values
// and, for settings, with the simulator's own report. The SystemEntity fixture keeps one simulator
// and one connected module for the whole suite, so device settings carry over from test to test,
// and a test that alters them puts the factory defaults back before it ends. Injected faults are
// likewise cleared with "none". Tables pair a call with its wanted result and a loop runs them.
// The update test starts a second simulator from the same text and drives the loader by hand up to
// the reboot.
const char* const kConfig = "[device]\n"
                            "serial = 0000A001\n"
                            "address = 4\n"
                            "model = 0x21\n"
                            "firmware = 2.15.3\n"
                            "build = 1200\n"
                            "name = Bench unit A on the long shelf\n"
                            "tcp = 0\n"
                            "protocol_features = 0x80000001\n"
                            "reboot_drop = no\n";

// A module connected to device 0000A001 of `sim` over TCP, without link sharing.
std::unique_ptr<Module> connectTo(vctest::Simulator& sim) {
    // 0xA001 is the serial that kConfig writes as 0000A001; the two must agree.
    const linkSpec spec = vctest::tcpSpec(sim, 0xA001);
    auto module = std::make_unique<Module>(2, uint8_t(0));
    // These checks are EXPECT because a fatal gtest assertion needs a function returning void. A
    // failed connect therefore still returns a module, and callers assert isConnected() before
    // using it.
    EXPECT_EQ(module->setConfig(vctest::unsharedConfig()), tErrNone);
    EXPECT_EQ(module->connectFromSpec(spec), tErrNone);
    return module;
}

// The statics live as long as the suite, while the fixture object, and system with it, is new for
// each test. A value set on the device is thus still there when the next test starts.
class SystemEntity : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim = new vctest::Simulator(kConfig);
        // release() hands ownership to the static raw pointer; TearDownTestSuite deletes it.
        module = connectTo(*sim).release();
    }
    static void TearDownTestSuite() {
        // The module goes first, while the simulator it was connected to still exists.
        delete module;
        delete sim;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a missing or
        // dropped link. The null check must precede the call through the pointer.
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(module->isConnected());
        system.init(module, 0);
    }

    // One word of the simulator's "system" report, e.g. field("led").
    static std::string field(const std::string& command, const std::string& key) {
        // The added space ends the last word of the report like the others. Searching for the key
        // with a space before and "=" after keeps "led" from matching "led_max_brightness".
        std::string line = sim->control(command + " 0000A001") + " ";
        size_t at = line.find(" " + key + "=");
        // The marker text makes a comparison fail with the whole report in view; where a caller
        // passes it to std::stoul, it throws instead.
        if (at == std::string::npos)
            return "<missing " + key + " in " + line + ">";
        // Skips the leading space, the key and the "=": 3 + 2 = 5 characters for "led".
        at += key.size() + 2;
        // A name may contain spaces, so it is taken up to the end, less the space added above.
        // This relies on the name being the last field of the report.
        if (key == "name")
            return line.substr(at, line.size() - at - 1); // the rest of the line
        return line.substr(at, line.find(' ', at) - at);
    }
    // Returns the simulator's reply, which callers compare with "ok" so that a rejected command
    // does not pass for a fault in place.
    static std::string setBehaviour(const std::string& key, const std::string& value) {
        return sim->control("set 0000A001 " + key + " " + value);
    }

    static vctest::Simulator* sim;
    static Module* module;
    SystemClass system;
};

vctest::Simulator* SystemEntity::sim = nullptr;
Module* SystemEntity::module = nullptr;

// Reads a value of any width and sign into one comparable number.
template <typename T>
std::function<int64_t(SystemClass&, tErr&)> read(tErr (SystemClass::*get)(T*)) {
    // T is deduced from the getter's pointer argument, so getters of different widths fit one
    // table column. int64_t holds both -5250 and 0x80000001 without changing either.
    return [get](SystemClass& s, tErr& e) {
        T v{};
        e = (s.*get)(&v);
        return int64_t(v);
    };
}

// Expects factory state, for example LED 0 and heartbeat 10, which is why the tests that change
// settings must restore it.
TEST_F(SystemEntity, EveryGetterReturnsTheDevicesValue) {
    struct Row {
        const char* what;
        std::function<int64_t(SystemClass&, tErr&)> get;
        int64_t want;
    };
    // Address, model, serial, version, build and protocol features come from kConfig; rows such as
    // the voltages are the simulator's own starting values. In the version the low three bytes are
    // the parts in hex: 2.15.3 gives 02, 0F, 03.
    const Row rows[] = {
        {"module", read(&SystemClass::getModule), 4},
        {"router: a direct device routes for itself", read(&SystemClass::getRouter), 4},
        {"heartbeat in 100 ms steps", read(&SystemClass::getHBInterval), 10},
        {"LED", read(&SystemClass::getLED), 0},
        {"boot slot", read(&SystemClass::getBootSlot), 0},
        {"version 2.15.3 in the current packing", read(&SystemClass::getVersion), 0x2F020F03},
        {"model", read(&SystemClass::getModel), 0x21},
        {"serial number", read(&SystemClass::getSerialNumber), 0xA001},
        {"input voltage", read(&SystemClass::getInputVoltage), 12000},
        {"hardware offset", read(&SystemClass::getModuleHardwareOffset), 0},
        {"base address", read(&SystemClass::getModuleBaseAddress), 4},
        {"software offset", read(&SystemClass::getModuleSoftwareOffset), 0},
        {"router setting", read(&SystemClass::getRouterAddressSetting), 4},
        {"input current", read(&SystemClass::getInputCurrent), 350},
        {"maximum temperature", read(&SystemClass::getMaximumTemperature), 41500},
        {"unregulated voltage", read(&SystemClass::getUnregulatedVoltage), 12100},
        {"unregulated current", read(&SystemClass::getUnregulatedCurrent), 380},
        {"temperature", read(&SystemClass::getTemperature), 36250},
        {"minimum temperature is below zero: sign kept", read(&SystemClass::getMinimumTemperature),
         -5250},
        {"input power source", read(&SystemClass::getInputPowerSource), 1},
        {"input power behaviour", read(&SystemClass::getInputPowerBehavior), 0},
        {"power limit", read(&SystemClass::getPowerLimit), 15000},
        {"power limit maximum", read(&SystemClass::getPowerLimitMax), 25000},
        {"power limit state", read(&SystemClass::getPowerLimitState), 0},
        {"link interface", read(&SystemClass::getLinkInterface), 0},
        {"hardware version", read(&SystemClass::getHardwareVersion), 0x00010002},
        {"errors", read(&SystemClass::getErrors), 0},
        {"LED maximum brightness", read(&SystemClass::getLEDMaxBrightness), 255},
        {"build", read(&SystemClass::getBuild), 1200},
        {"protocol features: all 32 bits", read(&SystemClass::getProtocolFeatures), 0x80000001},
    };
    for (const Row& row : rows) {
        tErr e = tErrUnknown;
        int64_t got = row.get(system, e);
        EXPECT_EQ(e, tErrNone) << row.what;
        EXPECT_EQ(got, row.want) << row.what;
    }

    tErr e = tErrUnknown;
    int64_t uptime = read(&SystemClass::getUptime)(system, e);
    EXPECT_EQ(e, tErrNone);
    // Uptime depends on when the test runs, so it gets an upper bound instead of a table row.
    EXPECT_LT(uptime, 600) << "seconds since the simulator started";

    // Filled with ones so that the zeros checked below must have been written by the call. count
    // goes in as the capacity, 8, and comes back as the number of items, 4.
    uint32_t items[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t count = 8;
    EXPECT_EQ(system.getInputPowerBehaviorConfig(items, &count), tErrNone);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(items[0] | items[1] | items[2] | items[3], 0u);
}

// Each accepted value is checked three ways: the setter's result, the getter, and the simulator's
// report, which does not pass through the API under test.
TEST_F(SystemEntity, SettersChangeTheDeviceAndRefuseBadValues) {
    struct Row {
        const char* what;
        std::function<tErr(SystemClass&)> set;
        std::function<int64_t(SystemClass&, tErr&)> get;
        int64_t want;
        const char* reportKey; // what the simulator reports afterwards
    };
    // The wanted values differ from the factory ones, so a setter that did nothing would show.
    // 70000 does not fit 16 bits: cut to that width it would read back as 4464.
    const Row rows[] = {
        {"router", [](SystemClass& s) { return s.setRouter(8); }, read(&SystemClass::getRouter), 8,
         "router"},
        {"LED", [](SystemClass& s) { return s.setLED(7); }, read(&SystemClass::getLED), 7, "led"},
        {"boot slot", [](SystemClass& s) { return s.setBootSlot(2); },
         read(&SystemClass::getBootSlot), 2, "boot_slot"},
        {"software offset", [](SystemClass& s) { return s.setModuleSoftwareOffset(3); },
         read(&SystemClass::getModuleSoftwareOffset), 3, "software_offset"},
        {"power behaviour", [](SystemClass& s) { return s.setInputPowerBehavior(2); },
         read(&SystemClass::getInputPowerBehavior), 2, "power_behaviour"},
        {"power limit maximum, 32 bits", [](SystemClass& s) { return s.setPowerLimitMax(70000); },
         read(&SystemClass::getPowerLimitMax), 70000, "power_limit_max"},
        {"link interface", [](SystemClass& s) { return s.setLinkInterface(1); },
         read(&SystemClass::getLinkInterface), 1, "link_interface"},
        {"LED brightness", [](SystemClass& s) { return s.setLEDMaxBrightness(128); },
         read(&SystemClass::getLEDMaxBrightness), 128, "led_max_brightness"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.set(system), tErrNone) << row.what;
        tErr e = tErrUnknown;
        EXPECT_EQ(row.get(system, e), row.want) << row.what;
        EXPECT_EQ(e, tErrNone) << row.what;
        EXPECT_EQ(field("system", row.reportKey), std::to_string(row.want)) << row.what;
    }

    // The heartbeat pace really changes: 3 x 100 ms between beats.
    ASSERT_EQ(system.setHBInterval(3), tErrNone);
    // One beat per 300 ms gives about three in the second slept, and the bounds 2 to 5 allow for
    // scheduling. The default pace of 1000 ms would give about one and fail the lower bound.
    uint64_t before = sim->counters("0000A001").at("heartbeats_sent");
    usleep(1000 * 1000);
    uint64_t beats = sim->counters("0000A001").at("heartbeats_sent") - before;
    EXPECT_GE(beats, 2u);
    EXPECT_LE(beats, 5u);
    ASSERT_EQ(system.setHBInterval(10), tErrNone);

    // values the device refuses keep what it had
    EXPECT_EQ(system.setBootSlot(4), tErrRange);
    EXPECT_EQ(system.setRouter(5), tErrRange) << "module addresses are even";
    EXPECT_EQ(system.setPowerLimitMax(200000), tErrRange);
    // Still the 2 stored by the table above, not the refused 4.
    EXPECT_EQ(field("system", "boot_slot"), "2");

    // Puts the shared device back for the tests that follow; led starts at 1 so that the 0 must
    // come from the device.
    ASSERT_EQ(system.resetDeviceToFactoryDefaults(), tErrNone);
    uint8_t led = 1;
    EXPECT_EQ(system.getLED(&led), tErrNone);
    EXPECT_EQ(led, 0);
}

TEST_F(SystemEntity, SaveResetAndFactoryDefaultsMoveWholeSettings) {
    // The counter belongs to the shared simulator, so the test compares growth, not an absolute
    // number.
    auto saves = std::stoul(field("system", "saves"));
    ASSERT_EQ(system.setLED(5), tErrNone);
    ASSERT_EQ(system.save(), tErrNone);
    // LED 9 and link interface 2 are set after the save, so the reset must discard both: LED
    // returns to the saved 5 and the interface to its default 0.
    ASSERT_EQ(system.setLED(9), tErrNone);
    ASSERT_EQ(system.setLinkInterface(2), tErrNone);
    ASSERT_EQ(system.reset(), tErrNone);
    uint8_t v = 0;
    EXPECT_EQ(system.getLED(&v), tErrNone);
    EXPECT_EQ(v, 5) << "reset reloads the saved LED";
    EXPECT_EQ(system.getLinkInterface(&v), tErrNone);
    EXPECT_EQ(v, 0) << "the unsaved link interface is gone";
    EXPECT_EQ(std::stoul(field("system", "saves")), saves + 1);

    ASSERT_EQ(system.resetDeviceToFactoryDefaults(), tErrNone);
    // Without this second reset the check would see just the working settings; a saved LED of 5
    // that survived the factory defaults would come back here.
    ASSERT_EQ(system.reset(), tErrNone);
    EXPECT_EQ(system.getLED(&v), tErrNone);
    EXPECT_EQ(v, 0) << "factory defaults replace the saved settings too";

    auto events = std::stoul(field("system", "log_events"));
    EXPECT_EQ(system.logEvents(), tErrNone);
    EXPECT_EQ(std::stoul(field("system", "log_events")), events + 1);
}

TEST_F(SystemEntity, NameIsAMultiPacketValue) {
    // Room for 64 bytes and a terminator. Results are built from got, so the checks do not depend
    // on a terminator being written.
    char name[65] = {};
    uint32_t got = 0;
    ASSERT_EQ(system.getName(name, 32, &got), tErrNone);
    EXPECT_EQ(std::string(name, got), "Bench unit A on the long shelf") << "24 + 6 bytes";

    EXPECT_EQ(system.getName(name, 10, &got), tErrMemory) << "longer than the buffer";
    usleep(50 * 1000); // the reply's second packet is queued by now
    ASSERT_EQ(system.getName(name, 32, &got), tErrNone) << "the leftover is not taken as ours";
    EXPECT_EQ(std::string(name, got), "Bench unit A on the long shelf");

    const std::string longer = "A name of forty bytes, in two packets...";
    ASSERT_EQ(longer.size(), 40u);
    ASSERT_EQ(system.setName(longer.c_str(), uint32_t(longer.size())), tErrNone);
    ASSERT_EQ(system.getName(name, 64, &got), tErrNone);
    EXPECT_EQ(std::string(name, got), longer);
    EXPECT_EQ(field("info", "name"), longer);

    // One byte more than the 64 the buffer reads below allow for; the setter refuses it with a
    // size error.
    const std::string tooLong(65, 'x');
    EXPECT_EQ(system.setName(tooLong.c_str(), uint32_t(tooLong.size())), tErrSize);
    ASSERT_EQ(system.setName("", 0), tErrNone) << "an empty value is one packet";
    ASSERT_EQ(system.getName(name, 64, &got), tErrNone);
    EXPECT_EQ(got, 0u);

    // the power configuration travels the same way, as 4-byte items
    const uint32_t items[5] = {0x01020304, 7, 0xFFFFFFFF, 0, 42};
    ASSERT_EQ(system.setInputPowerBehaviorConfig(items, 5), tErrNone);
    uint32_t back[8] = {};
    // Five items differ from the default four, so the returned count shows that the length was
    // stored as well as the contents.
    uint32_t count = 8;
    ASSERT_EQ(system.getInputPowerBehaviorConfig(back, &count), tErrNone);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(std::memcmp(items, back, sizeof items), 0);
    // Restores the name and the power configuration; the read that follows proves the name is part
    // of the factory defaults.
    ASSERT_EQ(system.resetDeviceToFactoryDefaults(), tErrNone);
    ASSERT_EQ(system.getName(name, 64, &got), tErrNone);
    EXPECT_EQ(std::string(name, got), "Bench unit A on the long shelf");
}

TEST_F(SystemEntity, ErrorRepliesCarryTheDevicesCode) {
    // The plain entity is bound to class 3, index 0, and takes option numbers directly, so it can
    // send requests that SystemClass has no method for, such as an unknown option or a wrong
    // width.
    EntityClass raw;
    raw.init(module, 3, 0);
    SystemClass second;
    second.init(module, 1);
    uint8_t u8 = 0;
    uint32_t u32 = 0;
    struct Row {
        const char* what;
        std::function<tErr()> call;
        tErr want;
    };
    const Row rows[] = {
        {"unknown option", [&] { return raw.getUEI8(5, &u8); }, tErrInvalidOption},
        {"no entity at index 1", [&] { return second.getSerialNumber(&u32); }, tErrIndexRange},
        {"set of a read-only option", [&] { return raw.setUEI32(9, 1); }, tErrPermission},
        {"get of a set-only option", [&] { return raw.getUEI8(20, &u8); }, tErrPermission},
        {"value of the wrong width", [&] { return raw.setUEI32(4, 1); }, tErrSize},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.call(), row.want) << row.what;

    // configured faults: an error code of the test's choosing, and a lost reply
    ASSERT_EQ(setBehaviour("uei_fault", "3/9=0x12"), "ok");
    EXPECT_EQ(system.getSerialNumber(&u32), tErr(0x12));
    EXPECT_EQ(system.getModel(&u8), tErrNone) << "other options still answer";
    ASSERT_EQ(setBehaviour("uei_fault", "none"), "ok");
    EXPECT_EQ(system.getSerialNumber(&u32), tErrNone);
    EXPECT_EQ(u32, 0xA001u);

    ASSERT_EQ(setBehaviour("uei_lose", "3/43"), "ok");
    EXPECT_EQ(system.getBuild(&u32), tErrTimeout);
    // Reading the build again after the timeout shows that one lost reply does not spoil the next
    // exchange.
    ASSERT_EQ(setBehaviour("uei_lose", "none"), "ok");
    EXPECT_EQ(system.getBuild(&u32), tErrNone);
}

// hasUEI gives two results: its return value tells whether the question was answered, and status
// carries the answer. An absent option is therefore tErrNone with a status of tErrInvalidOption.
TEST_F(SystemEntity, ModuleInformation) {
    uint32_t build = 0;
    EXPECT_EQ(module->getBuild(&build), tErrNone);
    EXPECT_EQ(build, 1200u);

    struct Row {
        uint8_t command, option, flags, wantStatus;
        const char* what;
    };
    const Row rows[] = {
        {3, 9, 0x40, 0, "serial number can be read"},
        {3, 9, 0, 0, "any access"},
        {3, 9, 0x80, uint8_t(tErrPermission), "but not written"},
        {3, 20, 0x80, 0, "route to me can be set"},
        {3, 5, 0, uint8_t(tErrInvalidOption), "no option 5"},
        {0x77, 1, 0, uint8_t(tErrInvalidEntity), "no such class"},
    };
    for (const Row& row : rows) {
        // 0xEE is none of the wanted statuses, so an untouched variable cannot pass.
        uint8_t status = 0xEE;
        EXPECT_EQ(module->hasUEI(row.command, row.option, 0, row.flags, &status), tErrNone)
            << row.what;
        EXPECT_EQ(status, row.wantStatus) << row.what;
    }
    uint8_t count = 0xEE;
    EXPECT_EQ(module->classQuantity(3, &count), tErrNone);
    EXPECT_EQ(count, 1);
    // An unknown class is not an error here: the call succeeds with a count of 0.
    EXPECT_EQ(module->classQuantity(0x77, &count), tErrNone);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(module->subClassQuantity(3, 0, &count), tErrNone);
    EXPECT_EQ(count, 0);

    ASSERT_EQ(setBehaviour("uei_lose", "0x49/0xFF"), "ok");
    EXPECT_NE(module->getBuild(&build), tErrNone) << "no reply";
    ASSERT_EQ(setBehaviour("uei_lose", "none"), "ok");
}

// After an update's reboot the device reports what its flash holds. A simulator of its
// own, since the device's identity changes.
TEST(SystemEntityAfterUpdate, RebootChangesVersionBuildAndDropsUnsavedSettings) {
    // Declared before the module so that it is destroyed after it.
    vctest::Simulator sim(kConfig);
    auto module = connectTo(sim);
    ASSERT_TRUE(module->isConnected());
    SystemClass system;
    system.init(module.get(), 0);
    vctest::UpgradeExchange exchange(module.get());
    // The padding spaces matter: 8 bytes of tag and two 16-byte fields make the 40 bytes asserted
    // below and named in the write command.
    std::string record = "VCFWINFO";
    record += "1300            "; // build, 16 bytes
    record += "3.1.2           "; // version, 16 bytes
    ASSERT_EQ(record.size(), 40u);

    ASSERT_EQ(system.setLED(6), tErrNone); // not saved: gone after the reboot

    exchange({0}, {0x5F, 0});
    exchange({2}, {0x5F, 2}); // the loader runs from here on
    auto prepared = exchange({3, 0, 0, 0, 0x40, 0}, {0x5F, 7});
    // The size is asserted before byte 2, the result code, is indexed.
    ASSERT_GE(prepared.size(), 3u);
    ASSERT_EQ(prepared[2], 0) << "prepare accepted";
    exchange.send(record);
    auto written = exchange({5, 0, 40}, {0x5F, 7});
    ASSERT_GE(written.size(), 3u);
    ASSERT_EQ(written[2], 0) << "write accepted";
    exchange({6}, {}); // reboot; the link stays up (reboot_drop = no)
    // Gives the device time to restart before the first request.
    usleep(100 * 1000);

    uint32_t version = 0, build = 0;
    EXPECT_EQ(system.getVersion(&version), tErrNone);
    // Same packing as before the update: 3.1.2 gives 03, 01, 02 below the unchanged top byte.
    EXPECT_EQ(version, 0x2F030102u);
    EXPECT_EQ(system.getBuild(&build), tErrNone);
    EXPECT_EQ(build, 1300u);
    EXPECT_EQ(module->getBuild(&build), tErrNone);
    EXPECT_EQ(build, 1300u);
    uint8_t led = 1;
    EXPECT_EQ(system.getLED(&led), tErrNone);
    EXPECT_EQ(led, 0);
    // Starts at 99 so that the small value must come from the restarted device.
    uint32_t uptime = 99;
    EXPECT_EQ(system.getUptime(&uptime), tErrNone);
    EXPECT_LE(uptime, 1u) << "the device restarted";
    EXPECT_NE(sim.control("info 0000A001").find(" firmware=3.1.2 build=1300 "), std::string::npos);
}

} // namespace
