#include "Interruption.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace {

// Written by the handler and the main thread only through these lock-free atomics.
std::atomic<int> sScopeDepth{0};
std::atomic<int> sRequested{0};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

void _write_error(const char* text) {
    // async-signal-safe output; a closed stream is no reason to stop
    const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)n;
}

void _on_stop_signal(int sig) {
    if (sScopeDepth.load() > 0 && sRequested.load() == 0) {
        sRequested.store(sig);
        _write_error("\nStopping at the next safe point (signal again to end at once)\n");
        return;
    }
    if (sScopeDepth.load() > 0) {
        _write_error("Ended at once: the device may be left in the middle of a transfer\n");
        ::_exit(1);
    }
    // outside a stoppable stretch: the usual end by the signal
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

void Interruption_Install() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = _on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool InterruptionRequested() {
    return sRequested.load() != 0;
}

int InterruptionSignal() {
    return sRequested.load();
}

void Interruption_Reset() {
    sRequested.store(0);
}

InterruptionScope::InterruptionScope() {
    sScopeDepth.fetch_add(1);
}

InterruptionScope::~InterruptionScope() {
    sScopeDepth.fetch_sub(1);
}
