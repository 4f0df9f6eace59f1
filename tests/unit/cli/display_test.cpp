#include "CLI_Display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal whose slave side is the display's standard output. Raw mode, so the
// bytes read on the master side are exactly the bytes the display wrote.
class Pty {
  public:
    Pty() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            return;
        termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        out = fdopen(slave_, "w");
    }
    ~Pty() {
        if (out)
            fclose(out);
        if (master_ >= 0)
            close(master_);
    }
    // What the display wrote: waits up to 2 s for at least `expected` bytes (the terminal
    // layer may pass them on late on a busy machine), then until it has been quiet for 50 ms,
    // so extra bytes are caught too.
    std::string drain(size_t expected) {
        std::string got;
        char buf[4096];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, got.size() < expected ? 2000 : 50) > 0) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    FILE* out = nullptr;

  private:
    int master_ = -1;
    int slave_ = -1;
};

std::string fileText(FILE* f) {
    std::string s;
    rewind(f);
    for (int c = fgetc(f); c != EOF; c = fgetc(f))
        s += static_cast<char>(c);
    return s;
}

const std::string kClear = "\r" + std::string(88, ' ') + "\r";

std::string bar(int eq, int spaces, const char* percent) {
    return "\r[" + std::string(eq, '=') + ">" + std::string(spaces, ' ') + "] (" + percent + "% ) ";
}

} // namespace

TEST(CliDisplay, ProgressBarOnTerminal) {
    struct Case {
        double fraction;
        const char* label;
        std::string want;
    } cases[] = {
        {0.0, nullptr, bar(0, 68, "  0")},
        {0.5, nullptr, bar(34, 34, " 50")},
        {1.0, nullptr, bar(69, 1, "100")}, // pad width -1 still prints one space
        {0.999, nullptr, bar(68, 0, " 99")},
        {0.25, "Loader", "\r (Loader) " + bar(14, 44, " 25").substr(1)}, // width 69-6-4=59
        {1.0, "Firmware", "\r (Firmware) " + bar(57, 1, "100").substr(1)},
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_NE(pty.out, nullptr);
        FILE* err = tmpfile();
        CLI_Display d(pty.out, err);
        d.update_progress(c.fraction, c.label);
        EXPECT_EQ(pty.drain(c.want.size()), c.want)
            << c.fraction << " " << (c.label ? c.label : "-");
        EXPECT_EQ(fileText(err), "");
        fclose(err);
    }
}

TEST(CliDisplay, SpinnerFramesAndLineClearing) {
    Pty pty;
    ASSERT_NE(pty.out, nullptr);
    CLI_Display d(pty.out, stderr);

    // the start of the session: the announcement draws nothing, switching off clears
    d.display_progress(true);
    EXPECT_EQ(pty.drain(0), "");
    d.display_progress(false);
    EXPECT_EQ(pty.drain(kClear.size()), kClear);

    // nine calls wrap around the eight frames; the counter is shared, so a second
    // display goes on where the first stopped
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
    CLI_Display other(pty.out, stderr);
    for (int i = 0; i < 9; ++i) {
        CLI_Display& which = (i % 2) ? other : d;
        which.update_spinner(true, i == 4 ? "Downloading" : nullptr);
        std::string want = i == 4 ? std::string("\r (Downloading) ") + frames[i] + "      \r"
                                  : std::string("\r ") + frames[i] + "      \r";
        EXPECT_EQ(pty.drain(want.size()), want) << "call " << i;
    }
    d.update_spinner(false, "Downloading");
    EXPECT_EQ(pty.drain(kClear.size()), kClear);
}

TEST(CliDisplay, NotATerminalDrawsNothingButStillWritesMessages) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    CLI_Display d(out, err);
    d.display_progress(true);
    d.update_progress(0.5, nullptr);
    d.update_progress(0.7, "x");
    d.update_spinner(true, "Downloading");
    d.update_spinner(false, nullptr);
    d.display_progress(false);
    d.message(UpdaterDisplayInterface::Info, "Retrieving build %u", 42u);
    d.message(UpdaterDisplayInterface::Error, "No valid build %u", 7u);
    EXPECT_EQ(fileText(out), "Retrieving build 42\n");
    EXPECT_EQ(fileText(err), "No valid build 7\n");
    fclose(out);
    fclose(err);
}

TEST(CliDisplay, MutedMessagesPrintNothingAndLongTextIsCut) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    CLI_Display d(out, err);
    d.mute_messages(true);
    d.message(UpdaterDisplayInterface::Info, "hidden %d", 1);
    d.message(UpdaterDisplayInterface::Error, "hidden %d", 2);
    EXPECT_EQ(fileText(out), "");
    EXPECT_EQ(fileText(err), "");

    d.mute_messages(false);
    std::string longText(3000, 'a');
    d.message(UpdaterDisplayInterface::Info, "%s", longText.c_str());
    EXPECT_EQ(fileText(out), std::string(2047, 'a') + "\n");
    fclose(out);
    fclose(err);
}
