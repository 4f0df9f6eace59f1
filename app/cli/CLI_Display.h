// The console display: messages to standard output and standard error, bars and spinner
// drawn on standard output only when it is a terminal.
#pragma once

#include <cstdio>

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
  public:
    // Draws on stdout and stderr. Both streams are switched to unbuffered mode.
    CLI_Display();
    // Draws on the given streams (not owned, never closed), switched to unbuffered mode;
    // tests hand in a pseudo-terminal here.
    CLI_Display(FILE* out, FILE* err);

    void display_progress(bool on) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

  private:
    bool drawing() const;
    void clear_line();

    FILE* out_;
    FILE* err_;
};
