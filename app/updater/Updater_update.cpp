// The update of a running device over its own link: build selection, the image with the
// device's serial number written into it, the connection (direct, or through a router on the
// device network), the check that image and device belong together, the loader, the
// reconnection after the loader starts, the firmware blocks, the reboot and the history.
#include "Updater.h"
#include "Updater_download.h"
#include "Updater_history.h"
#include "Updater_internal.h"

#include "Interruption.h"
#include "StoreLock.h"

#include "BirdFile.h"
#include "ImageGate.h"
#include "Log.h"
#include "Module.h"
#include "TerminalText.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "Vellicore-C.h"
#include "discover.h"
#include "tDefs.h"
#include "tError.h"
#include "unix_time.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using Tornvale::Vellicore::Module;
using Tornvale::Vellicore::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr int kFirmwareBlockAttempts = 5;
constexpr int kReconnectAttempts = 15;
constexpr uint32_t kReconnectPauseMs = 1000;

// Decimal build text from the server; 0 (with a log line) when it does not begin with a number.
uint32_t _build_from_text(const std::string& text) {
    try {
        return static_cast<uint32_t>(std::stoul(text, nullptr, 10));
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        Log::log(DEBUG_Updater, "Build text '%s' not read: %s\n", text.c_str(), e.what());
        return 0;
    }
}

// Serial number and model of the connected device against the image. Prints only the model
// mismatch; the caller reports the failure. A device that does not answer the serial-number
// read is no mismatch: *queryError then holds the read's error.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& bird, Module& module,
                        uint32_t serialNumber, tErr* queryError) {
    *queryError = tErrNone;
    // an image must have blocks, and without a serial-number block it must be made for this
    // very device
    if (bird.blockCount == 0 || bird.blocks.empty())
        return false;
    if (!bird.hasSerialNumberBlock && !bird.ValidateSerialNumber(serialNumber))
        return false;

    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t deviceSerial = 0;
    tErr err = system.getSerialNumber(&deviceSerial);
    if (err != tErrNone) {
        Log::log(DEBUG_Updater, "Serial number read failed (%d).\n", int(err));
        *queryError = err;
        return false;
    }
    if (deviceSerial != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 int(err));
        return false;
    }

    uint8_t model = 0;
    err = system.getModel(&model);
    if (err != tErrNone)
        model = 0;
    const char* name = tDefs_GetModelName(model);
    if (!bird.ValidateModel(name)) {
        // both models named; a failed model read says so instead of a code in the model's place
        const std::string imageModel = TerminalSafe(bird.GetModel());
        if (err != tErrNone)
            display.message(Level::Error,
                            "Connected device model and Bird file model do not match: the "
                            "device's model could not be read (%s), image %s",
                            tError_GetErrorText(err), imageModel.c_str());
        else
            display.message(Level::Error,
                            "Connected device model and Bird file model do not match: device %s, "
                            "image %s",
                            name, imageModel.c_str());
        return false;
    }
    return true;
}

tErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    tErr err = entity.LoaderInit();
    if (err != tErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err),
                 tError_GetErrorText(err));
        return err;
    }

    display.message(Level::Info, "Transferring loader to device");
    const std::vector<BirdBlock> loader = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int k = 1;
    int total = 0;
    for (const BirdBlock& block : loader) {
        if (InterruptionRequested()) {
            err = tErrCancel;
            break;
        }
        display.message(Level::Info, "Transferring loader block %d of %d, %d bytes", k,
                        int(loader.size()), int(block.length));
        uint32_t blockSize = 0;
        err = entity.TransferPrepare(block.content, block.length, block.flags, &blockSize);
        if (err != tErrNone && err != tErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(err),
                     tError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.content, block.length);
        if (err != tErrNone) {
            // A loader with a piece missing must not be started: the walk ends here and the
            // code goes back to the caller, not overwritten by a later block.
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(err),
                     tError_GetErrorText(err));
            break;
        }
        total += int(block.length);
        ++k;
    }
    display.message(Level::Info, "Transferred %d blocks, %d total bytes", k - 1, total);
    display.display_progress(false);

    if (err == tErrNone && InterruptionRequested())
        err = tErrCancel; // the loader is not started for a run that is stopping
    if (err == tErrNone) {
        display.message(Level::Info, "Starting Load on Device");
        err = entity.LoaderStart();
        if (err == tErrTimeout) {
            Log::log(DEBUG_Updater,
                     "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            err = tErrNone;
        } else if (err != tErrNone) {
            display.message(Level::Error, "Error starting loader [%d, %s]", int(err),
                            tError_GetErrorText(err));
        }
    }
    return err;
}

} // namespace

tErr Update_TransferFirmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& bird,
                             bool throughRouter, bool ueiBytes, bool* rebootSent) {
    if (rebootSent)
        *rebootSent = false;
    // through a router the link is the router's: it does not drop when the device reboots
    UpdaterEntity entity;
    entity.init(&module, 0, true, throughRouter);
    entity.setStopCheck(InterruptionRequested);
    if (ueiBytes && entity.CheckUEIDataSupport() == tErrNone)
        entity.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.filePath.c_str());
    const std::vector<BirdBlock> firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    unsigned k = 1;
    int total = 0;
    uint32_t accepted = 0; // of the block being sent
    tErr err = tErrNone;
    for (const BirdBlock& block : firmware) {
        for (int attempt = 0; attempt < kFirmwareBlockAttempts; ++attempt) {
            if (InterruptionRequested()) {
                err = tErrCancel;
                break;
            }
            display.message(Level::Info, "Transferring firmware block %u of %u, %d bytes", k,
                            unsigned(firmware.size()), int(block.length));
            if (attempt > 0)
                display.message(Level::Info, "  Retry %d", attempt);
            uint32_t blockSize = 0;
            err = entity.TransferPrepare(block.content, block.length, block.flags, &blockSize);
            if (err != tErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(err),
                         tError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.content, block.length, blockSize, &display,
                                          &accepted);
            if (err == tErrNone || err == tErrCancel)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(err),
                     tError_GetErrorText(err));
        }
        if (err != tErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += int(block.length);
        ++k;
    }
    if (err != tErrNone && accepted > 0)
        display.message(Level::Info,
                        "Transferred %d blocks, %d total bytes (block %u broken off after %u "
                        "bytes)",
                        int(k - 1), total + int(accepted), k, accepted);
    else
        display.message(Level::Info, "Transferred %d blocks, %d total bytes", int(k - 1), total);
    if (err != tErrNone)
        return err;
    if (rebootSent)
        *rebootSent = true;
    return entity.LoaderReboot(&display);
}

namespace {

// How far an update got, for the line that explains a failed or stopped one.
enum class TransferStage {
    Connect,    // connecting and checking: nothing was sent to the device
    Loader,     // the loader was being sent or started: the old firmware still runs
    LoaderLost, // the loader started but the device never came back
    Firmware,   // the device runs its loader and takes firmware blocks
    Reboot,     // every block is written; the reboot command was sent
};

// One line naming the device, what was expected and the state it is probably in; returns the
// state in a few words for the history.
std::string _explain_ending(UpdaterDisplayInterface& display, uint32_t serial, TransferStage stage,
                            tErr err) {
    if (err == tErrCancel) {
        const char* sig = InterruptionSignalName();
        if (stage == TransferStage::Connect || stage == TransferStage::Loader) {
            display.message(Level::Error,
                            "Update stopped by %s before the loader started: %08X still runs its "
                            "old firmware",
                            sig, serial);
            return "stopped before the loader started, old firmware runs";
        }
        display.message(Level::Error,
                        "Update stopped by %s: %08X is left in its loader; run the same -U again "
                        "to finish",
                        sig, serial);
        return "left in its loader";
    }
    const char* text = tError_GetErrorDescription(err);
    switch (stage) {
    case TransferStage::Connect:
    case TransferStage::Loader:
        display.message(
            Level::Error,
            "%08X did not take the loader (%s); it probably still runs its old firmware", serial,
            text);
        return "loader refused";
    case TransferStage::LoaderLost:
        display.message(Level::Error,
                        "%08X did not come back in its loader after the loader start; it is "
                        "probably in its loader or still restarting: run the same -U again to "
                        "finish",
                        serial);
        return "loader never came back";
    case TransferStage::Firmware:
        display.message(Level::Error,
                        "Firmware transfer to %08X failed (%s); it is left in its loader: run the "
                        "same -U again to finish",
                        serial, text);
        return "firmware transfer failed, left in its loader";
    case TransferStage::Reboot:
        if (err == tErrTimeout)
            display.message(Level::Error,
                            "%08X did not restart after the reboot command (its link never "
                            "dropped); the new firmware is written, but the device probably still "
                            "runs its loader: power-cycle it or run the same -U again",
                            serial);
        else
            display.message(Level::Error,
                            "%08X did not take the reboot command (%s); the new firmware is "
                            "written, but the device probably still runs its loader: power-cycle "
                            "it or run the same -U again",
                            serial, text);
        return "reboot not confirmed";
    }
    return "";
}

// The device's bus address behind the router, from a walk of the router's network; 0 after
// showing why when there is none.
uint8_t _find_bus_address(Updater& updater, uint32_t serialNumber, uint32_t routerSerial) {
    const std::vector<DeviceInfo> devices =
        updater.Discover_VCNetwork_Devices(routerSerial, INVALID);
    if (devices.empty()) {
        updater.display.message(Level::Error, "Unable to find modules on Network");
        return 0;
    }
    uint8_t address = 0;
    for (const DeviceInfo& d : devices) {
        if (d.spec.serialNumber == serialNumber)
            address = uint8_t(d.i2cAddress);
    }
    if (address == 0) {
        updater.display.message(Level::Error,
                                "Module address required for indirect firmware update, could not "
                                "find serial number [0x%08X] on network",
                                serialNumber);
    }
    return address;
}

// What a connect failure says about the device.
ErrorKind _connect_failure_kind(tErr err) {
    switch (err) {
    case tErrBusy:
        return ErrorKind::DeviceBusy;
    case tErrPermission:
        return ErrorKind::Permission;
    case tErrTimeout:
        return ErrorKind::NoResponse;
    default:
        return ErrorKind::DeviceNotFound;
    }
}

// What the connected device runs, read before anything is sent that could change it.
struct RunningFirmware {
    uint32_t build = 0; // 0 when the query failed
    std::string version;
    std::string model; // display name of the model code
};

RunningFirmware _read_running_firmware(Module& module) {
    RunningFirmware running;
    running.build = Discover_BuildNumber(module);
    DeviceInfo info;
    if (Discover_Version(module, info) == tErrNone) {
        running.version = std::to_string(info.versionMajor) + "." +
                          std::to_string(info.versionMinor) + "." +
                          std::to_string(info.versionPatch);
    }
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    if (system.getModel(&model) == tErrNone)
        running.model = tDefs_GetModelName(model);
    return running;
}

// "upgrade", "downgrade" or "same build"; "unknown" when either build is not known.
const char* _build_relation(uint32_t running, uint32_t image) {
    if (running == 0 || image == 0)
        return "unknown";
    if (image > running)
        return "upgrade";
    return image < running ? "downgrade" : "same build";
}

// The text of a build and its version: "1200 (2.15.3)", "1200", or "unknown".
std::string _build_text(uint32_t build, const std::string& version) {
    if (build == 0)
        return "unknown";
    return version.empty() ? std::to_string(build) : std::to_string(build) + " (" + version + ")";
}

// Shows what the update would do: "00C0FFEE VC-DAQ8: build 1200 (2.15.3) -> 1300 (2.16.0),
// upgrade".
void _show_plan(UpdaterDisplayInterface& display, uint32_t serialNumber,
                const RunningFirmware& running, uint32_t imageBuild,
                const std::string& imageVersion, const std::string& plan) {
    display.message(Level::Info, "%08X %s: build %s -> %s, %s", serialNumber,
                    running.model.empty() ? "unknown model" : running.model.c_str(),
                    _build_text(running.build, running.version).c_str(),
                    _build_text(imageBuild, imageVersion).c_str(), plan.c_str());
}

// Connects a module to the device over the given transport, or through the router with
// that serial number; the device's bus address must be set already for a router.
tErr _connect_again(UpdaterDisplayInterface& display, Module& device, linkType transport,
                    uint32_t serialNumber, uint32_t routerSerial) {
    if (routerSerial == 0)
        return device.connect(transport, serialNumber);
    Module router(0, uint8_t(0));
    tErr err = Discover_DisableEther(router, display);
    if (err == tErrNone)
        err = router.connect(transport, routerSerial);
    if (err == tErrNone)
        err = device.connectThroughLinkModule(&router);
    return err;
}

} // namespace

bool Updater::Verify_Running_Build(uint32_t serialNumber, uint32_t expectedBuild,
                                   uint8_t moduleAddress, linkType transport,
                                   uint32_t routerSerial) {
    const uint32_t timeoutMs = updateOptions.verifyTimeoutMs;
    display.message(Level::Info, "Verifying that %08X runs build %u (up to %u s)", serialNumber,
                    expectedBuild, unsigned(timeoutMs / 1000));
    const uint64_t deadline = tTime_GetMSTicks() + timeoutMs;
    bool reached = false, stopped = false;
    uint32_t running = 0;
    tErr last = tErrNone;
    Interruption_SetSuddenEnd("Ended at once: the device was updated and restarted; its build "
                              "was not read back\n");
    do {
        if (InterruptionRequested()) {
            stopped = true;
            break;
        }
        Module device(moduleAddress, uint8_t(0));
        last = Discover_DisableEther(device, display);
        if (last == tErrNone)
            last = _connect_again(display, device, transport, serialNumber, routerSerial);
        if (last == tErrNone) {
            reached = true;
            running = Discover_BuildNumber(device);
            device.disconnect();
            if (running != 0)
                break;
        }
        Log::log(DEBUG_Updater, "Verify: device not ready (%d), build %u\n", int(last), running);
        if (tTime_GetMSTicks() + kReconnectPauseMs >= deadline)
            break;
        if (!Interruption_Sleep(kReconnectPauseMs)) {
            stopped = true;
            break;
        }
    } while (tTime_GetMSTicks() < deadline);

    if (stopped) {
        display.message(Level::Error,
                        "Verify stopped by %s: %08X was updated and restarted; its build was not "
                        "read back",
                        InterruptionSignalName(), serialNumber);
        return fail(ErrorKind::VerifyFailed, tErrCancel,
                    std::string("stopped by ") + InterruptionSignalName() +
                        ": the build was not read back");
    }

    if (!reached) {
        // not a success: the device may come back later (a router may have to be
        // power-cycled first), and then -D tells what it runs
        if (routerSerial != 0) {
            display.message(Level::Error,
                            "%08X did not come back through router %08X within %u s after the "
                            "reboot; a device behind a router may only come back once the router "
                            "is power-cycled. Verify it later with: Updater -D -r %08X",
                            serialNumber, routerSerial, unsigned(timeoutMs / 1000), routerSerial);
        } else {
            display.message(Level::Error,
                            "%08X did not come back within %u s after the reboot; it is not "
                            "known to run build %u. Verify it later with: Updater -D -t %s -d "
                            "%08X",
                            serialNumber, unsigned(timeoutMs / 1000), expectedBuild,
                            Transport_Name(transport == TCPIP ? TCPIP : USB), serialNumber);
        }
        return fail(ErrorKind::DeviceLost, last,
                    "the device did not come back after the reboot; verify it later with -D");
    }
    result.buildAfter = running;
    if (running != expectedBuild) {
        if (running == 0) {
            display.message(Level::Error, "%08X came back but its build could not be read",
                            serialNumber);
        } else {
            display.message(Level::Error, "%08X runs build %u after the reboot, not build %u",
                            serialNumber, running, expectedBuild);
        }
        return fail(ErrorKind::VerifyFailed);
    }
    display.message(Level::Info, "Verified: %08X runs build %u", serialNumber, running);
    return true;
}

namespace {

// One update run: what was asked, and what each step found for the steps after it.
struct UpdateRun {
    uint32_t serialNumber = 0;
    uint32_t build = 0; // the stored build; chosen by a step when 0 and no image path is given
    std::string birdPath;
    uint8_t moduleAddress = 0;
    uint32_t routerSerial = 0;
    bool overrideChecks = false;
    // the update chose the build itself; buildSource says from where ("the server's latest")
    bool implicitBuild = false;
    const char* buildSource = "";

    std::unique_ptr<UpdaterStore> store;
    UpdaterStoreItem history; // the device's history, when the store knows it
    bool known = false;       // the store knew the device at the start
    uint64_t started = 0;     // tick count once the store is open

    BirdFile bird;
    uint32_t imageBuild = 0; // the image's own build, else the chosen one

    // The device steps run only while err is tErrNone; the first error stays for the ending.
    tErr err = tErrNone;
    bool connected = false;
    linkType transport = USB;
    RunningFirmware running;
    TransferStage stage = TransferStage::Loader;
    bool answer = false; // what the update returns when a check ends it early
};

// What the history records as transferred: the stored build's file or the image path.
std::string _transferred_name(const UpdateRun& run) {
    return run.birdPath.empty() ? std::to_string(run.build) + ".bird" : run.birdPath;
}

bool _open_store(Updater& updater, UpdateRun& run) {
    run.store = Download_CreateStore(updater.display, updater.updaterDirectory, "Update_Firmware");
    if (!run.store)
        return updater.fail(ErrorKind::Permission);
    run.known = run.store->FindDevice(run.serialNumber, &run.history);
    if (run.known)
        Download_HistoryReadable(updater.display,
                                 run.history); // an unreadable history is not saved over
    run.started = tTime_GetMSTicks();
    return true;
}

bool _take_update_lock(Updater& updater, const UpdateRun& run, StoreLock& updateLock) {
    if (updateLock.TryAcquire())
        return true;
    if (updateLock.Busy())
        updater.display.message(Level::Error,
                                "Device %08X is busy: another Updater run is updating it; nothing "
                                "was done",
                                run.serialNumber);
    else
        updater.display.message(Level::Error, "Cannot create lock file %s: %s",
                                updateLock.Path().c_str(), updateLock.Error().c_str());
    return updater.fail(updateLock.Busy() ? ErrorKind::DeviceBusy : ErrorKind::Permission);
}

// The server's current build when it is stored, else what was last downloaded, else what was
// last transferred.
bool _choose_build(Updater& updater, UpdateRun& run) {
    if (!run.birdPath.empty())
        return true;
    UpdaterDisplayInterface& display = updater.display;
    bool unanswered = false; // the server could not be asked: the fallback says so
    run.implicitBuild = run.build == 0 || updater.updateOptions.latestChosen;
    if (run.build != 0)
        run.buildSource = "the server's latest, downloaded by -G";
    if (run.build == 0) {
        run.buildSource = "the server's latest";
        std::string serverBuild, firmware;
        unanswered = !UpdateServerRequest::QueryBuild(run.serialNumber, serverBuild, firmware,
                                                      updater.serverUrl.c_str());
        run.build = _build_from_text(serverBuild);
        if (run.build != 0) {
            const bool stored =
                run.known && run.history.HasBirdFile((std::to_string(run.build) + ".bird").c_str());
            if (!stored) {
                display.message(Level::Info, "New firmware is available.  Updater will proceed "
                                             "if valid firmware is found locally.");
                run.build = 0;
            }
        }
    }
    if (run.build == 0) {
        run.build = uint32_t(run.history.settings.GetInt("LATEST_DOWNLOAD", 0));
        if (run.build != 0) {
            display.message(Level::Info, "Updating with the Latest Download");
            run.buildSource = "the latest download";
        }
        if (run.build != 0 && unanswered)
            display.message(Level::Info,
                            "The update server %s could not be reached; using stored build %u "
                            "(the latest download) instead",
                            updater.serverUrl.c_str(), run.build);
    }
    if (run.build == 0) {
        run.build = uint32_t(run.history.settings.GetInt("LATEST_TRANSFER", 0));
        if (run.build != 0) {
            display.message(Level::Info, "Updating with the Latest Transfer");
            run.buildSource = "the latest transfer";
        }
        if (run.build != 0 && unanswered)
            display.message(Level::Info,
                            "The update server %s could not be reached; using stored build %u "
                            "(the latest transfer) instead",
                            updater.serverUrl.c_str(), run.build);
    }
    if (run.build == 0) {
        display.message(Level::Error, "Could not find valid build for this device.");
        return updater.fail(ErrorKind::ImageInvalid);
    }
    return true;
}

bool _load_and_gate_image(Updater& updater, UpdateRun& run) {
    // a plan sends nothing, and says so before anything else
    const char* action = updater.updateOptions.dryRun
                             ? "Dry run (nothing is sent to the device): planning"
                             : "Updating";
    ImageLoad load = updater.load_bird(action, run.birdPath, run.serialNumber, run.build, false);
    if (load.failure.kind == ErrorKind::ImageMismatch)
        return updater.fail(ErrorKind::ImageMismatch, -1, load.failure.message);
    if (!load.ok()) {
        const std::string fileName = std::to_string(run.build) + ".bird";
        if (run.birdPath.empty() && !(run.known && run.history.HasBirdFile(fileName.c_str()))) {
            updater.display.message(Level::Error,
                                    "Build %u is not stored for device %08X; download it first "
                                    "with -G -d %08X -b %u",
                                    run.build, run.serialNumber, run.serialNumber, run.build);
            return updater.fail(ErrorKind::ImageInvalid, -1,
                                "build " + std::to_string(run.build) + " is not stored for " +
                                    UpdaterStore::DeviceName(run.serialNumber));
        }
        return updater.fail(ErrorKind::ImageInvalid);
    }
    run.bird = std::move(load.image);
    if (!LoadBird_PassesGate(updater.display, run.bird, ImageUse::Update,
                             "Failed to load bird file"))
        return updater.fail(ErrorKind::ImageInvalid);
    updater.result.image = run.bird.filePath;
    run.imageBuild = run.bird.GetBuild() != 0 ? run.bird.GetBuild() : run.build;
    return true;
}

// An image with a serial-number block is made for this device by writing its number there.
bool _patch_serial_number(Updater& updater, UpdateRun& run) {
    if (!run.bird.hasSerialNumberBlock)
        return true;
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!run.bird.ReplaceSerialNumber(run.serialNumber)) {
        Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
        return updater.fail(ErrorKind::ImageInvalid, -1,
                            "Unable to write the serial number into the image");
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    return true;
}

// Through the router: the device's bus address (found on the router's network when not
// given), then the router's link, then the device behind it. False when the update ends here.
bool _connect_through_router(Updater& updater, UpdateRun& run, Module& device) {
    UpdaterDisplayInterface& display = updater.display;
    if (run.moduleAddress == 0) {
        uint8_t address = _find_bus_address(updater, run.serialNumber, run.routerSerial);
        if (address == 0)
            return updater.fail(ErrorKind::DeviceNotFound);
        device.setModuleAddress(address);
    }
    Module router(0, uint8_t(0));
    run.err = Discover_DisableEther(router, display);
    if (run.err != tErrNone) {
        updater.fail(ErrorKind::Internal, run.err);
        return true;
    }
    tErr err = tErrNone;
    if (updater.connectSpec != nullptr) {
        run.transport = static_cast<linkType>(updater.connectSpec->type);
        err = router.connectFromSpec(*updater.connectSpec);
    } else {
        err = router.connect(USB, run.routerSerial);
        if (err == tErrNotFound) {
            run.transport = TCPIP;
            err = router.connect(TCPIP, run.routerSerial);
        }
    }
    if (err != tErrNone) {
        display.message(Level::Error, "Failed to connect to link module [%08X]", run.routerSerial);
        return updater.fail(_connect_failure_kind(err), err);
    }
    run.err = device.connectThroughLinkModule(&router);
    if (run.err != tErrNone) {
        display.message(Level::Error, "Failed to connect to module [%08X]", run.serialNumber);
        updater.fail(_connect_failure_kind(run.err), run.err);
    }
    // the router's module goes; the device keeps its own hold on the shared link
    return true;
}

// A USB device that was found but whose link did not come up: busy when another program
// holds it; when it opens, it did not answer (or its I/O failed) on the link.
void _usb_connect_failure(Updater& updater, UpdateRun& run) {
    const tErr probe = tDiscovery_ProbeUSB(run.serialNumber);
    ErrorKind kind = ErrorKind::DeviceLost;
    const char* what = "was found on USB, but went away";
    if (probe == tErrBusy) {
        kind = ErrorKind::DeviceBusy;
        what = "is busy: found on USB, but another program holds it";
    } else if (probe == tErrNone) {
        kind = ErrorKind::NoResponse;
        what = "was found on USB and opens, but did not answer on its link";
    } else if (probe == tErrPermission) {
        kind = ErrorKind::Permission;
        what = "was found on USB, but access to it is denied";
    }
    char text[160];
    std::snprintf(text, sizeof text, "device %08X %s", run.serialNumber, what);
    std::string shown = text;
    if (kind == ErrorKind::DeviceLost)
        shown += std::string(" (") + tError_GetErrorDescription(probe) + ")";
    updater.display.message(Level::Error, "%s", shown.c_str());
    updater.fail(kind, run.err, shown);
}

void _connect_directly(Updater& updater, UpdateRun& run, Module& device) {
    if (updater.connectSpec != nullptr) {
        run.transport = static_cast<linkType>(updater.connectSpec->type);
        run.err = device.connectFromSpec(*updater.connectSpec);
    } else {
        run.err = device.connect(USB, run.serialNumber);
        if (run.err == tErrNotFound) {
            run.transport = TCPIP;
            run.err = device.connect(TCPIP, run.serialNumber);
        }
    }
    if (run.err != tErrNone) {
        updater.display.message(Level::Error, "Failed to connect to module [%08X]",
                                run.serialNumber);
        ErrorKind kind = _connect_failure_kind(run.err);
        // on USB it was there, and the link did not come up: opening the device once more
        // tells a device another program holds from one that opens but does not answer
        if (run.transport == USB && kind == ErrorKind::DeviceNotFound && run.err != tErrNotFound) {
            _usb_connect_failure(updater, run);
            return;
        }
        updater.fail(kind, run.err);
    }
}

// A connection that fails leaves run.err set and the run going (its ending says what
// happened); false only when the update ends here.
bool _connect(Updater& updater, UpdateRun& run, Module& device) {
    run.err = Discover_DisableEther(device, updater.display);
    if (run.err != tErrNone)
        updater.fail(ErrorKind::Internal, run.err);
    if (run.err == tErrNone) {
        if (run.routerSerial != 0) {
            if (!_connect_through_router(updater, run, device))
                return false;
        } else {
            _connect_directly(updater, run, device);
        }
        run.connected = run.err == tErrNone;
    }
    if (run.err == tErrNone && InterruptionRequested())
        run.err = tErrCancel;
    return true;
}

void _read_what_runs(Updater& updater, UpdateRun& run, Module& device) {
    if (!run.connected)
        return;
    run.running = _read_running_firmware(device);
    updater.result.buildBefore = run.running.build;
}

// The site policy for the device's model (the image's when the device does not say): a
// refused build ends the update before anything is sent. A dry run shows the verdict.
bool _policy_allows(Updater& updater, UpdateRun& run, Module& device) {
    if (updater.sitePolicy.Empty())
        return true;
    UpdaterDisplayInterface& display = updater.display;
    const std::string model =
        run.running.model.empty() ? FirmwareSignature_Model(run.bird) : run.running.model;
    const SitePolicy::Verdict verdict = updater.sitePolicy.Judge(model, run.imageBuild);
    if (verdict.allowed) {
        if (updater.updateOptions.dryRun)
            display.message(Level::Info, "Site policy allows build %u on %s%s%s", run.imageBuild,
                            model.empty() ? "an unknown model" : model.c_str(),
                            verdict.rules.empty() ? " (no rule for it)" : ": ",
                            verdict.rules.c_str());
        return true;
    }
    display.message(Level::Error, "%08X: the site policy refuses it: %s; nothing was sent",
                    run.serialNumber, verdict.reason.c_str());
    if (updater.updateOptions.dryRun) {
        updater.result.plan = "policy refused";
        _show_plan(display, run.serialNumber, run.running, run.imageBuild, run.bird.GetVersion(),
                   updater.result.plan);
    }
    device.disconnect();
    run.answer = updater.fail(ErrorKind::PolicyRefused, -1, "site policy: " + verdict.reason);
    return false;
}

// Image and device must belong together. A dry run, and with --skip-current a device that
// already runs the build, end here with run.answer; an older or the same build is said before
// the run goes on.
bool _validate_plan(Updater& updater, UpdateRun& run, Module& device) {
    UpdaterDisplayInterface& display = updater.display;
    const RunningFirmware& running = run.running;
    const char* relation = _build_relation(running.build, run.imageBuild);
    const bool modelDiffers =
        run.connected && !running.model.empty() && !run.bird.ValidateModel(running.model.c_str());

    tErr queryError = tErrNone;
    if (!run.overrideChecks && run.connected &&
        !_validate_birdfile(display, run.bird, device, run.serialNumber, &queryError)) {
        if (queryError != tErrNone) {
            // the device went quiet or away between the connection and this read
            const bool lost = queryError != tErrTimeout && queryError != tErrNotReady;
            display.message(Level::Error, "Device [%08X] %s its serial number: %s",
                            run.serialNumber, lost ? "was lost while reading" : "did not answer",
                            tError_GetErrorDescription(queryError));
            run.answer =
                updater.fail(lost ? ErrorKind::DeviceLost : ErrorKind::NoResponse, queryError);
            device.disconnect();
            return false;
        }
        display.message(Level::Error, "Birdfile failed validation");
        if (updater.updateOptions.dryRun && modelDiffers) {
            updater.result.plan = "model mismatch";
            _show_plan(display, run.serialNumber, running, run.imageBuild, run.bird.GetVersion(),
                       updater.result.plan);
        }
        run.answer = updater.fail(ErrorKind::ImageMismatch);
        return false;
    }

    if (run.connected && !_policy_allows(updater, run, device))
        return false;
    if (run.connected && run.implicitBuild && !updater.updateOptions.allowOlder &&
        running.build != 0 && run.imageBuild != 0 && run.imageBuild < running.build) {
        display.message(Level::Error,
                        "%08X runs build %u; build %u, %s, is older: nothing was sent. Name it "
                        "with -b %u, or give --allow-older, to install it",
                        run.serialNumber, running.build, run.imageBuild, run.buildSource,
                        run.imageBuild);
        if (updater.updateOptions.dryRun) {
            updater.result.plan = "downgrade refused";
            _show_plan(display, run.serialNumber, running, run.imageBuild, run.bird.GetVersion(),
                       updater.result.plan);
        }
        device.disconnect();
        run.answer =
            updater.fail(ErrorKind::DowngradeRefused, -1,
                         "build " + std::to_string(run.imageBuild) + " (" + run.buildSource +
                             ") is older than the running build " + std::to_string(running.build) +
                             "; -b or --allow-older installs it");
        return false;
    }
    if (run.connected && updater.updateOptions.dryRun) {
        std::string plan = relation;
        if (modelDiffers)
            plan += ", model mismatch overridden";
        updater.result.plan = plan;
        updater.result.buildAfter = run.imageBuild;
        _show_plan(display, run.serialNumber, running, run.imageBuild, run.bird.GetVersion(), plan);
        device.disconnect();
        run.answer = true;
        return false;
    }
    if (run.connected && updater.updateOptions.skipCurrent && running.build != 0 &&
        running.build == run.imageBuild) {
        display.message(Level::Info, "%08X already runs build %u; nothing to do (--skip-current)",
                        run.serialNumber, running.build);
        updater.result.note = "already runs build " + std::to_string(running.build) + "; skipped";
        updater.result.buildAfter = running.build;
        updater.result.current = true;
        device.disconnect();
        run.answer = true;
        return false;
    }
    if (run.connected && running.build != 0 && run.imageBuild != 0 &&
        run.imageBuild <= running.build) {
        if (run.imageBuild < running.build) {
            display.message(Level::Error, "%08X runs build %u; installing older build %u",
                            run.serialNumber, running.build, run.imageBuild);
        } else {
            display.message(Level::Error, "%08X runs build %u; installing the same build again",
                            run.serialNumber, running.build);
        }
    }
    return true;
}

void _send_loader(Updater& updater, UpdateRun& run, Module& device) {
    if (run.err != tErrNone) {
        run.stage = TransferStage::Connect;
        return;
    }
    run.err = _transfer_loader(updater.display, device, run.bird);
    if (run.err != tErrNone && run.err != tErrCancel)
        updater.fail(ErrorKind::TransferFailed, run.err,
                     std::string("loader transfer failed: ") + tError_GetErrorText(run.err));
}

// A device that restarted into its loader may come back as a new USB device.
void _reconnect_to_loader(Updater& updater, UpdateRun& run, Module& device) {
    if (run.err != tErrNone)
        return;
    run.stage = TransferStage::Firmware;
    if (device.isConnected())
        return;
    device.disconnect();
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        if (InterruptionRequested()) {
            run.err = tErrCancel;
            break;
        }
        // the context is shared by every link of the process: only a run that owns it
        // alone may replace it
        if (attempt % 3 == 0 && updater.refreshUsbContext) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Vellicore_libusb_exit();
        }
        device.disconnect(); // a link left by a failed attempt
        device.discoverAndConnect(USB, run.serialNumber);
        if (device.isConnected())
            break;
        tTime_MSSleep(kReconnectPauseMs);
    }
    if (run.err == tErrNone && !device.isConnected()) {
        run.stage = TransferStage::LoaderLost; // the firmware transfer below fails
        updater.fail(ErrorKind::DeviceLost, tErrNotFound,
                     "the device did not come back after its loader started");
    }
}

void _send_firmware(Updater& updater, UpdateRun& run, Module& device) {
    bool rebootSent = false;
    if (run.err == tErrNone) {
        run.err = Update_TransferFirmware(updater.display, device, run.bird, run.routerSerial != 0,
                                          updater.ueiBytesLoad, &rebootSent);
        if (run.err != tErrNone && run.err != tErrCancel)
            updater.fail(ErrorKind::TransferFailed, run.err,
                         std::string("firmware transfer failed: ") + tError_GetErrorText(run.err));
    }
    if (rebootSent)
        run.stage = TransferStage::Reboot;
}

// A run that did not finish: the line that explains where the device was left, and for a
// stopped run its LAST_ATTEMPT. Returns false.
bool _report_unfinished(Updater& updater, UpdateRun& run) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(run.err));
    if (run.stage == TransferStage::Connect && run.err != tErrCancel)
        return false; // the connection's own error line said it
    const std::string state =
        _explain_ending(updater.display, run.serialNumber, run.stage, run.err);
    if (run.err == tErrCancel) {
        updater.fail(ErrorKind::TransferFailed, tErrCancel,
                     std::string("stopped by ") + InterruptionSignalName() + ": " + state);
        if (run.known)
            History_RecordAttempt(updater.display, run.history, _transferred_name(run), state);
    }
    return false;
}

// LATEST_TRANSFER, only for a device the store knew at the start, and the update's time.
// False when the history could not be saved: the device runs the new firmware, but scripts
// must still learn that the store is stale.
bool _record_transfer(Updater& updater, UpdateRun& run) {
    UpdaterDisplayInterface& display = updater.display;
    bool historySaved = true, stopped = false;
    std::string why;
    if (run.known) {
        StoreLock lock(StoreLock::DevicePath(run.history.basePath, run.history.entryName));
        historySaved = History_LockStore(display, run.history, lock);
        stopped = lock.Stopped();
        if (historySaved) {
            historySaved = DeviceStore_SaveHistory(run.history,
                                                   {{"LATEST_TRANSFER", _transferred_name(run)},
                                                    {"LAST_TRANSFER_DATE", History_TimeText()}},
                                                   why);
            if (!historySaved)
                display.message(Level::Error, "Failed to save history %s", why.c_str());
        }
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(Level::Info, "Update time: %.4f sec",
                    double(tTime_GetMSTicks() - run.started) / 1000.0);
    if (historySaved)
        return true;
    display.message(Level::Error,
                    "Warning: %08X runs the new firmware, but its history was not updated "
                    "(a later -U may choose an older build)",
                    run.serialNumber);
    if (stopped)
        return updater.fail(ErrorKind::Interrupted, tErrCancel,
                            std::string("stopped by ") + InterruptionSignalName() +
                                " while waiting for the store lock: history not saved");
    return updater.fail(ErrorKind::Permission, tErrIO, "history not saved: " + why);
}

void _record_verify(Updater& updater, UpdateRun& run, const std::string& value) {
    if (!run.known)
        return;
    std::string why;
    StoreLock lock(StoreLock::DevicePath(run.history.basePath, run.history.entryName));
    if (History_LockStore(updater.display, run.history, lock) &&
        !DeviceStore_SaveHistory(run.history, {{"LAST_VERIFY", value}}, why))
        updater.display.message(Level::Error, "Failed to save history %s", why.c_str());
}

// The device restarted: does it run what it was given? LAST_VERIFY records the answer; with
// --no-verify it records that nobody looked.
bool _verify_and_record(Updater& updater, UpdateRun& run, uint8_t moduleAddress) {
    if (!updater.updateOptions.verify) {
        updater.display.message(Level::Error,
                                "Warning: %08X was not verified (--no-verify): it was given build "
                                "%u and rebooted, but what it runs now was not read back",
                                run.serialNumber, run.imageBuild);
        updater.result.note = "not verified (--no-verify)";
        _record_verify(updater, run, "not checked " + History_TimeText() + " (--no-verify)");
        return true;
    }
    const bool verified = updater.Verify_Running_Build(
        run.serialNumber, run.imageBuild, moduleAddress, run.transport, run.routerSerial);
    updater.result.verified = verified;
    const char* state = verified                                        ? "ok "
                        : updater.failure.code == tErrCancel            ? "stopped "
                        : updater.failure.kind == ErrorKind::DeviceLost ? "not back "
                                                                        : "failed ";
    _record_verify(updater, run, state + History_TimeText());
    return verified;
}

} // namespace

bool Updater::_update_firmware(uint32_t serialNumber, uint32_t build, const std::string& birdPath,
                               uint8_t moduleAddress, uint32_t routerSerial, bool overrideChecks) {
    if (serialNumber == 0) {
        display.message(Level::Error, "Update command must specify the specific device");
        return fail(ErrorKind::Usage);
    }
    UpdateRun run;
    run.serialNumber = serialNumber;
    run.build = build;
    run.birdPath = birdPath;
    run.moduleAddress = moduleAddress;
    run.routerSerial = routerSerial;
    run.overrideChecks = overrideChecks;
    if (!_open_store(*this, run))
        return false;
    // one update of a device at a time: a second run leaves the device to the first
    StoreLock updateLock(StoreLock::UpdatePath(updaterDirectory, serialNumber));
    if (!_take_update_lock(*this, run, updateLock))
        return false;
    // and one at a time on this host, whichever store a run uses
    StoreLock hostLock(StoreLock::HostUpdatePath(serialNumber));
    if (!_take_update_lock(*this, run, hostLock))
        return false;
    if (!_choose_build(*this, run) || !_load_and_gate_image(*this, run) ||
        !_patch_serial_number(*this, run))
        return false;

    // from here on a first SIGINT or SIGTERM stops at the next safe point
    InterruptionScope stoppable;
    Interruption_SetSuddenEnd("Ended at once: the device still runs its old firmware\n");
    Module device(moduleAddress, uint8_t(0));
    if (!_connect(*this, run, device))
        return false;
    _read_what_runs(*this, run, device);
    if (!_validate_plan(*this, run, device))
        return run.answer;
    Interruption_SetSuddenEnd(
        "Ended at once: the device may be left in the middle of a transfer\n");
    _send_loader(*this, run, device);
    _reconnect_to_loader(*this, run, device);
    _send_firmware(*this, run, device);
    if (run.err != tErrNone)
        return _report_unfinished(*this, run);
    device.disconnect();
    result.buildAfter = run.imageBuild;
    Interruption_SetSuddenEnd("Ended at once: the device was updated and restarted; its history "
                              "may not record it\n");

    if (!_record_transfer(*this, run))
        return false;
    return _verify_and_record(*this, run, device.getModuleAddress());
}
