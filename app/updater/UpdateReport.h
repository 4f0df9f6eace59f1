// What an operation found out, in a form that scripts can branch on: the kind of a failure
// from one fixed table, and the result of one device's get, update or recovery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Kinds of failure. The names, causes and remedies live in one table (UpdateReport.cpp);
// adding a kind is a line there and a value here.
enum class ErrorKind {
    None,
    Usage,
    ServerUnreachable,
    ServerError,
    DeviceNotFound,
    DeviceBusy,
    Permission,
    ImageInvalid,
    ImageMismatch,
    TransferFailed,
    DeviceLost,
    VerifyFailed,
    NoResponse,
    Internal,
    ImageUnsigned,
    ImageSignatureInvalid,
    Interrupted,
    DowngradeRefused,
    PolicyRefused,
    PolicyInvalid,
    Halted,
};

struct ErrorKindInfo {
    ErrorKind kind;
    const char* name;   // what scripts compare, e.g. "device-not-found"
    const char* cause;  // typical cause, for the manual
    const char* remedy; // what to do about it
};

// Every kind but None, in table order.
const ErrorKindInfo* ErrorKind_Table(size_t* count);
// The kind's name; "" for None.
const char* ErrorKind_Name(ErrorKind kind);
// The kind's typical cause; "" for None.
const char* ErrorKind_Cause(ErrorKind kind);

// Why an operation failed. The first failure an operation records is the one reported.
struct Failure {
    ErrorKind kind = ErrorKind::None;
    std::string message; // a text of its own, or empty: the error lines shown stand for it
    int64_t code = -1;   // the library's tErr number, -1 when there is none

    bool failed() const { return kind != ErrorKind::None; }
    // The trust check refused the image: the cause, whatever fails after it.
    bool imageRefused() const {
        return kind == ErrorKind::ImageUnsigned || kind == ErrorKind::ImageSignatureInvalid;
    }
};

// One device's get, update or recovery, as reported to scripts.
struct DeviceResult {
    uint32_t serial = 0;
    bool ok = false;
    uint32_t buildBefore = 0;     // the build the device ran before, 0 when unknown
    uint32_t buildAfter = 0;      // the build it runs (or would run, or was downloaded)
    std::string image;            // the image file used
    double durationS = 0;         // seconds the operation took
    std::optional<bool> verified; // read back after the reboot; empty when not asked
    std::string note;             // e.g. why nothing was done
    std::string plan;             // dry run: "upgrade", "downgrade", "same build", ...
    bool current = false;         // left alone: it ran the chosen build already
    Failure error;
};
