// SDP client: packet bytes, data packet sizes, reply extraction per transport, and the
// transfer's outcomes against a scripted transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every command packet is 17 bytes: a leading 1, the command byte twice, then the address in bytes
// 3 to 6, highest byte first, so 0x20000400 becomes 20 00 04 00. Write file and read register also
// carry a byte count in bytes 8 to 11: 4096 is 0x1000 and appears as 00 00 10 00. Unused bytes are
// zero.
TEST(SDPPackets, CommandBytes) {
    struct Row {
        const char* what;
        Bytes packet, expected;
    } rows[] = {
        {"write file 0x20000000, 4096",
         SDPLoader::_createWriteFilePacket(0x20000000, 4096),
         {0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0}},
        {"status",
         SDPLoader::_createStatusPacket(),
         {0x01, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"jump 0x20000400",
         SDPLoader::_createJumpPacket(0x20000400),
         {0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"read fuse 0x401F4410",
         SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
         {0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.packet, r.expected) << r.what;
}

// A payload is cut into pieces of at most 1024 bytes, and each piece gets a leading byte of 2. So
// 2500 bytes give 1024 + 1024 + 452, an exact 1024 gives no empty extra packet, and an empty
// payload gives no packet at all.
TEST(SDPPackets, DataPacketSizes) {
    struct Row {
        size_t payload;
        std::vector<size_t> sizes; // payload bytes per packet
    } rows[] = {{2500, {1024, 1024, 452}}, {1024, {1024}}, {1025, {1024, 1}}, {0, {}}, {1, {1}}};
    for (const Row& r : rows) {
        Bytes payload(r.payload);
        // Counting bytes let a byte lost or doubled at a packet boundary show up as a shifted
        // pattern in the joined data.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i);
        auto packets = SDPLoader::_createDataPackets(payload);
        std::vector<size_t> sizes;
        Bytes joined;
        for (const Bytes& p : packets) {
            EXPECT_EQ(p[0], 2);
            // The leading byte is not payload, so it is left out of both the size and the joined
            // bytes.
            sizes.push_back(p.size() - 1);
            joined.insert(joined.end(), p.begin() + 1, p.end());
        }
        EXPECT_EQ(sizes, r.sizes) << r.payload;
        EXPECT_EQ(joined, payload);
    }
}

TEST(SDPReplies, HidAndSerialExtraction) {
    // The HID buffer holds two reports back to back: report 3 in bytes 0 to 4 and report 4 from
    // byte 5, whose data starts at byte 6. That makes 5 + 65 = 70 bytes, and the rows below refuse
    // both 65 and 71.
    Bytes hid(70, 0);
    hid[0] = 3;
    hid[5] = 4;
    for (int k = 0; k < 4; ++k)
        hid[6 + k] = 0x88;
    // A serial reply has four fixed bytes and then the data, lowest byte first: 0D F0 FE CA reads
    // as 0xCAFEF00D.
    Bytes serial{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
    Bytes serialWord{0x56, 0x78, 0x78, 0x56, 0x0D, 0xF0, 0xFE, 0xCA};
    struct Row {
        const char* what;
        bool hidTransport;
        Bytes reply;
        // Counts 32-bit words in the reply data. Report 4 carries 64 data bytes, so words 0 to 15
        // exist and 16 is refused; an 8-byte serial reply has just word 0.
        uint32_t index;
        bool ok;
        uint32_t word;
    } rows[] = {
        {"hid, report 3 and 4", true, hid, 0, true, 0x88888888},
        {"hid, report 4 only (65 bytes)", true, Bytes(hid.begin() + 5, hid.end()), 0, false, 0},
        {"hid, too long", true, Bytes(71, 0), 0, false, 0},
        {"hid, index past 15", true, hid, 16, false, 0},
        {"serial, 8 bytes", false, serial, 0, true, 0x88888888},
        {"serial, little-endian data", false, serialWord, 0, true, 0xCAFEF00D},
        {"serial, 7 bytes", false, Bytes(serial.begin(), serial.end() - 1), 0, false, 0},
        {"serial, empty", false, {}, 0, false, 0},
        {"serial, index beyond the reply", false, serial, 1, false, 0},
    };
    // Neither object gets an init() call: extraction works on the bytes passed in, so the test
    // needs no device.
    HID_SDPLoader h(0x1FC9, 0x0130);
    Serial_SDPLoader s("/nonexistent");
    for (const Row& r : rows) {
        // Starts at zero for each row, and a refused reply must leave it there.
        uint32_t word = 0;
        bool ok = r.hidTransport ? h.getDataFromBuffer(r.reply, r.index, word)
                                 : s.getDataFromBuffer(r.reply, r.index, word);
        EXPECT_EQ(ok, r.ok) << r.what;
        EXPECT_EQ(word, r.word) << r.what;
    }
}

// A transport with scripted replies: each write may queue a reply.
struct ScriptedTransport : SDPLoader_Interface {
    // Points to a log owned by the test, so the packets can be checked without going through the
    // loader. It must be set before the first write, and being a pointer it lets the const
    // writeData append.
    std::vector<Bytes>* written;
    std::deque<Bytes> replies; // handed out in order, one per readData with time-out > 0
    // Makes reads with time-out 0 deliver a byte, as if the chip spoke while data was still being
    // sent.
    bool replyDuringData = false;
    bool init() override { return true; }
    int64_t writeData(const Bytes& d) const override {
        written->push_back(d);
        // The count leaves out the leading byte of the packet.
        return static_cast<int64_t>(d.size() - 1);
    }
    int64_t readData(Bytes& d, uint32_t timeoutMs) override {
        // Reads with time-out 0 do not touch the script, so the client may poll as often as it
        // likes without using up a reply meant for a timed read.
        if (timeoutMs == 0) {
            if (!replyDuringData)
                return 0;
            d.push_back(0x56);
            return 1;
        }
        // An exhausted script looks like a silent line. An empty entry in the script also reads as
        // silence, but uses up one timed read.
        if (replies.empty())
            return 0;
        Bytes r = replies.front();
        replies.pop_front();
        // Bytes are appended, so whatever the caller already holds in the buffer stays in front.
        d.insert(d.end(), r.begin(), r.end());
        return static_cast<int64_t>(r.size());
    }
    bool getDataFromBuffer(const Bytes& d, uint32_t, uint32_t& w) override {
        if (d.size() < 8)
            return false;
        // The word is ORed into w, not assigned, so the caller has to pass in zero to get the
        // plain value.
        w |= uint32_t(d[4]) | uint32_t(d[5]) << 8 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 24;
        return true;
    }
};

// Covers the return codes of writeLoader: 0 for success, 2 when no probe is answered, 3 when a
// reply arrives during the data, 4 when the completion is wrong or missing. The number of written
// packets shows how far the transfer got before it ended.
TEST(SDPLoaderTransfer, Outcomes) {
    const Bytes ack{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0};
    const Bytes done{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
    const Bytes failed{0x56, 0x78, 0x78, 0x56, 0x8D, 0x00, 0x00, 0x00};
    struct Row {
        const char* what;
        std::deque<Bytes> replies;
        bool replyDuringData;
        size_t payload;
        int expected;
        // For 2500 bytes, success takes one probe, one write file packet and three data packets, 5
        // in all. With a reply during the data the count stays at 2, so the line is polled before
        // the first data packet goes out.
        size_t packetsWritten; // probes + write file + data packets
    } rows[] = {
        {"success", {ack, done}, false, 2500, 0, 1 + 1 + 3},
        {"empty payload", {ack, done}, false, 0, 0, 1 + 1},
        {"probe answered on the fourth try", {{}, {}, {}, ack, done}, false, 10, 0, 4 + 1 + 1},
        {"no answer to five probes", {}, false, 10, 2, 5},
        {"reply during the data", {ack}, true, 2500, 3, 1 + 1},
        {"wrong completion", {ack, failed}, false, 10, 4, 1 + 1 + 1},
        {"no completion", {ack}, false, 10, 4, 1 + 1 + 1},
    };
    for (const Row& r : rows) {
        // Declared before the loader and so destroyed after it, because the transport keeps a
        // pointer to it.
        std::vector<Bytes> written;
        // Handed over to the loader as a raw pointer; the test does not delete it.
        auto* t = new ScriptedTransport;
        t->written = &written;
        t->replies = r.replies;
        t->replyDuringData = r.replyDuringData;
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(t));
        EXPECT_FALSE(loader.setLoader(t)); // set once
        EXPECT_EQ(loader.init(), 0);
        EXPECT_EQ(loader.writeLoader(Bytes(r.payload, 0xA5), 0x20000000), r.expected) << r.what;
        EXPECT_EQ(written.size(), r.packetsWritten) << r.what;
    }
    // Without a transport init() reports 1, and a null pointer is not accepted as one.
    SDPLoader none;
    EXPECT_EQ(none.init(), 1);
    EXPECT_FALSE(none.setLoader(nullptr));
}

// One probe comes first, then one read per fuse. The first fuse gives the low half and the second
// the high half: 0xCAFEF00D and 0x01234567 make 0x01234567CAFEF00D.
TEST(SDPLoaderTransfer, FingerprintFromTheTwoFuses) {
    std::vector<Bytes> written;
    auto* t = new ScriptedTransport;
    t->written = &written;
    t->replies = {{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0},
                  {0x56, 0x78, 0x78, 0x56, 0x0D, 0xF0, 0xFE, 0xCA},
                  {0x56, 0x78, 0x78, 0x56, 0x67, 0x45, 0x23, 0x01}};
    SDPLoader loader;
    loader.setLoader(t);
    uint64_t fp = 0;
    EXPECT_EQ(loader.getFingerprint(fp), 0);
    EXPECT_EQ(fp, 0x01234567CAFEF00Dull);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1], SDPLoader::_create4ByteReadRegisterPacket(0x401F4410));
    EXPECT_EQ(written[2], SDPLoader::_create4ByteReadRegisterPacket(0x401F4420));

    // The same loader and transport run again with a new script. The probe succeeds, but the first
    // fuse answer is one byte where eight are needed, and that gives 7.
    t->replies = {{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}, {0x56}};
    EXPECT_EQ(loader.getFingerprint(fp), 7);
}

// A serial line to a chip that answers the status and fuse commands. An answer either lands
// before the client's timed read or, for the packets in `late`, just after it, where it waits
// for whatever the client reads next.
struct SlowLine : SDPLoader_Interface {
    bool garbled = false; // the chip loses the fifth byte of every answer
    // Numbers of the written packets, counted from 0, whose answers miss the next timed read.
    std::vector<size_t> late;
    mutable size_t packets = 0;
    // The next read of either kind returns arrived; landing holds late answers until a timed read
    // has passed.
    mutable Bytes arrived, landing;
    bool init() override { return true; }
    int64_t writeData(const Bytes& d) const override {
        Bytes a{0x56, 0x78, 0x78, 0x56};
        // Whole packets are compared, so a command that differs in one byte gets the four fixed
        // bytes and no data.
        if (d == SDPLoader::_createStatusPacket())
            a.insert(a.end(), {0xF0, 0xF0, 0xF0, 0xF0});
        else if (d == SDPLoader::_create4ByteReadRegisterPacket(0x401F4410))
            a.insert(a.end(), {0x0D, 0xF0, 0xFE, 0xCA});
        else if (d == SDPLoader::_create4ByteReadRegisterPacket(0x401F4420))
            a.insert(a.end(), {0x67, 0x45, 0x23, 0x01});
        if (garbled)
            a.erase(a.begin() + 4);
        // The counter moves on with every write, late or not, so the numbers in late count probes
        // and fuse reads alike.
        bool isLate = std::find(late.begin(), late.end(), packets++) != late.end();
        Bytes& to = isLate ? landing : arrived;
        to.insert(to.end(), a.begin(), a.end());
        return static_cast<int64_t>(d.size() - 1);
    }
    int64_t readData(Bytes& d, uint32_t timeoutMs) override {
        int64_t n = static_cast<int64_t>(arrived.size());
        d.insert(d.end(), arrived.begin(), arrived.end());
        arrived.clear();
        // The swap comes after the bytes were handed out, so this timed read misses the late
        // answer and the next read finds it. A read with time-out 0 leaves landing alone, as no
        // time has passed for the bytes to come in.
        if (timeoutMs > 0)
            arrived.swap(landing);
        return n;
    }
    bool getDataFromBuffer(const Bytes& d, uint32_t, uint32_t& w) override {
        if (d.size() < 8)
            return false;
        w |= uint32_t(d[4]) | uint32_t(d[5]) << 8 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 24;
        return true;
    }
};

// Each command is answered by its own reply: bytes that came too late for an earlier one are
// neither taken for this one's answer nor added to it.
TEST(SDPLoaderTransfer, LateRepliesAreNotTakenForTheNextAnswer) {
    struct Row {
        const char* what;
        bool garbled;
        // With {0}, the first probe goes unanswered and its answer is waiting when the second
        // probe starts. The client has to drop it, then packets 1, 2 and 3 are answered in time.
        // The list 0 to 6 reaches beyond the five probes, so none of them succeeds.
        std::vector<size_t> late;
        int expected;
        uint64_t fingerprint;
    } rows[] = {
        {"in time", false, {}, 0, 0x01234567CAFEF00Dull},
        {"the first probe's answer late, then in time", false, {0}, 0, 0x01234567CAFEF00Dull},
        {"every answer late", false, {0, 1, 2, 3, 4, 5, 6}, 2, 0},
        // two short answers in a row are as long as a whole one
        {"garbled, the first late", true, {0}, 2, 0},
        {"garbled, in time", true, {}, 2, 0},
    };
    for (const Row& r : rows) {
        auto* t = new SlowLine;
        t->garbled = r.garbled;
        t->late = r.late;
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(t));
        // Must still be zero after a failure, which the failing rows check.
        uint64_t fp = 0;
        EXPECT_EQ(loader.getFingerprint(fp), r.expected) << r.what;
        EXPECT_EQ(fp, r.fingerprint) << r.what;
    }
}

} // namespace
