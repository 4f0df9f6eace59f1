// Test helper: what the tests that connect the library's Module to a simulated device by hand
// start from (settings without link sharing, a TCP/IP specifier on the loopback) and the
// upgrade entity driven packet by packet.
#pragma once

#include "Entity.h"
#include "Module.h"
#include "simulator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vctest {

// Ether settings with link sharing and its fallback off: the module opens a link of its own.
tEtherConfig unsharedConfig();

// A TCP/IP specifier for the simulated device `serial` at its port on 127.0.0.1.
linkSpec tcpSpec(const Simulator& sim, uint32_t serial);

// The device's upgrade entity (0x5F) spoken to one request at a time, as the updater would.
class UpgradeExchange {
  public:
    explicit UpgradeExchange(Tornvale::Vellicore::Module* module);
    // Sends `request`; when `match` is not empty, waits for the reply that begins with it and
    // returns the reply's bytes. A send or receive that fails fails the test.
    std::vector<uint8_t> operator()(std::vector<uint8_t> request, std::vector<uint8_t> match);
    // Sends `data` as data packets of 20 bytes (its length a multiple of 20).
    void send(const std::string& data);

  private:
    Tornvale::Vellicore::EntityClass entity_;
};

} // namespace vctest
