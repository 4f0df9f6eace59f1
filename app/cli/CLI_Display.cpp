// The console display: messages, progress bars and the spinner on the terminal.
#include "CLI_Display.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "TerminalText.h"

namespace {

// Shows progress, a spinner and messages on two stdio streams. Bars and spinner frames start with
// a carriage return and end without a newline, so each overwrites the last on the same row, and
// they appear only while out_ is a terminal. display_progress(true) sets the start time and redraw
// state that update_transfer relies on, so it has to come before a transfer's first update.
// Messages go through print, which gives up on a stream once its reader is gone.
const int sLineWidth = 88;
const int sBarWidth = 69;
const char sBarReference[] =
    "=====================================================================";
// The bars print a prefix of this string through %.*s, so it has to be as long as the widest bar;
// sizeof also counts the closing NUL, hence the 1.
static_assert(sizeof sBarReference == sBarWidth + 1, "bar reference is one bar wide");

const char* const sSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
const unsigned sSpinnerFrameCount = sizeof sSpinnerFrames / sizeof sSpinnerFrames[0];

// Spinner position, shared by every display for the life of the process.
unsigned sSpinnerPosition = 0;

// The rich bar is redrawn at most this often; the last step is always drawn.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);
constexpr int kRichBarWidth = 30;

// "512 B", "12.5 KiB", "1.0 MiB".
std::string byteText(double bytes) {
    char text[32];
    if (bytes < 1024)
        snprintf(text, sizeof text, "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024)
        snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    else
        snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point now) {
    return std::chrono::duration<double>(now - start).count();
}

} // namespace

CLI_Display::CLI_Display() : CLI_Display(stdout, stderr) {}

CLI_Display::CLI_Display(FILE* out, FILE* err) : out_(out), err_(err) {
    // A bar has no newline, so a buffered stream could hold it back; unbuffered writes also let
    // print see a closed pipe in the same call.
    setvbuf(out_, nullptr, _IONBF, 0);
    setvbuf(err_, nullptr, _IONBF, 0);
}

bool CLI_Display::drawing() const {
    return isatty(fileno(out_)) == 1;
}

void CLI_Display::clear_line() {
    fprintf(out_, "\r%*s\r", sLineWidth, " ");
}

void CLI_Display::set_info_output(FILE* out) {
    out_ = out;
    // The flag described the old stream.
    outClosed_ = false;
    setvbuf(out_, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool on) {
    if (on) {
        transferStart_ = Clock::now();
        drawnOnce_ = false;
        lastTenth_ = 0;
    }
    // The reset above comes first because the Lines mode needs it too; only the clearing needs a
    // drawn bar.
    if (!drawing() || progressMode_ == ProgressMode::Lines || progressMode_ == ProgressMode::None)
        return;
    if (!on)
        clear_line();
}

void CLI_Display::update_transfer(double fraction, uint64_t doneBytes, uint64_t totalBytes) {
    const Clock::time_point now = Clock::now();
    switch (progressMode_) {
    case ProgressMode::Default:
        update_progress(fraction, nullptr);
        return;
    case ProgressMode::None:
        return;
    case ProgressMode::Bar:
        if (drawing())
            draw_rich_bar(fraction, doneBytes, totalBytes, now);
        return;
    case ProgressMode::Lines:
        print_progress_line(fraction, doneBytes, now);
        return;
    }
}

void CLI_Display::draw_rich_bar(double fraction, uint64_t done, uint64_t total,
                                Clock::time_point now) {
    // A total of 0 also counts as last, so such a bar is drawn on every call and shows 0:00.
    const bool last = done >= total;
    if (drawnOnce_ && !last && now - lastDraw_ < kRedrawPeriod)
        return;
    drawnOnce_ = true;
    lastDraw_ = now;
    // Outside 0 to 1 the bar would get a negative prefix or padding length.
    if (fraction < 0)
        fraction = 0;
    if (fraction > 1)
        fraction = 1;
    const int filled = static_cast<int>(kRichBarWidth * fraction);
    const double elapsed = secondsSince(transferStart_, now);
    const double rate = elapsed > 0 ? double(done) / elapsed : 0;
    std::string left = "--:--";
    if (rate > 0 && !last) {
        // total - done can't wrap, as !last means that total is larger. With 4 MiB of 10 done in 2
        // s the rate is 2 MiB/s, so s is 3 and the text "0:03".
        const uint64_t s = static_cast<uint64_t>(double(total - done) / rate + 0.5);
        char text[24];
        snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                 static_cast<unsigned long long>(s % 60));
        left = text;
    } else if (last) {
        left = "0:00";
    }
    fprintf(out_, "\r[%.*s>%*s] %3d%%  %s / %s  %s/s  %s left ", filled, sBarReference,
            kRichBarWidth - filled, "", static_cast<int>(fraction * 100),
            byteText(double(done)).c_str(), byteText(double(total)).c_str(), byteText(rate).c_str(),
            left.c_str());
}

void CLI_Display::print_progress_line(double fraction, uint64_t done, Clock::time_point now) {
    // A jump from 0.08 to 0.35 gives one line, for tenth 3, not three. The 1e-9 lifts a fraction
    // just under a tenth, such as 0.7999999999999999, into tenth 8.
    const int tenth = static_cast<int>(fraction * 10 + 1e-9);
    if (tenth <= lastTenth_)
        return;
    lastTenth_ = tenth;
    const double elapsed = secondsSince(transferStart_, now);
    const double rate = elapsed > 0 ? double(done) / elapsed : 0;
    fprintf(err_, "progress: %3d%%  %llu bytes  %s/s\n", static_cast<int>(fraction * 100),
            static_cast<unsigned long long>(done), byteText(rate).c_str());
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!drawing())
        return;
    int width = sBarWidth;
    // The label with its brackets and blanks takes strlen + 4 columns, so the whole line stays as
    // wide as without it: "abc" leaves a 62-column bar.
    if (label != nullptr)
        width = sBarWidth - static_cast<int>(strlen(label)) - 4;
    // At 0.5 without a label this is 34: 34 signs, the arrow head and 34 blanks fill the 69
    // columns.
    int filled = static_cast<int>(width * fraction);
    int percent = static_cast<int>(fraction * 100);
    if (label == nullptr) {
        fprintf(out_, "\r[%.*s>%*s] (%3d%% ) ", filled, sBarReference, width - filled - 1, "",
                percent);
    } else {
        fprintf(out_, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, sBarReference,
                width - filled - 1, "", percent);
    }
}

void CLI_Display::update_spinner(bool on, const char* label) {
    if (!drawing())
        return;
    if (!on) {
        clear_line();
        return;
    }
    const char* frame = sSpinnerFrames[sSpinnerPosition];
    if (label == nullptr) {
        // The blanks wipe what a longer frame left behind, and the last \r puts the cursor at the
        // start for whatever is written next.
        fprintf(out_, "\r %s      \r", frame);
    } else {
        fprintf(out_, "\r (%s) %s      \r", label, frame);
    }
    sSpinnerPosition = (sSpinnerPosition + 1) % sSpinnerFrameCount;
}

// Messages carry outside text (device names, server replies, exception texts): whatever
// escaped the caller's own escaping is made harmless here, line breaks kept.
void CLI_Display::info_message(const char* text) {
    print(out_, outClosed_, TerminalSafe(text, true).c_str());
}

void CLI_Display::error_message(const char* text) {
    print(err_, errClosed_, TerminalSafe(text, true).c_str());
}

void CLI_Display::print(FILE* stream, bool& closed, const char* text) {
    if (closed)
        return;
    // Cleared so that an EPIPE left by an earlier call isn't taken for this one's; other write
    // failures are dropped and the next message tries again.
    errno = 0;
    if (fprintf(stream, "%s\n", text) < 0 && errno == EPIPE) {
        // the reader went away (Updater ... | head): the run goes on without this stream
        closed = true;
        clearerr(stream);
    }
}
