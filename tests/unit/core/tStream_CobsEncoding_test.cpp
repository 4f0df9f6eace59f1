/*
 * Checks a stream that carries packets over a byte transport as COBS frames. On the way out,
 * written bytes are collected into packets, and each complete packet gets a CRC byte, is
 * COBS-encoded and goes to the inner transport in one write that ends with a zero byte. On the way
 * in, bytes are gathered up to the zero, checked, and handed out as plain packet bytes. The
 * fixture puts the stream on top of an in-memory transport, so tests feed line bytes on one side
 * and compare packets on the other.
 */
#include "tStream_CobsEncoding.h"

#include "cobs.h"
#include "crc8.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An inner transport in memory: bytes to be read, writes recorded one per call.
struct Inner {
    std::deque<uint8_t> input;
    // Keeping the calls apart shows whether a frame went out in one piece and how many frames
    // there were.
    std::vector<Bytes> writes;
    Bytes puts;
    tErr writeResult = tErrNone;
    tErr readError = tErrNotReady; // what an empty input reads as
    int deletes = 0;
};

// Hands out one byte per call and, once the queue is empty, repeats the configured result.
tErr innerGet(uint8_t* b, void* ref) {
    auto* in = static_cast<Inner*>(ref);
    if (in->input.empty())
        return in->readError;
    *b = in->input.front();
    in->input.pop_front();
    return tErrNone;
}
tErr innerPut(uint8_t b, void* ref) {
    static_cast<Inner*>(ref)->puts.push_back(b);
    return tErrNone;
}
tErr innerWrite(const uint8_t* b, size_t n, void* ref) {
    auto* in = static_cast<Inner*>(ref);
    in->writes.emplace_back(b, b + n);
    return in->writeResult;
}
tErr innerDelete(void* ref) {
    ++static_cast<Inner*>(ref)->deletes;
    return tErrNone;
}

// The transport is a member and TearDown destroys the stream first, so the reference that the
// stream holds stays valid for as long as it is used.
class CobsStream : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tStream_CreateCobsEncoding(innerGet, innerPut, innerWrite, innerDelete, &inner,
                                             &stream),
                  tErrNone);
    }
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(tStream_Destroy(&stream), tErrNone);
        }
        // The inner transport must be released exactly once, whether TearDown or the test itself
        // destroyed the stream.
        EXPECT_EQ(inner.deletes, 1);
    }

    // Calls get until the inner input is used up; returns the bytes delivered and every
    // result other than tErrNone and tErrNotReady.
    std::pair<Bytes, std::vector<tErr>> drain() {
        Bytes out;
        std::vector<tErr> errors;
        // Bounds the loop so that a stream that never runs dry fails the test instead of hanging
        // it.
        for (int guard = 0; guard < 1000; ++guard) {
            uint8_t b = 0;
            tErr e = stream->get(&b, stream->reference);
            // tErrNotReady alone does not end the loop: get also answers it for the bytes of an
            // unfinished frame and for the delimiter itself. After the delimiter the input can be
            // empty while a decoded packet still waits, so packetReady has to be clear as well.
            if (e == tErrNone)
                out.push_back(b);
            else if (e != tErrNotReady)
                errors.push_back(e);
            else if (inner.input.empty() &&
                     !static_cast<tStreamCobs*>(stream->reference)->packetReady)
                break;
        }
        return {out, errors};
    }

    void feed(const Bytes& b) { inner.input.insert(inner.input.end(), b.begin(), b.end()); }

    Inner inner;
    tStream* stream = nullptr;
};

// The CRC covers address, size and data and is added before encoding, so a CRC of zero is escaped
// too. For wire forms this short COBS adds one byte: 4 packet bytes + CRC = 5, encoded 6, with the
// delimiter 7. The buffer is sized with room to spare and then cut to the encoded length.
Bytes frameOf(Bytes wire) {
    wire.push_back(crc8_create(wire.data(), wire.size()));
    Bytes enc(wire.size() + 2);
    enc.resize(cobs_encode(wire.data(), wire.size(), enc.data()));
    enc.push_back(0);
    return enc;
}

Bytes fullPacket() {
    Bytes p{0x08, 28};
    for (int i = 0; i < 28; ++i)
        p.push_back(uint8_t(i * 9)); // includes a zero byte
    return p;
}

struct FrameCase {
    const char* why;
    Bytes packet; // wire form
    Bytes frame;  // on the line, delimiter included
};

// The first three frames are literal bytes and so pin the line format without going through
// frameOf. In the first, 04 00 3B becomes 02 04 02 3B: each code byte tells the distance to the
// next zero, so the second 02 stands in place of the zero size byte. The final 00 is the
// delimiter.
const FrameCase kFrames[] = {
    {"address 4, no data", {0x04, 0x00}, {0x02, 0x04, 0x02, 0x3B, 0x00}},
    {"address 4, data 05 06", {0x04, 0x02, 0x05, 0x06}, {0x06, 0x04, 0x02, 0x05, 0x06, 0x63, 0x00}},
    {"address 4, data 00", {0x04, 0x01, 0x00}, {0x03, 0x04, 0x01, 0x02, 0x5A, 0x00}},
    {"28 data bytes: 32-byte block and delimiter", fullPacket(), frameOf(fullPacket())},
};

TEST_F(CobsStream, WritesEachPacketAsOneFrame) {
    for (const auto& c : kFrames) {
        SCOPED_TRACE(c.why);
        inner.writes.clear();
        ASSERT_EQ(tStream_Write(stream, c.packet.data(), c.packet.size()), tErrNone);
        ASSERT_EQ(inner.writes.size(), 1u);
        EXPECT_EQ(inner.writes[0], c.frame);
    }
    // 30 packet bytes, the CRC, one COBS code byte and the delimiter.
    EXPECT_EQ(frameOf(fullPacket()).size(), 33u);
}

TEST_F(CobsStream, ReadsFramesBackAsPacketBytes) {
    for (const auto& c : kFrames) {
        SCOPED_TRACE(c.why);
        feed(c.frame);
        auto [bytes, errors] = drain();
        // The CRC and the delimiter are used up by the stream and must not reach the reader.
        EXPECT_EQ(bytes, c.packet);
        EXPECT_TRUE(errors.empty());
    }
}

TEST_F(CobsStream, DamagedFramesAreDroppedAndReportedOnce) {
    struct Row {
        const char* why;
        Bytes line;
        size_t packetErrors;
    };
    Bytes flippedCrc = frameOf({0x04, 0x02, 0x05, 0x06});
    // The last byte is the delimiter, so the CRC sits just before it. Flipping this bit turns 0x63
    // into 0x73, which is not zero, so the framing stays intact and the CRC check has to notice.
    flippedCrc[flippedCrc.size() - 2] ^= 0x10;
    // 40 bytes without a zero are more than the longest valid frame of 33.
    Bytes tooLong(40, 0x11);
    tooLong.push_back(0);
    // The size row has a correct CRC, so comparing lengths must catch it: a size of 1 calls for 4
    // bytes with the CRC, but 5 were decoded. In the code byte row, 0x05 promises four more bytes
    // where two follow. Empty frames are no error.
    const Row rows[] = {
        {"one bit flipped in the CRC byte", flippedCrc, 1},
        {"decoded length 5 while the size byte says 1", frameOf({0x04, 0x01, 0x05, 0x06}), 1},
        {"code byte past the end", {0x05, 0x11, 0x22, 0x00}, 1},
        {"too short to hold a CRC", {0x03, 0x04, 0x00, 0x00}, 1},
        {"over-long frame", tooLong, 1},
        {"two delimiters in a row: nothing at all", {0x00, 0x00}, 0},
    };
    // The good frame at the end of each pass also ends the run of damage, without which the next
    // row's error would go unreported.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        feed(r.line);
        auto [bytes, errors] = drain();
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(errors, std::vector<tErr>(r.packetErrors, tErrPacket));
        // the next good frame comes through whole
        feed(kFrames[1].frame);
        EXPECT_EQ(drain().first, kFrames[1].packet);
    }
}

TEST_F(CobsStream, ARunOfDamagedFramesIsReportedOnce) {
    // A reader backs off on every error; line noise must not make it do so per frame.
    Bytes noise;
    // In each of these frames the code byte 0x05 promises four bytes, but three come before the
    // delimiter.
    for (int i = 0; i < 50; ++i)
        noise.insert(noise.end(), {0x05, 0xFF, 0x3C, 0x01, 0x00});
    feed(noise);
    auto [bytes, errors] = drain();
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(errors, std::vector<tErr>{tErrPacket});

    // a good frame ends the run: the next damaged frame is reported again
    feed(kFrames[0].frame);
    feed({0x05, 0x11, 0x22, 0x00});
    auto [after, errorsAfter] = drain();
    EXPECT_EQ(after, kFrames[0].packet);
    EXPECT_EQ(errorsAfter, std::vector<tErr>{tErrPacket});
}

TEST_F(CobsStream, PacketSplitAcrossWritesIsSentOnceComplete) {
    const Bytes& p = kFrames[1].packet;
    ASSERT_EQ(tStream_Write(stream, p.data(), 2), tErrNone); // address and size
    // The size byte announces two more bytes, so the stream has to hold the header back until they
    // arrive.
    EXPECT_TRUE(inner.writes.empty());
    ASSERT_EQ(tStream_Write(stream, p.data() + 2, 2), tErrNone);
    ASSERT_EQ(inner.writes.size(), 1u);
    EXPECT_EQ(inner.writes[0], kFrames[1].frame);

    // several packets in one write: one frame each
    Bytes two = kFrames[0].packet;
    two.insert(two.end(), kFrames[2].packet.begin(), kFrames[2].packet.end());
    inner.writes.clear();
    ASSERT_EQ(tStream_Write(stream, two.data(), two.size()), tErrNone);
    // The size bytes alone mark the borders: the five bytes split into packets of 2 and 3.
    EXPECT_EQ(inner.writes, (std::vector<Bytes>{kFrames[0].frame, kFrames[2].frame}));
}

TEST_F(CobsStream, RefusedBytesDoNotSpoilTheFollowingPackets) {
    struct Row {
        const char* why;
        Bytes before;
    };
    const Row rows[] = {
        {"zero address byte", {0x00}},
        {"size byte above 28", {0x04, 0x1D}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        inner.writes.clear();
        Bytes all = r.before;
        all.insert(all.end(), kFrames[1].packet.begin(), kFrames[1].packet.end());
        // The write succeeds although bytes were dropped. After 0x04, 0x1D the stream must also
        // forget the stored address, or the following 0x04 would not be taken as the start of a
        // new packet.
        EXPECT_EQ(tStream_Write(stream, all.data(), all.size()), tErrNone);
        EXPECT_EQ(inner.writes, std::vector<Bytes>{kFrames[1].frame});
    }
}

TEST_F(CobsStream, InnerErrorsAndThePlainPut) {
    // a write error is the result, and later packets of the same block still go out
    inner.writeResult = tErrIO;
    Bytes two = kFrames[0].packet;
    two.insert(two.end(), kFrames[0].packet.begin(), kFrames[0].packet.end());
    // Both frames are tried although the first write already failed.
    EXPECT_EQ(tStream_Write(stream, two.data(), two.size()), tErrIO);
    EXPECT_EQ(inner.writes.size(), 2u);

    // read errors of the inner transport read as "nothing yet"
    inner.readError = tErrIO;
    uint8_t b;
    // The inner tErrIO does not reach the reader through get.
    EXPECT_EQ(stream->get(&b, stream->reference), tErrNotReady);

    // put passes one byte through unframed
    EXPECT_EQ(stream->put(0x42, stream->reference), tErrNone);
    EXPECT_EQ(inner.puts, Bytes{0x42});
}

TEST_F(CobsStream, WaitReturnsAtOnceWhileAPacketIsBeingDelivered) {
    EXPECT_EQ(tStream_WaitReadable(stream, 0), tErrUnimplemented); // no inner wait given
    // Static because the callback is a lambda without captures, which can still reach a static
    // variable.
    static int innerWaits = 0;
    ASSERT_EQ(tStream_CobsEncoding_SetInnerWait(stream,
                                                [](uint32_t, void*) {
                                                    ++innerWaits;
                                                    return tErrNotReady;
                                                }),
              tErrNone);
    EXPECT_EQ(tStream_WaitReadable(stream, 5), tErrNotReady);
    // With no packet waiting, the question goes to the inner wait and its answer is passed on.
    EXPECT_EQ(innerWaits, 1);

    // after the delimiter the packet is ready although the line is quiet
    feed(kFrames[0].frame);
    uint8_t b;
    // Even the get that reads the delimiter answers tErrNotReady; the packet's first byte comes
    // with the next call.
    for (size_t i = 0; i < kFrames[0].frame.size(); ++i)
        EXPECT_EQ(stream->get(&b, stream->reference), tErrNotReady);
    EXPECT_EQ(tStream_WaitReadable(stream, 5), tErrNone);
    // The count has not moved, so the stream answered by itself. Asking the quiet line would have
    // delayed bytes that are already there.
    EXPECT_EQ(innerWaits, 1);

    // A stream that was not made by tStream_CreateCobsEncoding must be refused. It has no delete
    // callback, so destroying it leaves the count that TearDown checks alone.
    tStream* plain = tStream_Create(innerGet, nullptr, nullptr, nullptr, &inner);
    EXPECT_EQ(tStream_CobsEncoding_SetInnerWait(plain, [](uint32_t, void*) { return tErrNone; }),
              tErrParam);
    tStream_Destroy(&plain);
}

TEST(CobsStreamCreate, RefusesANullOutput) {
    Inner inner;
    EXPECT_EQ(
        tStream_CreateCobsEncoding(innerGet, innerPut, innerWrite, innerDelete, &inner, nullptr),
        tErrParam);
}

} // namespace
