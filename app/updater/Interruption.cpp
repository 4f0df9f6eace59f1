// Signals that stop a run: what was asked, and the handlers that ask it.
#include "Interruption.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "unix_time.h"

namespace {

// Written by the handler and the main thread only through these lock-free atomics.
std::atomic<int> sScopeDepth{0};
// Number of the recorded signal; 0 stands for none, since no real signal has that number.
std::atomic<int> sRequested{0};
std::atomic<const char*> sSuddenEnd{nullptr};
std::atomic<const char*> sEndDocument{nullptr};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");
static_assert(std::atomic<const char*>::is_always_lock_free,
              "signal handlers need lock-free atomics");

const uint64_t kStopCheckMs = 100;

void _write(int fd, const char* text) {
    // async-signal-safe output; a closed stream is no reason to stop
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= size_t(n);
    }
}

// Taking the pointer out with exchange lets only one caller write a registered document, so
// signals handled on two threads cannot print it twice.
void _write_end_document() {
    if (const char* document = sEndDocument.exchange(nullptr))
        _write(STDOUT_FILENO, document);
}

// Inside a scope the first signal is only recorded and the work goes on; the next one finds
// sRequested set and reaches _exit. Outside a scope both tests fail and the signal ends the
// process.
void _on_stop_signal(int sig) {
    if (sScopeDepth.load() > 0 && sRequested.load() == 0) {
        sRequested.store(sig);
        _write(STDERR_FILENO, "\nStopping at the next safe point (signal again to end at once)\n");
        return;
    }
    if (sScopeDepth.load() > 0) {
        const char* sudden = sSuddenEnd.load();
        _write(STDERR_FILENO, sudden != nullptr ? sudden : "Ended at once\n");
        _write_end_document();
        ::_exit(1);
    }
    // outside a stoppable stretch: the usual end by the signal, the document written first
    _write_end_document();
    // The signal is blocked while its handler runs, so the raised one takes its default action
    // once the handler returns, and the parent sees a death by signal.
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
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // Interrupted calls such as read() resume instead of failing with EINTR, so code learns of a
    // stop by asking InterruptionRequested.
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

const char* InterruptionSignalName() {
    return sRequested.load() == SIGTERM ? "SIGTERM" : "SIGINT";
}

void Interruption_Reset() {
    sRequested.store(0);
}

bool Interruption_Sleep(uint64_t milliseconds) {
    const uint64_t until = tTime_GetMSTicks() + milliseconds;
    for (;;) {
        if (InterruptionRequested())
            return false;
        const uint64_t now = tTime_GetMSTicks();
        if (now >= until)
            return true;
        // Here now is below until, so the unsigned difference cannot wrap. A 250 ms sleep takes
        // slices of about 100, 100 and 50 ms.
        tTime_MSSleep(until - now < kStopCheckMs ? until - now : kStopCheckMs);
    }
}

void Interruption_SetSuddenEnd(const char* text) {
    sSuddenEnd.store(text);
}

void Interruption_SetEndDocument(const char* text) {
    sEndDocument.store(text);
}

InterruptionScope::InterruptionScope() {
    sScopeDepth.fetch_add(1);
}

InterruptionScope::~InterruptionScope() {
    // fetch_sub returns the count before the decrement, so 1 means the outermost scope ended;
    // inner ones keep the text. The recorded request stays until Interruption_Reset.
    if (sScopeDepth.fetch_sub(1) == 1)
        sSuddenEnd.store(nullptr);
}
