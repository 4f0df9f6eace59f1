/*
 * Checks the tFile functions against real files: opening, reading, writing, appending, seeking,
 * reading lines and deleting. The fixture gives each test its own directory object and prepares or
 * inspects files with standard streams, so a fault in tFile cannot hide itself. Handles are passed
 * by address to tFile_Close, which sets them to null.
 */
#include "unix_file.h"

#include "process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

class FileTest : public ::testing::Test {
  protected:
    vctest::TempDir dir;
    std::string path(const char* name) { return dir.path() + "/" + name; }
    // The temporary stream is closed at the end of the statement, so the content has reached the
    // file before the code under test opens it.
    void writeFile(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string, so an empty result does not show that
    // the file exists.
    std::string readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

} // namespace

TEST_F(FileTest, OpenRefusals) {
    struct Row {
        const char* why;
        std::string path;
        uint32_t mode;
    };
    const Row rows[] = {
        {"empty path", "", TFILE_MODE_READ},
        {"mode 3", path("a"), 3},
        {"4097-character path", std::string(4097, 'a'), TFILE_MODE_WRITE},
        {"missing file for reading", path("missing"), TFILE_MODE_READ},
        {"directory that does not exist", path("no/such"), TFILE_MODE_WRITE},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tFile_Open(row.path.c_str(), row.mode), nullptr) << row.why;
    }
    // Null stands outside the table because a std::string cannot be built from a null pointer.
    EXPECT_EQ(tFile_Open(nullptr, TFILE_MODE_READ), nullptr);
}

TEST_F(FileTest, WriteThenReadBackAndEof) {
    std::string p = path("f");
    tFile* f = tFile_Open(p.c_str(), TFILE_MODE_WRITE);
    ASSERT_NE(f, nullptr);
    size_t n = 0;
    EXPECT_EQ(tFile_Write(f, "hello", 5, &n), tErrNone);
    EXPECT_EQ(n, 5u);
    char buf[8];
    EXPECT_EQ(tFile_Read(f, buf, 1, nullptr), tErrMode);
    EXPECT_EQ(tFile_Close(&f), tErrNone);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(tFile_Close(&f), tErrParam);

    f = tFile_Open(p.c_str(), TFILE_MODE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tFile_Write(f, "x", 1, nullptr), tErrMode);
    // Eight bytes are asked for and five arrive: a short read is a success. End of file is
    // reported by the next read, which finds nothing and sets the count to 0.
    EXPECT_EQ(tFile_Read(f, buf, sizeof buf, &n), tErrNone);
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(tFile_Read(f, buf, 1, &n), tErrEOF);
    EXPECT_EQ(n, 0u);
    tFile_Close(&f);
}

TEST_F(FileTest, AppendWritesAfterOldEnd) {
    std::string p = path("log");
    writeFile(p, "old\n");
    tFile* f = tFile_Open(p.c_str(), TFILE_MODE_APPEND);
    ASSERT_NE(f, nullptr);
    uint64_t pos = 0;
    EXPECT_EQ(tFile_GetPosition(f, &pos), tErrNone);
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(tFile_Printf(f, "n=%d\n", 7), tErrNone);
    tFile_Close(&f);
    EXPECT_EQ(readFile(p), "old\nn=7\n");
}

TEST_F(FileTest, SeekTable) {
    std::string p = path("s");
    writeFile(p, "0123456789");
    tFile* f = tFile_Open(p.c_str(), TFILE_MODE_READ);
    ASSERT_NE(f, nullptr);
    struct Row {
        int64_t offset;
        int origin;
        tErr result;
        uint64_t position; // after the call
    };
    // Origin 0 counts from the start, 1 from the current position and 2 from the end. The rows
    // share one handle, so their order matters: 3 from the start and 2 more give 5, then -6 would
    // lead to -1, which is refused and leaves the position at 5.
    const Row rows[] = {
        {0, 2, tErrNone, 10},  {1, 2, tErrRange, 10}, {-1, 0, tErrRange, 10},
        {3, 0, tErrNone, 3},   {2, 1, tErrNone, 5},   {-6, 1, tErrRange, 5},
        {-10, 2, tErrNone, 0}, {10, 0, tErrNone, 10}, {0, 3, tErrParam, 10},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tFile_Seek(f, row.offset, row.origin), row.result)
            << row.offset << " from " << row.origin;
        // Set afresh for each row, so that an output left alone at position 0 can be told from one
        // that was written.
        uint64_t pos = 12345;
        ASSERT_EQ(tFile_GetPosition(f, &pos), tErrNone);
        // a position of 0 leaves the output as it was
        EXPECT_EQ(pos, row.position == 0 ? 12345u : row.position)
            << row.offset << " from " << row.origin;
    }
    uint64_t size = 0;
    // Moves away from both ends first, so that the checks below show that asking for the size
    // keeps the position at 4.
    tFile_Seek(f, 4, 0);
    EXPECT_EQ(tFile_GetSize(f, &size), tErrNone);
    EXPECT_EQ(size, 10u);
    uint64_t pos = 0;
    tFile_GetPosition(f, &pos);
    EXPECT_EQ(pos, 4u);
    tFile_Close(&f);
}

TEST_F(FileTest, ReadLineTable) {
    struct Row {
        const char* why;
        std::string content;
        size_t capacity;
        tErr result;
        std::string text;
    };
    // The capacity includes the terminating null: "ab" and its line feed fill a capacity of 4
    // exactly, while the longer line is cut to "abc" and reported as an overrun. No row may exceed
    // the 16 bytes of buf.
    const Row rows[] = {
        {"line with feed", "ab\ncd", 16, tErrNone, "ab\n"},
        {"line exactly fills buffer", "ab\n", 4, tErrNone, "ab\n"},
        {"long line overruns", "abcdef\n", 4, tErrOverrun, "abc"},
        {"last line without feed", "xy", 16, tErrNone, "xy"},
        {"empty file", "", 16, tErrEOF, ""},
    };
    for (const auto& row : rows) {
        std::string p = path("lines");
        writeFile(p, row.content);
        tFile* f = tFile_Open(p.c_str(), TFILE_MODE_READ);
        ASSERT_NE(f, nullptr);
        // Text and length start with wrong values, so the empty file row proves that both are
        // written even at end of file.
        char buf[16] = "zzzz";
        size_t len = 99;
        EXPECT_EQ(tFile_ReadLine(f, buf, row.capacity, &len), row.result) << row.why;
        EXPECT_EQ(std::string(buf), row.text) << row.why;
        EXPECT_EQ(len, row.text.size()) << row.why;
        tFile_Close(&f);
    }
}

TEST_F(FileTest, ExistsAndDelete) {
    std::string p = path("d");
    writeFile(p, "x");
    EXPECT_TRUE(tFile_Exists(p.c_str()));
    EXPECT_FALSE(tFile_Exists(dir.path().c_str()));
    EXPECT_FALSE(tFile_Exists(nullptr));
    EXPECT_EQ(tFile_Delete(p.c_str()), tErrNone);
    EXPECT_FALSE(tFile_Exists(p.c_str()));
    EXPECT_EQ(tFile_Delete(p.c_str()), tErrNotFound);
    EXPECT_EQ(tFile_Delete(nullptr), tErrParam);
    EXPECT_EQ(tFile_Delete(std::string(5000, 'a').c_str()), tErrFileNameLength);
}

TEST_F(FileTest, UnbufferedOnlyForWriting) {
    std::string p = path("u");
    tFile* w = tFile_Open(p.c_str(), TFILE_MODE_WRITE);
    EXPECT_EQ(tFile_SetUnbuffered(w), tErrNone);
    tFile_Write(w, "abc", 3, nullptr);
    // The file is read while w is still open, since closing it would write out buffered data and
    // hide a failure.
    EXPECT_EQ(readFile(p), "abc"); // visible without a flush
    tFile* r = tFile_Open(p.c_str(), TFILE_MODE_READ);
    EXPECT_EQ(tFile_SetUnbuffered(r), tErrMode);
    EXPECT_EQ(tFile_SetUnbuffered(nullptr), tErrParam);
    tFile_Close(&w);
    tFile_Close(&r);
}
