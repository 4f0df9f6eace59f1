#include "CLI_Display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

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

// Transfer progress by mode: the plain bar by default, lines for logs whether or not a
// terminal is there, nothing for none.
TEST(CliDisplay, TransferProgressModesOffATerminal) {
    struct Row {
        ProgressMode mode;
        std::string err; // what the error stream gets for 100 steps of 10 bytes
    };
    const Row rows[] = {{ProgressMode::Default, ""}, {ProgressMode::Lines, "lines"},
                        {ProgressMode::Bar, ""}, {ProgressMode::None, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        FILE* out = tmpfile();
        FILE* err = tmpfile();
        CLI_Display d(out, err);
        d.set_progress_mode(row.mode);
        d.display_progress(true);
        for (int i = 1; i <= 100; ++i)
            d.update_transfer(i / 100.0, uint64_t(i) * 10, 1000);
        d.display_progress(false);
        EXPECT_EQ(fileText(out), "");
        const std::string got = fileText(err);
        if (row.err.empty()) {
            EXPECT_EQ(got, "");
        } else {
            // one line per tenth, each with its percentage and bytes, then the rate
            std::vector<std::string> seen;
            size_t at = 0;
            for (size_t nl = got.find('\n'); nl != std::string::npos; nl = got.find('\n', at)) {
                seen.push_back(got.substr(at, nl - at));
                at = nl + 1;
            }
            ASSERT_EQ(seen.size(), 10u) << got;
            for (int k = 0; k < 10; ++k) {
                const int p = (k + 1) * 10;
                const std::string head = "progress: " + std::string(p < 100 ? " " : "") +
                                         std::to_string(p) + "%  " + std::to_string(p * 10) +
                                         " bytes  ";
                EXPECT_EQ(seen[k].rfind(head, 0), 0u) << seen[k];
                EXPECT_EQ(seen[k].substr(seen[k].size() - 2), "/s") << seen[k];
            }
        }
        fclose(out);
        fclose(err);
    }
}

// On a terminal the rich bar shows bytes, rate and time left, and is redrawn at most ten
// times a second however often the transfer reports; its last step is always drawn.
TEST(CliDisplay, RichBarIsThrottledAndEndsAtTheWhole) {
    Pty pty;
    ASSERT_NE(pty.out, nullptr);
    FILE* err = tmpfile();
    CLI_Display d(pty.out, err);
    d.set_progress_mode(ProgressMode::Bar);
    const auto start = std::chrono::steady_clock::now();
    d.display_progress(true);
    const int steps = 2000;
    for (int i = 1; i <= steps; ++i)
        d.update_transfer(double(i) / steps, uint64_t(i) * 512, uint64_t(steps) * 512);
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    const std::string got = pty.drain(1);
    size_t redraws = 0;
    for (char c : got)
        redraws += c == '\r';
    EXPECT_GE(redraws, 2u); // the first step and the last
    EXPECT_LE(redraws, size_t(elapsedMs / 100 + 2)) << elapsedMs << " ms";
    const std::string last = got.substr(got.rfind('\r'));
    EXPECT_NE(last.find("100%  1000.0 KiB / 1000.0 KiB  "), std::string::npos) << last;
    EXPECT_NE(last.find("/s  0:00 left"), std::string::npos) << last;
    EXPECT_EQ(fileText(err), "");
    fclose(err);
}
