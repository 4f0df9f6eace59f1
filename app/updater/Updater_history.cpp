// The update path's history records: the store lock a signal may stop, time text, attempts,
// and the line each download, update, verify and recovery leaves in the device's .history.
#include "Updater_history.h"

#include "DeviceHistory.h"
#include "Interruption.h"
#include "Log.h"
#include "Updater.h"
#include "path.h"
#include "tDirectory.h"

#include <ctime>

namespace {
using Level = UpdaterDisplayInterface::Level;
} // namespace

// Both callers below build the lock unlocked and hand it in here. A false result means it is not
// held, and neither of them writes to the store then.
bool History_LockStore(UpdaterDisplayInterface& display, const UpdaterStoreItem& device,
                       StoreLock& lock) {
    return DeviceStore_Lock(display, device, lock, InterruptionRequested, InterruptionSignalName);
}

std::string History_TimeText() {
    const time_t now = std::time(nullptr);
    char text[64] = "";
    // ctime_r needs at least 26 bytes, so 64 leaves room. It gives null for a time it cannot
    // express, and the text is empty then. Its result ends in a newline, which would split the
    // one-line record it is put into.
    if (!ctime_r(&now, text))
        return "";
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

void History_RecordAttempt(UpdaterDisplayInterface& display, UpdaterStoreItem& history,
                           const std::string& transferred, const std::string& state) {
    // The lock stays in scope to the end of the function, so the save below happens while it is
    // held.
    StoreLock lock(StoreLock::DevicePath(history.basePath, history.entryName));
    if (!History_LockStore(display, history, lock))
        return;
    // With "none" as the image the value reads: time; build none; interrupted by the signal's
    // name; then the state text.
    const std::string value = History_TimeText() + "; build " + transferred + "; interrupted by " +
                              InterruptionSignalName() + "; " + state;
    std::string why;
    if (!DeviceStore_SaveHistory(history, {{"LAST_ATTEMPT", value}}, why))
        display.message(Level::Error, "Failed to save history %s", why.c_str());
}

// True also covers the cases with nothing to record: serial number 0, the recovery placeholder,
// and a device without a directory. False means that the lock was not obtained or the line could
// not be appended.
bool Updater::Record_History(uint32_t serialNumber, const char* event, bool ok) {
    if (serialNumber == 0 || serialNumber == RECOVERY_PLACEHOLDER_SERIAL)
        return true;
    const std::string name = UpdaterStore::DeviceName(serialNumber);
    const std::string directory = BuildPath(updaterDirectory.c_str(), name.c_str(), nullptr);
    if (!tDirectory_Exists(directory.c_str()))
        return true; // a device the store does not hold has no history to add to

    HistoryEvent line;
    line.time = DeviceHistory_Now();
    line.serial = serialNumber;
    line.event = event;
    line.buildBefore = result.buildBefore;
    line.buildAfter = result.buildAfter;
    line.ok = ok;
    if (!ok) {
        // A run that failed without setting a failure is recorded as Internal, so a failed line
        // still carries a kind. An empty message is replaced by the general cause of that kind.
        const ErrorKind kind = failure.failed() ? failure.kind : ErrorKind::Internal;
        line.errorKind = ErrorKind_Name(kind);
        line.errorMessage = !failure.message.empty() ? failure.message : ErrorKind_Cause(kind);
        line.errorCode = failure.code;
    }

    UpdaterStoreItem device;
    device.basePath = updaterDirectory;
    device.entryName = name;
    StoreLock lock(StoreLock::DevicePath(updaterDirectory, name));
    if (!History_LockStore(display, device, lock))
        return false;
    std::string why;
    if (DeviceHistory_Append(directory, line, why)) {
        Log::log(DEBUG_Updater, "History %s: %s\n", name.c_str(), DeviceHistory_Line(line).c_str());
        return true;
    }
    display.message(Level::Error, "Failed to save history %s", why.c_str());
    return false;
}
