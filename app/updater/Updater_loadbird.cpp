// Where an image for an update or a recovery comes from: the file the user named, or the
// device's store directory, downloaded first when allowed.
#include <memory>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "DeviceStore.h"
#include "path.h"
#include "ImageGate.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "Updater_internal.h"

bool LoadBird_PassesGate(UpdaterDisplayInterface& display, const BirdFile& image, ImageUse use,
                         const char* first) {
    const std::string reason = ImageGate_Check(image, use);
    if (reason.empty())
        return true;
    Log::log(DEBUG_Updater, "Image gate (%s) refused %s: %s\n", ImageUse_Name(use),
             image.filePath.c_str(), reason.c_str());
    if (first)
        display.message(UpdaterDisplayInterface::Error, "%s", first);
    display.message(UpdaterDisplayInterface::Error, "Image %s refused: %s", image.filePath.c_str(),
                    reason.c_str());
    return false;
}

namespace {

// Shows "Failed to load bird file" and, when e is a BirdLoadError with a reason, the line
// "Image %s not loaded: %s" (its path, the reason).
void show_load_failure(UpdaterDisplayInterface& display, const std::exception& e) {
    Log::log(DEBUG_Updater, "Image load failed: %s\n", e.what());
    display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
    const auto* load = dynamic_cast<const BirdLoadError*>(&e);
    if (load && !load->reason.empty())
        display.message(UpdaterDisplayInterface::Error, "Image %s not loaded: %s",
                        load->path.c_str(), load->reason.c_str());
}

ImageLoad loaded(BirdFile image) {
    ImageLoad result;
    result.image = std::move(image);
    return result;
}

ImageLoad load_failed(ErrorKind kind, const std::string& message = "") {
    ImageLoad result;
    result.failure.kind = kind;
    result.failure.message = message;
    return result;
}

} // namespace

// The loader's own steps throw (BirdFile, the signature check); here, and only here, their
// exceptions become the run's failure.
ImageLoad Updater::load_bird(const std::string& action, const std::string& birdPath,
                             uint32_t serialNumber, uint32_t build, bool downloadAllowed) {
    try {
        return loaded(load_image(action, birdPath, serialNumber, build, downloadAllowed));
    } catch (const ImageMismatchError& e) {
        return load_failed(ErrorKind::ImageMismatch, e.what());
    } catch (const std::runtime_error& e) {
        show_load_failure(display, e);
        return load_failed(ErrorKind::ImageInvalid);
    }
}

BirdFile Updater::load_image(const std::string& action, const std::string& birdPath,
                             uint32_t serialNumber, uint32_t build, bool downloadAllowed) {
    // store
    std::unique_ptr<UpdaterStore> store;
    try {
        store = std::make_unique<UpdaterStore>(updaterDirectory.c_str());
    } catch (const std::exception& ex) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", "load_bird",
                        ex.what());
        throw std::runtime_error("no store");
    }

    // the named file
    if (!birdPath.empty()) {
        display.message(UpdaterDisplayInterface::Info, "%s from Birdfile: %s", action.c_str(),
                        birdPath.c_str());
        // the header and the size before anything is read whole
        const std::string problem = BirdFile::CheckFile(birdPath.c_str());
        if (!problem.empty())
            throw BirdLoadError("Failed to load bird data", birdPath, problem);
        if (Signatures_Required())
            return Check_Image_Signature(birdPath);
        return BirdFile(birdPath.c_str());
    }

    // the stored build, downloaded first when it is missing and that is allowed; a device
    // directory made only for this goes again when nothing could be read from it
    NewDeviceDirectoryGuard unused(updaterDirectory, serialNumber);
    UpdaterStoreItem device = store->AddDevice(serialNumber);
    display.message(UpdaterDisplayInterface::Info, "%s firmware with build: %u", action.c_str(),
                    build);
    std::string fileName = std::to_string(build) + ".bird";
    // with signatures required, the file is loaded once, from the bytes that were checked
    const std::string path =
        BuildPath(DeviceStore_Directory(device).c_str(), fileName.c_str(), nullptr);
    // the file's name is only where it was put: its descriptor (the signed part) must name the
    // build that is meant, or an old image copied under a newer name would be installed as that
    auto bound = [&](BirdFile image) {
        if (build != 0 && image.GetBuild() != build) {
            const std::string why = "Image " + path + " holds build " +
                                    std::to_string(image.GetBuild()) + ", not build " +
                                    std::to_string(build) + "; nothing was sent";
            display.message(UpdaterDisplayInterface::Error, "%s", why.c_str());
            throw ImageMismatchError(why);
        }
        return image;
    };
    auto read = [&]() {
        if (!Signatures_Required())
            return bound(device.ReadBirdFile(fileName.c_str()));
        if (!BirdFile::VerifyFile(path.c_str()))
            throw std::runtime_error("Invalid bird " + path);
        return bound(Check_Image_Signature(path));
    };
    try {
        return read();
    } catch (const ImageRefusedError& e) {
        Log::log(DEBUG_Updater, "%s: stored image refused: %s\n", action.c_str(), e.what());
        throw; // a download would not make the stored image trustworthy
    } catch (const ImageMismatchError&) {
        throw; // nor the wrong build the right one
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s: stored image not read: %s\n", action.c_str(), e.what());
        if (!downloadAllowed) {
            if (const auto* load = dynamic_cast<const BirdLoadError*>(&e))
                throw BirdLoadError("Error reading birdfile", load->path, load->reason);
            throw std::runtime_error("Error reading birdfile");
        }
    }
    display.message(UpdaterDisplayInterface::Info, "Downloading firmware build %u", build);
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    return read();
}
