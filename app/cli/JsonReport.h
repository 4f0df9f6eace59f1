// The run's result as one JSON document for scripts (--json): the record shapes of each
// command, built from the same records the console tables are printed from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CLI_Display.h"
#include "DeviceInfo.h"
#include "UpdateReport.h"

using JsonDocument = nlohmann::ordered_json;

// A console display that also keeps the error lines it showed, so that a report can quote
// what the user was told.
class ReportingDisplay : public CLI_Display {
  public:
    using CLI_Display::CLI_Display;
    void error_message(const char* text) override;

    // The error lines shown since the last call, joined by "; ", and forgets them.
    std::string take_errors();

  private:
    std::vector<std::string> errors_;
};

// {"kind", "message", "code"}, or null when nothing failed. The failure's own message wins;
// else shown (the error lines the user saw); else the kind's description.
JsonDocument JsonReport_Error(const Failure& failure, const std::string& shown);

// Why a discovered device's row has no answers, for the table and the JSON report: a link
// that does not come up is device-busy ("Is someone else connected to this device?"), a
// device that does not answer no-response, failed I/O device-lost, a serial number that
// several USB devices report device-not-found (none of them can be opened by it); anything
// else internal with the library's description of the error.
Failure DeviceQueryFailure(const DeviceInfo& device);

// One discovered device: serial, module, router, model, version, build, name, transport,
// address (IP text or null) and error (null or an error object).
JsonDocument JsonReport_Device(const DeviceInfo& device);

// The builds of a list, newest version first: {"build": number, "version": text}. Entries
// whose key is not a build number (other files in a store directory) are left out.
JsonDocument JsonReport_Builds(const std::map<std::string, std::string>& builds);

// One device's get, update or recovery: serial, ok, build_before, build_after, image,
// duration_s, verified, note, plan (dry run only) and error.
JsonDocument JsonReport_Result(const DeviceResult& result, const std::string& shown);

// The four fingerprint words as 8-digit upper-case hexadecimal texts, in printed order.
JsonDocument JsonReport_Fingerprint(const Fingerprint& fingerprint);

// "%08X" of a serial number.
std::string JsonReport_Serial(uint32_t serialNumber);

// The document as text: two-space indentation, a final newline; bytes that are not UTF-8
// (a device's name) are replaced rather than failing the run.
std::string JsonReport_Text(const JsonDocument& document);
