// Routers: devices whose I2C bus holds other simulated devices.
//
// A device section with "router = SERIAL" puts that device on the bus of the router with
// that serial number, at its own module address, and gives it no transport of its own:
// it is reached only through the router's link, where packets carry its address. The
// router hands such a packet to the bus device, and the bus device's replies (from the
// same address) back to its link, while routing is on for that link: after a route packet
// with route on (the host's link engine sends one when a link starts) or while route-to-me
// (system option 20) is set. Packets for addresses that hold no bus device are not
// answered, as before.
//
// The bus devices are also I2C targets on the router's bus (SimEntities.h), so a probe
// (a write) at their address is acknowledged and one at an empty address is not.
//
// A bus device that restarts for its loader (SimUpgrade.h) is away for the restart time;
// the router's link stays up, and the loader's start reply comes after the router's
// heartbeat replies once the bus device is back.
#pragma once

#include "SimWire.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vsim {

class Device;
struct DeviceConfig;
struct Session;

// Checks the router references of a configuration: every router exists and is not itself
// on a bus, and bus addresses differ from the router's and from each other. "" or the
// reason.
std::string checkRouters(const std::vector<DeviceConfig>& devices);

class Router {
  public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void attach(Device* busDevice);
    bool empty() const { return bus_.empty(); }
    // Hands a packet for address in.address to the bus device there when `routing` is on.
    // Returns false when that address holds no bus device or routing is off.
    bool forward(const Packet& in, bool routing, std::vector<Packet>& replies);
    // After a heartbeat reply on the router's link: what the bus devices owe the host then
    // (a loader that restarted announces itself, SimUpgrade.h), when `routing` is on.
    void afterHeartbeatReply(bool routing, std::vector<Packet>& replies);
    // "key=value" words: forwarded and refused packet counts and the bus addresses.
    std::string format() const;

  private:
    struct Slot {
        Device* dev;
        std::unique_ptr<Session> session; // the router's link as the bus device sees it
        bool also;                        // the device's second address (bus_also)
    };
    std::map<uint8_t, Slot> bus_;
    uint64_t forwarded_ = 0, refused_ = 0, whileAway_ = 0;
};

} // namespace vsim
