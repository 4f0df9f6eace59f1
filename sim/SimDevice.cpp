// One simulated device: its settings, its counters and the dispatch of each packet to the
// entity that answers it.
#include "SimDevice.h"

#include <sstream>

namespace vsim {

// Answers packets on behalf of one simulated device and counts what happens. Device::handle
// settles address queries and route switches itself, offers packets for other addresses to the
// router, and passes the rest to dispatch, which picks the entity by the first data byte. Answers
// are appended to the caller's replies list. The route flag and the heartbeat state come with the
// Session argument, while counters, settings and entities are the device's own. nextHeartbeat
// issues the beats whose answers dispatch later checks.
std::string Counters::format() const {
    std::ostringstream o;
    o << "connections=" << connections << " disconnects=" << disconnects
      << " packets_received=" << packetsReceived << " bad_input=" << badInput
      << " address_queries=" << addressQueries << " route_on=" << routeOn
      << " route_off=" << routeOff << " echoes=" << echoes << " heartbeats_sent=" << heartbeatsSent
      << " heartbeats_answered=" << heartbeatsAnswered << " heartbeats_missed=" << heartbeatsMissed
      << " heartbeat_bad_replies=" << heartbeatBadReplies << " unhandled=" << unhandled
      << " garbage_bursts=" << garbageBursts << " endless_packets=" << endlessPackets;
    return o.str();
}

namespace {

SystemSettings factorySettings(const DeviceConfig& c) {
    SystemSettings s;
    s.router = c.address; // a device reached directly routes for itself
    s.name = c.name;
    return s;
}

} // namespace

// store_ and system_ are built from cfg_, not from the moved-from parameter. Members are
// initialised in declaration order, so cfg_ has to be declared before both.
Device::Device(DeviceConfig cfg)
    : cfg_(std::move(cfg)), store_(cfg_.store), system_(factorySettings(cfg_)) {}

void Device::attachBusDevice(Device* busDevice) {
    router_.attach(busDevice);
    // The bare subscript is there for its side effect of adding an entry for the address.
    i2c_.targets[busDevice->address()];
    if (busDevice->config().busAlso)
        i2c_.targets[*busDevice->config().busAlso];
    SystemState& s = busDevice->system();
    // The constructor made the bus device its own router. All three copies are replaced: behind a
    // router at address 4, a device at 0x16 changes from 0x16 to 4 in each.
    s.factory.router = s.saved.router = s.live.router = cfg_.address;
}

void Device::setHeartbeatMs(unsigned ms) {
    cfg_.behaviour.heartbeatMs = ms;
    heartbeatChanged_ = true;
}

void Device::handle(const Packet& in, Session& session, std::vector<Packet>& replies) {
    ++counters_.packetsReceived;

    // link packets
    if (in.address == kAddressQuery) {
        ++counters_.addressQueries;
        replies.push_back(Packet{cfg_.address, {}});
        return;
    }
    if (in.address == kRoutePacket) {
        // Only a single byte of 1 or 0 switches the route; other contents leave session.routeOn as
        // it was and count as unhandled. No reply is sent in either case.
        if (in.data.size() == 1 && in.data[0] == 1) {
            ++counters_.routeOn;
            session.routeOn = true;
        } else if (in.data.size() == 1 && in.data[0] == 0) {
            ++counters_.routeOff;
            session.routeOn = false;
        } else {
            ++counters_.unhandled;
        }
        return;
    }
    if (in.address != cfg_.address) {
        // a module behind this one, when it is a router
        if (!router_.forward(in, session.routeOn || system_.routeToMe, replies))
            ++counters_.unhandled;
        return;
    }
    // dispatch reads data[0] without a check, so an empty packet has to stop here.
    if (in.data.empty()) {
        ++counters_.unhandled;
        return;
    }
    dispatch(in, session, replies);
}

void Device::dispatch(const Packet& in, Session& session, std::vector<Packet>& replies) {
    HeartbeatState& hb = session.hb;
    bool handled = true;
    switch (in.data[0]) {
    case kCmdHeartbeat:
        // The cast wraps the expected answer to a byte: beat 0 expects 2 and beat 255 expects 1.
        // Clearing outstanding below makes a second answer to the same beat count as a bad reply.
        if (in.data.size() == 2 && hb.outstanding &&
            in.data[1] == static_cast<uint8_t>(hb.beat + 2)) {
            ++counters_.heartbeatsAnswered;
            hb.outstanding = false;
            upgrade_.afterHeartbeatReply(cfg_.address, replies); // the host is in step now
            router_.afterHeartbeatReply(session.routeOn || system_.routeToMe, replies);
        } else {
            ++counters_.heartbeatBadReplies;
        }
        break;
    case kCmdEcho:
        ++counters_.echoes;
        replies.push_back(in);
        break;
    case kClassSystem:
        handled = handleSystem(*this, in, replies);
        break;
    case kCmdI2c:
        handled = handleI2c(*this, in, replies);
        break;
    case kCmdModuleInfo:
        handled = handleModuleInfo(*this, in, replies);
        break;
    case kCmdUpgrade: {
        upgrade_.handle(in, cfg_.address, cfg_.behaviour.upgrade, replies, Upgrade::Clock::now());
        FirmwareIdentity id;
        if (upgrade_.takeReboot(id)) { // from now on the device runs what it was given
            // With rebootIntoOld set, the device keeps its old version numbers but still goes
            // through the reboot below.
            if (!cfg_.behaviour.upgrade.rebootIntoOld) {
                cfg_.fwMajor = id.major;
                cfg_.fwMinor = id.minor;
                cfg_.fwPatch = id.patch;
                cfg_.build = id.build;
            }
            system_.reboot();
        }
        break;
    }
    case kCmdStream:
        handled = streams_.handle(in, cfg_.address, cfg_.behaviour.streams, replies,
                                  Streams::Clock::now());
        break;
    case kCmdStoreSlot:
        handled = store_.handleSlot(in, cfg_.address, cfg_.behaviour.store, replies);
        break;
    case kCmdFactoryData:
        handled = store_.handleFactory(in, cfg_.address, cfg_.behaviour.store, replies);
        break;
    default:
        handled = false;
        break;
    }
    if (!handled)
        ++counters_.unhandled;
}

// Gives the error code for a query about one option; commands without an entry here report an
// invalid entity. The commands with a case match those entityCount reports as present, so the two
// should change together.
uint8_t Device::hasUei(uint8_t command, uint8_t option, uint8_t index, uint8_t access) const {
    switch (command) {
    case kClassSystem:
        return systemHasUei(option, index, access);
    case kCmdI2c:
        return kErrInvalidOption; // raw command packets, no UEI options
    case kCmdUpgrade:
        return upgrade_.hasUei(option, index, access, cfg_.behaviour.upgrade);
    default:
        return kErrInvalidEntity;
    }
}

uint8_t Device::entityCount(uint8_t command) const {
    switch (command) {
    case kClassSystem:
    case kCmdI2c:
    case kCmdUpgrade:
        return 1;
    default:
        return 0;
    }
}

Packet Device::nextHeartbeat(HeartbeatState& hb) {
    // A beat is counted as missed only when the next one is due, so an unanswered last beat never
    // shows in the counter.
    if (hb.outstanding)
        ++counters_.heartbeatsMissed;
    const auto& values = cfg_.behaviour.heartbeatValues;
    // Cycles through the list: values 0 and 1 give 0, 1, 0, 1. The list must not be empty, which
    // the heartbeat_values setter enforces.
    hb.beat = values[hb.nextValue++ % values.size()];
    hb.outstanding = true;
    ++counters_.heartbeatsSent;
    return Packet{cfg_.address, {kCmdHeartbeat, hb.beat}};
}

} // namespace vsim
