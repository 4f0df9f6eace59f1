// The system entity (command class 3): identity, power, temperatures, name and settings.
#pragma once

#include "Entity.h"

namespace Tornvale::Vellicore {

// Every operation is one UEI get, set or call (see EntityClass for the results).
class SystemClass : public EntityClass {
  public:
    void init(Module* module, uint8_t index);

    tErr getModule(uint8_t* value);
    tErr getRouter(uint8_t* value);
    tErr setRouter(uint8_t value);
    tErr getHBInterval(uint8_t* value);
    tErr setHBInterval(uint8_t value);
    tErr getLED(uint8_t* value);
    tErr setLED(uint8_t value);
    tErr getBootSlot(uint8_t* value);
    tErr setBootSlot(uint8_t value);
    tErr getVersion(uint32_t* value);
    tErr getModel(uint8_t* value);
    tErr getSerialNumber(uint32_t* value);
    tErr save();
    tErr reset();
    tErr getInputVoltage(uint32_t* value);
    tErr getModuleHardwareOffset(uint8_t* value);
    tErr getModuleBaseAddress(uint8_t* value);
    tErr getModuleSoftwareOffset(uint8_t* value);
    tErr setModuleSoftwareOffset(uint8_t value);
    tErr getRouterAddressSetting(uint8_t* value);
    tErr routeToMe(uint8_t value);
    tErr getInputCurrent(uint32_t* value);
    tErr getUptime(uint32_t* value);
    tErr getMaximumTemperature(int32_t* value);
    tErr logEvents();
    tErr getUnregulatedVoltage(int32_t* value);
    tErr getUnregulatedCurrent(int32_t* value);
    tErr getTemperature(int32_t* value);
    tErr getMinimumTemperature(int32_t* value);
    tErr getInputPowerSource(uint8_t* value);
    tErr getInputPowerBehavior(uint8_t* value);
    tErr setInputPowerBehavior(uint8_t value);
    // *count: on entry the number of 32-bit items wanted, on return the number read.
    // Items travel as raw bytes in memory order.
    tErr getInputPowerBehaviorConfig(uint32_t* items, uint32_t* count);
    tErr setInputPowerBehaviorConfig(const uint32_t* items, uint32_t count);
    // Reads at most `length` bytes of the name; *received counts them (no terminator).
    tErr getName(char* buffer, uint32_t length, uint32_t* received);
    tErr setName(const char* name, uint32_t length);
    tErr getPowerLimit(uint32_t* value);
    tErr getPowerLimitMax(uint32_t* value);
    tErr setPowerLimitMax(uint32_t value);
    tErr getPowerLimitState(uint32_t* value);
    tErr resetDeviceToFactoryDefaults();
    tErr getLinkInterface(uint8_t* value);
    tErr setLinkInterface(uint8_t value);
    tErr getHardwareVersion(uint32_t* value);
    tErr getErrors(uint32_t* value);
    tErr getLEDMaxBrightness(uint8_t* value);
    tErr setLEDMaxBrightness(uint8_t value);
    tErr getBuild(uint32_t* value);
    tErr getProtocolFeatures(uint32_t* value);
};

} // namespace Tornvale::Vellicore
