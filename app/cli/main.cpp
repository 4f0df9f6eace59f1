// Entry point: parse, print the version, make sure the updater directory exists, then run
// at most the fingerprint, the get, and one of discover, update, list builds and list local
// builds. Exit status 0 or 1. With --json, standard output carries one JSON document about
// the run and everything else goes to standard error.
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BirdImageScan.h"
#include "CLI_Display.h"
#include "Config.h"
#include "Fleet.h"
#include "FleetConsole.h"
#include "HTTPRequest.h"
#include "Hints.h"
#include "HistoryView.h"
#include "Interruption.h"
#include "JsonReport.h"
#include "Log.h"
#include "Parameters.h"
#include "Usage.h"
#include "Printers.h"
#include "Updater.h"
#include "path.h"
#include "tDefs.h"
#include "tDirectory.h"
#include "unix_time.h"

namespace {

// Turns the command line into one run and the run into an exit status. The main function sets up
// display, log and signal handling, reads options and configuration, and hands them to run, which
// tries the commands in a fixed order; a get may go ahead of an update and passes its build number
// on through the shared Parameters. The steps print through the display, record their outcome in
// one Report and return a status. Those that quote error lines first reset the updater's report
// and empty the display's collected errors, so the quotes belong to that operation alone. Finally
// Report writes the JSON document, if one was asked for.
const size_t sHomeBufferSize = 2048;

// What one run reports with --json; nothing of it is printed without.
struct Report {
    bool json = false;
    // Its "error" member follows two rules: fail only fills it while it is null, whereas a direct
    // assignment replaces it. The steps in run assign null before a deciding command, so that what
    // an earlier step left there does not stay.
    JsonDocument document;

    // The command that decides the run, named as scripts see it.
    void setCommand(const Parameters& p) {
        // The order of these tests follows the order in which run picks the deciding command. With
        // -D and -U together run only discovers, so the name is "discover"; with -G and -U it is
        // "update", and "get" appears only when no later command takes over.
        const char* name = nullptr;
        if (p.showConfig)
            name = "show-config";
        else if (p.commands.IsSet(CMD_HISTORY))
            name = "history";
        else if (p.commands.IsSet(CMD_DISCOVER))
            name = "discover";
        else if (p.commands.IsSet(CMD_UPDATE))
            name = p.transport == TRANSPORT_RECOVER ? "recover" : "update";
        else if (p.commands.IsSet(CMD_LIST_BUILDS))
            name = "builds";
        else if (p.commands.IsSet(CMD_LIST_LOCAL_BUILDS))
            name = "local-builds";
        else if (p.commands.IsSet(CMD_GET))
            name = "get";
        else if (p.commands.IsSet(CMD_FINGERPRINT))
            name = "fingerprint";
        document["command"] = name ? JsonDocument(name) : JsonDocument(nullptr);
        // The document starts out as not successful and only finish can turn this to true. The
        // copy made by prepareEndDocument therefore already says false.
        document["ok"] = false;
        document["error"] = nullptr;
        document["tool"] = {{"name", "Updater"}, {"version", VC_VERSION_STRING}};
    }
    // A hint for the next step: on standard error when a person reads it there, and in
    // the document.
    void hint(UpdaterDisplayInterface& display, const std::string& text) {
        // An empty text means there is no advice for this case, so callers can pass on the result
        // of a hint function without testing it.
        if (text.empty())
            return;
        if (isatty(STDERR_FILENO) == 1)
            display.message(UpdaterDisplayInterface::Error, "hint: %s", text.c_str());
        if (json) {
            // The "hints" array is created with the first hint, so a document without hints has no
            // such member at all.
            if (!document.contains("hints"))
                document["hints"] = JsonDocument::array();
            document["hints"].push_back(text);
        }
    }
    // The document of a run that a signal ends before it can finish (kind interrupted),
    // written by the signal handler; the run's own document replaces it in finish.
    void prepareEndDocument() {
        // The interruption error goes into a copy, because in the live document it would look like
        // a recorded failure and make fail ignore the real one. The text is built now, ahead of
        // time, since a signal handler cannot safely allocate memory or build JSON.
        JsonDocument ended = document;
        Failure f;
        f.kind = ErrorKind::Interrupted;
        f.message = "ended by a signal before the run finished";
        ended["error"] = JsonReport_Error(f, "");
        endDocument = JsonReport_Text(ended);
        Interruption_SetEndDocument(endDocument.c_str());
    }
    // Storage behind the pointer given to Interruption_SetEndDocument. It must stay alive and
    // unchanged until finish withdraws that pointer, which holds because the Report lives in main
    // for the whole run.
    std::string endDocument;

    // A failure of the run as a whole, when none is recorded yet.
    void fail(ErrorKind kind, const std::string& message, int64_t code = -1) {
        // The first failure wins, since later ones are often just its consequences. A failed
        // download, for example, keeps its own error when run goes on to report that the update
        // was not attempted.
        if (!document["error"].is_null())
            return;
        Failure f;
        f.kind = kind;
        f.message = message;
        f.code = code;
        document["error"] = JsonReport_Error(f, "");
    }
    // Writes the document (with --json) and gives back the exit status.
    int finish(int status, ReportingDisplay& display) {
        if (!json)
            return status;
        document["ok"] = status == 0;
        // A failing status must come with an error. If no step recorded one, the lines collected
        // by the display become the message of an internal error.
        if (status != 0 && document["error"].is_null())
            fail(ErrorKind::Internal, display.take_errors());
        const std::string text = JsonReport_Text(document);
        // this document replaces the one a signal would write; a signal now waits for it
        sigset_t stops, before;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        // Both signals stay blocked from before the prepared document is withdrawn until the real
        // one is flushed. Without this, a signal in between could end the program with no document
        // or with half of one on standard output. A signal that arrives meanwhile is delivered
        // once the old mask is restored.
        pthread_sigmask(SIG_BLOCK, &stops, &before);
        Interruption_SetEndDocument(nullptr);
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return status;
    }
};

// Turns params.baseDirectory into the updater directory and creates it. Returns false after
// reporting when that fails.
bool prepareUpdaterDirectory(UpdaterDisplayInterface& display, Parameters& params, Report& report) {
    // Without -i the store lies in the home directory. A home of /home/user gives
    // /home/user/.tornvale here and /home/user/.tornvale/updater below, while a directory that was
    // named explicitly only gets the "updater" part added. The null pointer ends BuildPath's
    // argument list.
    if (params.baseDirectory.empty()) {
        char home[sHomeBufferSize];
        tErr e = tDirectory_GetHomeDirectory(home, sizeof home);
        if (e != tErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedtDirectory_GetHomeDirectory()==> %d\n",
                     static_cast<int>(e));
            // The two messages separate a home directory that cannot be found from a failure of
            // any other kind, which is reported as a path too long for the buffer. Both name -i as
            // the way out, and the same text goes to the display and into the report.
            const std::string why =
                e == tErrNotFound
                    ? "No home directory for the store: the user has no entry in the password "
                      "database and HOME is not set; name the store's directory with -i DIR"
                    : "The home directory's path is too long for the store; name the store's "
                      "directory with -i DIR";
            display.message(UpdaterDisplayInterface::Error, "%s", why.c_str());
            report.fail(ErrorKind::Usage, why, e);
            return false;
        }
        params.baseDirectory = BuildPath(home, ".tornvale", nullptr);
    }
    // From here on params.baseDirectory means the updater directory itself. The Updater and the
    // history view are both given this changed value, so this function must run before them and
    // only once, or "updater" would be added twice.
    params.baseDirectory = BuildPath(params.baseDirectory.c_str(), "updater", nullptr);
    if (tDirectory_Ensure(params.baseDirectory.c_str(), 0755) != tErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Could not find updater directory at %s",
                        params.baseDirectory.c_str());
        report.fail(ErrorKind::Permission,
                    "Could not find updater directory at " + params.baseDirectory);
        return false;
    }
    return true;
}

// The failure the updater recorded for the last operation, quoting the lines shown.
JsonDocument operationError(Updater& updater, ReportingDisplay& display) {
    // Works on a copy, so the fallback kind does not get written back into the updater. Fetching
    // the error lines also empties them, which means a second call for the same operation would
    // find no lines to quote.
    Failure f = updater.failure;
    if (!f.failed())
        f.kind = ErrorKind::Internal;
    return JsonReport_Error(f, display.take_errors());
}

// -N: returns the pending status, or -1 when the run must end with 1 at once.
int runFingerprint(Updater& updater, ReportingDisplay& display, const Parameters& p,
                   Report& report) {
    // A missing port is a usage error and ends the run with -1, while a port or chip that does not
    // answer gives 1, a pending status with which run can still go on to other commands.
    if (p.serialPort.empty()) {
        display.message(UpdaterDisplayInterface::Error,
                        "Must specify the serial port used for connecting");
        report.fail(ErrorKind::Usage, display.take_errors());
        return -1;
    }
    updater.Reset_Report(RECOVERY_PLACEHOLDER_SERIAL);
    // The result is dropped on purpose: this only clears lines collected earlier, so that
    // operationError quotes nothing but this operation.
    display.take_errors();
    if (!updater.Check_SerialPort(p.serialPort)) {
        report.document["words"] = nullptr;
        report.document["error"] = operationError(updater, display);
        return 1;
    }
    Fingerprint fingerprint{};
    if (updater.Get_Fingerprint(fingerprint, p.serialPort, RECOVERY_PLACEHOLDER_SERIAL, p.birdFile,
                                p.baud, true)) {
        Printers_Fingerprint(display, fingerprint);
        report.document["words"] = JsonReport_Fingerprint(fingerprint);
        return 0;
    }
    display.message(UpdaterDisplayInterface::Error, "Got no response from chip");
    // The member is written as null on failure too, so a reader of the document finds "words"
    // whether or not the chip answered.
    report.document["words"] = nullptr;
    // a loader download on the way counts less than the chip; a loader the trust check
    // refused is the cause itself
    if (!updater.failure.imageRefused())
        updater.failure = Failure();
    updater.fail(ErrorKind::NoResponse);
    report.document["error"] = operationError(updater, display);
    return 1;
}

// -G: returns the pending status, or -1 when the run must end with 1 at once. A downloaded
// build replaces params.build, so an update in the same run transfers exactly that build.
int runGet(Updater& updater, ReportingDisplay& display, Parameters& p, Report& report) {
    // Serial number 0 stands for no -d option. The collected error lines become the message of the
    // usage failure, so they have to be shown before fail is called.
    if (p.device == 0) {
        display.message(UpdaterDisplayInterface::Error, "-G must specify a specific device via -d");
        display.message(UpdaterDisplayInterface::Error, "--help for usage information");
        report.fail(ErrorKind::Usage, display.take_errors());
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
    updater.Reset_Report(p.device);
    display.take_errors();
    const uint64_t started = tTime_GetMSTicks();
    // The return value is the number of the build that was stored, and 0 means that nothing was
    // obtained. An empty p.build asks for the latest one.
    uint32_t got = updater.Download_Firmware(p.device, p.build, p.overrideChecks, false);
    DeviceResult result = updater.result;
    result.ok = got != 0;
    result.durationS = double(tTime_GetMSTicks() - started) / 1000.0;
    // Makes sure that a failed result carries an error kind even if the updater recorded none.
    // This has to happen before the failure is copied into the result on the next step.
    if (!result.ok && !updater.failure.failed())
        updater.fail(ErrorKind::Internal);
    result.error = updater.failure;
    const JsonDocument r = JsonReport_Result(result, display.take_errors());
    report.document["results"] = JsonDocument::array({r});
    report.document["error"] = r["error"];
    if (got == 0)
        return 1;
    // Only the build text changes here and buildGiven stays as it was. A later update can
    // therefore still tell that the user did not choose this build, although p.build is no longer
    // empty.
    p.build = std::to_string(got);
    return 0;
}

// Adds the devices not listed yet (the first sighting of a serial number wins).
void addUnseen(std::vector<DeviceInfo>& all, const std::vector<DeviceInfo>& found) {
    // Since the inner loop also sees entries added during this call, duplicates within the found
    // list are dropped as well: adding B, B, A to a list holding A gives A, B. The comparison is
    // pairwise, which suits the short lists of a discovery.
    for (const DeviceInfo& d : found) {
        bool seen = false;
        for (const DeviceInfo& listed : all)
            seen = seen || listed.spec.serialNumber == d.spec.serialNumber;
        if (!seen)
            all.push_back(d);
    }
}

// -D --all, or -D with several -t: every transport asked for (USB and TCP/IP by default) and,
// with --all, the bus of every router found (and of -r's), in one table.
int runDiscoverEverything(Updater& updater, UpdaterDisplayInterface& display, const Parameters& p,
                          Report& report) {
    std::vector<linkType> transports;
    // Other values of -t, such as the recovery transport, cannot be searched and are passed over.
    // If nothing remains, both searchable transports are used.
    for (int t : p.transports) {
        if (t == USB || t == TCPIP)
            transports.push_back(static_cast<linkType>(t));
    }
    if (transports.empty())
        transports = {USB, TCPIP};
    display.message(UpdaterDisplayInterface::Info, "Searching for Vellicore devices");
    std::vector<DeviceInfo> found;
    for (linkType t : transports)
        addUnseen(found, updater.Discover_Devices(t));
    if (p.all) {
        // The routers are gathered in a list of their own before any bus is searched, because
        // addUnseen appends to found and would invalidate a loop running over it. It also means
        // that a router discovered on another router's bus is not searched in turn.
        std::vector<std::pair<uint32_t, linkType>> routers;
        // The router named with -r goes first and with link type INVALID, as no link has been
        // determined for it here. The test in the loop below leaves the same serial number out, so
        // its bus is not searched twice.
        if (p.router != 0)
            routers.emplace_back(p.router, INVALID);
        for (const DeviceInfo& d : found) {
            if (d.error == tErrNone && d.spec.serialNumber != p.router &&
                strcmp(tDefs_GetModelName(d.spec.model), "VC-Router") == 0)
                routers.emplace_back(d.spec.serialNumber, static_cast<linkType>(d.spec.type));
        }
        for (const auto& [serial, type] : routers) {
            display.message(UpdaterDisplayInterface::Info,
                            "Searching for Vellicore Network devices connected to %08X", serial);
            addUnseen(found, updater.Discover_VCNetwork_Devices(serial, type));
        }
    }
    Printers_DeviceTable(display, found);
    JsonDocument devices = JsonDocument::array();
    for (const DeviceInfo& d : found)
        devices.push_back(JsonReport_Device(d));
    report.document["devices"] = devices;
    return 0;
}

int runDiscover(Updater& updater, UpdaterDisplayInterface& display, const Parameters& p,
                Report& report) {
    if (p.all || p.transports.size() > 1)
        return runDiscoverEverything(updater, display, p, report);
    // Type 0 means that no usable -t was given. The router search receives it unchanged, while the
    // direct search replaces it with USB.
    uint32_t type = 0;
    if (p.transportGiven && p.transport != TRANSPORT_RECOVER)
        type = static_cast<uint32_t>(p.transport);
    std::vector<DeviceInfo> found;
    if (p.router != 0) {
        display.message(UpdaterDisplayInterface::Info,
                        "Searching for Vellicore Network devices connected to %08X", p.router);
        found = updater.Discover_VCNetwork_Devices(p.router, static_cast<linkType>(type));
        Printers_DeviceList(display, found, type);
    } else {
        display.message(UpdaterDisplayInterface::Info, "Searching for Vellicore devices");
        // without -t only USB is searched
        if (type == 0)
            type = USB;
        found = updater.Discover_Devices(static_cast<linkType>(type));
        Printers_DeviceList(display, found, type);
        // The hint is for an empty USB search only. Its argument tells whether USB was merely the
        // default, so the advice can differ from that for an explicit -t USB.
        if (found.empty() && type == USB)
            report.hint(display, Hints_NothingOnUsb(!p.transportGiven));
    }
    JsonDocument devices = JsonDocument::array();
    for (const DeviceInfo& d : found)
        devices.push_back(JsonReport_Device(d));
    report.document["devices"] = devices;
    return 0;
}

int runUpdate(Updater& updater, ReportingDisplay& display, const Parameters& p, Report& report,
              bool getFailed) {
    uint32_t build = 0;
    // The build stays 0 when none was named, and strtoul also gives 0 for text that does not begin
    // with a number. After a get in the same run this is the number that runGet stored, so
    // "99528558" becomes 99528558.
    if (!p.build.empty())
        build = static_cast<uint32_t>(strtoul(p.build.c_str(), nullptr, 10));
    updater.Set_UEIBytes_Load(p.ueiBytesLoad);
    updater.updateOptions.dryRun = p.dryRun;
    updater.updateOptions.verify = !p.noVerify;
    // The option is in seconds and the updater takes milliseconds, so 30 becomes 30000.
    updater.updateOptions.verifyTimeoutMs = p.verifyTimeoutS * 1000;
    updater.updateOptions.skipCurrent = p.skipCurrent;
    updater.updateOptions.allowOlder = p.allowOlder;
    // Tests buildGiven and not whether p.build is empty, because runGet fills p.build even when
    // the user left the choice open. With -G -U and no -b the build is known by now, yet it still
    // counts as the latest.
    updater.updateOptions.latestChosen = !p.buildGiven;
    const JsonDocument getResult =
        report.document.contains("results") ? report.document["results"][0] : JsonDocument();

    updater.Reset_Report(p.device);
    display.take_errors();
    const uint64_t started = tTime_GetMSTicks();
    bool ok = false;
    // Recovery is tested before the check for a missing serial number, so it can start without -d.
    // Any other update needs the device.
    if (p.transport == TRANSPORT_RECOVER) {
        ok = updater.Recover_Firmware(p.serialPort, build, p.baud, p.device, p.birdFile,
                                      p.overrideChecks);
    } else if (p.device == 0) {
        display.message(UpdaterDisplayInterface::Error,
                        "Must specify the specific device to be updated");
        report.fail(ErrorKind::Usage, display.take_errors());
        return 1;
    } else {
        ok = updater.Update_Firmware(p.device, build, p.birdFile, p.moduleAddress, p.router,
                                     p.overrideChecks);
    }
    // Taken before the hint is shown, because the hint is printed at level Error as well and would
    // otherwise be quoted as part of the failure.
    const std::string shown = display.take_errors();
    if (!ok)
        report.hint(display, Hints_AfterUpdate(updater.failure, p.birdFile, p.router != 0));

    DeviceResult result = updater.result;
    result.ok = ok;
    result.durationS = double(tTime_GetMSTicks() - started) / 1000.0;
    if (!ok && !updater.failure.failed())
        updater.fail(ErrorKind::Internal);
    result.error = updater.failure;
    if (getFailed && result.note.empty() && getResult.is_object())
        result.note = "download failed: " + getResult["error"]["message"].get<std::string>();
    const JsonDocument r = JsonReport_Result(result, shown);
    // Replaces the result that a preceding get stored, so the array describes the update alone.
    // The same error object is then used for the run as a whole.
    report.document["results"] = JsonDocument::array({r});
    report.document["error"] = r["error"];
    return ok ? 0 : 1;
}

// -f with --all or --devices: the devices are narrowed to the image's model (and --model, when
// given, must be that model). False after showing why.
bool imageModel(UpdaterDisplayInterface& display, const Parameters& p, std::string& model) {
    // The model is both narrowed and checked here: the descriptor in the image decides, and
    // --model can only confirm it. Reasons for a refusal go to the display as errors, which the
    // caller then collects for the report.
    BirdImageScan scan;
    if (!BirdImageScan_File(p.birdFile.c_str(), true, scan) || !scan.hasDescriptor) {
        display.message(UpdaterDisplayInterface::Error,
                        "Cannot tell the model of %s: it is not a BIRD image with a descriptor",
                        p.birdFile.c_str());
        return false;
    }
    const std::string imageModel = scan.Model();
    // Looks for a model code whose name equals the text in the image, trying 1 to 255. Codes
    // without a model carry the name "Unknown" and are skipped, so an image that contains this
    // very word does not match one of them.
    for (uint32_t code = 1; code < 256; ++code) {
        const char* name = tDefs_GetModelName(code);
        if (strcmp(name, "Unknown") == 0 || imageModel != name)
            continue;
        if (!p.model.empty() && p.model != name) {
            display.message(UpdaterDisplayInterface::Error,
                            "Image %s is for model %s, not for --model %s", p.birdFile.c_str(),
                            name, p.model.c_str());
            return false;
        }
        model = name;
        return true;
    }
    display.message(UpdaterDisplayInterface::Error, "Image %s is for no known model [%s]",
                    p.birdFile.c_str(), imageModel.c_str());
    return false;
}

// The site policy of an update: --policy FILE, else the policy directory. False after
// reporting when it cannot be read whole: then no update runs.
bool loadSitePolicy(Updater& updater, ReportingDisplay& display, const Parameters& p,
                    Report& report) {
    std::string error;
    // A file named with --policy takes the place of the directory; the two are not combined. The
    // policy is stored in the updater, from where runFleet copies it into its request.
    const bool ok = p.policyFile.empty() ? updater.sitePolicy.LoadDirectory(p.policyDir, error)
                                         : updater.sitePolicy.LoadFile(p.policyFile, error);
    if (ok)
        return true;
    display.message(UpdaterDisplayInterface::Error, "Site policy not usable: %s", error.c_str());
    display.message(UpdaterDisplayInterface::Error, "No update was run");
    report.fail(ErrorKind::PolicyInvalid, error);
    return false;
}

// -U with --all or --devices: every chosen device updated, a few at once, then the summary.
int runFleet(Updater& updater, ReportingDisplay& display, const Parameters& p, Report& report) {
    FleetRequest request;
    request.all = p.all;
    request.devices = p.devices;
    request.model = p.model;
    for (int t : p.transports)
        request.transports.push_back(static_cast<linkType>(t));
    request.router = p.router;
    request.jobs = p.jobs;
    request.build = p.build;
    // In a fleet run the get is not done ahead of time by runGet, which handles one device only.
    // The request carries it along instead.
    request.download = p.commands.IsSet(CMD_GET);
    request.birdPath = p.birdFile;
    // Overwrites request.model with the model of the image, so this has to come after the value of
    // --model was copied above. A refused image ends the run before any search begins.
    if (!p.birdFile.empty() && !imageModel(display, p, request.model)) {
        report.fail(ErrorKind::ImageInvalid, display.take_errors());
        return 1;
    }
    request.overrideChecks = p.overrideChecks;
    request.ueiBytesLoad = p.ueiBytesLoad;
    request.trustedKeyFiles = p.trustedKeys;
    request.trustedKeysDir = p.trustedKeysDir;
    request.allowUnsigned = p.allowUnsigned;
    request.updateOptions.dryRun = p.dryRun;
    request.updateOptions.verify = !p.noVerify;
    request.updateOptions.verifyTimeoutMs = p.verifyTimeoutS * 1000;
    request.updateOptions.allowOlder = p.allowOlder;
    request.sitePolicy = updater.sitePolicy;
    request.canary = p.canary;
    request.maxFailures = p.maxFailures;
    request.updateOptions.latestChosen = !p.buildGiven;

    display.message(UpdaterDisplayInterface::Info, "Searching for Vellicore devices");
    // devices may be at work before the search ends: their lines wait for the heading
    FleetConsole console(p.json ? stderr : stdout, stderr, p.progress);
    console.hold();
    FleetDisplays displays;
    // The callbacks refer to console by reference, so it has to outlive Fleet_Run. That holds
    // because it is declared first and the call finishes within this function.
    displays.open = [&](size_t i, uint32_t serial) -> UpdaterDisplayInterface& {
        return console.open(i, serial);
    };
    displays.done = [&](size_t i) { return console.done(i); };
    // Called with the chosen devices. The heading is printed first and only then are the held
    // lines released, so no device line can appear above it; the release also happens when nothing
    // was chosen.
    auto selected = [&](const std::vector<FleetDevice>& chosen, UpdaterDisplayInterface& out) {
        if (chosen.empty()) {
            out.message(UpdaterDisplayInterface::Error, "No devices found.");
        } else {
            out.message(UpdaterDisplayInterface::Info, "Updating %zu devices, up to %u at a time",
                        chosen.size(), p.jobs);
        }
        console.release();
    };
    std::vector<FleetDevice> devices = Fleet_Run(updater, request, displays, selected);
    report.document["results"] = JsonDocument::array();
    if (devices.empty()) {
        report.fail(ErrorKind::DeviceNotFound, "No devices found.");
        return 1;
    }
    console.summary(devices);

    size_t failed = 0, notStarted = 0;
    // Points into devices, which must not be resized while this is in use. The first failed device
    // supplies the error kind for the whole run.
    const FleetDevice* first = nullptr;
    std::string halted;
    for (const FleetDevice& d : devices) {
        // A device that was not started is counted apart from the failed ones, and its message
        // says why the rollout stopped. It still gets an entry in the results.
        if (d.outcome == FleetOutcome::NotStarted) {
            ++notStarted;
            halted = d.result.error.message;
        }
        JsonDocument r = JsonReport_Result(d.result, d.shown);
        r["model"] = d.model.empty() ? JsonDocument(nullptr) : JsonDocument(d.model);
        r["transport"] = FleetDevice_TransportText(d);
        r["outcome"] = FleetOutcome_Name(d.outcome);
        report.document["results"].push_back(r);
        if (d.outcome == FleetOutcome::Failed || d.outcome == FleetOutcome::ModelMismatch) {
            ++failed;
            if (first == nullptr)
                first = &d;
        }
    }
    JsonDocument rollout = JsonDocument::object();
    // For both limits 0 means that none was set, and the document shows that as null and not as a
    // number.
    rollout["canary"] = p.canary != 0 ? JsonDocument(p.canary) : JsonDocument(nullptr);
    rollout["max_failures"] =
        p.maxFailures != 0 ? JsonDocument(p.maxFailures) : JsonDocument(nullptr);
    rollout["halted"] = notStarted != 0;
    rollout["reason"] = notStarted != 0 ? JsonDocument(halted.substr(halted.find(": ") + 2))
                                        : JsonDocument(nullptr);
    rollout["not_started"] = notStarted;
    report.document["rollout"] = rollout;
    if (first != nullptr) {
        // With 5 devices, 2 failed and 1 not started, the message reads "2 of 5 devices failed; 1
        // not started". The second part is left out when every device was started.
        report.fail(first->result.error.kind,
                    std::to_string(failed) + " of " + std::to_string(devices.size()) +
                        " devices failed" +
                        (notStarted != 0 ? "; " + std::to_string(notStarted) + " not started"
                                         : std::string()));
    } else if (notStarted != 0) {
        report.fail(ErrorKind::Halted, halted);
    }
    // Devices that were never started also make the run fail, even if none of the others did.
    return failed + notStarted != 0 ? 1 : 0;
}

int runListBuilds(Updater& updater, ReportingDisplay& display, const Parameters& p, bool local,
                  Report& report) {
    if (p.device == 0) {
        display.message(UpdaterDisplayInterface::Error,
                        local ? "Error must supply a serial number for the List Local Builds "
                                "command"
                              : "Error must supply a serial number for the List Builds command");
        report.fail(ErrorKind::Usage, display.take_errors());
        Usage_Show(false, false);
        return 1;
    }
    updater.Reset_Report(p.device);
    display.take_errors();
    Updater::BuildMap builds =
        local ? updater.Get_BuildListLocal(p.device) : updater.Get_BuildList(p.device);
    // a server that could not be asked is a failure, not a device without builds
    const bool unanswered = !local && updater.failure.failed();
    if (!unanswered)
        Printers_Builds(display, builds, p.device);
    report.document["serial"] = JsonReport_Serial(p.device);
    report.document["builds"] = JsonReport_Builds(builds);
    if (updater.failure.failed())
        report.document["error"] = operationError(updater, display);
    return unanswered ? 1 : 0;
}

// --show-config: the files looked for, and each setting with its value and origin.
int runShowConfig(UpdaterDisplayInterface& display, const Parameters& p, Report& report) {
    JsonDocument files = JsonDocument::array();
    display.message(UpdaterDisplayInterface::Info, "Configuration files, the later wins:");
    for (const ConfigFile& f : Config_Files()) {
        struct stat st;
        // Present means only that stat succeeded. A file in a directory that may not be searched
        // is therefore listed as not present too.
        const bool present = stat(f.path.c_str(), &st) == 0;
        display.message(UpdaterDisplayInterface::Info, "    %-6s  %s%s", f.scope, f.path.c_str(),
                        present ? "" : " (not present)");
        files.push_back({{"scope", f.scope}, {"path", f.path}, {"present", present}});
    }
    display.message(UpdaterDisplayInterface::Info, "Settings in force:");
    JsonDocument settings = JsonDocument::object();
    // Goes through the option table, so a setting shows up here as soon as its row has a
    // configKey. Rows without one exist on the command line only.
    for (int i = 0; g_rgOptions[i].nId >= 0; ++i) {
        const char* key = g_rgOptions[i].configKey;
        if (key == nullptr)
            continue;
        const std::string value = Config_Value(p, key);
        // The origins map has an entry only for settings that were given somewhere. A key missing
        // from it still has its default, which is shown as "built-in".
        const auto origin = p.origins.find(key);
        const std::string from = origin == p.origins.end() ? "built-in" : origin->second;
        display.message(UpdaterDisplayInterface::Info, "    %-16s = %s  (%s)", key, value.c_str(),
                        from.c_str());
        settings[key] = {{"value", value}, {"origin", from}};
    }
    report.document["files"] = files;
    report.document["settings"] = settings;
    report.document["error"] = nullptr;
    return 0;
}

// The run after the options were parsed; returns the exit status.
int run(Parameters& params, ReportingDisplay& display, Report& report) {
    // the version line is all --version asks for
    if (params.version) {
        report.document["error"] = nullptr;
        return 0;
    }
    // Answered before the store is prepared, so asking for the settings or for help creates no
    // directory.
    if (params.showConfig)
        return runShowConfig(display, params, report);
    // help, or nothing to do
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_COMMAND)) {
        Usage_Show(params.debugMaskGiven, params.fullUsage);
        return 0;
    }

    if (!prepareUpdaterDirectory(display, params, report))
        return 1;
    // Set without an Updater object, ahead of the first one, so that it applies to whatever
    // requests the updater makes later.
    HTTPRequest::SetCaFile(params.caFile);
    Updater updater(params.serverUrl, params.baseDirectory, display);
    updater.trustedKeyFiles = params.trustedKeys;
    updater.trustedKeysDir = params.trustedKeysDir;
    updater.allowUnsigned = params.allowUnsigned;

    // --history only reads the store
    if (params.commands.IsSet(CMD_HISTORY)) {
        report.document["error"] = nullptr;
        return History_Show(display, params.baseDirectory, params.device, report.document);
    }

    int pending = 0;
    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        pending = runFingerprint(updater, display, params, report);
        if (pending < 0)
            return 1;
    }
    bool getFailed = false;
    // A fleet run does its own downloads, so only a get for a single device is handled here. It
    // runs before the deciding command because an update needs the build number it leaves in
    // params.
    if (params.commands.IsSet(CMD_GET) && !params.fleet()) {
        pending = runGet(updater, display, params, report);
        if (pending < 0)
            return 1;
        getFailed = pending != 0;
        // an update in the same run would take an older stored build instead
        if (getFailed && params.commands.IsSet(CMD_UPDATE) &&
            !params.commands.IsSet(CMD_DISCOVER)) {
            display.message(UpdaterDisplayInterface::Error,
                            "The update was not attempted because the download failed");
            report.fail(ErrorKind::Internal, display.take_errors());
            return 1;
        }
    }

    // the first of these decides the run
    if (params.commands.IsSet(CMD_DISCOVER)) {
        report.document["error"] = nullptr;
        return runDiscover(updater, display, params, report);
    }
    const bool deviceUpdate =
        params.commands.IsSet(CMD_UPDATE) && params.transport != TRANSPORT_RECOVER;
    // Loaded before either kind of update starts, since runFleet copies the policy out of the
    // updater. If it cannot be read, the run ends here with no device touched.
    if (deviceUpdate && !params.commands.IsSet(CMD_DISCOVER) &&
        !loadSitePolicy(updater, display, params, report))
        return 1;
    if (params.commands.IsSet(CMD_UPDATE) && params.fleet()) {
        report.document["error"] = nullptr;
        return runFleet(updater, display, params, report);
    }
    if (params.commands.IsSet(CMD_UPDATE)) {
        report.document["error"] = nullptr;
        return runUpdate(updater, display, params, report, getFailed);
    }
    if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        report.document["error"] = nullptr;
        return runListBuilds(updater, display, params, false, report);
    }
    if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        report.document["error"] = nullptr;
        return runListBuilds(updater, display, params, true, report);
    }
    // Reached when -N or -G was the only work. The status of the last of them is returned, and on
    // failure the error it recorded is left in place.
    if (pending == 0)
        report.document["error"] = nullptr;
    return pending;
}

} // namespace

int main(int argc, char** argv) {
    // start-up
    Parameters params;
    ReportingDisplay display;
    Log::SetOutput(stderr);
    Report report;
    // Installed before the options are parsed, so a signal is handled from the start. Until
    // prepareEndDocument is called there is no document for the handler to write.
    Interruption_Install();

#ifdef VC_PACKAGE_CONFIG_DIR
    // the Debian package's program: /etc/vellicore, whatever prefix the tree was built for
    Config_SetSystemDirectory(VC_PACKAGE_CONFIG_DIR, VC_PACKAGE_CONFIG_DIR "/trusted-keys.d");
#endif

    // options, then the configuration files for what the command line leaves open
    const int parsed = Parameters_Parse(display, argc, argv, &params);
    // The configuration is not read when help was asked for, so a broken file cannot keep the help
    // from being shown. It is skipped after a parse error too, because that error already decides
    // the run.
    const int configured = parsed == 0 && !params.commands.IsSet(CMD_HELP)
                               ? Config_Apply(display, Config_Files(), &params)
                               : 0;
    // Decided before the errors of parsing and configuration are handled, so that these are also
    // reported as a document when --json was recognized.
    report.json = params.json;
    if (report.json) {
        // standard output carries the document alone
        display.set_info_output(stderr);
        report.setCommand(params);
    }
    display.set_progress_mode(params.progress);
    if (parsed != 0) {
        // The parser has shown its complaints through the display, and the collected lines become
        // the message of the usage error. The same holds for the configuration below, which leaves
        // out the usage text because the command line was fine.
        report.fail(ErrorKind::Usage, display.take_errors());
        Printers_AppVersion(display);
        Usage_Show(false, false);
        return report.finish(1, display);
    }
    if (configured != 0) {
        report.fail(ErrorKind::Usage, display.take_errors());
        Printers_AppVersion(display);
        return report.finish(1, display);
    }
    Printers_AppVersion(display);
    // Comes after setCommand, because the prepared text is a copy of the document with the command
    // name already in it, and before run, so that it is in place for the long operations.
    if (report.json)
        report.prepareEndDocument();
    return report.finish(run(params, display, report), display);
}
