// Ctrl-C, SIGTERM and a closed output pipe during a run.
//
// SIGPIPE is ignored for the whole run: a reader that went away (Updater ... | head) must not
// end an update half-way; the display stops writing to the closed stream instead.
//
// SIGINT and SIGTERM keep their usual effect (the process ends at once) except inside a
// stoppable stretch (an InterruptionScope), where talking to a device must not be cut off in
// the middle of a piece: there the first signal is only recorded and shown, the work stops
// at its next safe point (InterruptionRequested), and the run explains the device's state. A
// second signal ends the process at once with exit status 1.
#pragma once

// Installs the handlers; called once by main before anything else runs.
void Interruption_Install();

// True once SIGINT or SIGTERM arrived inside a stoppable stretch. Safe to call from any
// thread; cheap enough to ask before every piece of a transfer.
bool InterruptionRequested();
// The signal that asked for the stop (SIGINT or SIGTERM), 0 when none did.
int InterruptionSignal();
// Forgets a recorded request (tests run several stretches in one process).
void Interruption_Reset();

// While one lives, the first SIGINT or SIGTERM only requests a stop. Nested scopes count.
class InterruptionScope {
  public:
    InterruptionScope();
    ~InterruptionScope();
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;
};
