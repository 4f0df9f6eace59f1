// The device history of updates and recoveries: each leaves one line in the device's
// .history, whatever way it ended. The operations themselves are the private
// _update_firmware and _recover_firmware; their public names here run them and then write the
// line from what they recorded in result and failure (Record_History). Downloads do the same
// in Updater_download.cpp.
#include "Updater.h"
#include "Updater_history.h"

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
