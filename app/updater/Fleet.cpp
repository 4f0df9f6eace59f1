// Fleet runs: choosing the devices from discovery, and the workers that update them.
#include "Fleet.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "BoundedWorkers.h"
#include "Interruption.h"
#include "Log.h"
#include "SerializedDisplay.h"
#include "Updater_internal.h"
#include "unix_time.h"

namespace {

// A discovered device's entry: behind the router when one is given, else reached through
// the specifier discovery gave.
FleetDevice _fleet_device(const DeviceInfo& info, uint32_t router) {
    FleetDevice device;
    device.serial = info.spec.serialNumber;
    device.model = info.spec.model != 0 ? info.ModelName() : "";
    device.transport = static_cast<linkType>(info.spec.type);
    device.routerSerial = router;
    device.busAddress = router != 0 ? static_cast<uint8_t>(info.i2cAddress) : 0;
    device.discoveredBuild = info.build;
    if (router == 0) {
        device.spec = info.spec;
        device.haveSpec = true;
    }
    return device;
}

// Adds a discovered device unless its serial number is listed already (the first sighting
// wins: the transports are searched in the order the user gave).
void _add_device(std::vector<FleetDevice>& devices, const DeviceInfo& info, uint32_t router) {
    for (const FleetDevice& d : devices) {
        if (d.serial == info.spec.serialNumber)
            return;
    }
    devices.push_back(_fleet_device(info, router));
}

// The transports searched: those asked for, else USB and then TCP/IP.
std::vector<linkType> _transports(const FleetRequest& request) {
    if (request.transports.empty())
        return {USB, TCPIP};
    return request.transports;
}

bool _model_matches(const FleetRequest& request, const FleetDevice& device) {
    return request.model.empty() || device.model == request.model;
}

// A device whose download or update would begin after the run was asked to stop is left as
// it is: true after saying so and recording it.
bool _stopped_before_start(Updater& updater, UpdaterDisplayInterface& display) {
    if (!InterruptionRequested())
        return false;
    display.message(UpdaterDisplayInterface::Error, "not started: the run was stopped by %s",
                    InterruptionSignalName());
    updater.fail(ErrorKind::TransferFailed, tErrCancel,
                 std::string("not started: the run was stopped by ") + InterruptionSignalName());
    return true;
}

// The worker's part for one device: the download when asked, then the single-device update;
// the outcome from what the update recorded.
void _update_one(const FleetRequest& request, FleetDevice& device, const std::string& serverUrl,
                 const std::string& updaterDirectory, UpdaterDisplayInterface& display,
                 bool shareUsb) {
    Updater updater(serverUrl, updaterDirectory, display);
    updater.Set_UEIBytes_Load(request.ueiBytesLoad);
    updater.updateOptions = request.updateOptions;
    updater.sitePolicy = request.sitePolicy;
    updater.trustedKeyFiles = request.trustedKeyFiles;
    updater.trustedKeysDir = request.trustedKeysDir;
    updater.allowUnsigned = request.allowUnsigned;
    updater.updateOptions.skipCurrent = true;
    // the discovered specifier: a connect by serial number would search again, and
    // searches at the same time take each other's replies
    updater.connectSpec = device.haveSpec ? &device.spec : nullptr;
    updater.refreshUsbContext = !shareUsb;
    updater.Reset_Report(device.serial);
    const uint64_t started = tTime_GetMSTicks();

    std::string build = request.build;
    bool ok = !_stopped_before_start(updater, display);
    if (ok && request.download) {
        const uint32_t got =
            updater.Download_Firmware(device.serial, build, request.overrideChecks, false);
        if (got == 0) {
            ok = false;
            if (!updater.failure.failed())
                updater.fail(ErrorKind::ServerError);
        } else {
            build = std::to_string(got);
            // what the update records stands alone, as for a single device: an update that
            // fails is not reported on the build that was only downloaded
            updater.result.buildAfter = 0;
            updater.result.image.clear();
        }
    }
    if (ok && request.download)
        ok = !_stopped_before_start(updater, display);
    if (ok) {
        const uint32_t number = build.empty() ? 0 : uint32_t(strtoul(build.c_str(), nullptr, 10));
        ok = updater.Update_Firmware(device.serial, number, request.birdPath, device.busAddress,
                                     device.routerSerial, request.overrideChecks);
    }

    device.result = updater.result;
    device.result.ok = ok;
    device.result.durationS = double(tTime_GetMSTicks() - started) / 1000.0;
    if (device.result.buildBefore == 0)
        device.result.buildBefore = device.discoveredBuild;
    if (!ok && !updater.failure.failed())
        updater.fail(ErrorKind::Internal);
    device.result.error = updater.failure;
    if (ok) {
        if (device.result.current)
            device.outcome = FleetOutcome::Current;
        else if (request.updateOptions.dryRun)
            device.outcome = FleetOutcome::Planned;
        else
            device.outcome = FleetOutcome::Updated;
    } else {
        // an image for another model says so with its own lines; one that holds another
        // build than its name (a message of its own) is a failure of the store
        device.outcome =
            updater.failure.kind == ErrorKind::ImageMismatch && updater.failure.message.empty()
                ? FleetOutcome::ModelMismatch
                : FleetOutcome::Failed;
    }
    Log::log(DEBUG_Updater, "Fleet: %08X %s after %.1f s\n", device.serial,
             FleetOutcome_Name(device.outcome), device.result.durationS);
}

// The rollout's brake: once it is pulled (a canary failed, or too many devices did), no
// device starts any more; devices at work finish.
class RolloutBrake {
  public:
    explicit RolloutBrake(uint32_t maxFailures) : maxFailures_(maxFailures) {}

    // False, with the reason, once the rollout halted.
    bool mayStart(std::string& why) {
        std::lock_guard<std::mutex> hold(lock_);
        why = reason_;
        return reason_.empty();
    }
    // Counts a finished device's failure; the failure that reaches the cap halts the rollout.
    void finished(const FleetDevice& device) {
        if (!_failed(device))
            return;
        std::lock_guard<std::mutex> hold(lock_);
        ++failures_;
        if (maxFailures_ != 0 && failures_ >= maxFailures_ && reason_.empty())
            reason_ = std::to_string(failures_) + " device" + (failures_ == 1 ? "" : "s") +
                      " failed (--max-failures " + std::to_string(maxFailures_) + ")";
    }
    void halt(const std::string& why) {
        std::lock_guard<std::mutex> hold(lock_);
        if (reason_.empty())
            reason_ = why;
    }

    static bool _failed(const FleetDevice& d) {
        return d.outcome == FleetOutcome::Failed || d.outcome == FleetOutcome::ModelMismatch;
    }

  private:
    std::mutex lock_;
    uint32_t maxFailures_;
    uint32_t failures_ = 0;
    std::string reason_;
};

// A device the rollout did not start: untouched, with the reason.
void _not_started(FleetDevice& device, const std::string& why) {
    device.outcome = FleetOutcome::NotStarted;
    device.result = DeviceResult();
    device.result.serial = device.serial;
    device.result.buildBefore = device.discoveredBuild;
    device.result.error.kind = ErrorKind::Halted;
    device.result.error.message = "not started, the rollout halted: " + why;
}

// One device through its worker: its display opened, the update, the lines it showed.
void _work_on(const FleetRequest& request, FleetDevice& device, size_t index,
              const std::string& serverUrl, const std::string& updaterDirectory,
              const FleetDisplays& displays, bool shareUsb) {
    UpdaterDisplayInterface& display = displays.open(index, device.serial);
    _update_one(request, device, serverUrl, updaterDirectory, display, shareUsb);
    device.shown = displays.done(index);
}

// The devices of an --all run in the order discovery reports them, and the workers' queue. A
// worker takes a copy of the next device and hands it back when done, so the list can be
// read while devices are in work.
class FleetFeed {
  public:
    explicit FleetFeed(const FleetRequest& request) : request_(request) {}

    // Adds the device unless its serial number was reported already (the first sighting
    // wins) or it is of another model than the one asked for.
    void add(const linkSpec& spec) {
        DeviceInfo info;
        info.spec = spec;
        const FleetDevice device = _fleet_device(info, 0);
        std::lock_guard<std::mutex> hold(lock_);
        if (std::find(seen_.begin(), seen_.end(), device.serial) != seen_.end())
            return;
        seen_.push_back(device.serial);
        if (!_model_matches(request_, device))
            return;
        devices_.push_back(device);
        changed_.notify_one();
    }

    // Discovery ended: no device is added any more.
    void close() {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        changed_.notify_all();
    }

    // The next device not yet taken, waiting while discovery may still report one; false
    // when there is none left. shareUsb: whether other devices may be in work alongside.
    bool take(size_t& index, FleetDevice& device, bool& shareUsb) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return next_ < devices_.size() || closed_; });
        if (next_ == devices_.size())
            return false;
        index = next_++;
        device = devices_[index];
        shareUsb = request_.jobs > 1 && (!closed_ || devices_.size() > 1);
        return true;
    }

    void finish(size_t index, const FleetDevice& device) {
        std::lock_guard<std::mutex> hold(lock_);
        devices_[index] = device;
    }

    std::vector<FleetDevice> list() {
        std::lock_guard<std::mutex> hold(lock_);
        return devices_;
    }

  private:
    const FleetRequest& request_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<FleetDevice> devices_;
    std::vector<uint32_t> seen_; // every serial number reported, of any model
    size_t next_ = 0;
    bool closed_ = false;
};

// --all without a router: discovery on this thread feeds the workers, which query each
// device as discovery did before (build, addresses) and update it.
std::vector<FleetDevice> _run_all(Updater& updater, const FleetRequest& request,
                                  const FleetDisplays& displays, const FleetSelected& selected) {
    curl_global_init(CURL_GLOBAL_DEFAULT);

    FleetFeed feed(request);
    SerializedDisplay shared(updater.display);
    RolloutBrake brake(request.maxFailures);
    auto worker = [&]() {
        size_t index = 0;
        FleetDevice device;
        bool shareUsb = false;
        while (feed.take(index, device, shareUsb)) {
            std::string why;
            if (!brake.mayStart(why)) {
                _not_started(device, why);
                feed.finish(index, device);
                continue;
            }
            DeviceInfo info;
            info.spec = device.spec;
            Discover_QueryDirectDevice(info, shared);
            device.spec = info.spec;
            device.discoveredBuild = info.build;
            _work_on(request, device, index, updater.serverUrl, updater.updaterDirectory, displays,
                     shareUsb);
            brake.finished(device);
            feed.finish(index, device);
        }
    };
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < std::max<uint32_t>(request.jobs, 1); ++t)
        pool.emplace_back(worker);

    for (linkType transport : _transports(request)) {
        // a TCP/IP search reports its devices through its whole window: each goes to work
        // at once; USB devices wait for the end of their (short) enumeration, which keeps
        // the workers' USB traffic out of it
        std::vector<linkSpec> batch;
        Discover_EnumerateDirect(transport, [&](const linkSpec& spec) {
            if (transport == TCPIP)
                feed.add(spec);
            else
                batch.push_back(spec);
            return true;
        });
        for (const linkSpec& spec : batch)
            feed.add(spec);
    }
    feed.close();
    selected(feed.list(), shared);
    for (std::thread& t : pool)
        t.join();
    return feed.list();
}

// Work groups: each direct device alone; the devices behind one router together, and the
// router, when it is updated too, after them (its reboot would cut them off).
// Only the devices whose indexes are listed in `chosen` are taken.
std::vector<std::vector<size_t>> _groups(const std::vector<FleetDevice>& devices,
                                         const std::vector<size_t>& chosen) {
    std::vector<std::vector<size_t>> groups;
    std::map<uint32_t, size_t> byRouter; // router serial -> group
    for (size_t i : chosen) {
        if (devices[i].found && !devices[i].otherModel && devices[i].routerSerial != 0 &&
            byRouter.find(devices[i].routerSerial) == byRouter.end()) {
            byRouter[devices[i].routerSerial] = groups.size();
            groups.emplace_back();
        }
    }
    for (size_t i : chosen) {
        if (!devices[i].found || devices[i].otherModel)
            continue;
        if (devices[i].routerSerial != 0)
            groups[byRouter[devices[i].routerSerial]].push_back(i);
    }
    for (size_t i : chosen) {
        if (!devices[i].found || devices[i].otherModel || devices[i].routerSerial != 0)
            continue;
        auto router = byRouter.find(devices[i].serial);
        if (router != byRouter.end())
            groups[router->second].push_back(i);
        else
            groups.push_back({i});
    }
    return groups;
}

} // namespace

const char* FleetOutcome_Name(FleetOutcome outcome) {
    switch (outcome) {
    case FleetOutcome::Pending:
        return "pending";
    case FleetOutcome::Updated:
        return "updated";
    case FleetOutcome::Current:
        return "current";
    case FleetOutcome::Planned:
        return "planned";
    case FleetOutcome::ModelMismatch:
        return "model mismatch";
    case FleetOutcome::Failed:
        return "failed";
    case FleetOutcome::NotStarted:
        return "not started";
    }
    return "failed";
}

std::string FleetDevice_TransportText(const FleetDevice& device) {
    return Transport_Text(device.transport, device.routerSerial);
}

std::vector<FleetDevice> Fleet_Select(Updater& updater, const FleetRequest& request) {
    // every device discovery finds, the first sighting of each
    std::vector<FleetDevice> found;
    linkType routerType = INVALID;
    // devices named on the command line: no need to wait for others once they all answered
    std::vector<uint32_t> named = request.devices;
    if (!named.empty() && request.router != 0)
        named.push_back(request.router);
    for (linkType transport : _transports(request)) {
        std::vector<uint32_t> missing;
        for (uint32_t serial : named) {
            if (std::none_of(found.begin(), found.end(),
                             [&](const FleetDevice& d) { return d.serial == serial; }))
                missing.push_back(serial);
        }
        if (!named.empty() && missing.empty())
            break;
        for (const DeviceInfo& info : updater.Discover_Devices(transport, missing)) {
            _add_device(found, info, 0);
            if (request.router != 0 && info.spec.serialNumber == request.router &&
                routerType == INVALID)
                routerType = static_cast<linkType>(info.spec.type);
        }
    }
    if (request.router != 0) {
        const FleetDevice* direct = nullptr;
        for (const FleetDevice& d : found) {
            if (d.serial == request.router)
                direct = &d;
        }
        const bool routerSeen = direct != nullptr; // (found grows below)
        const linkSpec routerSpec = routerSeen ? direct->spec : linkSpec{};
        for (const DeviceInfo& info :
             updater.Discover_VCNetwork_Devices(request.router, routerType)) {
            _add_device(found, info, request.router);
            if (routerSeen && found.back().serial == info.spec.serialNumber &&
                found.back().routerSerial == request.router) {
                found.back().spec = routerSpec;
                found.back().haveSpec = true;
            }
        }
    }

    // narrowed to the model, and to the devices named
    std::vector<FleetDevice> chosen;
    if (request.devices.empty()) {
        for (const FleetDevice& d : found) {
            if (_model_matches(request, d))
                chosen.push_back(d);
        }
        return chosen;
    }
    for (uint32_t serial : request.devices) {
        const FleetDevice* match = nullptr;
        for (const FleetDevice& d : found) {
            if (d.serial == serial)
                match = &d;
        }
        if (match == nullptr) {
            FleetDevice missing;
            missing.serial = serial;
            missing.found = false;
            chosen.push_back(missing);
        } else {
            // named, but of another model: listed, so the run says why it is left alone
            chosen.push_back(*match);
            chosen.back().otherModel = !_model_matches(request, *match);
        }
    }
    return chosen;
}

void Fleet_Update(const FleetRequest& request, std::vector<FleetDevice>& devices,
                  const std::string& serverUrl, const std::string& updaterDirectory,
                  const FleetDisplays& displays) {
    // libcurl's global set-up is not for several threads at once
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // the canaries (the first devices found), then the others
    std::vector<size_t> canaries, others;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].found && !devices[i].otherModel)
            (canaries.size() < request.canary ? canaries : others).push_back(i);
    }
    RolloutBrake brake(request.maxFailures);
    if (request.canary > canaries.size()) {
        brake.halt("--canary " + std::to_string(request.canary) + " is more than the " +
                   std::to_string(canaries.size()) + " devices found");
        others.insert(others.begin(), canaries.begin(), canaries.end());
        canaries.clear();
    }
    const bool shareUsb =
        request.jobs > 1 && _groups(devices, others).size() + _groups(devices, canaries).size() > 1;
    for (const std::vector<size_t>* phase : {&canaries, &others}) {
        const std::vector<std::vector<size_t>> groups = _groups(devices, *phase);
        BoundedWorkers_Run(groups.size(), request.jobs, [&](size_t g) {
            for (size_t index : groups[g]) {
                std::string why;
                if (!brake.mayStart(why)) {
                    _not_started(devices[index], why);
                    continue;
                }
                _work_on(request, devices[index], index, serverUrl, updaterDirectory, displays,
                         shareUsb);
                brake.finished(devices[index]);
            }
        });
        if (phase == &canaries) {
            for (size_t index : canaries) {
                if (devices[index].outcome != FleetOutcome::Updated &&
                    devices[index].outcome != FleetOutcome::Current &&
                    devices[index].outcome != FleetOutcome::Planned) {
                    char serial[16];
                    std::snprintf(serial, sizeof serial, "%08X", devices[index].serial);
                    brake.halt(std::string("canary ") + serial + " " +
                               FleetOutcome_Name(devices[index].outcome));
                    break;
                }
            }
        }
    }

    // named devices of another model than --model asks for
    for (FleetDevice& device : devices) {
        if (!device.found || !device.otherModel)
            continue;
        device.outcome = FleetOutcome::ModelMismatch;
        device.result = DeviceResult();
        device.result.serial = device.serial;
        device.result.buildBefore = device.discoveredBuild;
        device.result.error.kind = ErrorKind::ImageMismatch;
        device.result.error.message =
            "the device is " +
            (device.model.empty() ? std::string("of an unknown model") : "a " + device.model) +
            ", not a " + request.model + " (--model); left alone";
    }

    // named devices that discovery did not find
    for (FleetDevice& device : devices) {
        if (device.found)
            continue;
        device.outcome = FleetOutcome::Failed;
        device.result = DeviceResult();
        device.result.serial = device.serial;
        device.result.error.kind = ErrorKind::DeviceNotFound;
        device.result.error.message = "not found on any transport searched";
    }
}

std::vector<FleetDevice> Fleet_Run(Updater& updater, const FleetRequest& request,
                                   const FleetDisplays& displays, const FleetSelected& selected) {
    // canaries are the first devices of the whole list: it is complete before any starts
    if (request.devices.empty() && request.router == 0 && request.canary == 0)
        return _run_all(updater, request, displays, selected);
    std::vector<FleetDevice> devices = Fleet_Select(updater, request);
    selected(devices, updater.display);
    if (!devices.empty())
        Fleet_Update(request, devices, updater.serverUrl, updater.updaterDirectory, displays);
    return devices;
}
