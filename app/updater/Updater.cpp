// The orchestration object's construction, its failure record and the per-device report reset.
#include "Updater.h"

// Sets up the run's object and keeps the first failure recorded until Reset_Report clears it for
// the next device.
Updater::Updater(const std::string& serverUrl, const std::string& updaterDirectory,
                 UpdaterDisplayInterface& display)
    : serverUrl(serverUrl), updaterDirectory(updaterDirectory), display(display) {}

bool Updater::fail(ErrorKind kind, int64_t code, const std::string& message) {
    if (!failure.failed()) {
        failure.kind = kind;
        failure.code = code;
        failure.message = message;
    }
    // False whether or not this failure was stored, so a caller can record and return in one
    // statement.
    return false;
}

void Updater::Reset_Report(uint32_t serialNumber) {
    // Without this, fail() would keep the previous device's failure.
    failure = Failure();
    result = DeviceResult();
    result.serial = serialNumber;
}
