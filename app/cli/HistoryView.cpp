// --history: the store's device histories as a table and as JSON events, newest first.
#include "HistoryView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DeviceHistory.h"
#include "TerminalText.h"
#include "path.h"
#include "tDirectory.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

// Names of the base directory's device directories (eight upper-case hexadecimal digits).
bool _collect_device(const tDirectoryListData* entry, void* context) {
    // The context is the caller's name vector. Only the last path component is tested, so
    // "base/0011F00A" adds "0011F00A", while a lower-case or shorter name is ignored.
    auto* names = static_cast<std::vector<std::string>*>(context);
    const char* slash = std::strrchr(entry->entryPath, '/');
    const std::string name = slash ? slash + 1 : entry->entryPath;
    if (entry->isDirectory && name.size() == 8 &&
        name.find_first_not_of("0123456789ABCDEF") == std::string::npos)
        names->push_back(name);
    return true;
}

struct Shown {
    HistoryEvent event;
    size_t order; // position in the reading, for events of the same time
};

std::string _build_text(uint32_t build) {
    return build == 0 ? "-" : std::to_string(build);
}

// Parses the event's own text line instead of listing the fields again, so the document carries
// exactly what DeviceHistory_Line writes. A line that is not valid JSON would throw here.
JsonDocument _event_json(const HistoryEvent& e) {
    JsonDocument j = JsonDocument::parse(DeviceHistory_Line(e));
    return j;
}

} // namespace

// Reads the chosen histories into one list, sorts it across devices, then prints the table and
// fills the document from that same list, so both show the same events in the same order.
int History_Show(UpdaterDisplayInterface& display, const std::string& updaterDirectory,
                 uint32_t serialNumber, JsonDocument& document) {
    std::vector<std::string> devices;
    if (serialNumber != 0) {
        // Eight digits and the terminator. The name must have the form that _collect_device
        // accepts, since both name the same directories.
        char name[9];
        std::snprintf(name, sizeof name, "%08X", serialNumber);
        devices.push_back(name);
    } else {
        tDirectory_List(updaterDirectory.c_str(), _collect_device, &devices);
        // The listing's order is not relied on: sorted names fix the reading order, which decides
        // between events of the same time from different devices.
        std::sort(devices.begin(), devices.end());
    }

    int status = 0;
    std::vector<Shown> events;
    JsonDocument warnings = JsonDocument::array();
    for (const std::string& name : devices) {
        const std::string directory = BuildPath(updaterDirectory.c_str(), name.c_str(), nullptr);
        const HistoryRead read = DeviceHistory_Read(directory);
        if (!read.error.empty()) {
            display.message(Level::Error, "Cannot read history %s", read.error.c_str());
            // One unreadable history sets the exit status but does not keep the other devices from
            // being shown.
            status = 1;
            continue;
        }
        // Damage is only a warning: the status stays as it was, and the readable events still join
        // the list.
        if (read.damagedLines != 0) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "Warning: history %s is damaged from line %zu on (%zu line%s not "
                          "readable); showing the events that could be read",
                          DeviceHistory_Path(directory).c_str(), read.firstDamagedLine,
                          read.damagedLines, read.damagedLines == 1 ? "" : "s");
            display.message(Level::Error, "%s", text);
            warnings.push_back(text);
        }
        // The list's size before the insertion serves as the running position over all devices: 0
        // for the first event read, 1 for the next.
        for (const HistoryEvent& e : read.events)
            events.push_back({e, events.size()});
    }
    // newest first; among events of one time the later line is the newer
    std::stable_sort(events.begin(), events.end(), [](const Shown& a, const Shown& b) {
        if (a.event.time != b.event.time)
            return a.event.time > b.event.time;
        return a.order > b.order;
    });

    if (serialNumber != 0)
        display.message(Level::Info, "History of device [%08X]:", serialNumber);
    else
        display.message(Level::Info, "History of every stored device:");
    if (events.empty()) {
        display.message(Level::Info, "    No events recorded.");
    } else {
        display.message(Level::Info, "    %-24s  %-8s  %-8s  %10s  %10s  %-6s  %s", "Time",
                        "Device", "Event", "Before", "After", "Result", "Error");
        for (const Shown& s : events) {
            const HistoryEvent& e = s.event;
            std::string error;
            if (!e.ok)
                error = e.errorKind + (e.errorMessage.empty() ? "" : ": " + e.errorMessage);
            // The column widths must match those of the heading above.
            display.message(Level::Info, "    %-24s  %08X  %-8s  %10s  %10s  %-6s  %s",
                            TerminalSafe(e.time).c_str(), e.serial, e.event.c_str(),
                            _build_text(e.buildBefore).c_str(), _build_text(e.buildAfter).c_str(),
                            e.ok ? "ok" : "failed", TerminalSafe(error).c_str());
        }
    }

    // "events" is set even when the list is empty, whereas "warnings" appears only when there is
    // one.
    JsonDocument list = JsonDocument::array();
    for (const Shown& s : events)
        list.push_back(_event_json(s.event));
    document["events"] = list;
    if (!warnings.empty())
        document["warnings"] = warnings;
    return status;
}
