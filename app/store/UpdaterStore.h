// The updater store: one directory per device (named by its serial number in eight upper-case
// hex digits) under a base directory, holding the device's BIRD images (BBBB.bird) and its
// history file (.settings).
#pragma once

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "tError.h"

#include <cstdint>
#include <string>
#include <vector>

enum store_item_t : uint32_t {
    STORE_ITEM_FILE = 0,      // a plain file (a build image)
    STORE_ITEM_DIRECTORY = 1, // a directory (a device)
    STORE_ITEM_NONE = 2,      // refers to nothing
};

// One entry of the store (a device directory or a file in one) with its history. A plain
// value: copies carry a copy of the history, which is written only when the owner saves it.
class UpdaterStoreItem {
  public:
    UpdaterStoreItem() = default;
    // Loads the history from base/name/.settings, creating that file when it is missing (for a
    // plain file the creation fails and the history stays in memory).
    UpdaterStoreItem(const std::string& base, const std::string& name, store_item_t type);

    // True when both the containing directory and the entry name are known.
    bool IsValid() const { return !basePath.empty() && !entryName.empty(); }
    // Writes length bytes to basePath/entryName/fileName, replacing any old file atomically.
    // Returns tErrNotFound for a null data pointer or a file that cannot be created, tErrIO
    // when the write fails (the old file is then untouched), tErrNone on success.
    tErr WriteFile(const char* fileName, const uint8_t* data, uint64_t length);
    // Loads basePath/entryName/fileName. Throws std::runtime_error("Invalid bird " + path)
    // when the header check fails, or "Failed to load bird data" when loading fails.
    BirdFile ReadBirdFile(const char* fileName) const;
    // True when ReadBirdFile(fileName) would succeed: the file is there, its header checks and
    // it loads. Never throws.
    bool HasBirdFile(const char* fileName) const;

    std::string basePath;  // directory that contains the entry
    std::string entryName; // the entry's own name
    store_item_t itemType = STORE_ITEM_NONE;
    KeyValueStore settings; // history of basePath/entryName
};

// Search context of a directory scan.
struct result_t {
    bool found = false;
    std::string searchName;
    UpdaterStoreItem* target = nullptr;
};

class UpdaterStore {
  public:
    // Ensures the base directory (with missing parents, mode 0755). Throws std::runtime_error
    // when it cannot be created or names a file.
    explicit UpdaterStore(const char* base);

    const char* BasePath() const { return basePath.c_str(); }

    // Ensures base/SSSSSSSS (or base/name) and returns its item with the history loaded
    // (created when missing). Throws std::runtime_error when the directory cannot be made.
    UpdaterStoreItem AddDevice(uint32_t serialNumber);
    UpdaterStoreItem AddDevice(const char* name);

    // Looks for the base directory's entry named SSSSSSSS (or name); fills item (when given)
    // from the first such entry and returns true, else leaves item untouched and returns false.
    bool FindDevice(uint32_t serialNumber, UpdaterStoreItem* item);
    bool FindDevice(const char* name, UpdaterStoreItem* item);

    // Appends an item for every entry of the device's directory whose name does not begin
    // with "." (directory order). Appends nothing when the device is not stored. Returns true.
    bool FindLocalBuilds(uint32_t serialNumber, std::vector<UpdaterStoreItem>& builds);

    // "%08X" of the serial number: the directory name of a device.
    static std::string DeviceName(uint32_t serialNumber);

  private:
    std::string basePath;
};

// Keeps a failed command from leaving an empty device directory behind: remembers whether
// base/SSSSSSSS existed when it was made, and when it goes away removes a directory that did
// not, as long as it still holds nothing but a history with only its creation entries
// (CREATED_TIME, UPDATED_TIME). A directory that holds anything else is never touched, so a
// command that stored something keeps it.
class NewDeviceDirectoryGuard {
  public:
    NewDeviceDirectoryGuard(const std::string& base, uint32_t serialNumber);
    ~NewDeviceDirectoryGuard();
    NewDeviceDirectoryGuard(const NewDeviceDirectoryGuard&) = delete;
    NewDeviceDirectoryGuard& operator=(const NewDeviceDirectoryGuard&) = delete;

  private:
    std::string path;
    bool existed = true;
};

// Makes sure path names a directory, creating it and its parents (0755) when missing.
// Throws std::runtime_error when that fails or path names something else.
void UpdaterStore_EnsureDirectory(const std::string& path);
