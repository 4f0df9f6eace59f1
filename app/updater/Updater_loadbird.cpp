// Where an image for an update or a recovery comes from: the file the user named, or the
// device's store directory, downloaded first when allowed.
#include <memory>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "Updater.h"
#include "UpdaterStore.h"

BirdFile Updater::load_bird(const std::string& action, const std::string& birdPath,
                            uint32_t serialNumber, uint32_t build, bool downloadAllowed) {
    // store
    std::unique_ptr<UpdaterStore> store;
    try {
        store = std::make_unique<UpdaterStore>(updaterDirectory.c_str());
    } catch (const std::exception& ex) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", "load_bird",
                        ex.what());
        return BirdFile();
    }

    // the named file
    if (!birdPath.empty()) {
        display.message(UpdaterDisplayInterface::Info, "%s from Birdfile: %s", action.c_str(),
                        birdPath.c_str());
        return BirdFile(birdPath.c_str());
    }

    // the stored build, downloaded first when it is missing and that is allowed
    UpdaterStoreItem device = store->AddDevice(serialNumber);
    display.message(UpdaterDisplayInterface::Info, "%s firmware with build: %u", action.c_str(),
                    build);
    std::string fileName = std::to_string(build) + ".bird";
    try {
        return device.ReadBirdFile(fileName.c_str());
    } catch (const std::runtime_error&) {
        if (!downloadAllowed) throw std::runtime_error("Error reading birdfile");
    }
    display.message(UpdaterDisplayInterface::Info, "Downloading firmware build %u", build);
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    return device.ReadBirdFile(fileName.c_str());
}
