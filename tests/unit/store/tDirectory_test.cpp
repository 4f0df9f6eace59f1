/*
 * Tests the two path joiners and the directory calls, the latter against real trees made in a
 * TempDir. BuildPath returns a string and adds its separator even where a component already has
 * one, while tDirectory_BuildPath fills a caller's buffer, leaves out a doubled separator and
 * reports a tErr. Both take a list of components ended by a null pointer. Listing works through a
 * callback: record gathers what tDirectory_List reports into a Seen and decides whether the
 * listing goes on.
 */
#include "path.h"
#include "process.h"
#include "tDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vctest;

namespace {

// stat follows symbolic links, so a link to a directory counts; a path that cannot be examined is
// false.
bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// The first null pointer ends the list, so a leading null gives an empty string and the "b" after
// it is ignored. Every call needs that final nullptr, or the function would read past its
// arguments.
TEST(BuildPath, JoinsWithOneSeparatorPerComponentAndNeverMerges) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {BuildPath("a", nullptr), "a"},
        {BuildPath("a", "b", nullptr), "a/b"},
        {BuildPath("/home/u", ".tornvale", "updater", nullptr), "/home/u/.tornvale/updater"},
        {BuildPath("a/", "b", nullptr), "a//b"},    // trailing separator kept
        {BuildPath("a", "/b", nullptr), "a//b"},    // leading separator kept
        {BuildPath("", "x", nullptr), "/x"},        // empty home still gets its "/"
        {BuildPath("a", "", "c", nullptr), "a//c"}, // empty component still separated
        {BuildPath(nullptr, "b", nullptr), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

// The limits are ten components and a buffer one byte larger than the text needs: "a/b" takes 3
// characters and a terminator, yet size 4 is tErrOverrun and size 5 works. A want of nullptr means
// the buffer's content is not checked, as with size 0, where nothing may be written.
TEST(DirectoryBuildPath, TableOfJoinsAndLimits) {
    struct Case {
        const char* why;
        size_t size;
        std::vector<const char*> parts;
        tErr err;
        const char* want;
    } cases[] = {
        {"two parts", 64, {"a", "b"}, tErrNone, "a/b"},
        {"text ends with /", 64, {"a/", "b"}, tErrNone, "a/b"},
        {"next begins with /", 64, {"a", "/b"}, tErrNone, "a/b"},
        {"both sides: only one is skipped", 64, {"a/", "/b"}, tErrNone, "a//b"},
        {"one part", 64, {"abc"}, tErrNone, "abc"},
        {"ten parts",
         64,
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
         tErrNone,
         "0/1/2/3/4/5/6/7/8/9"},
        {"eleven parts",
         64,
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "x"},
         tErrParam,
         nullptr},
        {"text, terminator and one spare byte fit", 5, {"a", "b"}, tErrNone, "a/b"},
        {"no spare byte", 4, {"a", "b"}, tErrOverrun, ""},
        {"empty buffer", 0, {"a"}, tErrOverrun, nullptr},
        {"no components", 64, {}, tErrParam, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        char buf[64];
        // Filled with a non-zero byte so that a matching string proves the call wrote its own
        // terminator, and the "" of the overrun row proves it cleared the first byte.
        memset(buf, 'Z', sizeof buf);
        std::vector<const char*> p = c.parts;
        // A variable argument list cannot be built from a vector, so each row is padded with nulls
        // to twelve and passed whole. For {"a", "b"} the list ends at p[2]; the eleven-part row
        // fills p[0] to p[10].
        p.resize(12, nullptr);
        tErr err = tDirectory_BuildPath(buf, c.size, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                                        p[8], p[9], p[10], p[11], nullptr);
        EXPECT_EQ(err, c.err);
        if (c.want != nullptr) {
            EXPECT_STREQ(buf, c.want);
        }
    }
}

TEST(DirectoryBuildPath, RejectsNullBufferAndComponentsInsideTheBuffer) {
    EXPECT_EQ(tDirectory_BuildPath(nullptr, 10, "a", nullptr), tErrParam);

    char buf[32] = "base";
    EXPECT_EQ(tDirectory_JoinPath(buf, sizeof buf, buf, "x"), tErrParam);
    EXPECT_STREQ(buf, "base"); // the component was not overwritten
    // buf + 2 points into the middle of the destination, at "se", so the overlap check has to
    // cover the whole buffer and not just its start.
    EXPECT_EQ(tDirectory_JoinPath(buf, sizeof buf, "y", buf + 2), tErrParam);
    EXPECT_STREQ(buf, "base");

    // The same buffer is accepted once both components lie outside it, and its old text is
    // replaced, not extended.
    EXPECT_EQ(tDirectory_JoinPath(buf, sizeof buf, "dir", "file"), tErrNone);
    EXPECT_STREQ(buf, "dir/file");
}

TEST(DirectoryEnsure, CreatesMissingTreesAndRefusesNonDirectories) {
    TempDir t;
    writeFile(t.file("plain"), "x");
    // Mode 0700 differs from the 0755 asked for below, so the last check can tell whether the call
    // changed a directory that was already there.
    mkdir(t.file("have").c_str(), 0700);

    // The rows share one tree and run in order; the second one creates have/a, whose mode is
    // examined after the loop.
    struct Case {
        const char* why;
        std::string path;
        tErr err;
    } cases[] = {
        {"already there", t.file("have"), tErrNone},
        {"three levels below an existing one", t.file("have/a/b/c"), tErrNone},
        {"trailing slash", t.file("t1/t2/"), tErrNone},
        {"doubled slashes", t.file("d1//d2"), tErrNone},
        {"relative to nothing that exists", t.file("n1/n2/n3/n4"), tErrNone},
        {"below a regular file", t.file("plain/sub"), tErrPermission},
        {"the path is a regular file", t.file("plain"), tErrPermission},
        {"empty path", "", tErrParam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tDirectory_Ensure(c.path.c_str(), 0755), c.err);
        if (c.err == tErrNone) {
            EXPECT_TRUE(isDir(c.path));
        }
    }
    EXPECT_EQ(tDirectory_Ensure(nullptr, 0755), tErrParam);

    // created levels get the mode, less the umask
    mode_t mask = umask(022);
    // The umask can be read only by setting it, so 022 is in force for a moment and the old value
    // goes straight back.
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(t.file("have/a").c_str(), &st), 0);
    // With a umask of 027, for example, 0755 becomes 0750.
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
    // the existing ancestor is left as it was
    ASSERT_EQ(stat(t.file("have").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DirectoryExists, OnlyExistingDirectories) {
    TempDir t;
    writeFile(t.file("f"), "x");
    EXPECT_TRUE(tDirectory_Exists(t.path().c_str()));
    EXPECT_FALSE(tDirectory_Exists(t.file("f").c_str()));
    EXPECT_FALSE(tDirectory_Exists(t.file("missing").c_str()));
    EXPECT_FALSE(tDirectory_Exists(nullptr));
}

namespace {

// What one listing reported, in call order in paths and entries and without order in names. The
// default stopAfter is far above the few entries these tests make, so the listing runs to its end.
struct Seen {
    std::set<std::string> names;
    std::vector<tDirectoryListData> entries;
    std::vector<std::string> paths;
    size_t stopAfter = 1000;
};

bool record(const tDirectoryListData* e, void* ctx) {
    auto* s = static_cast<Seen*>(ctx);
    std::string path(e->entryPath);
    s->paths.push_back(path);
    // Keeps the part after the last slash. Without a slash, npos + 1 wraps to 0 and the whole text
    // is the name.
    s->names.insert(path.substr(path.rfind('/') + 1));
    s->entries.push_back(*e);
    // False asks the listing to stop, which happens on the entry that brings the count up to
    // stopAfter.
    return s->paths.size() < s->stopAfter;
}

} // namespace

TEST(DirectoryList, ReportsEveryEntryWithSizeAndKindAndStopsOnFalse) {
    TempDir t;
    writeFile(t.file("five"), "12345");
    mkdir(t.file("sub").c_str(), 0755);
    // The target does not exist, so following the link fails and the entry is left out without
    // failing the listing.
    ASSERT_EQ(symlink("/nonexistent/target", t.file("dangling").c_str()), 0);

    Seen all;
    ASSERT_EQ(tDirectory_List(t.path().c_str(), record, &all), tErrNone);
    // Compared as a set because a directory is read in no fixed order. The "." and ".." entries
    // are reported too, so callers have to expect them.
    EXPECT_EQ(all.names, (std::set<std::string>{".", "..", "five", "sub"})); // dangling skipped
    for (size_t i = 0; i < all.paths.size(); ++i) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(all.paths[i].rfind(t.path() + "/", 0), 0u) << all.paths[i];
        bool file = all.paths[i] == t.file("five");
        EXPECT_EQ(all.entries[i].isDirectory, file ? 0u : 1u) << all.paths[i];
        if (file) {
            EXPECT_EQ(all.entries[i].fileSize, 5u);
        }
    }

    Seen one;
    one.stopAfter = 1;
    // A listing ended by its callback is still a success, so the caller has to know for itself
    // that it stopped early.
    ASSERT_EQ(tDirectory_List(t.path().c_str(), record, &one), tErrNone);
    EXPECT_EQ(one.paths.size(), 1u);

    EXPECT_EQ(tDirectory_List(t.file("missing").c_str(), record, &all), tErrNotFound);
    // A regular file gives the same error as a missing path.
    EXPECT_EQ(tDirectory_List(t.file("five").c_str(), record, &all), tErrNotFound);
    EXPECT_EQ(tDirectory_List(nullptr, record, &all), tErrParam);
}

TEST(DirectoryHome, PasswordEntryFirstAndNeverACutPath) {
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    std::string home(pw->pw_dir);

    char buf[2048];
    ASSERT_EQ(tDirectory_GetHomeDirectory(buf, sizeof buf), tErrNone);
    EXPECT_EQ(std::string(buf), home);

    // exactly fits, then one byte short
    std::vector<char> small(home.size() + 1);
    // Here the text and its terminator may fill the buffer completely, unlike
    // tDirectory_BuildPath: a 7-character home fits in 8 bytes and overruns in 7.
    EXPECT_EQ(tDirectory_GetHomeDirectory(small.data(), small.size()), tErrNone);
    EXPECT_EQ(std::string(small.data()), home);
    // The 'Z' fill means that the '\0' expected in small[0] was written by the failing call, which
    // leaves an empty string instead of a shortened path.
    small.assign(home.size(), 'Z');
    EXPECT_EQ(tDirectory_GetHomeDirectory(small.data(), small.size()), tErrOverrun);
    EXPECT_EQ(small[0], '\0');

    EXPECT_EQ(tDirectory_GetHomeDirectory(nullptr, 10), tErrParam);
    EXPECT_EQ(tDirectory_GetHomeDirectory(buf, 0), tErrParam);
}
