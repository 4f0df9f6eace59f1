// History records of the update path: the device's store lock taken so that a signal can stop
// the wait, the time text the history uses, and the record of an attempt a signal stopped.
#pragma once

#include "DeviceStore.h"
#include "StoreLock.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

#include <string>

// DeviceStore_Lock, stopped by a signal that asks the run to stop.
bool History_LockStore(UpdaterDisplayInterface& display, const UpdaterStoreItem& device,
                       StoreLock& lock);

// Local time in ctime form without its newline.
std::string History_TimeText();

// LAST_ATTEMPT of an update or recovery that a signal stopped: date, build (the image given or
// the build's file name), the signal and the state the device was left in.
void History_RecordAttempt(UpdaterDisplayInterface& display, UpdaterStoreItem& history,
                           const std::string& transferred, const std::string& state);
