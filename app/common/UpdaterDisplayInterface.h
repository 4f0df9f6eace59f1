// What the user reads: messages, progress bars and a spinner, behind an interface so that
// another front end can put its own display in place of the console one.
#pragma once

#include <cstdint>

class UpdaterDisplayInterface {
  public:
    enum Level { Info = 0, Error = 1 };

    UpdaterDisplayInterface() {}

    // Turns a bar on (announces that progress lines follow) or off (clears the line).
    virtual void display_progress(bool on) = 0;
    // Draws the bar at fraction (0.0 to 1.0) with an optional label (null for none; it
    // must be shorter than 66 characters to leave room for the bar).
    virtual void update_progress(double fraction, const char* label) = 0;
    // Progress of a transfer: fraction as for update_progress, and the bytes done of the
    // total. This one draws update_progress(fraction, null); a display that can show bytes,
    // rate and time left does so instead.
    virtual void update_transfer(double fraction, uint64_t doneBytes, uint64_t totalBytes) {
        (void)doneBytes;
        (void)totalBytes;
        update_progress(fraction, nullptr);
    }
    // Draws the next spinner frame (on) or clears the line (off); label may be null.
    virtual void update_spinner(bool on, const char* label) = 0;
    // Shows a line of information; the text carries no newline.
    virtual void info_message(const char* text) = 0;
    // Shows a line of error; the text carries no newline.
    virtual void error_message(const char* text) = 0;

    // Formats (at most 2047 characters, the rest cut) and hands the text to error_message
    // for Error, else to info_message. Does nothing while muted.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Mutes (true) or unmutes (false) message.
    void mute_messages(bool on) { muted = on; }

    bool muted = false;

  protected:
    // Not virtual: displays are owned by value, never deleted through this interface.
    ~UpdaterDisplayInterface() {}
};
