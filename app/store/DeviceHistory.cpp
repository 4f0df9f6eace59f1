// A device's event history: appending JSON lines and reading them back.
#include "DeviceHistory.h"
#include "path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sys/time.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// The name holds neither ".download" nor ".tmp.", so the clean-up in DeviceStore, which looks for
// those parts in hidden names, leaves the history alone.
constexpr const char* kFileName = ".history";

// Eight upper-case hexadecimal digits, padded with zeros: 0x1A2B gives "00001A2B". _parse_line
// insists on this length; the nine bytes hold the digits and the closing zero.
std::string _serial_text(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Zero means unknown in memory and becomes null in the file; _parse_line skips null, so the field
// is 0 again when read back.
Json _optional_build(uint32_t build) {
    return build == 0 ? Json(nullptr) : Json(build);
}

// Whether the file's last byte is a line feed (true for an empty file).
bool _ends_with_line_feed(int fd) {
    // The seek only measures the file: with O_APPEND the write lands at the end wherever the
    // offset stands. A failed seek gives -1 and counts as properly ended, as does a failed read
    // below, so no extra line feed is added on a guess.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0)
        return true;
    char last = '\n';
    return ::pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

bool _known_event(const std::string& name) {
    return name == "download" || name == "update" || name == "verify" || name == "recover";
}

// The line as an event; false for anything that is not one.
bool _parse_line(const std::string& line, HistoryEvent& event) {
    // With exceptions turned off, junk or a cut line gives a discarded value, which is not an
    // object and so fails the next test instead of throwing.
    const Json j = Json::parse(line, nullptr, false);
    // contains comes before each lookup because operator[] on a const object must not be given a
    // missing key.
    if (!j.is_object() || !j.contains("time") || !j["time"].is_string() || !j.contains("serial") ||
        !j["serial"].is_string() || !j.contains("event") || !j["event"].is_string() ||
        !j.contains("result") || !j["result"].is_string())
        return false;
    event.time = j["time"];
    const std::string serial = j["serial"];
    char* end = nullptr;
    event.serial = uint32_t(std::strtoul(serial.c_str(), &end, 16));
    // All eight characters must be consumed: "1A2B" fails on its length, "00001A2G" because end
    // stops at the G.
    if (serial.size() != 8 || end == nullptr || *end != '\0')
        return false;
    event.event = j["event"];
    if (!_known_event(event.event))
        return false;
    const std::string result = j["result"];
    if (result != "ok" && result != "failed")
        return false;
    event.ok = result == "ok";
    for (auto [key, slot] : {std::pair<const char*, uint32_t*>{"build_before", &event.buildBefore},
                             std::pair<const char*, uint32_t*>{"build_after", &event.buildAfter}}) {
        // A missing or null build keeps the default 0; a negative, fractional or text value makes
        // the whole line damaged.
        if (!j.contains(key) || j[key].is_null())
            continue;
        if (!j[key].is_number_unsigned())
            return false;
        *slot = j[key].get<uint32_t>();
    }
    // Error details are optional: a field of the wrong type is passed over and the event still
    // counts. A null code leaves errorCode at -1, the value DeviceHistory_Line writes as null.
    if (j.contains("error") && j["error"].is_object()) {
        const Json& e = j["error"];
        if (e.contains("kind") && e["kind"].is_string())
            event.errorKind = e["kind"];
        if (e.contains("message") && e["message"].is_string())
            event.errorMessage = e["message"];
        if (e.contains("code") && e["code"].is_number_integer())
            event.errorCode = e["code"];
    }
    return true;
}

} // namespace

std::string DeviceHistory_Path(const std::string& deviceDirectory) {
    return BuildPath(deviceDirectory.c_str(), kFileName, nullptr);
}

std::string DeviceHistory_Now() {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct tm utc {};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[64]; // room for any year the compiler can imagine
    // tm counts years from 1900 and months from 0, so 126 and 11 print as 2026-12. Microseconds
    // are cut, not rounded: 123999 prints as .123.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  long(now.tv_usec / 1000));
    return text;
}

std::string DeviceHistory_Line(const HistoryEvent& event) {
    Json j;
    j["time"] = event.time;
    j["serial"] = _serial_text(event.serial);
    j["event"] = event.event;
    j["build_before"] = _optional_build(event.buildBefore);
    j["build_after"] = _optional_build(event.buildAfter);
    j["result"] = event.ok ? "ok" : "failed";
    if (event.ok) {
        j["error"] = nullptr;
    } else {
        Json e;
        e["kind"] = event.errorKind;
        e["message"] = event.errorMessage;
        e["code"] = event.errorCode < 0 ? Json(nullptr) : Json(event.errorCode);
        j["error"] = e;
    }
    // a device's text may hold bytes that are not UTF-8: replaced, never a failed line
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool DeviceHistory_Append(const std::string& deviceDirectory, const HistoryEvent& event,
                          std::string& why) {
    const std::string path = DeviceHistory_Path(deviceDirectory);
    // read and write: the last byte is read to see whether a cut line must be ended first
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line = DeviceHistory_Line(event) + "\n";
    // The missing line feed goes into the same buffer as the event, so ending a cut line and
    // adding the new one remain a single write.
    if (!_ends_with_line_feed(fd))
        line.insert(line.begin(), '\n');
    // one write: a reader never sees half a line of this run glued to another's
    const ssize_t written = ::write(fd, line.data(), line.size());
    // errno is saved after each step because the later fsync and close may overwrite it before the
    // message is built.
    const int writeErrno = errno;
    const bool synced = written == ssize_t(line.size()) && ::fsync(fd) == 0;
    const int syncErrno = errno;
    ::close(fd);
    if (written != ssize_t(line.size())) {
        why = path + ": " + (written < 0 ? std::strerror(writeErrno) : "short write");
        return false;
    }
    if (!synced) {
        why = path + ": " + std::strerror(syncErrno);
        return false;
    }
    why.clear();
    return true;
}

HistoryRead DeviceHistory_Read(const std::string& deviceDirectory) {
    HistoryRead read;
    const std::string path = DeviceHistory_Path(deviceDirectory);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno != ENOENT)
            read.error = path + ": " + std::strerror(errno);
        return read;
    }
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty())
            continue; // the line feed put after a cut line ends an empty line only at worst
        // A fresh event for each line: _parse_line fills fields before it can still fail, and a
        // reused one would carry leftovers into the next line.
        HistoryEvent event;
        if (_parse_line(line, event)) {
            read.events.push_back(event);
            continue;
        }
        // The old count is tested, so only the first damaged line sets the number while later ones
        // just add to the count.
        if (read.damagedLines++ == 0)
            read.firstDamagedLine = number;
    }
    if (in.bad())
        read.error = path + ": read failed";
    return read;
}
