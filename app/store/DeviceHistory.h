// The event history of one device: base/SSSSSSSS/.history beside .settings, one JSON object
// per line, only ever appended to. .settings keeps the latest of each kind; this keeps them
// all. Writers hold the device's store lock (StoreLock) while they append.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One line of the history.
struct HistoryEvent {
    std::string time;         // UTC, "2026-12-18T06:14:29.123Z"
    uint32_t serial = 0;      // the device
    std::string event;        // "download", "update", "verify" or "recover"
    uint32_t buildBefore = 0; // 0: unknown or not applicable
    uint32_t buildAfter = 0;  // 0: unknown or not applicable
    bool ok = false;
    // for a failure: as the run's JSON reports it (kind name, message, code or -1)
    std::string errorKind;
    std::string errorMessage;
    int64_t errorCode = -1;
};

// The history file of a device directory.
std::string DeviceHistory_Path(const std::string& deviceDirectory);

// The current time in the form of HistoryEvent::time.
std::string DeviceHistory_Now();

// The event as one line of JSON, without the line feed.
std::string DeviceHistory_Line(const HistoryEvent& event);

// Appends the event as one line with a single write (O_APPEND), creating the file (0644) when
// missing. A file whose last line was cut off gets a line feed first, so the new line stands
// on a line of its own; nothing before it is changed. False with why (the path and the
// system's words) when the line could not be written whole.
bool DeviceHistory_Append(const std::string& deviceDirectory, const HistoryEvent& event,
                          std::string& why);

// What a history file holds, in file order (oldest first).
struct HistoryRead {
    std::vector<HistoryEvent> events;
    size_t damagedLines = 0;     // lines that are not a history event (junk, a cut line)
    size_t firstDamagedLine = 0; // 1-based, 0 when none
    std::string error;           // the file exists but cannot be read (path: why)
};

// Reads the device directory's history; a missing file is an empty history. Damaged lines are
// counted and left out; the file is never changed.
HistoryRead DeviceHistory_Read(const std::string& deviceDirectory);
