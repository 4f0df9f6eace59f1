// History saves that keep what another run saved meanwhile, their failures in words, and the
// clean-up of temporaries that interrupted runs left behind.
#include "DeviceStore.h"

#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>

using vctest::fileExists;
using vctest::readFile;
using vctest::TempDir;
using vctest::writeFile;
namespace fs = std::filesystem;

namespace {

TEST(HistorySave, KeepsWhatAnotherRunSavedMeanwhile) {
    TempDir dir;
    fs::create_directories(dir.file("0000ABCD"));
    writeFile(dir.file("0000ABCD/.settings"), "LATEST_TRANSFER=1.bird\n");
    // The item loads the history while it holds only LATEST_TRANSFER. The download written to the
    // file below is unknown to it, so that entry survives only if the save takes the file's
    // present content into account.
    UpdaterStoreItem mine(dir.path(), "0000ABCD", STORE_ITEM_DIRECTORY);

    // another run records a download after this one loaded the history
    writeFile(dir.file("0000ABCD/.settings"),
              "LATEST_TRANSFER=1.bird\nLATEST_DOWNLOAD=3412.bird\n");
    // The text set beforehand shows that a successful save clears the reason.
    std::string why = "stale";
    ASSERT_TRUE(DeviceStore_SaveHistory(mine, {{"LATEST_TRANSFER", "3400.bird"}}, why));
    EXPECT_EQ(why, "");
    const std::string saved = readFile(dir.file("0000ABCD/.settings"));
    EXPECT_NE(saved.find("LATEST_DOWNLOAD=3412.bird\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("LATEST_TRANSFER=3400.bird\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("UPDATED_TIME="), std::string::npos) << saved;
    // The save must update the item in memory as well as the file.
    EXPECT_STREQ(mine.settings["LATEST_TRANSFER"], "3400.bird");
}

TEST(HistorySave, AFailureNamesTheFileAndTheReason) {
    TempDir dir;
    fs::create_directories(dir.file("0000ABCD"));
    UpdaterStoreItem mine(dir.path(), "0000ABCD", STORE_ITEM_DIRECTORY);
    // Removing the directory after the item was built makes the save itself fail, not the loading.
    fs::remove_all(dir.file("0000ABCD"));
    std::string why;
    EXPECT_FALSE(DeviceStore_SaveHistory(mine, {{"LATEST_DOWNLOAD", "1.bird"}}, why));
    EXPECT_EQ(why, dir.file("0000ABCD/.settings") + ": No such file or directory");
}

TEST(StaleTemporaries, OnlyOldHiddenTemporariesGo) {
    TempDir dir;
    fs::create_directories(dir.file("0000ABCD"));
    UpdaterStoreItem device(dir.path(), "0000ABCD", STORE_ITEM_DIRECTORY);
    // The time comes from the file system's own clock, so it can be set as a file's write time.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Row {
        const char* name;
        bool old;
        bool goes;
    };
    // A file goes only if it is hidden, has a temporary's name and is old; the rows that stay each
    // lack at least one of these.
    const Row rows[] = {
        {".3412.bird.download.4242", true, true},
        {".3412.bird.download", true, true}, // the name older runs used
        {".settings.tmp.4242.0", true, true},
        {".3412.bird.download.4243", false, false}, // a run newer than this process
        {"3412.bird", true, false},
        {"3412.bird.tmp.1.0", true, false}, // not hidden: not ours to judge
        {".settings", true, false},
    };
    for (const Row& r : rows) {
        writeFile(dir.file(std::string("0000ABCD/") + r.name), "x");
        // The age is set after writing, because writing would renew the time.
        if (r.old)
            fs::last_write_time(dir.file(std::string("0000ABCD/") + r.name), old);
    }
    EXPECT_EQ(DeviceStore_RemoveStaleTemporaries(device), 3);
    // The count alone could be right with the wrong files gone, so each file is checked by name.
    for (const Row& r : rows)
        EXPECT_EQ(fileExists(dir.file(std::string("0000ABCD/") + r.name)), !r.goes) << r.name;
}

} // namespace
