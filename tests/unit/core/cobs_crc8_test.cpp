/*
 * Checks the COBS encoder and decoder, each in a two-buffer and an in-place form, and the CRC-8
 * used in the serial frames. The wrappers size the buffers, call one function and cut the result
 * to the returned length, so tests compare whole byte vectors. Known blocks fix the format, and
 * random blocks check that both forms agree and that decoding undoes encoding.
 */
#include "cobs.h"
#include "crc8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes range(int from, int to) { // from..to inclusive
    // v is an int: a uint8_t counter would wrap at 255 and the loop up to 255 would not end.
    Bytes b;
    for (int v = from; v <= to; ++v)
        b.push_back(static_cast<uint8_t>(v));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes encode(const Bytes& in) {
    // The worst case is one code byte plus one more per 254 input bytes. The spare byte comes on
    // top of that.
    Bytes out(in.size() + 1 + in.size() / 254 + 1, 0xEE); // one spare byte to catch overruns
    // Keeps the byte right after the result, which must still hold the 0xEE fill.
    out.resize(cobs_encode(in.data(), in.size(), out.data()) + 1);
    EXPECT_EQ(out.back(), 0xEE) << "encoder wrote past its result";
    out.pop_back();
    return out;
}

Bytes encodeInPlace(const Bytes& in) {
    Bytes buf = in;
    // The encoder works in this buffer, so it must have room for the worst case before the call.
    buf.resize(in.size() + 1 + in.size() / 254);
    buf.resize(cobs_encode_inplace(buf.data(), in.size()));
    return buf;
}

Bytes decode(const Bytes& in) {
    Bytes out(in.size() + 1);
    out.resize(cobs_decode(in.data(), in.size(), out.data()));
    return out;
}

Bytes decodeInPlace(const Bytes& in) {
    Bytes buf = in;
    buf.resize(cobs_decode_inplace(buf.data(), buf.size()));
    return buf;
}

struct CobsCase {
    const char* why;
    Bytes plain;
    Bytes encoded;
};

// A code byte n stands for n-1 data bytes followed by a zero, and the zero at the end of the block
// is implied. 11 22 00 33 thus becomes 03 11 22, then 02 33. Code FF is the exception: 254 data
// bytes and no zero after them, so in the 255-byte case the last byte gets a code 02 of its own.
const std::vector<CobsCase> kCobsCases = {
    {"empty block", {}, {0x01}},
    {"one zero", {0x00}, {0x01, 0x01}},
    {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
    {"zero inside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
    {"no zero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
    {"trailing zeros", {0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
    {"253-byte run", range(1, 253), cat({{0xFE}, range(1, 253)})},
    {"254-byte run: full block, nothing after", range(1, 254), cat({{0xFF}, range(1, 254)})},
    {"255 bytes: a full block and one more", range(1, 255),
     cat({{0xFF}, range(1, 254), {0x02, 0xFF}})},
    {"full run followed by a zero", cat({range(2, 255), {0x00}}),
     cat({{0xFF}, range(2, 255), {0x01, 0x01}})},
    {"zero in the last place of a long run", cat({range(3, 255), {0x00, 0x01}}),
     cat({{0xFE}, range(3, 255), {0x02, 0x01}})},
    // Serial frames: address, size, data, CRC-8; the delimiter follows on the wire.
    {"frame: address 4, no data", {0x04, 0x00, 0x3B}, {0x02, 0x04, 0x02, 0x3B}},
    {"frame: address 4, data 05 06",
     {0x04, 0x02, 0x05, 0x06, 0x63},
     {0x06, 0x04, 0x02, 0x05, 0x06, 0x63}},
    {"frame: address 4, data 00", {0x04, 0x01, 0x00, 0x5A}, {0x03, 0x04, 0x01, 0x02, 0x5A}},
};

TEST(Cobs, EncodesAndDecodesKnownBlocks) {
    for (const auto& c : kCobsCases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(encode(c.plain), c.encoded);
        EXPECT_EQ(encodeInPlace(c.plain), c.encoded);
        EXPECT_EQ(decodeInPlace(c.encoded), c.plain);
        // The empty block is decoded by the in-place form only.
        if (!c.plain.empty()) {
            EXPECT_EQ(decode(c.encoded), c.plain);
        }
    }
}

TEST(Cobs, DecoderRefusesCodesThatRunPastTheInput) {
    struct Row {
        const char* why;
        Bytes encoded;
        size_t expected;
    };
    // A refused block returns length 0. In the first row 05 promises four bytes but two follow. A
    // code 01 at the end is complete, so 02 11 01 gives 11 00. In the last row decoding stops at
    // the zero, and the 05 behind it is not looked at.
    const Row rows[] = {
        {"code claims 4 bytes, 2 present", {0x05, 0x11, 0x22}, 0},
        {"second code runs past the end", {0x02, 0x11, 0x04, 0x22}, 0},
        {"full-run code with a short run", cat({{0xFF}, range(1, 100)}), 0},
        {"code 1 at the end is allowed", {0x02, 0x11, 0x01}, 2},
        {"a zero byte ends the block", {0x02, 0x11, 0x00, 0x05}, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        Bytes out(r.encoded.size() + 1);
        EXPECT_EQ(cobs_decode(r.encoded.data(), r.encoded.size(), out.data()), r.expected);
    }
}

TEST(Cobs, RandomBlocksSurviveTheRoundTrip) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 0 to 699, enough for two full runs in one block.
        Bytes plain(rng() % 700);
        // Zeros are rare in some blocks and common in others, to mix long runs and short.
        unsigned zeroOneIn = 1 + rng() % 300;
        // With zeroOneIn at 1 the block is all zeros; near 300, runs longer than 254 bytes can
        // occur.
        for (auto& b : plain)
            b = (rng() % zeroOneIn == 0) ? 0 : static_cast<uint8_t>(1 + rng() % 255);
        Bytes enc = encode(plain);
        // Zero is the delimiter on the wire, so it must not appear inside an encoded block.
        ASSERT_EQ(std::count(enc.begin(), enc.end(), 0), 0);
        ASSERT_LE(enc.size(), plain.size() + 1 + plain.size() / 254);
        ASSERT_EQ(encodeInPlace(plain), enc);
        ASSERT_EQ(decodeInPlace(enc), plain);
    }
}

TEST(Cobs, InPlaceEncodingGivesUpRatherThanOverwriteUnreadInput) {
    // Every full run puts the output one more byte ahead of the input; past the ring's
    // reach the encoder must stop instead of corrupting the block.
    Bytes plain(3000, 0x5A);
    Bytes buf = plain;
    buf.resize(plain.size() + 1 + plain.size() / 254);
    // 0 cannot be mistaken for a result, since even an empty block encodes to one byte.
    EXPECT_EQ(cobs_encode_inplace(buf.data(), plain.size()), 0u);
}

TEST(Crc8, MatchesTheMaximCheckValueAndFrameBytes) {
    struct Row {
        const char* why;
        std::string text;
        uint8_t crc;
    };
    const Row rows[] = {
        {"standard check input", "123456789", 0xA1},
        {"empty block", "", 0x00},
        {"address 4, no data", std::string("\x04\x00", 2), 0x3B},
        {"address 4, data 05 06", std::string("\x04\x02\x05\x06", 4), 0x63},
        {"address 4, data 00", std::string("\x04\x01\x00", 3), 0x5A},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        auto* p = reinterpret_cast<const uint8_t*>(r.text.data());
        EXPECT_EQ(crc8_create(p, r.text.size()), r.crc);
        EXPECT_TRUE(crc8_check(p, r.text.size(), r.crc));
        // One flipped bit in the expected value must be enough for a refusal.
        EXPECT_FALSE(crc8_check(p, r.text.size(), r.crc ^ 0x01));
    }
    // Feeding byte by byte gives the block CRC.
    uint8_t crc = 0;
    for (char c : std::string("123456789"))
        crc = crc8_update(crc, static_cast<uint8_t>(c));
    EXPECT_EQ(crc, 0xA1);
}

} // namespace
