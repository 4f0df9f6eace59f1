/*
 * Prepares a Module's settings and link specifier for a simulated device, and exchanges packets
 * with its upgrade entity. An UpgradeExchange is bound to its module once, then each call sends a
 * request and optionally waits for the matching reply.
 */
#include "sim_module.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>

namespace vctest {

using namespace Tornvale::Vellicore;

tEtherConfig unsharedConfig() {
    tEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    return config;
}

linkSpec tcpSpec(const Simulator& sim, uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    inet_pton(AF_INET, "127.0.0.1", &spec.ipAddress);
    spec.ipPort = uint32_t(sim.tcpPort(text));
    return spec;
}

UpgradeExchange::UpgradeExchange(Module* module) {
    entity_.init(module, 0x5F, 0);
}

std::vector<uint8_t> UpgradeExchange::operator()(std::vector<uint8_t> request,
                                                 std::vector<uint8_t> match) {
    EXPECT_EQ(entity_.sendPacket(0x5F, uint8_t(request.size()), request.data()), tErrNone);
    if (match.empty())
        return {};
    // length goes in as the number of bytes to match and comes back as the reply's length.
    uint8_t data[28] = {};
    uint8_t length = uint8_t(match.size());
    EXPECT_EQ(entity_.receivePacket(match.data(), &length, data), tErrNone);
    return std::vector<uint8_t>(data, data + length);
}

void UpgradeExchange::send(const std::string& data) {
    // Each packet is the byte 1 plus 20 data bytes, and its reply is awaited before the next goes
    // out. 40 bytes make two packets; a shorter last piece would read past the end of data.
    for (size_t at = 0; at < data.size(); at += 20) {
        std::vector<uint8_t> piece{1};
        piece.insert(piece.end(), data.begin() + at, data.begin() + at + 20);
        (*this)(piece, {0x5F, 1});
    }
}

} // namespace vctest
