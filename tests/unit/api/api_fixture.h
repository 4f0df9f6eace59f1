// A Module whose link runs over a socket pair; the test plays the device.
#pragma once

#include "../core/link_fixture.h"
#include "Module.h"

namespace apitest {

using linktest::Bytes;

// Wire form of a device packet.
inline Bytes packet(uint8_t address, const Bytes& data) {
    Bytes out{address, uint8_t(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

class ApiTest : public linktest::LinkTest {
  protected:
    std::unique_ptr<Tornvale::Vellicore::Module> module;
    Tornvale::Vellicore::Link* api = nullptr;

    void SetUp() override {
        linktest::LinkTest::SetUp();
        module = std::make_unique<Tornvale::Vellicore::Module>(2, false, 0);
        api = module->getLink();
        ASSERT_EQ(api->adoptLinkRef(link), tErrNone);
        ASSERT_TRUE(api->isConnected());
    }
    void TearDown() override {
        module.reset(); // destroys the engine link
        link = 0;
    }
    // One packet the host sent (wire form), or fewer bytes when none came in time.
    Bytes sent(int timeoutMs = 2000) {
        Bytes head = device->receive(2, timeoutMs);
        if (head.size() < 2) {
            return head;
        }
        Bytes body = device->receive(head[1], timeoutMs);
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }
    void reply(uint8_t address, const Bytes& data) { device->send(packet(address, data)); }
};

} // namespace apitest
