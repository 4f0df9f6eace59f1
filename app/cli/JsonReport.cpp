// The run's result as one JSON document: device, build, failure and result records.
#include "JsonReport.h"

#include <cstdio>

#include "UpdateServerRequest.h"
#include "tDefs.h"

// Keeps a copy of the line for take_errors, then lets the console display show it as usual.
void ReportingDisplay::error_message(const char* text) {
    errors_.emplace_back(text);
    CLI_Display::error_message(text);
}

// Lines "a" and "b" come back as "a; b". The list is emptied so that the next call, perhaps for
// another device, does not quote them again.
std::string ReportingDisplay::take_errors() {
    std::string all;
    for (const std::string& line : errors_) {
        if (!all.empty())
            all += "; ";
        all += line;
    }
    errors_.clear();
    return all;
}

std::string JsonReport_Serial(uint32_t serialNumber) {
    // Nine bytes hold eight digits and the terminator; 0x1A2B becomes "00001A2B".
    char text[9];
    snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

namespace {

// Build 0 stands for "not known" and becomes null. Both arms are spelled as JsonDocument because
// the conditional needs one common type.
JsonDocument optionalBuild(uint32_t build) {
    return build == 0 ? JsonDocument(nullptr) : JsonDocument(build);
}

JsonDocument optionalText(const std::string& text) {
    return text.empty() ? JsonDocument(nullptr) : JsonDocument(text);
}

} // namespace

JsonDocument JsonReport_Error(const Failure& failure, const std::string& shown) {
    if (!failure.failed())
        return nullptr;
    JsonDocument e;
    e["kind"] = ErrorKind_Name(failure.kind);
    e["message"] = !failure.message.empty() ? failure.message
                   : !shown.empty()         ? shown
                                            : std::string(ErrorKind_Cause(failure.kind));
    // A negative code means there is none to report, hence null; 0 is still written as a number.
    e["code"] = failure.code < 0 ? JsonDocument(nullptr) : JsonDocument(failure.code);
    return e;
}

// Maps the library's error of a failed query to a failure kind and a text. The default branch
// would also turn tErrNone into an internal failure, so a caller has to check device.error first,
// as JsonReport_Device does.
Failure DeviceQueryFailure(const DeviceInfo& device) {
    Failure f;
    f.code = device.error;
    switch (device.error) {
    case tErrConnection:
    case tErrBusy:
        f.kind = ErrorKind::DeviceBusy;
        f.message = "Is someone else connected to this device?";
        break;
    case tErrTimeout:
    case tErrNotReady:
        f.kind = ErrorKind::NoResponse;
        f.message = std::string("The device did not answer (") +
                    tError_GetErrorDescription(device.error) + ")";
        break;
    case tErrIO:
    case tErrRead:
    case tErrWrite:
    case tErrEOF:
        f.kind = ErrorKind::DeviceLost;
        f.message =
            std::string("The device went away (") + tError_GetErrorDescription(device.error) + ")";
        break;
    // sharedSerial is the number of USB devices that report the serial number: with 2 the text
    // begins "Serial number duplicated: 2 USB devices report it".
    case tErrDuplicate:
        f.kind = ErrorKind::DeviceNotFound;
        f.message = "Serial number duplicated: " + std::to_string(device.sharedSerial) +
                    " USB devices report it (this one a " + device.ModelName() +
                    "); they cannot be told apart";
        break;
    default:
        f.kind = ErrorKind::Internal;
        f.message = std::string("Query failed: ") + tError_GetErrorDescription(device.error);
        break;
    }
    return f;
}

// Fills the keys first and then, for a device whose query failed, overwrites the unread ones with
// null. The ordered document keeps a key's place when its value is replaced, so the key order is
// the same either way.
JsonDocument JsonReport_Device(const DeviceInfo& device) {
    JsonDocument d;
    d["serial"] = JsonReport_Serial(device.spec.serialNumber);
    d["module"] = device.spec.module;
    d["router"] = device.spec.router;
    d["model"] = device.ModelName();
    d["version"] = std::to_string(device.versionMajor) + "." + std::to_string(device.versionMinor) +
                   "." + std::to_string(device.versionPatch);
    d["build"] = device.build;
    d["name"] = device.name;
    d["transport"] = Transport_Name(device.spec.type);
    // a device on a router's bus is reached through that router
    d["router_serial"] = device.spec.routerSerialNumber != 0 && device.i2cAddress != 0
                             ? JsonDocument(JsonReport_Serial(device.spec.routerSerialNumber))
                             : JsonDocument(nullptr);
    if (device.spec.type == TCPIP) {
        d["address"] = device.IpAddressText();
    } else {
        d["address"] = nullptr;
    }
    if (device.error != tErrNone) {
        // what could not be read is not known, not zero
        if (device.versionMajor == 0 && device.versionMinor == 0 && device.versionPatch == 0)
            d["version"] = nullptr;
        // Only a zero is replaced: a build that was read before the query failed is still
        // reported.
        if (device.build == 0)
            d["build"] = nullptr;
        if (device.name.empty())
            d["name"] = nullptr;
        if (device.spec.model == 0)
            d["model"] = nullptr;
        // DeviceQueryFailure sets a message in each of its branches, so the empty second argument
        // is never used.
        d["error"] = JsonReport_Error(DeviceQueryFailure(device), "");
    } else {
        d["error"] = nullptr;
    }
    return d;
}

JsonDocument JsonReport_Builds(const std::map<std::string, std::string>& builds) {
    JsonDocument list = JsonDocument::array();
    for (const auto& [key, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        if (key.empty() || key.size() > 10 ||
            key.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // At most ten digits cannot overflow this conversion, but 4294967296 still passes the test
        // above, so the 32-bit range is checked next.
        const unsigned long long build = std::stoull(key);
        if (build > UINT32_MAX)
            continue;
        JsonDocument b;
        b["build"] = build;
        b["version"] = version;
        list.push_back(b);
    }
    return list;
}

JsonDocument JsonReport_Result(const DeviceResult& result, const std::string& shown) {
    JsonDocument r;
    // a device whose serial number is not known (a recovery from a file alone) has none
    r["serial"] =
        result.serial == 0 ? JsonDocument(nullptr) : JsonDocument(JsonReport_Serial(result.serial));
    r["ok"] = result.ok;
    r["build_before"] = optionalBuild(result.buildBefore);
    r["build_after"] = optionalBuild(result.buildAfter);
    r["image"] = optionalText(result.image);
    r["duration_s"] = result.durationS;
    // Three states: true, false, and null when there is no verification result.
    r["verified"] = result.verified ? JsonDocument(*result.verified) : JsonDocument(nullptr);
    r["note"] = optionalText(result.note);
    // Left out entirely, rather than set to null, when there is no plan.
    if (!result.plan.empty())
        r["plan"] = result.plan;
    r["error"] = result.ok ? JsonDocument(nullptr) : JsonReport_Error(result.error, shown);
    return r;
}

JsonDocument JsonReport_Fingerprint(const Fingerprint& fingerprint) {
    JsonDocument words = JsonDocument::array();
    // Borrows the serial number's format for its eight padded digits.
    for (uint32_t w : fingerprint.words)
        words.push_back(JsonReport_Serial(w));
    return words;
}

// ASCII only: texts from devices and servers (names, versions) may hold C1 controls that
// JSON leaves raw, and the document often lands on a terminal; every parser reads \u escapes.
std::string JsonReport_Text(const JsonDocument& document) {
    return document.dump(2, ' ', true, JsonDocument::error_handler_t::replace) + "\n";
}
