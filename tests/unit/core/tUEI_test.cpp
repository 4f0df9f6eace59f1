/*
 * Checks the byte-order helpers and the functions that classify a packet by its data bytes.
 * makeWith builds each packet as an owning PacketPtr, and its raw pointer goes to the code under
 * test. One table covers the sequence, continue and full-packet readings, the other tells UEI
 * payloads and stream packets from other commands.
 */
#include "tUEI.h"
#include "tOwned.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <vector>

namespace {

// The vector is taken by value, so the reserve touches only a local copy. The length passes
// through a uint8_t: data must stay within 255 bytes, as 256 would wrap to 0.
PacketPtr makeWith(std::vector<uint8_t> data) {
    data.reserve(1); // a non-null pointer also for no data bytes
    return PacketPtr(tPacket_CreateWithData(4, static_cast<uint8_t>(data.size()), data.data()));
}

} // namespace

TEST(tUEI, BigEndianRoundTrip) {
    uint8_t b[4];
    tUEI_StoreShort(b, 0xA1B2);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(b[1], 0xB2);
    EXPECT_EQ(tUEI_RetrieveShort(b), 0xA1B2);
    tUEI_StoreInt(b, 0xF1E2D3C4);
    EXPECT_EQ(b[0], 0xF1);
    EXPECT_EQ(b[3], 0xC4);
    EXPECT_EQ(tUEI_RetrieveInt(b), 0xF1E2D3C4u);
}

TEST(tUEI, ModifyIntBufferConvertsFromNetworkOrder) {
    uint32_t words[] = {htonl(0x01020304), htonl(0xFFFFFFFE), 0};
    tUEI_ModifyIntBuffer(words, 3);
    EXPECT_EQ(words[0], 0x01020304u);
    EXPECT_EQ(words[1], 0xFFFFFFFEu);
    EXPECT_EQ(words[2], 0u);
}

// The last data byte carries both values: the low seven bits are the sequence, the top bit the
// continue flag. So 0x85 gives 5 and 1, and 0x7F gives 127 and 0. A packet is full from 27 data
// bytes on.
struct SequenceRow {
    std::vector<uint8_t> data;
    uint8_t sequence;
    uint8_t more;
    bool full;
};

const SequenceRow kSequenceRows[] = {
    {{}, 0, 0, false},
    {{0x10, 0x41, 0x23, 0x85}, 5, 1, false},
    {{0x10, 0x41, 0x23, 0x7F}, 0x7F, 0, false},
    {std::vector<uint8_t>(26, 0x81), 1, 1, false},
    {std::vector<uint8_t>(27, 0x81), 1, 1, true},
    {std::vector<uint8_t>(28, 0x02), 2, 0, true},
};

TEST(tUEI, BytesSequenceTable) {
    for (const auto& row : kSequenceRows) {
        auto p = makeWith(row.data);
        EXPECT_EQ(tUEI_getBytesSequence(p.get()), row.sequence) << row.data.size();
        EXPECT_EQ(tUEI_getBytesContinue(p.get()), row.more) << row.data.size();
        EXPECT_EQ(tUEI_getBytesFullPacket(p.get()), row.full) << row.data.size();
    }
    EXPECT_EQ(tUEI_getBytesSequence(nullptr), 0);
    EXPECT_EQ(tUEI_getBytesContinue(nullptr), 0);
    EXPECT_FALSE(tUEI_getBytesFullPacket(nullptr));
}

struct PayloadRow {
    const char* why;
    std::vector<uint8_t> data;
    bool uei;
    bool stream;
};

// A stream packet needs at least 5 data bytes, the top two bits of the second byte clear and 0x40
// set in the third. Each of the last four rows breaks one of these conditions.
const PayloadRow kPayloadRows[] = {
    {"heartbeat", {0x00, 0x01}, false, false},
    {"no data bytes counts as command 0", {}, false, false},
    {"echo command 23", {23, 1, 2}, false, false},
    {"command 173", {173}, false, false},
    {"command 175", {175, 1}, false, false},
    {"command 94", {94, 0, 0x40, 1, 2}, false, false},
    {"UEI get", {0x10, 0x41, 0x21}, true, false},
    {"stream packet", {0x10, 0x05, 0x42, 1, 2}, true, true},
    {"stream flags right but only 4 bytes", {0x10, 0x05, 0x42, 1}, true, false},
    {"option flag 0x40 set", {0x10, 0x45, 0x42, 1, 2}, true, false},
    {"option flag 0x80 set", {0x10, 0x85, 0x42, 1, 2}, true, false},
    {"index without stream flag", {0x10, 0x05, 0x02, 1, 2}, true, false},
};

TEST(tUEI, PayloadKindTable) {
    for (const auto& row : kPayloadRows) {
        auto p = makeWith(row.data);
        EXPECT_EQ(tUEI_isUEIPayload(p.get()), row.uei) << row.why;
        EXPECT_EQ(tUEI_isNotUEIPayload(p.get()), !row.uei) << row.why;
        EXPECT_EQ(tUEI_isStreamPacket(p.get()), row.stream) << row.why;
    }
    // Null differs from an empty packet: it counts as a UEI payload, while no data bytes reads as
    // command 0 and does not.
    EXPECT_FALSE(tUEI_isNotUEIPayload(nullptr));
    EXPECT_TRUE(tUEI_isUEIPayload(nullptr));
    EXPECT_FALSE(tUEI_isStreamPacket(nullptr));
}

TEST(tUEI, DeviceCommandsAreNotUEIPayloads) {
    // replies to these commands must never be taken for UEI values
    for (uint8_t cmd : {UEI_CMD_HEARTBEAT, UEI_CMD_STORE_SLOT, UEI_CMD_ECHO, UEI_CMD_MODULE_INFO,
                        UEI_CMD_FACTORY_DATA, UEI_CMD_UPGRADE}) {
        auto p = makeWith({cmd, 0x41, 0x21, 0x00, 0x00});
        EXPECT_TRUE(tUEI_isNotUEIPayload(p.get())) << int(cmd);
    }
}
