// The console of a fleet run: the lines of several devices' displays, each tagged with its serial.
#include "FleetConsole.h"

#include <unistd.h>

#include <algorithm>

namespace {

// Lets the displays of several devices share one output from different threads. Each device has a
// slot and a DeviceDisplay that forwards its calls with the slot's index; open has to make the
// slot first. On a live terminal the active slots are rows of a block redrawn in place, otherwise
// messages are plain lines. erase, draw, put, writeWaiting and liveLine expect their caller to
// hold lock_. The block must be erased before other output, because erase counts its rows up from
// the cursor.
const auto kRedrawPeriod = std::chrono::milliseconds(100);
// The part before the step is 32 columns with a rate of up to 12 characters, so a row comes to 80;
// a row that wrapped would take two lines and upset erase's count.
const size_t kStepWidth = 48;

double secondsSince(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point now) {
    return std::chrono::duration<double>(now - start).count();
}

std::string rateText(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1024.0 * 1024.0)
        snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    else
        snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    return text;
}

} // namespace

// What a worker's Updater draws on: everything goes to the console under its lock.
class FleetConsole::DeviceDisplay final : public UpdaterDisplayInterface {
  public:
    DeviceDisplay(FleetConsole& console, size_t index) : console_(console), index_(index) {}
    ~DeviceDisplay() {}

    void display_progress(bool on) override {
        if (on)
            console_.transferStart(index_);
    }
    // No byte count comes with this call; passing 0 makes liveLine leave the rate blank.
    void update_progress(double fraction, const char*) override {
        console_.progress(index_, fraction, 0);
    }
    void update_transfer(double fraction, uint64_t doneBytes, uint64_t) override {
        console_.progress(index_, fraction, doneBytes);
    }
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { console_.info(index_, text); }
    void error_message(const char* text) override { console_.error(index_, text); }

  private:
    FleetConsole& console_;
    size_t index_;
};

FleetConsole::FleetConsole(FILE* info, FILE* err, ProgressMode mode)
    : info_(info), err_(err), mode_(mode),
      live_(isatty(fileno(info)) == 1 &&
            (mode == ProgressMode::Default || mode == ProgressMode::Bar)) {}

FleetConsole::~FleetConsole() {
    std::lock_guard<std::mutex> hold(lock_);
    erase();
    writeWaiting(); // never released: the lines are not lost
}

UpdaterDisplayInterface& FleetConsole::open(size_t index, uint32_t serial) {
    std::lock_guard<std::mutex> hold(lock_);
    if (slots_.size() <= index)
        slots_.resize(index + 1);
    Slot& slot = slots_[index];
    slot.serial = serial;
    slot.active = true;
    // A slot opened again keeps its display. The unique_ptr holds it at a fixed address, so
    // references handed out survive a resize of slots_.
    if (!slot.display)
        slot.display = std::make_unique<DeviceDisplay>(*this, index);
    draw(true);
    return *slot.display;
}

// Removes the row and returns the device's errors joined by "; ", or "" when it showed none; the
// slot itself stays.
std::string FleetConsole::done(size_t index) {
    std::lock_guard<std::mutex> hold(lock_);
    Slot& slot = slots_[index];
    erase();
    slot.active = false;
    draw(true);
    std::string joined;
    for (const std::string& e : slot.errors)
        joined += (joined.empty() ? "" : "; ") + e;
    return joined;
}

void FleetConsole::info(size_t index, const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    Slot& slot = slots_[index];
    // On a live terminal the text is only the row's step, and one replaced within 100 ms may never
    // be seen; elsewhere it is a line of its own.
    slot.step = text;
    if (live_) {
        draw(false);
        return;
    }
    put(info_, deviceLine(slot, text));
}

void FleetConsole::error(size_t index, const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    Slot& slot = slots_[index];
    slot.errors.push_back(text);
    // The block goes first and comes back below, so the error line scrolls up above it.
    erase();
    put(err_, deviceLine(slot, text));
    draw(true);
}

void FleetConsole::transferStart(size_t index) {
    std::lock_guard<std::mutex> hold(lock_);
    Slot& slot = slots_[index];
    slot.transferStart = Clock::now();
    slot.fraction = 0;
    slot.done = 0;
    slot.lastTenth = 0;
}

void FleetConsole::progress(size_t index, double fraction, uint64_t done) {
    std::lock_guard<std::mutex> hold(lock_);
    Slot& slot = slots_[index];
    slot.fraction = std::clamp(fraction, 0.0, 1.0);
    slot.done = done;
    if (live_) {
        draw(false);
        return;
    }
    if (mode_ != ProgressMode::Lines)
        return;
    // With lastTenth at 2, 0.29 prints nothing and 0.31 prints one line; progress below 10 % is
    // silent.
    const int tenth = static_cast<int>(slot.fraction * 10 + 1e-9);
    if (tenth <= slot.lastTenth)
        return;
    slot.lastTenth = tenth;
    const double elapsed = secondsSince(slot.transferStart, Clock::now());
    char line[128];
    snprintf(line, sizeof line, "%08X progress: %3d%%  %llu bytes  %s\n", slot.serial,
             static_cast<int>(slot.fraction * 100), static_cast<unsigned long long>(done),
             rateText(elapsed > 0 ? double(done) / elapsed : 0).c_str());
    put(err_, line);
}

std::string FleetConsole::liveLine(const Slot& slot) const {
    char head[96];
    // Negative means no transfer yet, as progress clamps to 0 and above; the blanks keep the step
    // in the same column.
    if (slot.fraction < 0) {
        snprintf(head, sizeof head, "  %08X  %4s  %12s  ", slot.serial, "", "");
    } else {
        const double elapsed = secondsSince(slot.transferStart, Clock::now());
        const double rate = elapsed > 0 ? double(slot.done) / elapsed : 0;
        snprintf(head, sizeof head, "  %08X  %3d%%  %12s  ", slot.serial,
                 static_cast<int>(slot.fraction * 100), slot.done ? rateText(rate).c_str() : "");
    }
    std::string step = slot.step.substr(0, kStepWidth);
    return head + step;
}

void FleetConsole::erase() {
    if (!live_ || drawnLines_ == 0)
        return;
    // Up by the rows drawn, to the first column, then clear to the end of the screen. Zero rows
    // return early because terminals take a count of 0 as 1.
    fprintf(info_, "\x1b[%dA\r\x1b[J", drawnLines_);
    drawnLines_ = 0;
}

// Until release, draw does nothing and put queues its lines, which leaves the terminal free. held_
// is a flag, not a count: one release ends any number of holds.
void FleetConsole::hold() {
    std::lock_guard<std::mutex> hold(lock_);
    erase();
    held_ = true;
}

void FleetConsole::release() {
    std::lock_guard<std::mutex> hold(lock_);
    // Cleared first, as draw returns while it is set. The queued lines go out under the same lock,
    // before any newer one and above the block.
    held_ = false;
    writeWaiting();
    draw(true);
}

void FleetConsole::writeWaiting() {
    for (const auto& [stream, line] : waiting_)
        fputs(line.c_str(), stream);
    waiting_.clear();
}

std::string FleetConsole::deviceLine(const Slot& slot, const char* text) {
    char serial[16];
    snprintf(serial, sizeof serial, "%08X: ", slot.serial);
    return serial + std::string(text) + "\n";
}

void FleetConsole::put(FILE* stream, const std::string& line) {
    if (held_)
        waiting_.emplace_back(stream, line);
    else
        fputs(line.c_str(), stream);
}

// force skips the 100 ms limit but not a hold. A skipped redraw isn't made up later; the next one
// shows the slots' newest state.
void FleetConsole::draw(bool force) {
    if (!live_ || held_)
        return;
    const Clock::time_point now = Clock::now();
    if (!force && now - lastDraw_ < kRedrawPeriod)
        return;
    lastDraw_ = now;
    erase();
    std::string text;
    int lines = 0;
    for (const Slot& slot : slots_) {
        if (!slot.active)
            continue;
        // Each row ends in one newline, so lines equals the distance erase has to move up.
        text += "\r" + liveLine(slot) + "\x1b[K\n";
        ++lines;
    }
    fputs(text.c_str(), info_);
    drawnLines_ = lines;
}

void FleetConsole::summary(const std::vector<FleetDevice>& devices) {
    std::lock_guard<std::mutex> hold(lock_);
    erase();
    // The array reaches up to NotStarted, so that must stay the highest FleetOutcome value.
    size_t count[int(FleetOutcome::NotStarted) + 1] = {};
    for (const FleetDevice& d : devices)
        ++count[static_cast<int>(d.outcome)];
    fprintf(info_,
            "Fleet update: %zu devices: %zu updated, %zu current, %zu planned, %zu model "
            "mismatch, %zu failed",
            devices.size(), count[int(FleetOutcome::Updated)], count[int(FleetOutcome::Current)],
            count[int(FleetOutcome::Planned)], count[int(FleetOutcome::ModelMismatch)],
            count[int(FleetOutcome::Failed)]);
    if (count[int(FleetOutcome::NotStarted)] != 0)
        fprintf(info_, ", %zu not started", count[int(FleetOutcome::NotStarted)]);
    fprintf(info_, "\n");
    fprintf(info_, "    %-8s  %-13s %-12s %10s    %-10s  %-14s %8s\n", "Device", "Model",
            "Transport", "Before", "After", "Result", "Seconds");
    for (const FleetDevice& d : devices) {
        const std::string before =
            d.result.buildBefore ? std::to_string(d.result.buildBefore) : "-";
        const std::string after = d.result.buildAfter ? std::to_string(d.result.buildAfter) : "-";
        fprintf(info_, "    %08X  %-13s %-12s %10s -> %-10s  %-14s %8.1f\n", d.serial,
                d.model.empty() ? "-" : d.model.c_str(), FleetDevice_TransportText(d).c_str(),
                before.c_str(), after.c_str(), FleetOutcome_Name(d.outcome), d.result.durationS);
    }
    for (const FleetDevice& d : devices) {
        // The message is printed from after its first ": ", so "a: b: c" shows as "b: c".
        if (d.outcome == FleetOutcome::NotStarted) {
            // one line for all of them: each carries the same reason
            fprintf(info_, "    Rollout halted: %s; %zu devices not started\n",
                    d.result.error.message.c_str() + d.result.error.message.find(": ") + 2,
                    count[int(FleetOutcome::NotStarted)]);
            break;
        }
    }
    for (const FleetDevice& d : devices) {
        if (d.outcome != FleetOutcome::Failed && d.outcome != FleetOutcome::ModelMismatch)
            continue;
        // The reason falls back from the error message to shown, then to the outcome's name.
        std::string why = d.result.error.message;
        if (why.empty())
            why = d.shown;
        fprintf(info_, "    %08X %s: %s\n", d.serial, ErrorKind_Name(d.result.error.kind),
                why.empty() ? FleetOutcome_Name(d.outcome) : why.c_str());
    }
}
