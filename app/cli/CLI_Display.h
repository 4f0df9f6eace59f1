// The console display: messages to standard output and standard error, bars and spinner
// drawn on standard output only when it is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "UpdaterDisplayInterface.h"

// How transfers show their progress. Default is the plain bar, drawn only on a terminal.
enum class ProgressMode {
    Default, // the plain bar on a terminal, nothing elsewhere
    Bar,     // on a terminal: percent, bytes, rate and time left, at most 10 redraws a second
    Lines,   // one line per 10 % on the error stream, terminal or not
    None,    // nothing
};

class CLI_Display : public UpdaterDisplayInterface {
  public:
    // Draws on stdout and stderr. Both streams are switched to unbuffered mode.
    CLI_Display();
    // Draws on the given streams (not owned, never closed), switched to unbuffered mode;
    // tests hand in a pseudo-terminal here.
    CLI_Display(FILE* out, FILE* err);

    void display_progress(bool on) override;
    void update_progress(double fraction, const char* label) override;
    void update_transfer(double fraction, uint64_t doneBytes, uint64_t totalBytes) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // How transfers show progress from now on; Default until set.
    void set_progress_mode(ProgressMode mode) { progressMode_ = mode; }
    // Sends information (messages, tables, bars) to another stream from now on (not owned);
    // with --json standard output carries only the document.
    void set_info_output(FILE* out);

  private:
    using Clock = std::chrono::steady_clock;

    bool drawing() const;
    void clear_line();
    void draw_rich_bar(double fraction, uint64_t done, uint64_t total, Clock::time_point now);
    void print_progress_line(double fraction, uint64_t done, Clock::time_point now);
    // Writes the line unless the stream was found closed; a write that fails with EPIPE marks
    // it closed (SIGPIPE is ignored by the tool, so the write reports the closed pipe).
    static void print(FILE* stream, bool& closed, const char* text);

    FILE* out_;
    FILE* err_;
    bool outClosed_ = false;
    bool errClosed_ = false;
    ProgressMode progressMode_ = ProgressMode::Default;
    Clock::time_point transferStart_{}; // display_progress(true)
    Clock::time_point lastDraw_{};      // the rich bar's last redraw
    bool drawnOnce_ = false;
    int lastTenth_ = 0; // progress lines: tenths already reported
};
