// Fleets: many devices updated in one run. The devices are chosen from what discovery finds
// (every one, or those named), narrowed by model, and each is handed to its own Updater,
// which runs the single-device update for it; a few devices are worked on at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "UpdateReport.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "tDefs.h"

// What the user asked of a fleet run.
struct FleetRequest {
    bool all = false;                 // every device discovery finds
    std::vector<uint32_t> devices;    // else exactly these, in this order
    std::string model;                // only devices of this model name ("" for any)
    std::vector<linkType> transports; // searched in this order; empty: USB, then TCPIP
    uint32_t router = 0;              // also the devices behind this router
    uint32_t jobs = 4;                // devices worked on at the same time
    std::string build;                // "" or "0": each device's own choice
    bool download = false;            // -G: download the build for each device first
    std::string birdPath;             // -f: this image for every device (of its model)
    bool overrideChecks = false;
    bool ueiBytesLoad = true;
    Updater::UpdateOptions updateOptions;
    SitePolicy sitePolicy; // every device's update applies it
    // Rollout: the first `canary` devices (in list order) first, the others only when each of
    // them succeeded; no new device once `maxFailures` failed. 0: off.
    uint32_t canary = 0;
    uint32_t maxFailures = 0;
    // signed firmware, as for a single device
    std::vector<std::string> trustedKeyFiles;
    std::string trustedKeysDir = VC_TRUSTED_KEYS_DIR;
    bool allowUnsigned = false;
};

enum class FleetOutcome {
    Pending,       // not run yet
    Updated,       // the new build went in
    Current,       // it ran the chosen build already; left alone
    Planned,       // dry run: nothing was sent
    ModelMismatch, // the image is for another model; left alone
    Failed,
    NotStarted, // the rollout halted before it: never touched (error kind halted)
};

// One device of the run: how it is reached, and what became of it.
struct FleetDevice {
    uint32_t serial = 0;
    std::string model;            // display name, "" when unknown
    linkType transport = INVALID; // USB or TCPIP; for a bus device the router's
    uint32_t routerSerial = 0;    // reached through this router, 0 for a direct device
    uint8_t busAddress = 0;       // behind a router: its bus address
    uint32_t discoveredBuild = 0; // what discovery read, 0 when unknown
    bool found = true;            // false: named with --devices, but discovery did not find it
    bool otherModel = false;      // named with --devices, but not of the --model asked for
    linkSpec spec{};              // how discovery reached it (for a bus device: its router)
    bool haveSpec = false;

    FleetOutcome outcome = FleetOutcome::Pending;
    DeviceResult result; // what the single-device update recorded
    std::string shown;   // the error lines shown for it, joined by "; "
};

// "updated", "current", "planned", "model mismatch", "failed", "not started" ("pending"
// before the run).
const char* FleetOutcome_Name(FleetOutcome outcome);
// "USB", "TCPIP", or "via RRRRRRRR" for a device behind a router.
std::string FleetDevice_TransportText(const FleetDevice& device);

// Finds the devices of the request with `updater`'s discovery (direct devices on each
// transport in order, then those behind the router), one entry per serial number: a device
// seen twice keeps its first sighting. Devices named with --devices that were not found get
// an entry with found false; devices named of another model an entry with otherModel true
// (left alone by Fleet_Update, with outcome "model mismatch"); other devices of another model
// are left out.
std::vector<FleetDevice> Fleet_Select(Updater& updater, const FleetRequest& request);

// Gives each device a display of its own: called once per device (its index in the list and
// its serial number) from the worker that updates it; the display must stay valid until
// `done` is called for that device.
struct FleetDisplays {
    std::function<UpdaterDisplayInterface&(size_t index, uint32_t serial)> open;
    // The device's work ended (its outcome is set); returns the error lines shown for it.
    std::function<std::string(size_t index)> done;
};

// Updates every device of the list that was found, at most request.jobs at once, and fills
// in its outcome and result. With request.canary the first devices go first and the others
// only after all of them succeeded; with request.maxFailures no device starts once that many
// failed. A device that is not started gets the outcome NotStarted and the error kind Halted
// with the reason. Devices behind one router are updated one after the other (they
// share its bus), the router itself last. Each device is updated by exactly one worker, with
// an Updater of its own on serverUrl and updaterDirectory.
void Fleet_Update(const FleetRequest& request, std::vector<FleetDevice>& devices,
                  const std::string& serverUrl, const std::string& updaterDirectory,
                  const FleetDisplays& displays);

// Called once the list of devices is complete, with the list (no outcome set yet) and a
// display that is safe to use while workers run. Devices already in work go on meanwhile.
using FleetSelected =
    std::function<void(const std::vector<FleetDevice>& devices, UpdaterDisplayInterface& display)>;

// Fleet_Select, then `selected`, then Fleet_Update of the devices (none when the list is
// empty); returns the list with the outcomes. With --all and no router the two overlap: each
// device discovery reports goes to a worker at once (after its query), so the updates run
// within discovery's reply window instead of after it; the list keeps the order in which the
// devices were reported, and the displays may be opened before `selected` is called.
std::vector<FleetDevice> Fleet_Run(Updater& updater, const FleetRequest& request,
                                   const FleetDisplays& displays, const FleetSelected& selected);
