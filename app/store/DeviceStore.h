// The chores of a device's store that every command shares: its lock taken with a message
// while waiting, history changes merged into what is on disk, and the leftovers of interrupted
// downloads and saves cleaned away. Commands that change a device's store go through these.
#pragma once

#include "StoreLock.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// How long a run waits for another run's hold on a device's store (one save or one image
// written; a whole image on a slow disk stays well inside it).
constexpr uint32_t STORE_LOCK_TIMEOUT_MS = 120000;

// The device directory of a store item (basePath/entryName).
std::string DeviceStore_Directory(const UpdaterStoreItem& device);

// Takes the device's store lock, showing "Waiting for lock <path> (another Updater run is
// changing the store of <serial>)" when it has to wait. stopped is asked while waiting;
// stopName names what stopped the wait in "Stopped by <name> while waiting for lock <path>".
// False after showing the error when the lock file cannot be created ("Cannot create lock
// file <path>: <why>"), the wait timed out or it was stopped.
bool DeviceStore_Lock(UpdaterDisplayInterface& display, const UpdaterStoreItem& device,
                      StoreLock& lock, const std::function<bool()>& stopped,
                      const std::function<const char*()>& stopName);

// Applies changes (key, value) to the device's history. The caller holds the device's store
// lock: the file is read again and only these keys are set, so what another run saved since
// this run loaded the history stays. The in-memory history gets the changes as well. True
// when the file was written; false with why set (the path and the system's words) otherwise.
bool DeviceStore_SaveHistory(UpdaterStoreItem& device,
                             const std::vector<std::pair<std::string, std::string>>& changes,
                             std::string& why);

// Removes leftovers of interrupted downloads and saves from the device directory: hidden
// entries named like ".NAME.download..." or ".NAME.tmp...", last changed before this process
// started. The caller holds the device's store lock, so no other run is writing one of them.
// Returns the number removed.
int DeviceStore_RemoveStaleTemporaries(const UpdaterStoreItem& device);
