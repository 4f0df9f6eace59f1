// The store's layout: device directories, their histories and the images in them.
#include "UpdaterStore.h"

#include "DeviceHistory.h"

#include "AtomicFile.h"
#include "Log.h"
#include "path.h"
#include "tDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

std::string _history_path(const std::string& base, const std::string& name) {
    return BuildPath(base.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

// Splits a listed entry's full path at its last "/".
void _split_entry(const char* fullPath, std::string& dir, std::string& name) {
    const char* slash = std::strrchr(fullPath, '/');
    if (slash) {
        dir.assign(fullPath, slash);
        name.assign(slash + 1);
    } else {
        dir.clear();
        name.assign(fullPath);
    }
}

// Listing callback of FindDevice: stops at the first entry whose own name is the name
// searched for. Matching on the whole path would let a base directory whose path contains
// the serial number match whatever entry comes first.
bool _find_item(const tDirectoryListData* entry, void* context) {
    auto* result = static_cast<result_t*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->entryPath,
             int(entry->isDirectory), int(entry->fileSize), result->searchName.c_str());
    std::string dir, name;
    _split_entry(entry->entryPath, dir, name);
    if (name != result->searchName)
        return true;
    result->found = true;
    if (result->target) {
        const store_item_t type = entry->isDirectory == 1 ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
        *result->target = UpdaterStoreItem(dir, name, type);
    }
    return false;
}

// The entry of the base directory named `result.searchName`, looked up by its name (the
// status of base/name, as a listing takes it) rather than by listing the whole directory:
// a store of thousands of devices costs what one of a few does. A name that is not one
// entry's own ("", ".", "..", or one with a "/") names none.
void _find_entry(const std::string& base, result_t& result) {
    const std::string& name = result.searchName;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return;
    const std::string path = BuildPath(base.c_str(), name.c_str(), nullptr);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return;
    tDirectoryListData entry{};
    entry.entryPath = path.c_str();
    entry.isDirectory = S_ISDIR(st.st_mode) ? 1u : 0u;
    entry.fileSize = static_cast<uint32_t>(st.st_size);
    _find_item(&entry, &result);
}

struct items_context {
    std::vector<UpdaterStoreItem>* items;
};

// Listing callback of FindLocalBuilds: every entry except hidden ones ("." and ".." too).
bool _find_items(const tDirectoryListData* entry, void* context) {
    auto* ctx = static_cast<items_context*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->entryPath,
             int(entry->isDirectory), int(entry->fileSize));
    std::string dir, name;
    _split_entry(entry->entryPath, dir, name);
    if (name.empty() || name[0] == '.')
        return true;
    const store_item_t type = entry->isDirectory == 1 ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    ctx->items->push_back(UpdaterStoreItem(dir, name, type));
    return true;
}

} // namespace

void UpdaterStore_EnsureDirectory(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const tErr e = tDirectory_Ensure(path.c_str(), 0755);
        if (e != tErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path +
                                     " error " + std::to_string(unsigned(e)));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
}

// ---------------------------------------------------------------------------------------------
// UpdaterStoreItem

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& name,
                                   store_item_t type)
    : basePath(base), entryName(name), itemType(type), settings(_history_path(base, name).c_str()) {
}

tErr UpdaterStoreItem::WriteFile(const char* fileName, const uint8_t* data, uint64_t length) {
    if (!data || !fileName)
        return tErrNotFound;
    const std::string path = BuildPath(basePath.c_str(), entryName.c_str(), fileName, nullptr);
    const tErr e = AtomicFile_Replace(path.c_str(), data, length);
    return e == tErrParam ? tErrNotFound : e;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) const {
    const std::string path =
        BuildPath(basePath.c_str(), entryName.c_str(), fileName ? fileName : "", nullptr);
    if (!BirdFile::VerifyFile(path.c_str()))
        throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path.c_str());
}

bool UpdaterStoreItem::HasBirdFile(const char* fileName) const {
    BirdFile image;
    image.filePath =
        BuildPath(basePath.c_str(), entryName.c_str(), fileName ? fileName : "", nullptr);
    return BirdFile::VerifyFile(image.filePath.c_str()) && image.Load();
}

// ---------------------------------------------------------------------------------------------
// UpdaterStore

UpdaterStore::UpdaterStore(const char* base) : basePath(base ? base : "") {
    UpdaterStore_EnsureDirectory(basePath);
}

std::string UpdaterStore::DeviceName(uint32_t serialNumber) {
    char name[9];
    std::snprintf(name, sizeof name, "%08X", serialNumber);
    return name;
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serialNumber) {
    return AddDevice(DeviceName(serialNumber).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    const std::string n = name ? name : "";
    UpdaterStore_EnsureDirectory(BuildPath(basePath.c_str(), n.c_str(), nullptr));
    return UpdaterStoreItem(basePath, n, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serialNumber, UpdaterStoreItem* item) {
    return FindDevice(DeviceName(serialNumber).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
    result_t result;
    result.searchName = name ? name : "";
    result.target = item;
    _find_entry(basePath, result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", result.searchName.c_str());
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serialNumber, std::vector<UpdaterStoreItem>& builds) {
    UpdaterStoreItem device;
    if (!FindDevice(serialNumber, &device))
        return true;
    items_context ctx{&builds};
    const std::string dir = BuildPath(device.basePath.c_str(), device.entryName.c_str(), nullptr);
    tDirectory_List(dir.c_str(), _find_items, &ctx);
    return true;
}

// ---------------------------------------------------------------------------------------------
// NewDeviceDirectoryGuard

namespace {

// Entry names of a directory other than "." and "..", stopping after `limit` of them.
bool _collect_names(const tDirectoryListData* entry, void* context) {
    auto* names = static_cast<std::vector<std::string>*>(context);
    std::string dir, name;
    _split_entry(entry->entryPath, dir, name);
    if (name != "." && name != "..")
        names->push_back(name);
    return names->size() < 3;
}

// A history nobody wrote to yet: its file holds only the entries its creation put there.
bool _fresh_history(const std::string& path) {
    KeyValueStore history;
    history.Load(path.c_str());
    if (history.LoadFailed())
        return false;
    for (const auto& [key, value] : history.Values())
        if (key != KeyValueStore::KEY_CREATED_TIME && key != KeyValueStore::KEY_UPDATED_TIME)
            return false;
    return true;
}

} // namespace

NewDeviceDirectoryGuard::NewDeviceDirectoryGuard(const std::string& base, uint32_t serialNumber)
    : path(BuildPath(base.c_str(), UpdaterStore::DeviceName(serialNumber).c_str(), nullptr)) {
    struct stat st;
    existed = ::lstat(path.c_str(), &st) == 0;
}

NewDeviceDirectoryGuard::~NewDeviceDirectoryGuard() {
    if (existed || !tDirectory_Exists(path.c_str()))
        return;
    std::vector<std::string> names;
    if (tDirectory_List(path.c_str(), _collect_names, &names) != tErrNone)
        return;
    // the event lines of this command (a failed download, say) go with the directory it made
    const std::string history = BuildPath(path.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    const std::string events = DeviceHistory_Path(path);
    bool settings = false;
    for (const std::string& name : names) {
        if (name == KeyValueStore::DEFAULT_FILENAME)
            settings = true;
        else if (name != ".history")
            return;
    }
    if (settings && !_fresh_history(history))
        return;
    ::unlink(events.c_str());
    if (settings && ::unlink(history.c_str()) != 0)
        return;
    if (::rmdir(path.c_str()) == 0)
        Log::log(DEBUG_Updater, "UpdaterStore: Removed unused directory [%s].\n", path.c_str());
}
