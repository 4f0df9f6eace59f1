// Updater operations that talk to the update server and the local store about builds: the
// server's build list, the locally stored builds, and downloading a build into the store.
#include "Updater.h"
#include "Updater_download.h"
#include "Updater_history.h"

#include "AtomicFile.h"
#include "BirdFile.h"
#include "BirdImageScan.h"
#include "FirmwareSignature.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "base64.h"
#include "tDefs.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr const char* kSpinnerLabel = "Downloading";
constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);

// What the download worker needs, handed to it by value. The reply string and the promise
// live on the caller's frame until the worker has been joined.
struct DownloadContext {
    uint32_t serialNumber;
    std::string firmware;
    std::string build;
    std::string* reply;
    bool noCal;
    std::string serverUrl;
    std::promise<bool> result;
};

// Runs the one blocking request of a download; touches nothing but the reply and the promise.
void _download_worker(DownloadContext context) {
    bool ok = false;
    try {
        ok = UpdateServerRequest::GetBuild(context.serialNumber, context.firmware.c_str(),
                                           context.build.c_str(), *context.reply,
                                           context.serverUrl.c_str(), context.noCal);
    } catch (const std::exception& e) {
        // out of memory on a huge reply: report it, never leave the promise unset
        Log::log(DEBUG_ServerComm, "Download request failed: %s\n", e.what());
        ok = false;
    }
    context.result.set_value(ok);
}

// Local time in ctime form without its newline.
std::string _now_text() {
    const time_t now = std::time(nullptr);
    char text[64] = "";
    if (ctime_r(&now, text)) {
        std::string s = text;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    return "";
}

// Decimal text to a 32-bit build number the way std::stoul reads it; nothing when the text
// does not begin with a number.
bool _to_build(const std::string& text, uint32_t& build) {
    try {
        build = static_cast<uint32_t>(std::stoul(text, nullptr, 10));
        return true;
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "Build text '%s' not read: %s\n", text.c_str(), e.what());
        return false;
    }
}

// True when the firmware identifier the server gave is the name of a model of the family: the
// server then named the device's model, and an image for another model is not what was asked.
bool _names_a_model(const std::string& firmware) {
    for (uint32_t model = 0; model < 256; ++model) {
        const char* name = tDefs_GetModelName(model);
        if (name && firmware == name)
            return true;
    }
    return false;
}

// What the downloaded image is, for the checks against what was asked.
struct ImageIdentity {
    bool loads = false;       // a BIRD image that loads
    bool described = false;   // it has a (complete) descriptor
    uint32_t build = 0;       // the descriptor's build
    bool modelMatches = true; // the descriptor's model against the model the server named
    std::string model;        // the descriptor's model field, without its padding
};

// The decoded image, checked before it may replace a stored one: written under a hidden name
// of this process's own (never taken for a build, never shared with another run), checked in
// memory and judged, then renamed into place, so an earlier file of that build stays as it was
// on any failure. Returns tErrNone when stored, tErrParse when the bytes are not a loadable
// image, tErrInvalidOption when the image is not the build (or model) asked for, else the
// write's error code with why set to the file and the system's words.
tErr _store_image(UpdaterStoreItem& device, const std::string& fileName, const unsigned char* data,
                  size_t length, uint32_t build, const std::string& firmware,
                  ImageIdentity& identity, std::string& why) {
    // checked in memory, piece by piece: no second, inflated copy of a large image
    BirdImageScan scan;
    identity.loads = BirdImageScan_Memory(data, length, false, scan);
    if (!identity.loads) {
        Log::log(DEBUG_Updater, "Downloaded image refused: %s\n", scan.problem.c_str());
        return tErrParse;
    }
    identity.described = scan.hasDescriptor;
    if (identity.described) {
        identity.model = scan.Model();
        identity.build = scan.Build();
        if (_names_a_model(firmware))
            identity.modelMatches =
                firmware.size() <= 16 && identity.model.compare(0, firmware.size(), firmware) == 0;
        if (identity.build != build || !identity.modelMatches)
            return tErrInvalidOption;
    }
    const std::string temp = "." + fileName + ".download." + std::to_string(long(::getpid()));
    const std::string dir = device.basePath + "/" + device.entryName;
    const std::string tempPath = dir + "/" + temp;
    const tErr e = device.WriteFile(temp.c_str(), data, length);
    if (e != tErrNone) {
        why = dir + "/" + fileName + ": " + std::strerror(errno);
        return e;
    }
    if (std::rename(tempPath.c_str(), (dir + "/" + fileName).c_str()) != 0) {
        why = dir + "/" + fileName + ": " + std::strerror(errno);
        std::remove(tempPath.c_str());
        return tErrWrite;
    }
    return tErrNone;
}

// The signature file the server holds for the build, decoded; nothing when it has none.
std::optional<std::string> _fetch_signature(uint32_t serialNumber, const std::string& firmware,
                                            const std::string& build, const std::string& url,
                                            bool noCal) {
    std::string text;
    if (!UpdateServerRequest::GetSignature(serialNumber, firmware.c_str(), build.c_str(), text,
                                           url.c_str(), noCal) ||
        text.empty())
        return std::nullopt;
    size_t length = 0;
    unsigned char* bytes = base64_decode(text.data(), text.size(), &length);
    if (!bytes)
        return std::string(); // present but not base64: a malformed signature
    std::string signature(reinterpret_cast<char*>(bytes), length);
    std::free(bytes);
    return signature;
}

// BBBB.bird.minisig beside the image, replaced atomically; removed when the build came
// without one, so an older build's signature never stands beside a newer image.
bool _store_signature(UpdaterStoreItem& device, const std::string& fileName,
                      const std::optional<std::string>& signature) {
    const std::string path =
        device.basePath + "/" + device.entryName + "/" + FirmwareSignature_PathFor(fileName);
    if (!signature)
        return std::remove(path.c_str()) == 0 || errno == ENOENT;
    return AtomicFile_Replace(path.c_str(), signature->data(), signature->size()) == tErrNone;
}

// "Server request failed for URL", and why when the server's certificate did not verify.
void _server_failed(UpdaterDisplayInterface& display, const std::string& url) {
    display.message(Level::Error, "Server request failed for %s", url.c_str());
    const std::string why = UpdateServerRequest::LastCertificateError();
    if (!why.empty())
        display.message(Level::Error, "The certificate of %s was not accepted: %s", url.c_str(),
                        why.c_str());
}

} // namespace

bool _history_readable(UpdaterDisplayInterface& display, const UpdaterStoreItem& item) {
    if (!item.settings.LoadFailed())
        return true;
    display.message(Level::Error, "Cannot read history file %s: %s",
                    item.settings.FileName().c_str(), item.settings.LoadError().c_str());
    return false;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& updaterDirectory,
                                                  const char* operation) {
    try {
        return std::make_unique<UpdaterStore>(updaterDirectory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(Level::Error, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        operation, e.what());
        return nullptr;
    }
}

bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& serverUrl) {
    UpdateServerRequest::BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl.c_str()))
        return false;
    for (const auto& entry : builds) {
        uint32_t listed = 0;
        if (!_to_build(entry.first, listed)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            listed = 0;
        }
        if (listed == build)
            return true;
    }
    return false;
}

Updater::BuildMap Updater::Get_BuildList(uint32_t serialNumber) {
    BuildMap builds;
    if (!UpdateServerRequest::ping(serverUrl.c_str())) {
        _server_failed(display, serverUrl);
        fail(ErrorKind::ServerUnreachable);
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl.c_str())) {
        display.message(Level::Error, "Failed to retrieve builds for %08X", serialNumber);
        fail(ErrorKind::ServerError);
    }
    return builds;
}

Updater::BuildMap Updater::Get_BuildListLocal(uint32_t serialNumber) {
    BuildMap builds;
    auto store = _createUpdaterStore(display, updaterDirectory, "Get_BuildListLocal");
    if (!store) {
        fail(ErrorKind::Permission);
        return builds;
    }

    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serialNumber, items);
    for (const auto& item : items) {
        // an image's signature beside it is not a build of its own
        const std::string& name = item.entryName;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".minisig") == 0)
            continue;
        const std::string key = item.entryName.substr(0, item.entryName.find(".bird"));
        std::string version;
        if (item.IsValid()) {
            const std::string path = item.basePath + "/" + item.entryName;
            if (BirdFile::VerifyFile(path.c_str())) {
                // only as far as the descriptor: a listing never holds a whole image
                BirdImageScan scan;
                if (BirdImageScan_File(path.c_str(), true, scan))
                    version = scan.Version();
                if (!version.empty())
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n",
                             path.c_str());
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(key, version);
    }
    return builds;
}

uint32_t Updater::Download_Firmware(uint32_t serialNumber, const std::string& buildText,
                                    bool overrideChecks, bool no_cal) {
    // build number asked for: 0 means the server's latest
    uint32_t build = 0;
    if (!buildText.empty() && !_to_build(buildText, build)) {
        display.message(Level::Error, "Build number '%s' must be an number", buildText.c_str());
        fail(ErrorKind::Usage);
        return 0;
    }
    if (serialNumber == 0) {
        display.message(Level::Error, "Serial Number must be non-zero");
        fail(ErrorKind::Usage);
        return 0;
    }

    // server first: a server that is not there leaves the store untouched
    if (!UpdateServerRequest::ping(serverUrl.c_str())) {
        _server_failed(display, serverUrl);
        fail(ErrorKind::ServerUnreachable);
        return 0;
    }
    auto store = _createUpdaterStore(display, updaterDirectory, "Download_Firmware");
    if (!store) {
        fail(ErrorKind::Permission);
        return 0;
    }

    // the device's directory and history; a directory made here goes again when nothing is
    // stored in it
    NewDeviceDirectoryGuard unused(updaterDirectory, serialNumber);
    UpdaterStoreItem device;
    if (!store->FindDevice(serialNumber, &device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            Log::log(DEBUG_APP, "Adding the device to the store failed: %s\n", e.what());
            display.message(Level::Error, "Could not create directory for storing BIRD file");
            fail(ErrorKind::Permission);
            return 0;
        }
    }
    const bool withHistory = _history_readable(display, device);

    // which build
    std::string serverBuild, firmware;
    if (!UpdateServerRequest::QueryBuild(serialNumber, serverBuild, firmware, serverUrl.c_str())) {
        display.message(Level::Error, "No build information for device");
        fail(ErrorKind::ServerError);
        return 0;
    }
    if (build == 0 && !_to_build(serverBuild, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", serverBuild.c_str());
        build = 0;
    }
    display.message(Level::Info, "Retrieving build %u", build);

    if (overrideChecks) {
        display.message(Level::Info, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(Level::Info, "Validating build %u with server", build);
        if (!_valid_build(serialNumber, build, serverUrl)) {
            display.message(Level::Error, "No valid build %u", build);
            fail(ErrorKind::ServerError);
            return 0;
        }
        display.message(Level::Info, "Build %u is valid", build);
    }
    const std::string requestBuild = std::to_string(build);

    // download on a worker while the spinner turns
    std::string reply;
    DownloadContext context{serialNumber, firmware, requestBuild, &reply, no_cal, serverUrl, {}};
    std::future<bool> done = context.result.get_future();
    std::thread worker(_download_worker, std::move(context));
    display.update_spinner(true, kSpinnerLabel);
    while (done.wait_for(kSpinnerPeriod) != std::future_status::ready)
        display.update_spinner(true, kSpinnerLabel);
    display.update_spinner(false, kSpinnerLabel);
    const bool downloaded = done.get();
    worker.join();
    if (!downloaded) {
        display.message(Level::Error, "Download failed");
        fail(ErrorKind::ServerError);
    }
    if (reply.empty()) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        fail(ErrorKind::ServerError);
        return 0;
    }

    // decode, check and store; a reply that is not an image counts as no image at all
    const std::string fileName = requestBuild + ".bird";
    size_t length = 0;
    unsigned char* data = base64_decode(reply.data(), reply.size(), &length);
    std::string().swap(reply); // the encoded copy is not needed any more; memory stays near 2x
    if (!data) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        fail(ErrorKind::ImageInvalid);
        return 0;
    }
    // its signature, fetched and checked before anything is stored
    std::optional<std::string> signature;
    if (Signatures_Required()) {
        signature = _fetch_signature(serialNumber, firmware, requestBuild, serverUrl, no_cal);
        if (!Check_Download_Signature(build, data, length, signature ? &*signature : nullptr)) {
            std::free(data);
            return 0;
        }
    }
    const std::string when = _now_text();

    // the device's store is changed under its lock: leftovers of interrupted runs go, the
    // image goes in, and the history gets this download on top of what is on disk now
    StoreLock lock(StoreLock::DevicePath(device.basePath, device.entryName));
    if (!_lock_device_store(display, device, lock)) {
        std::free(data);
        fail(lock.Busy() ? ErrorKind::DeviceBusy : ErrorKind::Permission);
        return 0;
    }
    _remove_stale_temporaries(device);
    std::string why;
    ImageIdentity identity;
    const tErr stored =
        _store_image(device, fileName, data, length, build, firmware, identity, why);
    std::free(data);
    if (stored == tErrNone && Signatures_Required() &&
        !_store_signature(device, fileName, signature)) {
        display.message(Level::Error, "Failed to write the signature of %s", fileName.c_str());
        return 0;
    }
    if (stored == tErrParse) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        fail(ErrorKind::ImageInvalid);
        return 0;
    }
    if (stored == tErrInvalidOption) {
        // the server answered with another image than the one asked for: keep nothing of it
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        if (identity.build != build)
            display.message(Level::Error,
                            "The server sent build %u when build %u was asked for; nothing stored",
                            identity.build, build);
        else
            display.message(Level::Error,
                            "The server sent an image for model %s when it names %s for device "
                            "%08X; nothing stored",
                            identity.model.c_str(), firmware.c_str(), serialNumber);
        fail(ErrorKind::ImageMismatch);
        return 0;
    }
    if (stored != tErrNone) {
        display.message(Level::Error, "Failed to write file with %d (%s)", static_cast<int>(stored),
                        why.c_str());
        fail(ErrorKind::Permission, stored, why);
        return 0;
    }

    result.buildAfter = build;
    result.image = device.basePath + "/" + device.entryName + "/" + fileName;

    // history: without LATEST_DOWNLOAD a later -U would pick an older build
    if (!withHistory)
        return build; // the image is stored; the unreadable history stays as it is
    if (!_save_history_changes(
            device, {{"LATEST_DOWNLOAD", fileName}, {"LAST_DOWNLOAD_DATE", when}}, why)) {
        display.message(Level::Error, "Failed to save history %s", why.c_str());
        display.message(Level::Error,
                        "Build %u is stored, but the history does not name it as the latest "
                        "download",
                        build);
        fail(ErrorKind::Permission, tErrIO, "history not saved: " + why);
        return 0;
    }
    return build;
}
