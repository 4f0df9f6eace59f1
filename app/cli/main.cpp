// Entry point: parse, print the version, make sure the updater directory exists, then run
// at most the fingerprint, the get, and one of discover, update, list builds and list local
// builds. Exit status 0 or 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CLI_Display.h"
#include "Log.h"
#include "Parameters.h"
#include "Printers.h"
#include "Updater.h"
#include "path.h"
#include "tDirectory.h"

namespace {

const size_t sHomeBufferSize = 2048;

// Turns params.baseDirectory into the updater directory and creates it. Returns false after
// reporting when that fails.
bool prepareUpdaterDirectory(UpdaterDisplayInterface& display, Parameters& params) {
    if (params.baseDirectory.empty()) {
        char home[sHomeBufferSize];
        tErr e = tDirectory_GetHomeDirectory(home, sizeof home);
        if (e != tErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedtDirectory_GetHomeDirectory()==> %d\n",
                     static_cast<int>(e));
            return false;
        }
        params.baseDirectory = BuildPath(home, ".tornvale", nullptr);
    }
    params.baseDirectory = BuildPath(params.baseDirectory.c_str(), "updater", nullptr);
    if (tDirectory_Ensure(params.baseDirectory.c_str(), 0755) != tErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Could not find updater directory at %s",
                        params.baseDirectory.c_str());
        return false;
    }
    return true;
}

// -N: returns the pending status, or -1 when the run must end with 1 at once.
int runFingerprint(Updater& updater, UpdaterDisplayInterface& display, const Parameters& p) {
    if (p.serialPort.empty()) {
        display.message(UpdaterDisplayInterface::Error,
                        "Must specify the serial port used for connecting");
        return -1;
    }
    Fingerprint fingerprint{};
    if (updater.Get_Fingerprint(fingerprint, p.serialPort, RECOVERY_PLACEHOLDER_SERIAL, p.birdFile,
                                p.baud, true)) {
        _display_fingerprint(display, fingerprint);
        return 0;
    }
    display.message(UpdaterDisplayInterface::Error, "Got no response from chip");
    return 1;
}

// -G: returns the pending status, or -1 when the run must end with 1 at once. A downloaded
// build replaces params.build, so an update in the same run transfers exactly that build.
int runGet(Updater& updater, UpdaterDisplayInterface& display, Parameters& p) {
    if (p.device == 0) {
        display.message(UpdaterDisplayInterface::Error, "-G must specify a specific device via -d");
        display.message(UpdaterDisplayInterface::Error, "--help for usage information");
        return -1;
    }
    display.message(UpdaterDisplayInterface::Info,
                    "Retrieving firmware for device with serial number %08X", p.device);
    if (p.build.empty()) {
        display.message(UpdaterDisplayInterface::Info, "No build specified");
        display.message(UpdaterDisplayInterface::Info, "Using Latest build");
    } else {
        display.message(UpdaterDisplayInterface::Info, "Retrieving firmware build %s",
                        p.build.c_str());
    }
    uint32_t got = updater.Download_Firmware(p.device, p.build, p.overrideChecks, false);
    if (got == 0)
        return 1;
    p.build = std::to_string(got);
    return 0;
}

int runDiscover(Updater& updater, UpdaterDisplayInterface& display, const Parameters& p) {
    uint32_t type = 0;
    if (p.transportGiven && p.transport != TRANSPORT_RECOVER)
        type = static_cast<uint32_t>(p.transport);
    if (p.router != 0) {
        display.message(UpdaterDisplayInterface::Info,
                        "Searching for Vellicore Network devices connected to %08X", p.router);
        std::vector<DeviceInfo> found =
            updater.Discover_VCNetwork_Devices(p.router, static_cast<linkType>(type));
        _display_device_list(display, found, type);
        return 0;
    }
    display.message(UpdaterDisplayInterface::Info, "Searching for Vellicore devices");
    // without -t only USB is searched
    if (type == 0)
        type = USB;
    _display_device_list(display, updater.Discover_Devices(static_cast<linkType>(type)), type);
    return 0;
}

int runUpdate(Updater& updater, UpdaterDisplayInterface& display, const Parameters& p) {
    uint32_t build = 0;
    if (!p.build.empty())
        build = static_cast<uint32_t>(strtoul(p.build.c_str(), nullptr, 10));
    updater.Set_UEIBytes_Load(p.ueiBytesLoad);
    if (p.transport == TRANSPORT_RECOVER) {
        return updater.Recover_Firmware(p.serialPort, build, p.baud, p.device, p.birdFile,
                                        p.overrideChecks)
                   ? 0
                   : 1;
    }
    if (p.device == 0) {
        display.message(UpdaterDisplayInterface::Error,
                        "Must specify the specific device to be updated");
        return 1;
    }
    return updater.Update_Firmware(p.device, build, p.birdFile, p.moduleAddress, p.router,
                                   p.overrideChecks)
               ? 0
               : 1;
}

int runListBuilds(Updater& updater, UpdaterDisplayInterface& display, const Parameters& p,
                  bool local) {
    if (p.device == 0) {
        display.message(UpdaterDisplayInterface::Error,
                        local ? "Error must supply a serial number for the List Local Builds "
                                "command"
                              : "Error must supply a serial number for the List Builds command");
        _display_usage(false, false);
        return 1;
    }
    Updater::BuildMap builds =
        local ? updater.Get_BuildListLocal(p.device) : updater.Get_BuildList(p.device);
    _display_builds(display, builds, p.device);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // start-up
    Parameters params;
    CLI_Display display;
    Log::SetOutput(stderr);

    // options
    if (_get_params(display, argc, argv, &params) != 0) {
        _display_app_version(display);
        _display_usage(false, false);
        return 1;
    }
    _display_app_version(display);

    // help, or nothing to do
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_COMMAND)) {
        _display_usage(params.debugMaskGiven, params.fullUsage);
        return 0;
    }

    if (!prepareUpdaterDirectory(display, params))
        return 1;
    Updater updater(params.serverUrl, params.baseDirectory, display);

    int pending = 0;
    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        pending = runFingerprint(updater, display, params);
        if (pending < 0)
            return 1;
    }
    if (params.commands.IsSet(CMD_GET)) {
        pending = runGet(updater, display, params);
        if (pending < 0)
            return 1;
    }

    // the first of these decides the run
    if (params.commands.IsSet(CMD_DISCOVER))
        return runDiscover(updater, display, params);
    if (params.commands.IsSet(CMD_UPDATE))
        return runUpdate(updater, display, params);
    if (params.commands.IsSet(CMD_LIST_BUILDS))
        return runListBuilds(updater, display, params, false);
    if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        return runListBuilds(updater, display, params, true);
    }
    return pending;
}
