// The debug log: package bits, the log file and time-stamped lines.
#include "Log.h"

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>

#include "TerminalText.h"

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;
bool Log::timestamps = false;

namespace {

// Guards sAtLineStart: a time stamp goes in front of a line only once, whichever thread
// ends the previous one.
std::mutex sStampLock;
bool sAtLineStart = true;

std::string stampNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char stamp[48];
    snprintf(stamp, sizeof stamp, "%s.%03d ", date, static_cast<int>(tv.tv_usec / 1000));
    return stamp;
}

// The text with a time stamp in front of every line that begins in it, in one write.
void writeStamped(FILE* out, const char* text, size_t n) {
    std::lock_guard<std::mutex> hold(sStampLock);
    const std::string stamp = stampNow();
    std::string line;
    line.reserve(n + 2 * stamp.size());
    for (size_t i = 0; i < n; ++i) {
        if (sAtLineStart)
            line += stamp;
        line += text[i];
        sAtLineStart = text[i] == '\n';
    }
    fwrite(line.data(), 1, line.size(), out);
}

} // namespace

void Log::log(uint32_t package, const char* format, ...) {
    if (package != 0 && (package & package_bitmask) == 0)
        return;
    FILE* out = fh;
    if (out == nullptr)
        return;

    char text[2048];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (len <= 0)
        return;
    size_t n = static_cast<size_t>(len) < sizeof text ? static_cast<size_t>(len) : sizeof text - 1;
    // lines quote what devices and servers sent: no control character reaches the terminal
    std::string safe = TerminalSafe(std::string_view(text, n), true);
    if (timestamps) {
        writeStamped(out, safe.data(), safe.size());
        return;
    }
    // one call for the whole text, so concurrent lines do not interleave within themselves
    fwrite(safe.data(), 1, safe.size(), out);
}

void Log::SetOutput(FILE* stream) {
    fh = stream;
    timestamps = false;
}

int Log::OpenFile(const char* path) {
    FILE* file = fopen(path, "a");
    if (file == nullptr)
        return errno;
    // unbuffered: what was logged is in the file even when the process dies
    setvbuf(file, nullptr, _IONBF, 0);
    timestamps = true;
    fh = file;
    return 0;
}

void Log::ActivatePackage(uint32_t mask) {
    package_bitmask |= mask;
}

void Log::DeactivatePackage(uint32_t mask) {
    package_bitmask &= ~mask;
}
