// The device history of events: every download, update, verify and recovery leaves one line
// in the device's .history, whatever way the operation ended. The operations themselves are
// the private _download_firmware, _update_firmware and _recover_firmware; their public names
// here run them and then write the line from what they recorded in result and failure.
#include "Updater.h"
#include "Updater_history.h"

#include "DeviceHistory.h"
#include "Log.h"
#include "StoreLock.h"
#include "UpdaterStore.h"
#include "path.h"
#include "tDirectory.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

} // namespace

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

uint32_t Updater::Download_Firmware(uint32_t serialNumber, const std::string& build,
                                    bool overrideChecks, bool no_cal) {
    const uint32_t got = _download_firmware(serialNumber, build, overrideChecks, no_cal);
    // a download changes no device: what it ran before is not this line's business
    const uint32_t buildBefore = result.buildBefore;
    result.buildBefore = 0;
    if (got == 0 && !failure.failed())
        fail(ErrorKind::Internal);
    const bool written = Record_History(serialNumber, "download", got != 0);
    result.buildBefore = buildBefore;
    if (got != 0 && !written) {
        fail(ErrorKind::Permission, -1, "history not saved");
        return 0;
    }
    return got;
}

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build, const std::string& birdPath,
                              uint8_t moduleAddress, uint32_t routerSerial, bool overrideChecks) {
    const bool ok = _update_firmware(serialNumber, build, birdPath, moduleAddress, routerSerial,
                                     overrideChecks);
    // a plan, or a device left alone on its build, changed nothing
    if (updateOptions.dryRun || (ok && result.current))
        return ok;
    if (failure.kind == ErrorKind::Usage)
        return ok;
    bool written = true;
    if (result.verified.has_value()) {
        // the transfer went through; the read-back is an event of its own
        const Failure verifyFailure = failure;
        failure = Failure();
        written = Record_History(serialNumber, "update", true);
        failure = verifyFailure;
        const uint32_t before = result.buildBefore;
        result.buildBefore = 0;
        written = Record_History(serialNumber, "verify", *result.verified) && written;
        result.buildBefore = before;
    } else {
        if (!ok && !failure.failed())
            fail(ErrorKind::Internal);
        written = Record_History(serialNumber, "update", ok);
    }
    if (ok && !written)
        return fail(ErrorKind::Permission, -1, "history not saved");
    return ok;
}

bool Updater::Recover_Firmware(const std::string& serialPort, uint32_t build, uint32_t baud,
                               uint32_t serialNumber, const std::string& birdPath,
                               bool overrideChecks) {
    const bool ok =
        _recover_firmware(serialPort, build, baud, serialNumber, birdPath, overrideChecks);
    if (!ok && !failure.failed())
        fail(ErrorKind::Internal);
    // the server may have named the device the chip belongs to
    const uint32_t serial = result.serial != 0 ? result.serial : serialNumber;
    const bool written = Record_History(serial, "recover", ok);
    if (ok && !written)
        return fail(ErrorKind::Permission, -1, "history not saved");
    return ok;
}
