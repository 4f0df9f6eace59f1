/*
 * Runs the module-level calls (queries, echo, address lookup, store slots and factory data)
 * against a scripted device. Each case queues the device's answers with reply() before the call,
 * because the call blocks until its answer arrives, and then checks the result and the request
 * bytes. Requests stay queued until sent() reads them, so a bare sent() discards one that the case
 * does not check.
 */
#include "api_fixture.h"

using namespace Tornvale::Vellicore;
using apitest::ApiTest;
using apitest::packet;
using linktest::Bytes;

namespace {

TEST_F(ApiTest, ModuleQueries) {
    reply(2, {0x49, 0xFF, 0, 0, 0x04, 0xD2});
    uint32_t build = 0;
    EXPECT_EQ(module->getBuild(&build), tErrNone);
    // The four bytes after the echoed command and option are a big-endian number: 0x04D2 is 1234.
    // One byte fewer gives tErrSize.
    EXPECT_EQ(build, 1234u);
    EXPECT_EQ(sent(), packet(2, {0x49, 0xFF}));
    reply(2, {0x49, 0xFF, 0, 0, 0x04});
    EXPECT_EQ(module->getBuild(&build), tErrSize);
    sent();
    EXPECT_EQ(module->getBuild(nullptr), tErrParam);

    uint8_t status = 9;
    // These flag values are refused before anything is sent: the next packet read below is the
    // request with 0x40.
    for (uint8_t flags : {uint8_t(0xC0), uint8_t(0x01), uint8_t(0x41)}) {
        EXPECT_EQ(module->hasUEI(3, 9, 0, flags, &status), tErrParam) << int(flags);
    }
    reply(2, {0x49, 1, 3, 9, 0, 0});
    EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40, &status), tErrNone);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sent(), packet(2, {0x49, 1, 3, 9, 0, 0x40}));

    uint8_t count = 9;
    reply(2, {0x49, 4, 3, 2});
    EXPECT_EQ(module->classQuantity(3, &count), tErrNone);
    EXPECT_EQ(count, 2);
    sent();
    reply(2, {0x49, 5, 3, 1, 4});
    EXPECT_EQ(module->subClassQuantity(3, 1, &count), tErrNone);
    EXPECT_EQ(count, 4);
    sent();
    reply(2, {0x49, 6, 3, 1, 7, 0});
    EXPECT_EQ(module->entityGroup(3, 1, &count), tErrUnknown);
    EXPECT_EQ(count, 0);
}

TEST_F(ApiTest, EchoTest) {
    const uint8_t data[] = {1, 2, 3};
    reply(2, {0x17, 1, 2, 3});
    EXPECT_EQ(module->debug(data, 3), tErrNone);
    EXPECT_EQ(sent(), packet(2, {0x17, 1, 2, 3}));
    // The echo must match byte for byte; one changed byte in a reply of the right length is
    // tErrIO.
    reply(2, {0x17, 1, 9, 3});
    EXPECT_EQ(module->debug(data, 3), tErrIO);
}

TEST_F(ApiTest, ModuleAddressQuery) {
    // The answer has no data, because the module's address is taken from the packet header. The
    // request itself goes to address 0xAD.
    reply(6, {});
    uint8_t address = 0;
    EXPECT_EQ(api->getModuleAddress(&address), tErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(sent(), packet(0xAD, {}));
    uint64_t start = tTime_GetMSTicks();
    address = 9;
    // With no answer queued the call waits about a second before it gives up, and it clears the
    // output instead of leaving the old 9.
    EXPECT_EQ(api->getModuleAddress(&address), tErrNotReady);
    EXPECT_EQ(address, 0);
    EXPECT_GE(tTime_GetMSTicks() - start, 900u);
}

TEST_F(ApiTest, ConnectedLinkRefusesChanges) {
    linkSpec spec{};
    spec.type = TCPIP;
    EXPECT_EQ(api->setLinkSpecifier(spec), tErrBusy);
    EXPECT_EQ(api->setConfig(tEtherConfig{}), tErrMode);
    EXPECT_EQ(api->connect(), tErrConnection);
    EXPECT_EQ(module->connectFromSpec(spec), tErrBusy);
    EXPECT_EQ(module->connect(TCPIP, 0), tErrParam);
}

// Store slots: write in 25-byte chunks checked by their sums, read back.
TEST_F(ApiTest, StoreSlotWriteAndChecks) {
    Bytes data(30);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 7);
    }
    // Sums are kept modulo 256: the first 25 bytes add up to 2100, which leaves 52, and the last
    // five to 945, which leaves 177.
    auto sum = [&](size_t from, size_t n) {
        uint8_t s = 0;
        for (size_t i = from; i < from + n; i++) {
            s = uint8_t(s + data[i]);
        }
        return s;
    };
    // The open reply hands out 9, and the write and close commands that follow carry it as their
    // index.
    reply(2, {4, 4, 1, 2, 9});
    reply(2, {4, 7, 9, sum(0, 25)});
    reply(2, {4, 7, 9, sum(25, 5)});
    reply(2, {4, 8, 9, 0});
    EXPECT_EQ(api->loadStoreSlot(2, 1, 2, data.data(), uint32_t(data.size())), tErrNone);
    EXPECT_EQ(sent(), packet(2, {4, 4, 1, 2}));
    Bytes chunk{4, 7, 9};
    chunk.insert(chunk.end(), data.begin(), data.begin() + 25);
    EXPECT_EQ(sent(), packet(2, chunk));

    // A wrong sum is tErrIO; the slot is still closed.
    api->dropMatchingUEIPackets(2, 4, 7, 9);
    reply(2, {4, 4, 1, 2, 9});
    reply(2, {4, 7, 9, uint8_t(sum(0, 25) + 1)});
    reply(2, {4, 8, 9, 0});
    EXPECT_EQ(api->loadStoreSlot(2, 1, 2, data.data(), uint32_t(data.size())), tErrIO);

    // Open refused: tErrMedia.
    reply(2, {4, 0x84, 1, 2, tErrBusy});
    EXPECT_EQ(api->loadStoreSlot(2, 1, 2, data.data(), 1), tErrMedia);

    // Unload with a buffer smaller than the slot: tErrOverrun after the read.
    device->drain(50);
    // The replies give the size (0, 4), then 5 from the open, then four data bytes and the close.
    // Only the three bytes that fit are copied and counted.
    reply(2, {4, 2, 1, 2, 0, 4});
    reply(2, {4, 3, 1, 2, 5});
    reply(2, {4, 6, 5, 'a', 'b', 'c', 'd'});
    reply(2, {4, 8, 5, 0});
    uint8_t buffer[3] = {};
    uint32_t unloaded = 0;
    EXPECT_EQ(api->unloadStoreSlot(2, 1, 2, buffer, 3, &unloaded), tErrOverrun);
    EXPECT_EQ(unloaded, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), Bytes({'a', 'b', 'c'}));
}

TEST_F(ApiTest, FactoryDataReadAndWrite) {
    Bytes full{0x5E, 1};
    for (int i = 0; i < 26; i++) {
        full.push_back(uint8_t(i));
    }
    // 26 data bytes fill a packet, so the read asks again; the second reply brings one byte and
    // ends it. The total of 27 goes back to the device in the last request.
    reply(2, full);
    reply(2, {0x5E, 1, 0xAA});
    reply(2, {0x5E, 1});
    uint8_t buffer[64];
    uint32_t got = 0;
    EXPECT_EQ(api->getFactoryData(2, 1, buffer, sizeof buffer, &got), tErrNone);
    EXPECT_EQ(got, 27u);
    EXPECT_EQ(sent(), packet(2, {0x5E, 0x41}));
    EXPECT_EQ(sent(), packet(2, {0x5E, 0x01}));
    EXPECT_EQ(sent(), packet(2, {0x5E, 0x20, 0, 27}));

    reply(2, {0x5E, 0x81, tErrPermission});
    // Unlike loadStoreSlot, this call returns the device's error code unchanged. The bytes 0, 1, 2
    // it sends come from the read above.
    EXPECT_EQ(api->setFactoryData(2, 1, buffer, 3), tErrPermission);
    EXPECT_EQ(sent(), packet(2, {0x5E, 0x51, 0, 1, 2}));
}

} // namespace
