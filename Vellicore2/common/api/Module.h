// One device: one module address on one link, with the connection entry points and the
// module-level queries (command 0x49) and echo test.
#pragma once

#include <cstdint>

#include "Link.h"

namespace Tornvale::Vellicore {

// Used from one thread at a time; not copyable (it owns its link).
class Module {
  public:
    // Networking mode on: every connection learns the module address from the device.
    Module(uint8_t moduleAddress, uint8_t model);
    Module(uint8_t moduleAddress, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // tErrParam for serial number 0; else discoverAndConnect.
    tErr connect(uint32_t transport, uint32_t serialNumber);
    // Link::discoverAndConnect with the module's model, then the address query.
    tErr discoverAndConnect(uint32_t transport, uint32_t serialNumber);
    // tErrBusy when connected; else connect to the specifier, then the address query.
    tErr connectFromSpec(const linkSpec& spec);
    // Connects again with the stored specifier.
    tErr reconnect();
    // Shares the router's link; this module keeps the address its caller gave it.
    tErr connectThroughLinkModule(Module* router);
    bool isConnected() const;
    uint32_t getStatus() const;
    tErr disconnect();
    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    tErr getLinkSpecifier(linkSpec* spec) const;
    tErr getConfig(tEtherConfig* config) const;
    tErr setConfig(const tEtherConfig& config);
    Link* getLink() const;
    void setNetworkingMode(bool on);
    tErr enablePacketLog(const char* fileName);
    tErr disablePacketLog();

    // Module queries, each awaited 1000 ms: tErrConnection when not connected,
    // tErrUnknown for a reply of the wrong shape.
    tErr getBuild(uint32_t* build);
    // Status byte of the device for that UEI (0: present with that access). Flags: 0,
    // 0x40 (read) or 0x80 (write), else tErrParam.
    tErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags, uint8_t* status);
    tErr classQuantity(uint8_t entityClass, uint8_t* count);
    tErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count);
    tErr entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group);
    // Echo test: tErrIO unless the device repeats the bytes exactly (at most 27).
    tErr debug(const uint8_t* data, uint8_t length);

  private:
    tErr autoNetwork();
    tErr query(const uint8_t* request, uint8_t requestLength, uint8_t matchLength, uint8_t* reply,
               uint8_t* replyLength);
    // A module-information query whose reply is replyLength bytes, echoes the request's
    // option byte and ends with the one byte asked for: *value, else tErrUnknown.
    tErr queryInfoByte(const uint8_t* request, uint8_t requestLength, uint8_t replyLength,
                       uint8_t* value);

    Link* link;
    uint8_t moduleAddress;
    bool networkingMode;
    uint8_t model;
};

} // namespace Tornvale::Vellicore
