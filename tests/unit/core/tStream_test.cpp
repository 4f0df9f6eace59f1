/*
 * Checks the general stream, which puts buffered reads, records and strings on top of four
 * transport callbacks: get, put, write and delete. Bytes fetched from the transport but not yet
 * delivered wait in a ring inside the stream, which is how a read that comes up short can be
 * repeated without loss. Most tests use a scripted transport that shares its state with the test
 * through the reference pointer. The last ones run file streams against files in a temporary
 * directory.
 */
#include "tStream.h"

#include "process.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// A scripted transport: get hands out `incoming` and then answers `dry`
// (tErrNotReady, tErrEOF or an error); put and write record what they got.
struct FakeTransport {
    std::deque<uint8_t> incoming;
    tErr dry = tErrNotReady;
    std::vector<uint8_t> written;
    int putCalls = 0;
    int writeCalls = 0;
    int deleteCalls = 0;
    tErr putResult = tErrNone;
};

// The result for an empty queue is repeated until the test changes it, so end of file or an error
// lasts across calls.
tErr fakeGet(uint8_t* byte, void* ref) {
    auto* t = static_cast<FakeTransport*>(ref);
    if (t->incoming.empty()) {
        return t->dry;
    }
    *byte = t->incoming.front();
    t->incoming.pop_front();
    return tErrNone;
}

tErr fakePut(uint8_t byte, void* ref) {
    auto* t = static_cast<FakeTransport*>(ref);
    // Counted before the result is decided, so refused calls show up too.
    t->putCalls++;
    if (t->putResult != tErrNone) {
        return t->putResult;
    }
    t->written.push_back(byte);
    return tErrNone;
}

tErr fakeWrite(const uint8_t* bytes, size_t n, void* ref) {
    auto* t = static_cast<FakeTransport*>(ref);
    t->writeCalls++;
    t->written.insert(t->written.end(), bytes, bytes + n);
    return tErrNone;
}

tErr fakeDelete(void* ref) {
    static_cast<FakeTransport*>(ref)->deleteCalls++;
    return tErrNone;
}

// A test may destroy the stream itself: s is then null, and TearDown's second destroy is refused
// without touching the transport.
class StreamTest : public ::testing::Test {
  protected:
    FakeTransport t;
    tStream* s = nullptr;
    void SetUp() override { s = tStream_Create(fakeGet, fakePut, fakeWrite, fakeDelete, &t); }
    void TearDown() override { tStream_Destroy(&s); }
    void arrive(std::vector<uint8_t> bytes) {
        t.incoming.insert(t.incoming.end(), bytes.begin(), bytes.end());
    }
    void arriveText(const std::string& text) {
        t.incoming.insert(t.incoming.end(), text.begin(), text.end());
    }
};

} // namespace

// A read either fills the whole request or, while the transport has nothing more, answers
// tErrNotReady and leaves the buffer alone.
TEST_F(StreamTest, ReadIsAllOrNothingAcrossPartialArrivals) {
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    arrive({1, 2, 3});
    EXPECT_EQ(tStream_Read(s, buf, 4), tErrNotReady);
    EXPECT_EQ(buf[0], 0xEE); // untouched
    // The three bytes have left the transport and wait in the stream.
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(tStream_Read(s, buf, 4), tErrNotReady); // still short, still nothing lost
    arrive({4, 5});
    ASSERT_EQ(tStream_Read(s, buf, 4), tErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The fifth byte was beyond the first request and must still be there for the next.
    ASSERT_EQ(tStream_Read(s, buf, 1), tErrNone);
    EXPECT_EQ(buf[0], 5);
}

// Both rows ask for 10 bytes with 4 available. At end of file the caller gets those 4 along with
// tErrEOF; after another error the buffer stays zero. The stream holds nothing afterwards in both
// cases, so the rows don't affect each other.
TEST_F(StreamTest, ReadEndResults) {
    struct Row {
        const char* why;
        tErr dry;
        tErr result;
        bool copied;
    };
    const Row rows[] = {
        {"end of file still delivers the bytes before it", tErrEOF, tErrEOF, true},
        {"other errors drop the bytes", tErrIO, tErrIO, false},
    };
    for (const auto& row : rows) {
        t.dry = row.dry;
        arrive({7, 8, 9, 10});
        uint8_t buf[10] = {};
        EXPECT_EQ(tStream_Read(s, buf, 10), row.result) << row.why;
        EXPECT_EQ(buf[3], row.copied ? 10 : 0) << row.why;
        EXPECT_EQ(s->count, 0u) << row.why;
    }
}

TEST_F(StreamTest, PushbackGrowsAndKeepsOrderAlsoAfterWrapping) {
    for (int wrapFirst : {0, 1}) {
        if (wrapFirst) {
            // move head and tail near the end of the 512-byte ring
            for (int i = 0; i < 500; i++) {
                tStreamBufferChar(s, 0);
            }
            uint8_t sink[500];
            ASSERT_EQ(tStream_Read(s, sink, 500), tErrNone);
        }
        // 600 unread bytes don't fit into 512, so the ring has to grow while holding data and keep
        // the order. The values i * 7 modulo 256 repeat only after 256 positions, so bytes that
        // are slightly out of place are noticed.
        for (int i = 0; i < 600; i++) {
            ASSERT_EQ(tStreamBufferChar(s, static_cast<uint8_t>(i * 7)), tErrNone);
        }
        EXPECT_EQ(s->capacity, 1024u);
        std::vector<uint8_t> out(600);
        ASSERT_EQ(tStream_Read(s, out.data(), 600), tErrNone);
        for (int i = 0; i < 600; i++) {
            ASSERT_EQ(out[i], static_cast<uint8_t>(i * 7)) << "wrap " << wrapFirst << " at " << i;
        }
    }
}

TEST_F(StreamTest, WriteChoosesPutOrWrite) {
    struct Row {
        const char* why;
        size_t length;
        int puts, writes;
    };
    const Row rows[] = {
        {"one byte goes through put", 1, 1, 0},
        {"a block goes through write", 2, 0, 1},
        {"nothing to write", 0, 0, 0},
    };
    const uint8_t bytes[] = {0xA, 0xB};
    for (const auto& row : rows) {
        // The counters start again for each row but the written bytes add up, so the final check
        // sees 0xA from the first row followed by 0xA, 0xB from the second.
        t.putCalls = t.writeCalls = 0;
        EXPECT_EQ(tStream_Write(s, bytes, row.length), tErrNone) << row.why;
        EXPECT_EQ(t.putCalls, row.puts) << row.why;
        EXPECT_EQ(t.writeCalls, row.writes) << row.why;
    }
    EXPECT_EQ(t.written, (std::vector<uint8_t>{0xA, 0xA, 0xB}));
}

TEST(Stream, WriteWithoutWriteOrPut) {
    FakeTransport t;
    // put only: per byte, stopping at the first error
    tStream* putOnly = tStream_Create(nullptr, fakePut, nullptr, nullptr, &t);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(tStream_Write(putOnly, bytes, 3), tErrNone);
    EXPECT_EQ(t.putCalls, 3);
    t.putResult = tErrIO;
    EXPECT_EQ(tStream_Write(putOnly, bytes, 3), tErrIO);
    // Three calls from the first write and one from the second, which stopped at the failing byte.
    EXPECT_EQ(t.putCalls, 4);
    // write only: also single bytes go through write
    tStream* writeOnly = tStream_Create(nullptr, nullptr, fakeWrite, nullptr, &t);
    EXPECT_EQ(tStream_Write(writeOnly, bytes, 1), tErrNone);
    EXPECT_EQ(t.writeCalls, 1);
    // neither, or no get
    tStream* none = tStream_Create(nullptr, nullptr, nullptr, nullptr, &t);
    EXPECT_EQ(tStream_Write(none, bytes, 1), tErrMode);
    uint8_t b;
    EXPECT_EQ(tStream_Read(none, &b, 1), tErrMode);
    // The null buffer is reported ahead of the missing callbacks, which would give tErrMode.
    EXPECT_EQ(tStream_Write(none, nullptr, 1), tErrParam);
    tStream_Destroy(&putOnly);
    tStream_Destroy(&writeOnly);
    tStream_Destroy(&none);
}

TEST_F(StreamTest, DestroyReleasesTransportOnce) {
    EXPECT_EQ(tStream_Destroy(&s), tErrNone);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(t.deleteCalls, 1);
    // The first destroy nulled the pointer, so the second is refused and the transport is not
    // released again.
    EXPECT_EQ(tStream_Destroy(&s), tErrParam);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(t.deleteCalls, 1);
}

// A record ends at its terminator, which is consumed but not returned, or when the capacity is
// reached. With capacity 4, "abcdef" gives "abcd", and the rest stays unread.
TEST_F(StreamTest, ReadRecordTable) {
    struct Row {
        const char* why;
        std::string input;
        std::string terminator;
        size_t capacity;
        tErr result;
        std::string record;
        std::string left; // still unread afterwards
    };
    // In "a\rb\nc" the \r matches the first terminator byte, and the b in between does not reset
    // the match, so the \n completes it. Both terminator bytes are left out and the record is
    // "ab". For the incomplete record even the matched \r has to stay readable.
    const Row rows[] = {
        {"line", "abc\r\nrest", "\r\n", 16, tErrNone, "abc", "rest"},
        {"capacity ends the record", "abcdef\n", "\n", 4, tErrNone, "abcd", "ef\n"},
        {"match does not restart on a mismatch", "a\rb\nc", "\r\n", 16, tErrNone, "ab", "c"},
        {"incomplete record is kept", "abc\r", "\r\n", 16, tErrNotReady, "", "abc\r"},
    };
    for (const auto& row : rows) {
        t.incoming.clear();
        arriveText(row.input);
        uint8_t buf[16];
        size_t len = 99;
        EXPECT_EQ(tStream_ReadRecord(s, buf, &len, row.capacity,
                                     reinterpret_cast<const uint8_t*>(row.terminator.data()),
                                     row.terminator.size()),
                  row.result)
            << row.why;
        if (row.result == tErrNone) {
            // The record is not zero-terminated, so the text is built from the returned length.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), row.record) << row.why;
        }
        std::string left;
        uint8_t b;
        // Reads what is left in both the stream and the transport, which also empties the stream
        // for the next row.
        while (tStream_Read(s, &b, 1) == tErrNone) {
            left.push_back(static_cast<char>(b));
        }
        EXPECT_EQ(left, row.left) << row.why;
    }
}

TEST_F(StreamTest, RecordSplitInsideTerminatorLosesNothing) {
    const uint8_t crlf[] = {'\r', '\n'};
    arriveText("ab\r");
    uint8_t buf[16];
    size_t len = 0;
    // The \r already matches half of the terminator. It is kept with the text, so the next call
    // can see the whole "ab\r\n".
    EXPECT_EQ(tStream_ReadRecord(s, buf, &len, sizeof buf, crlf, 2), tErrNotReady);
    arriveText("\nnext");
    ASSERT_EQ(tStream_ReadRecord(s, buf, &len, sizeof buf, crlf, 2), tErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "ab");
}

// Text left without a terminator at end of file still counts as a record, so a caller reading
// until tErrEOF gets the last line too. The end is reported by the following call, with length 0.
TEST_F(StreamTest, RecordAtEndOfFile) {
    t.dry = tErrEOF;
    const uint8_t nl = '\n';
    uint8_t buf[8];
    size_t len = 99;
    arriveText("xy");
    EXPECT_EQ(tStream_ReadRecord(s, buf, &len, sizeof buf, &nl, 1), tErrNone);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(tStream_ReadRecord(s, buf, &len, sizeof buf, &nl, 1), tErrEOF);
    EXPECT_EQ(len, 0u);
}

TEST_F(StreamTest, CStrings) {
    arrive(std::vector<uint8_t>{'a', 'b', 'c', 0, 'd'});
    char text[8];
    ASSERT_EQ(tStream_ReadCString(s, text, sizeof text), tErrNone);
    EXPECT_STREQ(text, "abc");
    uint8_t b;
    ASSERT_EQ(tStream_Read(s, &b, 1), tErrNone);
    EXPECT_EQ(b, 'd'); // the zero was consumed

    arriveText("OK\r\nmore");
    ASSERT_EQ(tStream_ReadCStringRecord(s, text, sizeof text, "\r\n"), tErrNone);
    EXPECT_STREQ(text, "OK");

    t.written.clear();
    EXPECT_EQ(tStream_WriteCString(s, "hi"), tErrNone);
    EXPECT_EQ(tStream_WriteCStringRecord(s, "go", "\r\n"), tErrNone);
    // The record form sends the terminator and then a zero byte as well, so "go" takes five bytes
    // on the line.
    EXPECT_EQ(t.written, (std::vector<uint8_t>{'h', 'i', 0, 'g', 'o', '\r', '\n', 0}));
}

// With no wait function the stream can't wait on the transport, but a byte already buffered makes
// it readable without asking.
TEST_F(StreamTest, WaitReadable) {
    EXPECT_EQ(tStream_WaitReadable(s, 10), tErrUnimplemented);
    tStreamBufferChar(s, 1);
    EXPECT_EQ(tStream_WaitReadable(s, 10), tErrNone);
    EXPECT_EQ(tStream_WaitReadable(nullptr, 10), tErrParam);
}

// 3000 bytes are far more than one small read, and the values i * 31 include zeros and line ends,
// so cutting at a zero or translating text would show.
TEST(FileStream, ReadToEndAndFlush) {
    vctest::TempDir dir;
    std::string in = dir.file("in"), out = dir.file("out");
    std::string content(3000, 'x');
    for (size_t i = 0; i < content.size(); i++) {
        content[i] = static_cast<char>(i * 31);
    }
    vctest::writeFile(in, content);

    tStream* src = nullptr;
    ASSERT_EQ(tStream_CreateFileInput(in.c_str(), &src), tErrNone);
    tStream* dst = nullptr;
    ASSERT_EQ(tStream_CreateFileOutput(out.c_str(), &dst), tErrNone);
    EXPECT_EQ(tStream_Flush(dst, src), tErrMode); // wrong way round
    // The source comes first and the destination second. The refused call above must not have used
    // up input, since the copy is compared with the whole content.
    EXPECT_EQ(tStream_Flush(src, dst), tErrNone);
    // Closed before the file is read back, so output that may still be buffered has been written.
    tStream_Destroy(&dst);
    EXPECT_EQ(vctest::readFile(out), content);
    uint8_t b;
    // Flush has read the source to its end.
    EXPECT_EQ(tStream_Read(src, &b, 1), tErrEOF);
    tStream_Destroy(&src);

    // 10 asked with 4 left: the 4 are copied and the end is reported
    vctest::writeFile(in, "wxyz");
    ASSERT_EQ(tStream_CreateFileInput(in.c_str(), &src), tErrNone);
    uint8_t buf[10] = {};
    EXPECT_EQ(tStream_Read(src, buf, 10), tErrEOF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "wxyz");
    tStream_Destroy(&src);
}

TEST(FileStream, CreateRefusals) {
    // A made-up non-null value that is never followed; it shows that a failed create overwrites
    // the output with null.
    tStream* s = reinterpret_cast<tStream*>(1);
    EXPECT_EQ(tStream_CreateFileInput("/nonexistent/file", &s), tErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(tStream_CreateFileInput(nullptr, &s), tErrResource);
    EXPECT_EQ(tStream_CreateFileOutput("/nonexistent/dir/file", &s), tErrResource);
    // A null output gives the same tErrResource as a file that can't be opened.
    EXPECT_EQ(tStream_CreateFileInput("x", nullptr), tErrResource);
}
