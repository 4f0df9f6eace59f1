// The console of a fleet run: several devices are updated at once, each through a display of
// its own, and all of them write here. Their lines carry the device's serial number. On a
// terminal the devices being updated keep one line each (serial, percent, rate, last step),
// redrawn in place, and only errors scroll above them; off a terminal every message is a
// line of its own, and with --progress=lines so is every tenth of a transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CLI_Display.h"
#include "Fleet.h"
#include "UpdaterDisplayInterface.h"

class FleetConsole {
  public:
    // Information goes to `info`, errors to `err` (neither owned). The in-place lines are
    // drawn when `info` is a terminal and the mode is Default or Bar.
    FleetConsole(FILE* info, FILE* err, ProgressMode mode);
    ~FleetConsole();

    // A display for device `index` (serial number for its lines); valid until the console
    // goes. Safe to call from any thread, as are all calls into the displays.
    UpdaterDisplayInterface& open(size_t index, uint32_t serial);
    // The device's work ended: its line leaves the live area. Returns the error lines shown
    // for it, joined by "; ".
    std::string done(size_t index);

    // While held, nothing is written: lines wait, in order, for release(), and the live area
    // is drawn only then. For devices at work before the run's heading is shown.
    void hold();
    void release();

    // Prints the summary table of the run on the information stream, after the live area
    // was cleared.
    void summary(const std::vector<FleetDevice>& devices);

  private:
    using Clock = std::chrono::steady_clock;
    class DeviceDisplay;
    friend class DeviceDisplay;

    struct Slot {
        uint32_t serial = 0;
        bool active = false;
        std::string step;     // the last message
        double fraction = -1; // -1: no transfer yet
        uint64_t done = 0;
        Clock::time_point transferStart{};
        int lastTenth = 0; // progress lines already printed
        std::vector<std::string> errors;
        std::unique_ptr<DeviceDisplay> display;
    };

    void info(size_t index, const char* text);
    void error(size_t index, const char* text);
    void transferStart(size_t index);
    void progress(size_t index, double fraction, uint64_t done);

    // Live area (lock held): erase it, and draw it again.
    void erase();
    void draw(bool force);
    // A whole line (lock held): written, or kept while held.
    void put(FILE* stream, const std::string& line);
    // The lines kept while held, written in order (lock held).
    void writeWaiting();
    // "SERIAL: text" and the line's end.
    static std::string deviceLine(const Slot& slot, const char* text);
    std::string liveLine(const Slot& slot) const;

    FILE* info_;
    FILE* err_;
    ProgressMode mode_;
    bool live_;
    std::mutex lock_; // guards everything below and every write to the streams
    std::vector<Slot> slots_;
    bool held_ = false;
    std::vector<std::pair<FILE*, std::string>> waiting_; // lines written while held
    int drawnLines_ = 0;
    Clock::time_point lastDraw_{};
};
