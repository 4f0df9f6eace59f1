// The system entity's queries and settings as UEI gets and sets.
#include "SystemClass.h"

namespace Tornvale::Vellicore {

namespace {
// Maps each system setting or reading to an option number and passes it to the UEI helpers of
// EntityClass. Most methods are stamped out by the macros below, one macro for each combination of
// value width and direction; array and name options are written by hand because they move byte
// blocks. init must run first, since it binds the object to its module, the system class and an
// index. The results of the helpers are returned as they come.
constexpr uint8_t kSystemClass = 3;
} // namespace

void SystemClass::init(Module* module, uint8_t index) {
    EntityClass::init(module, kSystemClass, index);
}

// Each macro expands to a complete method definition, so its uses need no semicolon. The method
// must also be declared in the class with the same value type.
#define SYS_GET8(name, option)                                                                     \
    tErr SystemClass::name(uint8_t* value) {                                                       \
        return getUEI8(option, value);                                                             \
    }
#define SYS_SET8(name, option)                                                                     \
    tErr SystemClass::name(uint8_t value) {                                                        \
        return setUEI8(option, value);                                                             \
    }
#define SYS_GET32(name, option)                                                                    \
    tErr SystemClass::name(uint32_t* value) {                                                      \
        return getUEI32(option, value);                                                            \
    }
// The 32 bits are stored unchanged through the cast and read as signed: 0xFFFFFFFF arrives as -1.
// Access through the unsigned form of the same integer type is allowed by the language.
#define SYS_GETS32(name, option)                                                                   \
    tErr SystemClass::name(int32_t* value) {                                                       \
        return getUEI32(option, reinterpret_cast<uint32_t*>(value));                               \
    }
// For options that trigger an action and carry no value.
#define SYS_CALL(name, option)                                                                     \
    tErr SystemClass::name() {                                                                     \
        return callUEI(option);                                                                    \
    }

// A getter and its setter must name the same option number, as getRouter and setRouter do with 2.
SYS_GET8(getModule, 1)
SYS_GET8(getRouter, 2)
SYS_SET8(setRouter, 2)
SYS_GET8(getHBInterval, 3)
SYS_SET8(setHBInterval, 3)
SYS_GET8(getLED, 4)
SYS_SET8(setLED, 4)
SYS_GET8(getBootSlot, 6)
SYS_SET8(setBootSlot, 6)
SYS_GET32(getVersion, 7)
SYS_GET8(getModel, 8)
SYS_GET32(getSerialNumber, 9)
SYS_CALL(save, 10)
SYS_CALL(reset, 11)
SYS_GET32(getInputVoltage, 12)
SYS_GET8(getModuleHardwareOffset, 13)
SYS_GET8(getModuleBaseAddress, 14)
SYS_GET8(getModuleSoftwareOffset, 15)
SYS_SET8(setModuleSoftwareOffset, 15)
SYS_GET8(getRouterAddressSetting, 16)
SYS_SET8(routeToMe, 20)
SYS_GET32(getInputCurrent, 21)
SYS_GET32(getUptime, 22)
SYS_GETS32(getMaximumTemperature, 23)
SYS_CALL(logEvents, 24)
SYS_GETS32(getUnregulatedVoltage, 25)
SYS_GETS32(getUnregulatedCurrent, 26)
SYS_GETS32(getTemperature, 27)
SYS_GETS32(getMinimumTemperature, 28)
SYS_GET8(getInputPowerSource, 29)
SYS_GET8(getInputPowerBehavior, 30)
SYS_SET8(setInputPowerBehavior, 30)
SYS_GET32(getPowerLimit, 33)
SYS_GET32(getPowerLimitMax, 34)
tErr SystemClass::setPowerLimitMax(uint32_t value) {
    // Written out because there is no macro for 32-bit setters; the option is the one
    // getPowerLimitMax reads.
    return setUEI32(34, value);
}
SYS_GET32(getPowerLimitState, 35)
SYS_CALL(resetDeviceToFactoryDefaults, 37)
SYS_GET8(getLinkInterface, 38)
SYS_SET8(setLinkInterface, 38)
SYS_GET32(getHardwareVersion, 40)
SYS_GET32(getErrors, 41)
SYS_GET8(getLEDMaxBrightness, 42)
SYS_SET8(setLEDMaxBrightness, 42)
SYS_GET32(getBuild, 43)
SYS_GET32(getProtocolFeatures, 45)

tErr SystemClass::getInputPowerBehaviorConfig(uint32_t* items, uint32_t* count) {
    // *count goes in as the room in items, so 0 is refused together with null pointers.
    if (items == nullptr || count == nullptr || *count == 0) {
        return tErrParam;
    }
    uint32_t received = 0;
    // The helper counts in bytes: room for 3 items is passed as 12. On an error *count keeps the
    // caller's value.
    tErr err = getUEIBytes(31, reinterpret_cast<uint8_t*>(items), *count * 4, &received);
    if (err != tErrNone) {
        return err;
    }
    *count = received;
    // At this point *count holds the received bytes, not items, and is handed over together with
    // the item size of 4.
    return getUEIBytesCheck(count, 4);
}

tErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* items, uint32_t count) {
    // The items are sent as they lie in memory, 3 of them as 12 bytes.
    return setUEIBytes(31, reinterpret_cast<const uint8_t*>(items), count * 4);
}

tErr SystemClass::getName(char* buffer, uint32_t length, uint32_t* received) {
    // The length is the size of the buffer in bytes; no terminating zero is added here.
    return getUEIBytes(32, reinterpret_cast<uint8_t*>(buffer), length, received);
}

tErr SystemClass::setName(const char* name, uint32_t length) {
    // The caller gives the length, and the name is not searched for a terminating zero here.
    return setUEIBytes(32, reinterpret_cast<const uint8_t*>(name), length);
}

} // namespace Tornvale::Vellicore
