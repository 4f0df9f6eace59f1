// Ctrl-C, SIGTERM and a closed output pipe during a run.
//
// SIGPIPE is ignored for the whole run: a reader that went away (Updater ... | head) must not
// end an update half-way; the display stops writing to the closed stream instead.
//
// SIGINT and SIGTERM keep their usual effect (the process ends at once) except inside a
// stoppable stretch (an InterruptionScope), where talking to a device must not be cut off in
// the middle of a piece: there the first signal is only recorded and shown, the work stops
// at its next safe point (InterruptionRequested), and the run explains the device's state;
// every wait inside such a stretch checks for the stop. A second signal ends the process at
// once with exit status 1, saying what the work in hand leaves behind.
//
// A run that owes its caller a document (--json) registers it: a signal that ends the
// process writes it to standard output first.
#pragma once

#include <cstdint>

// Installs the handlers; called once by main before anything else runs.
void Interruption_Install();

// True once SIGINT or SIGTERM arrived inside a stoppable stretch. Safe to call from any
// thread; cheap enough to ask before every piece of a transfer.
bool InterruptionRequested();
// The signal that asked for the stop (SIGINT or SIGTERM), 0 when none did.
int InterruptionSignal();
// Its name, "SIGINT" or "SIGTERM" ("SIGINT" when none did).
const char* InterruptionSignalName();
// Forgets a recorded request (tests run several stretches in one process).
void Interruption_Reset();

// Sleeps up to `milliseconds` in short slices; returns false as soon as a stop is requested
// (at most a tenth of a second after it), true after the whole sleep.
bool Interruption_Sleep(uint64_t milliseconds);

// The line a second signal writes before it ends the process: what the work in hand leaves
// behind ("Ended at once: ..."), with its line end. The text must outlive its use (a string
// literal); null restores the plain "Ended at once".
void Interruption_SetSuddenEnd(const char* text);

// The text a signal that ends the process writes to standard output first (the run's
// --json document for an interrupted run); null for none. Must stay valid until replaced.
void Interruption_SetEndDocument(const char* text);

// While one lives, the first SIGINT or SIGTERM only requests a stop. Nested scopes count.
class InterruptionScope {
  public:
    InterruptionScope();
    ~InterruptionScope();
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;
};
