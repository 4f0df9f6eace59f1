// Updater operations that talk to the update server and the local store about builds: the
// server's build list, the locally stored builds, and downloading a build into the store.
#include "Updater.h"
#include "path.h"
#include "Updater_download.h"
#include "Updater_history.h"

#include "AtomicFile.h"
#include "BirdFile.h"
#include "BirdImageScan.h"
#include "FirmwareSignature.h"
#include "Log.h"
#include "SharedImages.h"
#include "UpdateServerRequest.h"
#include "base64.h"
#include "tDefs.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/stat.h>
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

// The decoded image, checked in memory and judged before it may replace a stored one, then
// written once, atomically (under a hidden temporary name of this process's own), so an earlier
// file of that build stays as it was on any failure. Returns tErrNone when stored, tErrParse when
// the bytes are not a loadable image, tErrInvalidOption when the image is not the build (or model)
// asked for, else the write's error code with why set to the file and the system's words.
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
    const tErr e = device.WriteFile(fileName.c_str(), data, length);
    if (e != tErrNone)
        why = BuildPath(DeviceStore_Directory(device).c_str(), fileName.c_str(), nullptr) + ": " +
              std::strerror(errno);
    return e;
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
// without one, so an older build's signature never stands beside a newer image. On failure
// why is the path and the system's reason.
tErr _store_signature(UpdaterStoreItem& device, const std::string& fileName,
                      const std::optional<std::string>& signature, std::string& why) {
    const std::string path = BuildPath(DeviceStore_Directory(device).c_str(),
                                       FirmwareSignature_PathFor(fileName).c_str(), nullptr);
    tErr err = tErrNone;
    if (!signature) {
        if (std::remove(path.c_str()) != 0 && errno != ENOENT)
            err = tErrIO;
    } else {
        err = AtomicFile_Replace(path.c_str(), signature->data(), signature->size());
    }
    if (err != tErrNone)
        why = path + ": " + std::strerror(errno);
    return err;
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

bool Download_HistoryReadable(UpdaterDisplayInterface& display, const UpdaterStoreItem& item) {
    if (!item.settings.LoadFailed())
        return true;
    display.message(Level::Error, "Cannot read history file %s: %s",
                    item.settings.FileName().c_str(), item.settings.LoadError().c_str());
    return false;
}

std::unique_ptr<UpdaterStore> Download_CreateStore(UpdaterDisplayInterface& display,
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

bool Download_ValidBuild(uint32_t serialNumber, uint32_t build, const std::string& serverUrl) {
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
    auto store = Download_CreateStore(display, updaterDirectory, "Get_BuildListLocal");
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
            const std::string path = DeviceStore_Directory(item);
            if (BirdFile::VerifyFile(path.c_str())) {
                // the whole image, streamed through a fixed window (a listing never holds a
                // whole image): a damaged one is listed without a version, so that it is not
                // picked for an update that would refuse it
                BirdImageScan scan;
                const bool inflated = BirdImageScan_File(path.c_str(), false, scan);
                if (inflated && scan.blocksMatch)
                    version = scan.Version();
                else
                    Log::log(DEBUG_BirdFile,
                             "BIRDFILE: Block parsing mismatch in number of blocks. (%u found, "
                             "%u declared) %s%s%s\n",
                             scan.blocksFound, scan.declaredBlocks, path.c_str(),
                             scan.problem.empty() ? "" : ": ", scan.problem.c_str());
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

namespace {

struct FreeBytes {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
};

// One download: what was asked, and what each step found for the steps after it.
struct DownloadRun {
    uint32_t serialNumber = 0;
    bool overrideChecks = false;
    bool noCal = false;

    uint32_t build = 0; // asked for (0: the server's latest), then the one downloaded
    std::unique_ptr<UpdaterStore> store;
    UpdaterStoreItem device;
    bool withHistory = false; // the device's history could be read
    std::string firmware;     // the firmware identifier the server named
    std::string requestBuild; // the build as the requests send it
    std::string fileName;     // BBBB.bird

    std::unique_ptr<unsigned char, FreeBytes> image; // the decoded image bytes
    size_t length = 0;
    std::optional<std::string> signature;
};

// The build number asked for and the serial number; false after showing what is wrong.
bool _check_request(Updater& updater, DownloadRun& run, const std::string& buildText) {
    if (!buildText.empty() && !_to_build(buildText, run.build)) {
        updater.display.message(Level::Error, "Build number '%s' must be an number",
                                buildText.c_str());
        return updater.fail(ErrorKind::Usage);
    }
    if (run.serialNumber == 0) {
        updater.display.message(Level::Error, "Serial Number must be non-zero");
        return updater.fail(ErrorKind::Usage);
    }
    return true;
}

// The server first: a server that is not there leaves the store untouched.
bool _check_server(Updater& updater) {
    if (UpdateServerRequest::ping(updater.serverUrl.c_str()))
        return true;
    _server_failed(updater.display, updater.serverUrl);
    return updater.fail(ErrorKind::ServerUnreachable);
}

bool _open_store(Updater& updater, DownloadRun& run) {
    run.store =
        Download_CreateStore(updater.display, updater.updaterDirectory, "Download_Firmware");
    if (!run.store)
        return updater.fail(ErrorKind::Permission);
    return true;
}

// The device's directory and history, added when the store does not know the device.
bool _find_or_add_device(Updater& updater, DownloadRun& run) {
    if (!run.store->FindDevice(run.serialNumber, &run.device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            run.device = run.store->AddDevice(run.serialNumber);
        } catch (const std::runtime_error& e) {
            Log::log(DEBUG_APP, "Adding the device to the store failed: %s\n", e.what());
            updater.display.message(Level::Error,
                                    "Could not create directory for storing BIRD file");
            return updater.fail(ErrorKind::Permission);
        }
    }
    run.withHistory = Download_HistoryReadable(updater.display, run.device);
    return true;
}

// The server's latest build unless one was asked for, checked against the server's list
// unless the checks are overridden.
bool _choose_build(Updater& updater, DownloadRun& run) {
    UpdaterDisplayInterface& display = updater.display;
    std::string serverBuild;
    if (!UpdateServerRequest::QueryBuild(run.serialNumber, serverBuild, run.firmware,
                                         updater.serverUrl.c_str())) {
        display.message(Level::Error, "No build information for device");
        return updater.fail(ErrorKind::ServerError);
    }
    if (run.build == 0 && !_to_build(serverBuild, run.build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", serverBuild.c_str());
        run.build = 0;
    }
    display.message(Level::Info, "Retrieving build %u", run.build);

    if (run.overrideChecks) {
        display.message(Level::Info, "Override specified, skipping validation of build %u",
                        run.build);
    } else {
        display.message(Level::Info, "Validating build %u with server", run.build);
        if (!Download_ValidBuild(run.serialNumber, run.build, updater.serverUrl)) {
            display.message(Level::Error, "No valid build %u", run.build);
            return updater.fail(ErrorKind::ServerError);
        }
        display.message(Level::Info, "Build %u is valid", run.build);
    }
    run.requestBuild = std::to_string(run.build);
    run.fileName = run.requestBuild + ".bird";
    return true;
}

// The request runs on a worker while the spinner turns. Returns whether it succeeded.
bool _request_with_spinner(Updater& updater, const DownloadRun& run, std::string& reply) {
    DownloadContext context{
        run.serialNumber, run.firmware, run.requestBuild, &reply, run.noCal, updater.serverUrl, {}};
    std::future<bool> done = context.result.get_future();
    std::thread worker(_download_worker, std::move(context));
    updater.display.update_spinner(true, kSpinnerLabel);
    while (done.wait_for(kSpinnerPeriod) != std::future_status::ready)
        updater.display.update_spinner(true, kSpinnerLabel);
    updater.display.update_spinner(false, kSpinnerLabel);
    const bool downloaded = done.get();
    worker.join();
    return downloaded;
}

// Downloads and decodes the image; a reply that is not an image counts as no image at all.
bool _download_image(Updater& updater, DownloadRun& run) {
    UpdaterDisplayInterface& display = updater.display;
    std::string reply;
    if (!_request_with_spinner(updater, run, reply)) {
        display.message(Level::Error, "Download failed");
        return updater.fail(ErrorKind::ServerError);
    }
    if (reply.empty()) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        return updater.fail(ErrorKind::ServerError);
    }
    run.image.reset(base64_decode(reply.data(), reply.size(), &run.length));
    std::string().swap(reply); // the encoded copy is not needed any more; memory stays near 2x
    if (!run.image) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        return updater.fail(ErrorKind::ImageInvalid);
    }
    return true;
}

// Its signature, fetched and checked before anything is stored.
bool _check_signature(Updater& updater, DownloadRun& run) {
    if (!updater.Signatures_Required())
        return true;
    run.signature = _fetch_signature(run.serialNumber, run.firmware, run.requestBuild,
                                     updater.serverUrl, run.noCal);
    return updater.Check_Download_Signature(run.build, run.image.get(), run.length,
                                            run.signature ? &*run.signature : nullptr);
}

// Under the device's lock: leftovers of interrupted runs go, then the image (and its
// signature) go in. False after showing why nothing usable was stored.
bool _store_download(Updater& updater, DownloadRun& run, StoreLock& lock) {
    UpdaterDisplayInterface& display = updater.display;
    if (!History_LockStore(display, run.device, lock)) {
        run.image.reset();
        return updater.fail(lock.Busy() ? ErrorKind::DeviceBusy : ErrorKind::Permission);
    }
    DeviceStore_RemoveStaleTemporaries(run.device);
    std::string why;
    ImageIdentity identity;
    const tErr stored = _store_image(run.device, run.fileName, run.image.get(), run.length,
                                     run.build, run.firmware, identity, why);
    run.image.reset();
    const tErr signed_ = stored == tErrNone && updater.Signatures_Required()
                             ? _store_signature(run.device, run.fileName, run.signature, why)
                             : tErrNone;
    if (signed_ != tErrNone) {
        // The image stays: it passed the signature check, and it may have replaced a stored
        // copy of the same build. The history does not name it, and a run that requires
        // signatures takes it only beside a signature that holds for it (a new download
        // brings one).
        display.message(Level::Error, "Failed to write the signature of %s", run.fileName.c_str());
        if (run.signature)
            display.message(Level::Error, "Build %u is stored without its signature (%s)",
                            run.build, why.c_str());
        else
            display.message(Level::Error,
                            "Build %u is stored, but an older signature still stands beside it "
                            "(%s)",
                            run.build, why.c_str());
        return updater.fail(ErrorKind::Permission, signed_, why);
    }
    if (stored == tErrParse) {
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        return updater.fail(ErrorKind::ImageInvalid);
    }
    if (stored == tErrInvalidOption) {
        // the server answered with another image than the one asked for: keep nothing of it
        display.message(Level::Error, "Failed to retrieve a valid BIRD file");
        if (identity.build != run.build)
            display.message(Level::Error,
                            "The server sent build %u when build %u was asked for; nothing stored",
                            identity.build, run.build);
        else
            display.message(Level::Error,
                            "The server sent an image for model %s when it names %s for device "
                            "%08X; nothing stored",
                            identity.model.c_str(), run.firmware.c_str(), run.serialNumber);
        return updater.fail(ErrorKind::ImageMismatch);
    }
    if (stored != tErrNone) {
        display.message(Level::Error, "Failed to write file with %d (%s)", static_cast<int>(stored),
                        why.c_str());
        return updater.fail(ErrorKind::Permission, stored, why);
    }
    return true;
}

// History: without LATEST_DOWNLOAD a later -U would pick an older build. An unreadable
// history stays as it is (the image is stored all the same).
bool _record_download(Updater& updater, DownloadRun& run, const std::string& when) {
    if (!run.withHistory)
        return true;
    std::string why;
    if (DeviceStore_SaveHistory(
            run.device, {{"LATEST_DOWNLOAD", run.fileName}, {"LAST_DOWNLOAD_DATE", when}}, why))
        return true;
    updater.display.message(Level::Error, "Failed to save history %s", why.c_str());
    updater.display.message(Level::Error,
                            "Build %u is stored, but the history does not name it as the latest "
                            "download",
                            run.build);
    return updater.fail(ErrorKind::Permission, tErrIO, "history not saved: " + why);
}

// Shared copies already checked by this process: each is checked once, not per device.
std::mutex sCheckedLock;
std::set<std::string> sChecked; // guarded by sCheckedLock

// The shared copy of the build is the image asked for: its descriptor names the build and,
// when the server named a model, that model. Checked once per process.
bool _shared_copy_fits(const DownloadRun& run, const std::string& shared) {
    std::lock_guard<std::mutex> hold(sCheckedLock);
    if (sChecked.count(shared))
        return true;
    BirdImageScan scan;
    if (!BirdImageScan_File(shared.c_str(), false, scan) || !scan.hasDescriptor ||
        scan.Build() != run.build)
        return false;
    if (_names_a_model(run.firmware) && scan.Model().compare(0, run.firmware.size(), run.firmware))
        return false;
    sChecked.insert(shared);
    return true;
}

// The device's BBBB.bird (and its signature) linked to the shared copy of the build, under
// the device's lock (held on return for the history). False when there is no usable shared
// copy: the run then downloads.
bool _link_shared_copy(Updater& updater, DownloadRun& run, const std::string& shared,
                       StoreLock& lock) {
    struct stat st;
    if (::stat(shared.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::string sharedSignature = FirmwareSignature_PathFor(shared);
    const bool signatures = updater.Signatures_Required();
    if (signatures && ::stat(sharedSignature.c_str(), &st) != 0)
        return false;
    if (!_shared_copy_fits(run, shared)) {
        Log::log(DEBUG_Updater, "Shared copy %s does not fit build %u; downloading\n",
                 shared.c_str(), run.build);
        return false;
    }
    if (!History_LockStore(updater.display, run.device, lock))
        return false;
    DeviceStore_RemoveStaleTemporaries(run.device);
    const std::string dir = DeviceStore_Directory(run.device);
    std::string why;
    if (!SharedImage_Link(shared, BuildPath(dir.c_str(), run.fileName.c_str(), nullptr), why) ||
        (signatures &&
         !SharedImage_Link(
             sharedSignature,
             BuildPath(dir.c_str(), FirmwareSignature_PathFor(run.fileName).c_str(), nullptr),
             why))) {
        Log::log(DEBUG_Updater, "Linking the shared copy failed: %s\n", why.c_str());
        lock.Release();
        return false;
    }
    updater.display.message(Level::Info, "Build %u is in the store already; not downloaded again",
                            run.build);
    return true;
}

// After a download: the stored image (and signature) becomes the build's shared copy.
void _share_copy(Updater& updater, const std::string& stored, const std::string& shared) {
    std::string why;
    bool ok = SharedImage_Link(stored, shared, why);
    if (ok && updater.Signatures_Required())
        ok = SharedImage_Link(FirmwareSignature_PathFor(stored), FirmwareSignature_PathFor(shared),
                              why);
    if (!ok) {
        Log::log(DEBUG_Updater, "Build not shared in the store: %s\n", why.c_str());
        return;
    }
    std::lock_guard<std::mutex> hold(sCheckedLock);
    sChecked.insert(shared);
}

} // namespace

uint32_t Updater::_download_firmware(uint32_t serialNumber, const std::string& buildText,
                                     bool overrideChecks, bool no_cal) {
    DownloadRun run;
    run.serialNumber = serialNumber;
    run.overrideChecks = overrideChecks;
    run.noCal = no_cal;
    if (!_check_request(*this, run, buildText) || !_check_server(*this) || !_open_store(*this, run))
        return 0;
    // a device directory made here goes again when nothing is stored in it
    NewDeviceDirectoryGuard unused(updaterDirectory, serialNumber);
    if (!_find_or_add_device(*this, run) || !_choose_build(*this, run))
        return 0;

    // one download per build: a run that holds the build's shared lock downloads it or links
    // the copy another device's download left; the others wait for it
    const std::string shared = SharedImage_Path(updaterDirectory, run.firmware, run.build);
    std::unique_ptr<StoreLock> sharedLock;
    if (!shared.empty()) {
        sharedLock = std::make_unique<StoreLock>(
            SharedImage_LockPath(updaterDirectory, run.firmware, run.build));
        if (!sharedLock->Acquire(STORE_LOCK_TIMEOUT_MS))
            sharedLock.reset(); // this run downloads on its own
    }
    StoreLock lock(StoreLock::DevicePath(run.device.basePath, run.device.entryName));
    const std::string when = History_TimeText();
    const std::string stored =
        BuildPath(DeviceStore_Directory(run.device).c_str(), run.fileName.c_str(), nullptr);
    if (sharedLock && _link_shared_copy(*this, run, shared, lock)) {
        result.buildAfter = run.build;
        result.image = stored;
        return _record_download(*this, run, when) ? run.build : 0;
    }
    if (!_download_image(*this, run) || !_check_signature(*this, run))
        return 0;

    // the history gets this download on top of what is on disk now, under the same lock
    if (!_store_download(*this, run, lock))
        return 0;
    result.buildAfter = run.build;
    result.image = stored;
    if (sharedLock)
        _share_copy(*this, stored, shared);
    return _record_download(*this, run, when) ? run.build : 0;
}

// The download and then its line in the device's history (Updater_history.cpp).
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
