// The updater store: base and device directories, finding a device by its directory's own
// name, listing builds, writing and reading images.

#include "UpdaterStore.h"
#include "store_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

using namespace storetest;
using vctest::fileExists;
using vctest::readFile;
using vctest::TempDir;
using vctest::writeFile;

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Turns a throw into text, so a row that fails to throw shows up as a mismatch against "(no
// exception)". Only runtime_error is caught; an exception of an unrelated type escapes and fails
// the test.
std::string exceptionText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(UpdaterStore, ConstructionEnsuresTheBaseDirectory) {
    TempDir dir;
    // Neither a nor a/b exists yet, so the constructor has to create all three levels.
    const std::string base = dir.file("a/b/updater");
    UpdaterStore store(base.c_str());
    EXPECT_TRUE(isDirectory(base));
    EXPECT_STREQ(store.BasePath(), base.c_str());
    UpdaterStore again(base.c_str()); // an existing directory is fine

    writeFile(dir.file("file"), "x");
    // Two different failures: the base path is itself a file, or it lies below one and cannot be
    // created. Each has its own message, compared in full.
    const struct {
        std::string base;
        std::string error;
    } rows[] = {
        {dir.file("file"), "UpdaterStore: " + dir.file("file") + " exists and is a file"},
        {dir.file("file/sub"),
         "UpdaterStore: Could not create directory " + dir.file("file/sub") + " error 12"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(exceptionText([&] { UpdaterStore s(r.base.c_str()); }), r.error);
}

TEST(UpdaterStore, AddDeviceCreatesDirectoryAndHistory) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    // A numeric serial becomes eight upper-case hex digits padded with zeros, so 0xABC is stored
    // as 00000ABC.
    UpdaterStoreItem item = store.AddDevice(0xABC);
    EXPECT_EQ(item.basePath, dir.path());
    EXPECT_EQ(item.entryName, "00000ABC");
    EXPECT_EQ(item.itemType, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    EXPECT_TRUE(isDirectory(dir.file("00000ABC")));
    EXPECT_TRUE(matchesWithTimes(readFile(dir.file("00000ABC/.settings")),
                                 "CREATED_TIME=@TIME@\nUPDATED_TIME=@TIME@\n"));
    EXPECT_NE(item.settings["CREATED_TIME"], nullptr);

    // a second add keeps the history
    item.settings.Add("LATEST_DOWNLOAD", "12.bird");
    // Add changes the item in memory and Save writes it to .settings. Without the Save, the item
    // returned by the next AddDevice would have nothing to read back.
    item.settings.Save();
    UpdaterStoreItem again = store.AddDevice("00000ABC");
    // GetInt takes the number at the front of the value, 12 from "12.bird". The string overload
    // was given the padded name and so reached the same directory as the number 0xABC.
    EXPECT_EQ(again.settings.GetInt("LATEST_DOWNLOAD", 0), 12);

    // 0xF maps to 0000000F, which now exists as a regular file, so the directory cannot be made.
    writeFile(dir.file("0000000F"), "a file where a device belongs");
    EXPECT_THROW(store.AddDevice(0xF), std::runtime_error);
}

TEST(UpdaterStore, FindDeviceMatchesTheEntryNameExactly) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    // The string overload uses the name as given, which allows near misses of 0000ABCD: one in
    // lower case, one with an extra leading zero and one with a suffix. The last two contain the
    // full serial and would satisfy a substring search.
    store.AddDevice("0000abcd");
    store.AddDevice("00000ABCD");
    store.AddDevice("0000ABCD.old");

    // a lower-case name, and names that merely contain the serial number, do not match
    UpdaterStoreItem untouched;
    // A marker to show that a failed lookup leaves the caller's item alone.
    untouched.entryName = "keep";
    EXPECT_FALSE(store.FindDevice(0xABCD, &untouched));
    EXPECT_EQ(untouched.entryName, "keep");

    store.AddDevice(0xABCD);
    UpdaterStoreItem item;
    // text() returns everything logged since this point, so the later checks search for their line
    // instead of comparing the whole text.
    LogCapture log(0x00000001);
    ASSERT_TRUE(store.FindDevice(0xABCD, &item));
    EXPECT_EQ(item.entryName, "0000ABCD");
    EXPECT_EQ(item.basePath, dir.path());
    EXPECT_EQ(item.itemType, STORE_ITEM_DIRECTORY);
    // A null item is allowed when only the answer is wanted.
    EXPECT_TRUE(store.FindDevice(0xABCD, nullptr));
    EXPECT_NE(log.text().find("UpdaterStore: FindDevice Found 0000ABCD.\n"), std::string::npos);
    EXPECT_FALSE(store.FindDevice(0x1, nullptr));
    EXPECT_NE(log.text().find("UpdaterStore: FindDevice Not Found 00000001.\n"), std::string::npos);
    // only an entry's own name is found: not the base itself, its parent or a path below
    for (const char* name : {"", ".", "..", "0000ABCD/.settings", "../updater"})
        EXPECT_FALSE(store.FindDevice(name, nullptr)) << name;
}

// The updater directory's own path holds the serial number (a user's home named after a
// device, an -i directory): the lookup must still pick the device's own entry.
TEST(UpdaterStore, FindDeviceUnderAPathThatContainsTheSerialNumber) {
    TempDir dir;
    // Every path below this base contains 40F5849A, so a search over full paths would match
    // whichever entry came first.
    const std::string base = dir.file("40F5849A/updater");
    UpdaterStore store(base.c_str());
    // Each decoy holds an image, so that picking the wrong directory would also show up as a
    // non-empty build list at the end.
    for (uint32_t decoy : {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u})
        store.AddDevice(decoy).WriteFile("1.bird", reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_FALSE(store.FindDevice(0x40F5849A, nullptr)) << "not stored yet";

    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    // The value 77 marks this device's own settings; the decoys have no LATEST_DOWNLOAD and would
    // give the default 0.
    device.settings.Add("LATEST_DOWNLOAD", "77.bird");
    device.settings.Save();

    UpdaterStoreItem found;
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &found));
    EXPECT_EQ(found.entryName, "40F5849A");
    EXPECT_EQ(found.settings.GetInt("LATEST_DOWNLOAD", 0), 77);
    std::vector<UpdaterStoreItem> builds;
    // Only .settings has been written for this device, and hidden names are not listed, so the
    // right directory gives no builds.
    store.FindLocalBuilds(0x40F5849A, builds);
    EXPECT_TRUE(builds.empty()) << "the decoys' images are not this device's";
}

TEST(UpdaterStore, FoundDirectoryWithoutHistoryGainsOne) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    // Made directly instead of through AddDevice, so there is no .settings yet. The lookup itself
    // has to write one, which means FindDevice can change the disk.
    ASSERT_EQ(mkdir(dir.file("12345678").c_str(), 0755), 0);
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0x12345678, &item));
    EXPECT_TRUE(matchesWithTimes(readFile(dir.file("12345678/.settings")),
                                 "CREATED_TIME=@TIME@\nUPDATED_TIME=@TIME@\n"));
}

TEST(UpdaterStore, LocalBuildsAreTheVisibleEntries) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    const uint8_t byte = 1;
    for (const char* name : {"1234.bird", "99.bird", "notes.txt", ".hidden"})
        ASSERT_EQ(device.WriteFile(name, &byte, 1), tErrNone);
    // A subdirectory is listed along with the files, and notes.txt is listed too: neither the kind
    // nor the extension is filtered, so callers must check what they get. Only the names starting
    // with a dot, .hidden and .settings, are left out.
    ASSERT_EQ(mkdir(dir.file("40F5849A/sub").c_str(), 0755), 0);

    std::vector<UpdaterStoreItem> builds;
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, builds));
    std::vector<std::string> names;
    for (const auto& b : builds) {
        EXPECT_EQ(b.basePath, dir.file("40F5849A"));
        EXPECT_EQ(b.itemType, b.entryName == "sub" ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
        names.push_back(b.entryName);
    }
    // The listing order is not fixed. Sorting is by text, which puts 1234.bird before 99.bird.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1234.bird", "99.bird", "notes.txt", "sub"}));
    EXPECT_FALSE(fileExists(dir.file("40F5849A/1234.bird/.settings")));

    std::vector<UpdaterStoreItem> none;
    // An unknown device is not an error: the call returns true with an empty list, so the result
    // alone does not say whether the device is stored.
    EXPECT_TRUE(store.FindLocalBuilds(0x1, none));
    EXPECT_TRUE(none.empty());
}

TEST(UpdaterStoreItem, WriteFileResults) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(1);
    const std::vector<uint8_t> data = pattern(5000);
    // The rows run in order on one device, so the second replaces the file the first wrote.
    // NullData passes a null pointer with a size of 5000 and is refused. MissingDirectory is an
    // item built by hand for a directory that was never made; WriteFile reports that instead of
    // creating it.
    const struct {
        const char* name;
        UpdaterStoreItem item;
        const char* file;
        const uint8_t* data;
        tErr result;
    } rows[] = {
        {"Written", device, "1.bird", data.data(), tErrNone},
        {"Replaced", device, "1.bird", data.data(), tErrNone},
        {"NullData", device, "2.bird", nullptr, tErrNotFound},
        {"MissingDirectory", UpdaterStoreItem(dir.path(), "nodir", STORE_ITEM_DIRECTORY), "1.bird",
         data.data(), tErrNotFound},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.item.WriteFile(r.file, r.data, data.size()), r.result);
    }
    EXPECT_EQ(readBytes(dir.file("00000001/1.bird")), data);
    // The refused null write must not leave an empty file under its name.
    EXPECT_FALSE(fileExists(dir.file("00000001/2.bird")));
    // only the history and the image: no temporary file left behind
    std::vector<UpdaterStoreItem> entries;
    store.FindLocalBuilds(1, entries);
    // The one entry is 1.bird, since both successful writes used that name and .settings is
    // hidden.
    EXPECT_EQ(entries.size(), 1u);
}

TEST(UpdaterStoreItem, ReadBirdFileChecksThenLoads) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    const std::string deviceDir = dir.file("40F5849A");
    // Images are packed in a separate directory and then copied in with WriteFile, so the device
    // directory holds only what the store wrote itself.
    vctest::TempDir work;
    packImage(work, "good.bird", {"--build", "1234", "--version", "2.12.0"});
    // Both bad images are damaged in one way each: this one has another signature, the next one is
    // cut short.
    packImage(work, "upper.bird", {"--signature", "BIRD"});
    packImage(work, "cut.bird", {"--build", "1234", "--truncate", "12"});
    for (const char* name : {"good.bird", "upper.bird", "cut.bird"}) {
        const auto bytes = readBytes(work.file(name));
        ASSERT_EQ(device.WriteFile(name, bytes.data(), bytes.size()), tErrNone);
    }

    BirdFile good = device.ReadBirdFile("good.bird");
    EXPECT_EQ(good.GetBuild(), 1234u);
    // The loaded image remembers the full path it was read from, not just the name passed in.
    EXPECT_EQ(good.filePath, deviceDir + "/good.bird");

    // The messages tell two stages apart. A wrong signature and a missing file both fail the first
    // check, whose message names the path; cut.bird passes that check and fails only when its data
    // is loaded.
    const struct {
        const char* file;
        std::string error;
    } rows[] = {
        {"upper.bird", "Invalid bird " + deviceDir + "/upper.bird"},
        {"missing.bird", "Invalid bird " + deviceDir + "/missing.bird"},
        {"cut.bird", "Failed to load bird data"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(exceptionText([&] { device.ReadBirdFile(r.file); }), r.error) << r.file;

    // the query answers what the read would do, without throwing
    EXPECT_TRUE(device.HasBirdFile("good.bird"));
    for (const auto& r : rows)
        EXPECT_FALSE(device.HasBirdFile(r.file)) << r.file;
}

TEST(UpdaterStoreItem, CopiesCarryTheirOwnHistory) {
    TempDir dir;
    UpdaterStore store(dir.path().c_str());
    UpdaterStoreItem a = store.AddDevice(2);
    UpdaterStoreItem b = a;
    // Added to the copy only. The null from the original shows that the two items do not share
    // their settings; a key that is not set reads as null.
    b.settings.Add("K", "b");
    EXPECT_EQ(a.settings["K"], nullptr);
    // A default-made item is the empty state: not valid and of type STORE_ITEM_NONE until
    // something fills it in.
    UpdaterStoreItem none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.itemType, STORE_ITEM_NONE);
}

} // namespace
