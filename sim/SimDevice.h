// What one simulated device answers, independent of how it is reached.
#pragma once

#include "SimConfig.h"
#include "SimStore.h"
#include "SimStreams.h"
#include "SimEntities.h"
#include "SimRouter.h"
#include "SimUpgrade.h"
#include "SimWire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

constexpr uint8_t kCmdHeartbeat = 0x00;
constexpr uint8_t kCmdEcho = 0x17;

// Everything a test may want to know about what the device saw and did.
struct Counters {
    uint64_t connections = 0;     // TCP connections accepted, pseudo-terminals opened
    uint64_t disconnects = 0;     // connections that ended (host or fault)
    uint64_t packetsReceived = 0; // well-formed packets from the host
    uint64_t badInput = 0;        // raw bytes or frames that did not make a packet
    uint64_t addressQueries = 0;  // address query packets
    uint64_t routeOn = 0, routeOff = 0;
    uint64_t echoes = 0; // echo requests answered (or swallowed while silent)
    uint64_t heartbeatsSent = 0;
    uint64_t heartbeatsAnswered = 0;  // right reply (beat + 2) to the outstanding heartbeat
    uint64_t heartbeatsMissed = 0;    // no reply before the next heartbeat was due
    uint64_t heartbeatBadReplies = 0; // heartbeat replies with a wrong value or unasked for
    uint64_t unhandled = 0;           // packets the device has no answer for
    uint64_t garbageBursts = 0;
    uint64_t endlessPackets = 0; // packets of endless replies (uei_endless)

    // "key=value" words separated by single spaces, in a fixed order.
    std::string format() const;
};

// Heartbeat bookkeeping of one connection: each connection beats on its own.
struct HeartbeatState {
    bool outstanding = false; // a heartbeat was sent and its reply has not come
    uint8_t beat = 0;         // value of the outstanding heartbeat
    size_t nextValue = 0;     // index into the configured beat values
};

// What a device keeps about one connection of the host.
struct Session {
    HeartbeatState hb;
    bool routeOn = false; // the host sent a route packet with route on (and not off since)
};

class Device {
  public:
    explicit Device(DeviceConfig cfg);

    const DeviceConfig& config() const { return cfg_; }
    Behaviour& behaviour() { return cfg_.behaviour; }
    Counters& counters() { return counters_; }
    Upgrade& upgrade() { return upgrade_; }
    Streams& streams() { return streams_; }
    Store& store() { return store_; }
    SystemState& system() { return system_; }
    I2cBus& i2c() { return i2c_; }
    Router& router() { return router_; }

    uint8_t address() const { return cfg_.address; }
    // The serial number the device runs under now (its loader may use the placeholder).
    uint32_t serial() const { return upgrade_.serial(cfg_.serial); }
    const std::string& name() const { return system_.live.name; }

    // Puts `busDevice` on this device's I2C bus (this device becomes its router).
    void attachBusDevice(Device* busDevice);

    // Handles one packet from the host and appends the device's answers to `replies`.
    // Heartbeat replies are checked against the connection's state in `session`.
    void handle(const Packet& in, Session& session, std::vector<Packet>& replies);
    // The same for callers that keep only the heartbeat state (in-process tests); routing
    // through this device is then off.
    void handle(const Packet& in, HeartbeatState& hb, std::vector<Packet>& replies) {
        Session s{hb, false};
        handle(in, s, replies);
        hb = s.hb;
    }

    // The next heartbeat of a connection; a heartbeat still unanswered counts as missed.
    Packet nextHeartbeat(HeartbeatState& hb);

    // Heartbeat pace changed by the host (0: off). The transport re-arms its timer once
    // takeHeartbeatChange() reports it.
    void setHeartbeatMs(unsigned ms);
    bool takeHeartbeatChange() { return std::exchange(heartbeatChanged_, false); }

    // Module information: status of a UEI query (0: the device has it) and entity counts.
    uint8_t hasUei(uint8_t command, uint8_t option, uint8_t index, uint8_t access) const;
    uint8_t entityCount(uint8_t command) const;

  private:
    // Packets addressed to this module, one case per command byte.
    void dispatch(const Packet& in, Session& session, std::vector<Packet>& replies);

    DeviceConfig cfg_;
    Counters counters_;
    Upgrade upgrade_;
    Streams streams_;
    Store store_;
    SystemState system_;
    I2cBus i2c_;
    Router router_;
    bool heartbeatChanged_ = false;
};

} // namespace vsim
