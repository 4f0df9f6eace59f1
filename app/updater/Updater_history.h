// Store changes made safe against other Updater runs on the same store: the device's store
// lock taken with a message while waiting, history changes merged into what is on disk, and
// leftovers of interrupted downloads cleaned away.
#pragma once

#include "StoreLock.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// How long a run waits for another run's hold on a device's store (one save or one image
// written; a whole image on a slow disk stays well inside it).
constexpr uint32_t STORE_LOCK_TIMEOUT_MS = 120000;

// The device directory of a store item (basePath/entryName).
std::string _device_directory(const UpdaterStoreItem& device);

// Takes the device's store lock, showing "Waiting for lock <path> (another Updater run is
// changing the store of <serial>)" when it has to wait. False after showing the error when the
// lock file cannot be created ("Cannot create lock file <path>: <why>") or the wait timed out.
bool _lock_device_store(UpdaterDisplayInterface& display, const UpdaterStoreItem& device,
                        StoreLock& lock);

// Applies changes (key, value) to the device's history. The caller holds the device's store
// lock: the file is read again and only these keys are set, so what another run saved since
// this run loaded the history stays. The in-memory history gets the changes as well. True
// when the file was written; false with why set (the path and the system's words) otherwise.
bool _save_history_changes(UpdaterStoreItem& device,
                           const std::vector<std::pair<std::string, std::string>>& changes,
                           std::string& why);

// Removes leftovers of interrupted downloads and saves from the device directory: hidden
// entries named like ".NAME.download..." or ".NAME.tmp...", last changed before this process
// started. The caller holds the device's store lock, so no other run is writing one of them.
// Returns the number removed.
int _remove_stale_temporaries(const UpdaterStoreItem& device);

// Local time in ctime form without its newline.
std::string _history_time_text();

// LAST_ATTEMPT of an update or recovery that a signal stopped: date, build (the image given or
// the build's file name), the signal and the state the device was left in.
void _record_attempt(UpdaterDisplayInterface& display, UpdaterStoreItem& history,
                     const std::string& transferred, const std::string& state);
