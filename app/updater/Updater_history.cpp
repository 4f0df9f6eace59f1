// The update path's history records: the store lock a signal may stop, time text, attempts.
#include "Updater_history.h"

#include "Interruption.h"

#include <ctime>

namespace {
using Level = UpdaterDisplayInterface::Level;
} // namespace

bool History_LockStore(UpdaterDisplayInterface& display, const UpdaterStoreItem& device,
                       StoreLock& lock) {
    return DeviceStore_Lock(display, device, lock, InterruptionRequested, InterruptionSignalName);
}

std::string History_TimeText() {
    const time_t now = std::time(nullptr);
    char text[64] = "";
    if (!ctime_r(&now, text))
        return "";
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

void History_RecordAttempt(UpdaterDisplayInterface& display, UpdaterStoreItem& history,
                           const std::string& transferred, const std::string& state) {
    StoreLock lock(StoreLock::DevicePath(history.basePath, history.entryName));
    if (!History_LockStore(display, history, lock))
        return;
    const std::string value = History_TimeText() + "; build " + transferred + "; interrupted by " +
                              InterruptionSignalName() + "; " + state;
    std::string why;
    if (!DeviceStore_SaveHistory(history, {{"LAST_ATTEMPT", value}}, why))
        display.message(Level::Error, "Failed to save history %s", why.c_str());
}
