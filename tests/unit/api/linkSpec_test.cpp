/*
 * Pins down the memory layout of linkSpec and the behaviour of the functions that create, copy,
 * destroy and match it. The layout cases write the expected 128 bytes by hand with put32() and
 * compare them with the raw struct from bytesOf(), so a moved, resized or reordered field fails.
 * The discovery cases call the enumeration and its ready-made callbacks directly, without devices.
 */
#include "discover.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const linkSpec& s) {
    std::vector<uint8_t> out(sizeof s);
    memcpy(out.data(), &s, sizeof s);
    return out;
}

// Stores v with its lowest byte first, whatever the host's order: 5000 (0x1388) at offset 28
// becomes 0x88, 0x13, 0, 0.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

TEST(linkSpec, FieldOffsets) {
    struct Row {
        size_t offset;
        size_t expected;
        const char* field;
    };
    // usbId, ipAddress and baudRate share offset 24, and ipPort and portName share 28, so only the
    // fields that belong to the spec's type may be read. portName fills the rest: 28 + 100 = 128.
    const Row rows[] = {
        {offsetof(linkSpec, type), 0, "type"},
        {offsetof(linkSpec, serialNumber), 4, "serialNumber"},
        {offsetof(linkSpec, module), 8, "module"},
        {offsetof(linkSpec, router), 12, "router"},
        {offsetof(linkSpec, routerSerialNumber), 16, "routerSerialNumber"},
        {offsetof(linkSpec, model), 20, "model"},
        {offsetof(linkSpec, usbId), 24, "usbId"},
        {offsetof(linkSpec, ipAddress), 24, "ipAddress"},
        {offsetof(linkSpec, baudRate), 24, "baudRate"},
        {offsetof(linkSpec, ipPort), 28, "ipPort"},
        {offsetof(linkSpec, portName), 28, "portName"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.offset, r.expected) << r.field;
    }
    EXPECT_EQ(sizeof(linkSpec), 128u);
    EXPECT_EQ(sizeof(linkSpec::portName), 100u);
}

// Every layout of the transport part, byte for byte (little-endian words).
TEST(linkSpec, WireBytesPerTransport) {
    linkSpec tcp{};
    tcp.type = TCPIP;
    tcp.serialNumber = 0x0123ABCD;
    tcp.module = 6;
    tcp.router = 6;
    tcp.routerSerialNumber = 0x0123ABCD;
    tcp.model = 0x13;
    tcp.ipAddress = 0x0200C80A; // 10.200.0.2 in network order
    tcp.ipPort = 5000;
    std::vector<uint8_t> want(128, 0);
    put32(want, 0, 2);
    put32(want, 4, 0x0123ABCD);
    put32(want, 8, 6);
    put32(want, 12, 6);
    put32(want, 16, 0x0123ABCD);
    put32(want, 20, 0x13);
    want[24] = 10, want[25] = 200, want[26] = 0, want[27] = 2;
    put32(want, 28, 5000);
    EXPECT_EQ(bytesOf(tcp), want);

    linkSpec* serial = tLinkSpec_Create(SERIAL);
    ASSERT_NE(serial, nullptr);
    serial->baudRate = 115200;
    strcpy(serial->portName, "/dev/ttyS0");
    // Everything not set explicitly must be zero, which also checks that tLinkSpec_Create clears
    // the whole struct, including the tail of portName.
    want.assign(128, 0);
    put32(want, 0, 3);
    put32(want, 24, 115200);
    memcpy(want.data() + 28, "/dev/ttyS0", 10);
    EXPECT_EQ(bytesOf(*serial), want);

    linkSpec* copy = tLinkSpec_Copy(serial);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, serial);
    EXPECT_EQ(bytesOf(*copy), want);
    // Destroy takes the address of the pointer and sets it to null, so a repeated call gets
    // tErrParam instead of freeing twice.
    EXPECT_EQ(tLinkSpec_Destroy(&serial), tErrNone);
    EXPECT_EQ(serial, nullptr);
    EXPECT_EQ(tLinkSpec_Destroy(&serial), tErrParam);
    EXPECT_EQ(tLinkSpec_Destroy(nullptr), tErrParam);
    tLinkSpec_Destroy(&copy);
}

TEST(linkSpec, IsTether) {
    for (uint32_t t = 0; t < 10; t++) {
        EXPECT_EQ(isTETHER(t), t >= 4 && t <= 7) << t;
    }
}

// Would accept any device and ask for more, so a transport that offered even one candidate would
// give a count other than 0.
bool countAll(const linkSpec*, bool* found, void*) {
    *found = true;
    return true;
}

TEST(discovery, TransportsWithoutEnumerationFindNothing) {
    for (uint32_t t : {uint32_t(INVALID), uint32_t(SERIAL), 8u, 0xFFFFFFFFu}) {
        EXPECT_EQ(tDiscovery_EnumerateModules(t, countAll, nullptr, 0), 0) << t;
    }
}

TEST(discovery, ReadyCallbacks) {
    struct Row {
        uint32_t wantSerial;
        uint32_t candidateSerial;
        bool sn;
        bool takes;
    };
    // The sn column picks the callback: cbSNCallback takes only an equal serial number,
    // cbFirstCallback takes any candidate whose serial number is not 0.
    const Row rows[] = {
        {0x1234, 0x1234, true, true},
        {0x1234, 0x1235, true, false},
        {0, 0, false, false},
        {0, 0x99, false, true},
    };
    for (const Row& r : rows) {
        linkSpec want{};
        want.serialNumber = r.wantSerial;
        linkSpec candidate{};
        candidate.type = TCPIP;
        candidate.serialNumber = r.candidateSerial;
        // Together with the type, this keeps the candidate different from want even when both
        // serial numbers are 0, so the memcmp below can tell whether it was copied.
        candidate.ipPort = 777;
        bool found = false;
        bool goOn = r.sn ? cbSNCallback(&candidate, &found, &want)
                         : cbFirstCallback(&candidate, &found, &want);
        EXPECT_EQ(found, r.takes);
        // Returning false stops the search, so a callback that takes a candidate returns false,
        // and one that passes it over returns true.
        EXPECT_EQ(goOn, !r.takes);
        EXPECT_EQ(memcmp(&want, &candidate, sizeof want) == 0, r.takes);
    }
}

} // namespace
