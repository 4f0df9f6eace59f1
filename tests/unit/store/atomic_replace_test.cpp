// Replacing the history and images must never lose the old file: a full file system mid-write
// leaves the old content in place and no temporary file behind. The full disk is a small
// tmpfs mounted in a private mount namespace of a child process (needs root, as in CI).

#include "AtomicFile.h"
#include "KeyValueStore.h"
#include "UpdaterStore.h"
#include "store_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

using namespace storetest;
using vctest::TempDir;

namespace {

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string slurp(const std::string& path) {
    return vctest::readFile(path);
}

#define CHECK_OR_RETURN(cond, text)                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return std::string(text);                                                              \
    } while (0)

// Runs body on a 64 KiB file system at a fresh mount point; fails or skips the test.
void onFullDisk(const std::function<std::string(const std::string& mnt)>& body) {
    TempDir dir;
    const std::string mnt = dir.path();
    bool skipped = false;
    const std::string problem = runOnSmallFileSystem(
        mnt, 64 * 1024, [&] { return body(mnt); }, skipped);
    if (skipped)
        GTEST_SKIP() << "mount namespaces need root";
    EXPECT_EQ(problem, "");
}

TEST(AtomicReplace, SettingsSaveOnFullDiskKeepsTheOldHistory) {
    onFullDisk([](const std::string& mnt) -> std::string {
        const std::string path = mnt + "/.settings";
        KeyValueStore kv;
        kv.Add("LATEST_DOWNLOAD", "1234.bird");
        kv.Save(path.c_str());
        const std::string old = slurp(path);
        CHECK_OR_RETURN(old.find("LATEST_DOWNLOAD=1234.bird\n") != std::string::npos,
                        "first save failed: " + old);

        // fill the disk, leaving a little room, then save more than fits
        const std::string filler = fillFileSystem(mnt);
        kv.Add("BIG", std::string(32 * 1024, 'x'));
        kv.Save(nullptr);
        CHECK_OR_RETURN(slurp(path) == old, "old history damaged: " + slurp(path).substr(0, 80));
        CHECK_OR_RETURN(kv.IsModified(), "a failed save cleared modified");
        CHECK_OR_RETURN(entries(mnt) == (std::set<std::string>{".settings", "filler"}),
                        "temporary file left behind");

        // with room again the next save goes through
        unlink(filler.c_str());
        kv.Save(nullptr);
        CHECK_OR_RETURN(slurp(path).find("BIG=xxx") != std::string::npos, "retry did not save");
        CHECK_OR_RETURN(!kv.IsModified(), "successful save left modified set");
        return "";
    });
}

TEST(AtomicReplace, WriteFileOnFullDiskKeepsTheOldImage) {
    onFullDisk([](const std::string& mnt) -> std::string {
        UpdaterStoreItem device(mnt, "dev", STORE_ITEM_DIRECTORY);
        if (mkdir((mnt + "/dev").c_str(), 0755) != 0)
            return "mkdir failed";
        const std::vector<uint8_t> oldImage = pattern(8 * 1024, 1);
        CHECK_OR_RETURN(device.WriteFile("1.bird", oldImage.data(), oldImage.size()) == tErrNone,
                        "first write failed");

        fillFileSystem(mnt);
        const std::vector<uint8_t> newImage = pattern(40 * 1024, 2);
        const tErr e = device.WriteFile("1.bird", newImage.data(), newImage.size());
        CHECK_OR_RETURN(e == tErrIO, "full disk reported " + std::to_string(e));
        CHECK_OR_RETURN(readBytes(mnt + "/dev/1.bird") == oldImage, "old image damaged");
        CHECK_OR_RETURN(entries(mnt + "/dev") == (std::set<std::string>{"1.bird"}),
                        "temporary file left behind");
        return "";
    });
}

TEST(AtomicReplace, ReplacesContentAndKeepsNothingElse) {
    TempDir dir;
    const std::string path = dir.file("f");
    const struct {
        std::string content;
    } rows[] = {{"first"}, {std::string(100000, 'y')}, {""}, {"last"}};
    for (const auto& r : rows) {
        ASSERT_EQ(AtomicFile_Replace(path.c_str(), r.content.data(), r.content.size()), tErrNone);
        EXPECT_EQ(slurp(path), r.content);
    }
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"f"}));
    EXPECT_EQ(AtomicFile_Replace(dir.file("missing/f").c_str(), "x", 1), tErrNotFound);
    EXPECT_EQ(AtomicFile_Replace(nullptr, "x", 1), tErrParam);
    // a directory in the way: the rename fails, the directory and the folder stay clean
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    EXPECT_EQ(AtomicFile_Replace(dir.file("d").c_str(), "x", 1), tErrIO);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"d", "f"}));
}

} // namespace

// Whole-file reads say why they fail instead of throwing or returning a part: a directory,
// a file or device over the limit and a missing file each give the system's reason.
TEST(WholeFile, ReadsRegularFilesAndRefusesTheRest) {
    TempDir dir;
    vctest::writeFile(dir.file("text"), "two\nlines\n");
    vctest::writeFile(dir.file("empty"), "");
    vctest::writeFile(dir.file("big"), std::string(70000, 'x'));
    struct Row {
        std::string path;
        uint64_t limit;
        std::optional<std::string> text;
        std::string why;
    } rows[] = {
        {dir.file("text"), 1024, std::string("two\nlines\n"), ""},
        {dir.file("empty"), 1024, std::string(), ""},
        {dir.file("big"), 70000, std::string(70000, 'x'), ""}, // more than one read
        {dir.file("big"), 69999, std::nullopt, "File too large"},
        {dir.path(), 1024, std::nullopt, "Is a directory"},
        {"/dev/null", 1024, std::string(), ""},
        {"/dev/zero", 100000, std::nullopt, "File too large"},
        {dir.file("missing"), 1024, std::nullopt, "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + " limit " + std::to_string(row.limit));
        std::string why;
        const std::optional<std::string> got = WholeFile_Read(row.path, why, row.limit);
        EXPECT_EQ(got, row.text);
        if (!row.text) {
            EXPECT_EQ(why, row.why);
        }
    }
}
