// Routers: devices on a router's I2C bus, reached through it, and the checks of their
// configuration.
#include "SimRouter.h"

#include "SimDevice.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace vsim {

// Returns at the first fault found, walking the devices in configured order. The serial index is
// complete before any check, so a device may be listed before its router.
std::string checkRouters(const std::vector<DeviceConfig>& devices) {
    std::map<uint32_t, const DeviceConfig*> bySerial;
    for (const auto& d : devices)
        bySerial[d.serial] = &d;
    std::set<std::pair<uint32_t, uint8_t>> taken; // (router, bus address)
    char buf[128];
    for (const auto& d : devices) {
        if (!d.router)
            continue;
        auto r = bySerial.find(*d.router);
        if (r == bySerial.end()) {
            std::snprintf(buf, sizeof buf, "device %08X: router %08X is not configured", d.serial,
                          *d.router);
            return buf;
        }
        if (r->second->router) {
            std::snprintf(buf, sizeof buf, "device %08X: router %08X is itself on a bus", d.serial,
                          *d.router);
            return buf;
        }
        // 0 stands for no second address and is skipped. A second address equal to the device's
        // own is refused too: with 32 given twice, the first insert succeeds and the second fails.
        for (uint8_t address : {d.address, d.busAlso.value_or(0)}) {
            if (address == 0)
                continue;
            if (address == r->second->address || !taken.insert({*d.router, address}).second) {
                std::snprintf(buf, sizeof buf,
                              "device %08X: bus address %d of router %08X is taken", d.serial,
                              address, *d.router);
                return buf;
            }
        }
    }
    return "";
}

Router::Router() = default;
Router::~Router() = default;

// Keeps a plain pointer, so the device must stay alive while packets are forwarded. A second
// address gets a session of its own.
void Router::attach(Device* busDevice) {
    bus_[busDevice->address()] = Slot{busDevice, std::make_unique<Session>(), false};
    if (busDevice->config().busAlso)
        bus_[*busDevice->config().busAlso] = Slot{busDevice, std::make_unique<Session>(), true};
}

bool Router::forward(const Packet& in, bool routing, std::vector<Packet>& replies) {
    auto it = bus_.find(in.address);
    if (it == bus_.end())
        return false;
    // Counts only packets whose address holds a bus device, because an empty address has already
    // returned.
    if (!routing) {
        ++refused_;
        return false;
    }
    Device& dev = *it->second.dev;
    // Returns true with no replies, since the address is held even though its device is away.
    if (dev.upgrade().away(Upgrade::Clock::now())) { // restarting: nothing answers there
        ++whileAway_;
        return true;
    }
    ++forwarded_;
    std::vector<Packet> out;
    // at its second address it takes the packet as its own and answers from where it was asked
    Packet asked = in;
    // With address 16 and second address 17, a packet for 17 is handled as one for 16, and replies
    // from 16 go back as 17.
    if (it->second.also)
        asked.address = dev.address();
    dev.handle(asked, *it->second.session, out);
    dev.upgrade().takeDropRequest(); // the router's link is not the bus device's to drop
    if (it->second.also) {
        for (Packet& p : out)
            if (p.address == dev.address())
                p.address = in.address;
    }
    // A silent device has still handled the packet; only its replies are withheld.
    if (!dev.behaviour().silent)
        replies.insert(replies.end(), out.begin(), out.end());
    return true;
}

void Router::afterHeartbeatReply(bool routing, std::vector<Packet>& replies) {
    if (!routing)
        return;
    for (auto& [address, slot] : bus_) {
        Device& dev = *slot.dev;
        // Skipping second addresses asks each device once, under its main address.
        if (slot.also || dev.behaviour().silent || dev.upgrade().away(Upgrade::Clock::now()))
            continue;
        dev.upgrade().afterHeartbeatReply(address, replies);
    }
}

std::string Router::format() const {
    std::ostringstream o;
    o << "forwarded=" << forwarded_ << " refused=" << refused_ << " while_away=" << whileAway_
      << " bus=";
    bool first = true;
    char buf[24];
    // The map is ordered by address, and a device with two addresses is listed under both.
    for (const auto& [address, slot] : bus_) {
        std::snprintf(buf, sizeof buf, "%s%02X:%08X", first ? "" : ",", address,
                      slot.dev->config().serial);
        o << buf;
        first = false;
    }
    if (first)
        o << "-";
    return o.str();
}

} // namespace vsim
