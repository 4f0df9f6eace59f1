/*
 * Checks the packet record through its whole life: creation, filling byte by byte, completion,
 * conversion to bytes, copying, reset and destruction. The wire form is an address byte, a size
 * byte and up to 28 data bytes, 30 in all, and index counts how many of them the record holds.
 * Small helpers build records owned by a PacketPtr, and two tables drive the byte feeding and the
 * accessors. Many checks concern refused input, where both the error code and the state left
 * behind matter.
 */
#include "tPacket.h"
#include "tOwned.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

PacketPtr makeEmpty() {
    return PacketPtr(tPacket_Create());
}

// The vector ends with this call while tests go on reading the packet, so the create function has
// to copy the bytes. More than 28 data bytes would give a null packet.
PacketPtr makeWith(uint8_t address, std::vector<uint8_t> data) {
    data.reserve(1); // a non-null pointer also for no data bytes
    return PacketPtr(
        tPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
}

} // namespace

TEST(tPacket, CreateIsEmptyAndValid) {
    auto p = makeEmpty();
    ASSERT_TRUE(tVALIDPACKET(p.get()));
    EXPECT_EQ(p->index, 0);
    EXPECT_EQ(p->address, 0);
    EXPECT_EQ(p->dataSize, 0);
    EXPECT_FALSE(tVALIDPACKET(nullptr));
}

// results has one entry per fed byte, while data lists the leading data bytes to compare and may
// be shorter than the size byte announces.
struct AddByteRow {
    const char* why;
    std::vector<uint8_t> bytes;
    std::vector<tErr> results; // per byte
    bool complete;
    uint8_t address;
    std::vector<uint8_t> data;
};

// A refused size byte does not undo the address: after 0x04, 29 the address still reads 4, but the
// packet is not complete. Size 28 is accepted and also leaves the packet incomplete, because its
// data has yet to come.
const AddByteRow kAddByteRows[] = {
    {"empty packet is complete after its header", {0x04, 0x00}, {tErrNone, tErrNone}, true, 4, {}},
    {"zero address refused and stays empty", {0x00}, {tErrPacket}, false, 0, {}},
    {"two data bytes",
     {0x04, 0x02, 0x05, 0x06},
     {tErrNone, tErrNone, tErrNone, tErrNone},
     true,
     4,
     {5, 6}},
    {"partial packet is not complete",
     {0x04, 0x02, 0x05},
     {tErrNone, tErrNone, tErrNone},
     false,
     4,
     {5}},
    {"size byte 29 is a framing fault", {0x04, 29}, {tErrNone, tErrPacket}, false, 4, {}},
    {"size byte 28 is accepted", {0x04, 28}, {tErrNone, tErrNone}, false, 4, {}},
};

TEST(tPacket, AddByteTable) {
    for (const auto& row : kAddByteRows) {
        auto p = makeEmpty();
        for (size_t i = 0; i < row.bytes.size(); i++) {
            EXPECT_EQ(tPacket_AddByte(p.get(), row.bytes[i]), row.results[i])
                << row.why << " byte " << i;
        }
        EXPECT_EQ(tPacket_IsComplete(p.get()), row.complete) << row.why;
        EXPECT_EQ(p->address, row.address) << row.why;
        for (size_t i = 0; i < row.data.size(); i++) {
            EXPECT_EQ(p->data[i], row.data[i]) << row.why;
        }
    }
}

// Two header bytes and 28 data bytes are accepted, which makes 30, so the next one is the first to
// overrun.
TEST(tPacket, AddByteOverrunsOnThe31stByteAndNeverWritesPastData) {
    auto p = makeEmpty();
    tPacket_AddByte(p.get(), 0x04);
    tPacket_AddByte(p.get(), 28);
    for (int i = 0; i < 28; i++) {
        ASSERT_EQ(tPacket_AddByte(p.get(), static_cast<uint8_t>(i + 1)), tErrNone);
    }
    EXPECT_TRUE(tPacket_IsComplete(p.get()));
    EXPECT_EQ(tPacket_AddByte(p.get(), 0x55), tErrOverrun);
    // a caller that keeps feeding a broken record must not wrap the index
    for (int i = 0; i < 300; i++) {
        EXPECT_EQ(tPacket_AddByte(p.get(), 0x55), tErrOverrun);
    }
    // The last data byte was written as 27 + 1 = 28, and none of the refused 0x55 bytes may have
    // replaced it.
    EXPECT_EQ(p->data[27], 28);
}

// The record must not start taking data after a size it can't hold. Which error the later bytes
// get is left open, so the check is just that none of them succeeds.
TEST(tPacket, AddByteAfterOversizeSizeByteIsRefused) {
    auto p = makeEmpty();
    tPacket_AddByte(p.get(), 0x04);
    EXPECT_EQ(tPacket_AddByte(p.get(), 200), tErrPacket);
    for (int i = 0; i < 28; i++) {
        EXPECT_NE(tPacket_AddByte(p.get(), 0x11), tErrNone);
    }
}

TEST(tPacket, InvalidRecordIsRefused) {
    // A zero-filled record does not count as valid, unlike an empty one from tPacket_Create.
    tPacket bogus{};
    EXPECT_EQ(tPacket_AddByte(&bogus, 1), tErrParam);
    EXPECT_EQ(tPacket_AddByte(nullptr, 1), tErrParam);
    EXPECT_EQ(tPacket_Reset(&bogus), tErrParam);
    EXPECT_FALSE(tPacket_IsComplete(&bogus));
    EXPECT_EQ(tPacket_Copy(&bogus), nullptr);
    uint8_t b;
    // The accessor tells the cases apart: an invalid record is a packet error, a null pointer a
    // parameter error.
    EXPECT_EQ(tPacket_GetCmd(&bogus, &b), tErrPacket);
    EXPECT_EQ(tPacket_GetCmd(nullptr, nullptr), tErrParam);
}

TEST(tPacket, CreateWithDataLimits) {
    // Holds 29 bytes, one over the limit, so the refusal below is due to the count and not to a
    // lack of data.
    std::vector<uint8_t> data(29, 0xAB);
    PacketPtr full(tPacket_CreateWithData(6, 28, data.data()));
    ASSERT_TRUE(full);
    // A packet created with its data counts as fully received: 2 header bytes + 28 data bytes =
    // 30.
    EXPECT_EQ(full->index, 30);
    EXPECT_TRUE(tPacket_IsComplete(full.get()));
    EXPECT_EQ(tPacket_CreateWithData(6, 29, data.data()), nullptr);
    EXPECT_EQ(tPacket_CreateWithData(6, 1, nullptr), nullptr);
}

TEST(tPacket, GetBytesNeedsTheWholeWireForm) {
    std::vector<uint8_t> data(28);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i);
    }
    auto p = makeWith(0x10, data);
    uint8_t out[30];
    size_t len = 0;
    // One byte short of the 30 needed; the output is all or nothing.
    EXPECT_EQ(tPacket_GetBytes(p.get(), out, 29, &len), tErrOverrun);
    EXPECT_EQ(tPacket_GetBytes(p.get(), out, 30, &len), tErrNone);
    EXPECT_EQ(len, 30u);
    EXPECT_EQ(out[0], 0x10);
    EXPECT_EQ(out[1], 28);
    EXPECT_EQ(out[29], 27);
    EXPECT_EQ(tPacket_GetBytes(p.get(), nullptr, 30, &len), tErrParam);
    // The length output is optional, the byte buffer is not.
    EXPECT_EQ(tPacket_GetBytes(p.get(), out, 30, nullptr), tErrNone);
}

TEST(tPacket, CopyIsIndependentAndResetClears) {
    auto p = makeWith(8, {1, 2, 3});
    PacketPtr c(tPacket_Copy(p.get()));
    ASSERT_TRUE(c);
    p->data[0] = 99;
    EXPECT_EQ(c->data[0], 1);
    EXPECT_EQ(c->dataSize, 3);
    EXPECT_TRUE(tPacket_IsComplete(c.get()));
    EXPECT_EQ(tPacket_Reset(c.get()), tErrNone);
    // One sum covers the header fields and the first and last data byte that were set.
    EXPECT_EQ(c->index + c->address + c->dataSize + c->data[0] + c->data[2], 0);
}

TEST(tPacket, DestroyNullsThePointer) {
    tPacket* p = tPacket_Create();
    EXPECT_EQ(tPacket_Destroy(&p), tErrNone);
    EXPECT_EQ(p, nullptr);
    // The first call has nulled the pointer, so a repeated destroy is refused and can't release
    // the record twice.
    EXPECT_EQ(tPacket_Destroy(&p), tErrParam);
    EXPECT_EQ(tPacket_Destroy(nullptr), tErrParam);
}

struct AccessorRow {
    const char* why;
    std::vector<uint8_t> data;
    tErr (*get)(const tPacket*, uint8_t*);
    tErr result;
    // Expected output, which stays at its preset 0 when the accessor fails.
    uint8_t value;
};

// The masks cut off the upper bits: 0xC5 is 1100 0101, whose low 6 bits give 5, and 0xE3 is 1110
// 0011, whose low 5 bits give 3.
const AccessorRow kAccessorRows[] = {
    {"cmd of empty packet", {}, tPacket_GetCmd, tErrPacket, 0},
    {"cmd", {0x12}, tPacket_GetCmd, tErrNone, 0x12},
    {"option needs two bytes", {0x12}, tPacket_GetOption, tErrPacket, 0},
    {"option masked to 6 bits", {0x12, 0xC5}, tPacket_GetOption, tErrNone, 5},
    {"index needs three bytes", {0x12, 0xC5}, tPacket_GetIndex, tErrPacket, 0},
    {"index masked to 5 bits", {0x12, 0xC5, 0xE3}, tPacket_GetIndex, tErrNone, 3},
};

TEST(tPacket, AccessorTable) {
    for (const auto& row : kAccessorRows) {
        auto p = makeWith(4, row.data);
        uint8_t out = 0;
        EXPECT_EQ(row.get(p.get(), &out), row.result) << row.why;
        EXPECT_EQ(out, row.value) << row.why;
        // A null output is reported before a packet that is too short: the empty packet also
        // answers tErrParam here.
        EXPECT_EQ(row.get(p.get(), nullptr), tErrParam) << row.why;
    }
}
