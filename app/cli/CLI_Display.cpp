#include "CLI_Display.h"

#include <cstring>
#include <unistd.h>

namespace {

const int sLineWidth = 88;
const int sBarWidth = 69;
const char sBarReference[] =
    "=====================================================================";
static_assert(sizeof sBarReference == sBarWidth + 1, "bar reference is one bar wide");

const char* const sSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
const unsigned sSpinnerFrameCount = sizeof sSpinnerFrames / sizeof sSpinnerFrames[0];

// Spinner position, shared by every display for the life of the process.
unsigned sSpinnerPosition = 0;

} // namespace

CLI_Display::CLI_Display() : CLI_Display(stdout, stderr) {}

CLI_Display::CLI_Display(FILE* out, FILE* err) : out_(out), err_(err) {
    setvbuf(out_, nullptr, _IONBF, 0);
    setvbuf(err_, nullptr, _IONBF, 0);
}

bool CLI_Display::drawing() const {
    return isatty(fileno(out_)) == 1;
}

void CLI_Display::clear_line() {
    fprintf(out_, "\r%*s\r", sLineWidth, " ");
}

void CLI_Display::display_progress(bool on) {
    if (!drawing())
        return;
    if (!on)
        clear_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!drawing())
        return;
    int width = sBarWidth;
    if (label != nullptr)
        width = sBarWidth - static_cast<int>(strlen(label)) - 4;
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
        fprintf(out_, "\r %s      \r", frame);
    } else {
        fprintf(out_, "\r (%s) %s      \r", label, frame);
    }
    sSpinnerPosition = (sSpinnerPosition + 1) % sSpinnerFrameCount;
}

void CLI_Display::info_message(const char* text) {
    fprintf(out_, "%s\n", text);
}

void CLI_Display::error_message(const char* text) {
    fprintf(err_, "%s\n", text);
}
