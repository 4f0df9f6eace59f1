#include "SimDevice.h"

#include <sstream>

namespace vsim {

std::string Counters::format() const {
    std::ostringstream o;
    o << "connections=" << connections << " disconnects=" << disconnects
      << " packets_received=" << packetsReceived << " bad_input=" << badInput
      << " address_queries=" << addressQueries << " route_on=" << routeOn
      << " route_off=" << routeOff << " echoes=" << echoes
      << " heartbeats_sent=" << heartbeatsSent << " heartbeats_answered=" << heartbeatsAnswered
      << " heartbeats_missed=" << heartbeatsMissed
      << " heartbeat_bad_replies=" << heartbeatBadReplies << " unhandled=" << unhandled
      << " garbage_bursts=" << garbageBursts;
    return o.str();
}

void Device::handle(const Packet& in, HeartbeatState& hb, std::vector<Packet>& replies) {
    ++counters_.packetsReceived;

    // link packets
    if (in.address == kAddressQuery) {
        ++counters_.addressQueries;
        replies.push_back(Packet{cfg_.address, {}});
        return;
    }
    if (in.address == kRoutePacket) {
        if (in.data.size() == 1 && in.data[0] == 1) ++counters_.routeOn;
        else if (in.data.size() == 1 && in.data[0] == 0) ++counters_.routeOff;
        else ++counters_.unhandled;
        return;
    }
    if (in.address != cfg_.address || in.data.empty()) {
        ++counters_.unhandled;
        return;
    }

    // commands to this module
    switch (in.data[0]) {
    case kCmdHeartbeat:
        if (in.data.size() == 2 && hb.outstanding && in.data[1] == static_cast<uint8_t>(hb.beat + 2)) {
            ++counters_.heartbeatsAnswered;
            hb.outstanding = false;
            upgrade_.afterHeartbeatReply(cfg_.address, replies); // the host is in step now
        } else {
            ++counters_.heartbeatBadReplies;
        }
        return;
    case kCmdEcho:
        ++counters_.echoes;
        replies.push_back(in);
        return;
    case kCmdUpgrade: {
        upgrade_.handle(in, cfg_.address, cfg_.behaviour.upgrade, replies, Upgrade::Clock::now());
        FirmwareIdentity id;
        if (upgrade_.takeReboot(id)) { // from now on the device runs what it was given
            cfg_.fwMajor = id.major;
            cfg_.fwMinor = id.minor;
            cfg_.fwPatch = id.patch;
            cfg_.build = id.build;
        }
        return;
    }
    case kCmdStream:
        if (!streams_.handle(in, cfg_.address, cfg_.behaviour.streams, replies, Streams::Clock::now()))
            ++counters_.unhandled;
        return;
    case kCmdStoreSlot:
        if (!store_.handleSlot(in, cfg_.address, cfg_.behaviour.store, replies)) ++counters_.unhandled;
        return;
    case kCmdFactoryData:
        if (!store_.handleFactory(in, cfg_.address, cfg_.behaviour.store, replies))
            ++counters_.unhandled;
        return;
    default:
        ++counters_.unhandled;
        return;
    }
}

Packet Device::nextHeartbeat(HeartbeatState& hb) {
    if (hb.outstanding) ++counters_.heartbeatsMissed;
    const auto& values = cfg_.behaviour.heartbeatValues;
    hb.beat = values[hb.nextValue++ % values.size()];
    hb.outstanding = true;
    ++counters_.heartbeatsSent;
    return Packet{cfg_.address, {kCmdHeartbeat, hb.beat}};
}

} // namespace vsim
