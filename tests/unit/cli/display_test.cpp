#include "CLI_Display.h"
#include "FleetConsole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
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
    const Row rows[] = {{ProgressMode::Default, ""},
                        {ProgressMode::Lines, "lines"},
                        {ProgressMode::Bar, ""},
                        {ProgressMode::None, ""}};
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

namespace {

// What a terminal shows after the bytes it was sent: text, carriage return, line feed (as
// a terminal in its usual mode, which returns the carriage too), cursor up (ESC [ n A), and
// erase to the end of the screen (ESC [ J) or of the line (ESC [ K).
class Screen {
  public:
    void feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t end = i + 2;
                int n = 0;
                while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end])))
                    n = n * 10 + (bytes[end++] - '0');
                const char op = end < bytes.size() ? bytes[end] : '?';
                if (op == 'A')
                    row_ = std::max(0, row_ - std::max(n, 1));
                else if (op == 'J') {
                    line().resize(std::min(line().size(), col_));
                    lines_.resize(row_ + 1);
                } else if (op == 'K')
                    line().resize(std::min(line().size(), col_));
                else
                    ADD_FAILURE() << "unexpected escape sequence ending in " << op;
                i = end;
            } else if (c == '\r') {
                col_ = 0;
            } else if (c == '\n') {
                ++row_;
                col_ = 0;
            } else {
                std::string& l = line();
                if (l.size() <= col_)
                    l.resize(col_ + 1, ' ');
                l[col_++] = c;
            }
        }
    }
    // The lines that hold text, top to bottom.
    std::vector<std::string> text() const {
        std::vector<std::string> out;
        for (const std::string& l : lines_)
            if (l.find_first_not_of(' ') != std::string::npos)
                out.push_back(l);
        return out;
    }

  private:
    std::string& line() {
        if (lines_.size() <= static_cast<size_t>(row_))
            lines_.resize(row_ + 1);
        return lines_[row_];
    }
    std::vector<std::string> lines_;
    int row_ = 0;
    size_t col_ = 0;
};

bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

} // namespace

// On a terminal each device being updated keeps one line, redrawn in place however often it
// moves; an error scrolls above the live lines; a finished device's line goes, and the
// summary leaves none behind.
TEST(FleetConsoleOnTerminal, DeviceLinesAreRedrawnInPlace) {
    Pty pty;
    ASSERT_NE(pty.out, nullptr);
    setvbuf(pty.out, nullptr, _IONBF, 0);
    Screen screen;
    FleetConsole console(pty.out, pty.out, ProgressMode::Default);
    UpdaterDisplayInterface& first = console.open(0, 0x1F00C001);
    UpdaterDisplayInterface& second = console.open(1, 0x1F00C002);
    first.info_message("Transferring firmware block 1 of 1");
    first.display_progress(true);
    second.display_progress(true);
    const auto period = std::chrono::milliseconds(120); // more than the redraw period
    for (int step = 1; step <= 5; ++step) {
        std::this_thread::sleep_for(period);
        first.update_transfer(step / 10.0, step * 4096, 40960);
        std::this_thread::sleep_for(period);
        second.update_transfer(step / 20.0, step * 2048, 40960);
    }
    screen.feed(pty.drain(1));
    std::vector<std::string> lines = screen.text();
    ASSERT_EQ(lines.size(), 2u) << "the live lines were not redrawn in place";
    EXPECT_TRUE(startsWith(lines[0], "  1F00C001   50%")) << lines[0];
    EXPECT_NE(lines[0].find("KiB/s  Transferring firmware block 1 of 1"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(startsWith(lines[1], "  1F00C002   25%")) << lines[1];

    second.error_message("Link to 1F00C002 lost");
    screen.feed(pty.drain(1));
    lines = screen.text();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1F00C002: Link to 1F00C002 lost");
    EXPECT_TRUE(startsWith(lines[1], "  1F00C001   50%")) << lines[1];
    EXPECT_TRUE(startsWith(lines[2], "  1F00C002   25%")) << lines[2];

    EXPECT_EQ(console.done(1), "Link to 1F00C002 lost");
    screen.feed(pty.drain(1));
    lines = screen.text();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(startsWith(lines[1], "  1F00C001   50%")) << lines[1];

    console.done(0);
    std::vector<FleetDevice> devices(2);
    devices[0].serial = 0x1F00C001;
    devices[0].outcome = FleetOutcome::Updated;
    devices[1].serial = 0x1F00C002;
    devices[1].outcome = FleetOutcome::Failed;
    console.summary(devices);
    screen.feed(pty.drain(1));
    lines = screen.text();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1F00C002: Link to 1F00C002 lost");
    EXPECT_TRUE(startsWith(lines[1], "Fleet update: 2 devices: 1 updated")) << lines[1];
    for (const std::string& l : lines)
        EXPECT_EQ(l.find('%'), std::string::npos) << "a live line was left: " << l;
}

// Off a terminal nothing is drawn in place: every message is a line with its serial number
// and no escape sequence is written.
TEST(FleetConsoleOffTerminal, MessagesAreLinesWithTheirSerial) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    {
        FleetConsole console(out, err, ProgressMode::Default);
        UpdaterDisplayInterface& d = console.open(0, 0x1F00C001);
        d.info_message("Connecting");
        d.display_progress(true);
        d.update_transfer(0.5, 100, 200);
        d.error_message("Link lost");
        console.done(0);
    }
    EXPECT_EQ(fileText(out), "1F00C001: Connecting\n");
    EXPECT_EQ(fileText(err), "1F00C001: Link lost\n");
    fclose(out);
    fclose(err);
}

// Fleet workers write to one console from their own threads: every line arrives whole and
// once, on a terminal and off one.
TEST(FleetConsoleConcurrency, WorkersWritingAtOnceKeepEveryLineWhole) {
    constexpr int kDevices = 6, kMessages = 200;
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "files");
        Pty pty;
        ASSERT_NE(pty.out, nullptr);
        FILE* out = terminal ? pty.out : tmpfile();
        FILE* err = tmpfile();
        std::string screenBytes;
        std::atomic<bool> reading{terminal};
        std::thread reader([&] { // keeps the terminal from filling up
            while (reading)
                screenBytes += pty.drain(0);
        });
        {
            FleetConsole console(out, err, ProgressMode::Default);
            std::vector<std::thread> workers;
            for (int d = 0; d < kDevices; ++d) {
                UpdaterDisplayInterface& display = console.open(d, 0x1F00C000 + d);
                workers.emplace_back([&console, &display, d] {
                    display.display_progress(true);
                    for (int m = 0; m < kMessages; ++m) {
                        display.update_transfer(m / double(kMessages), m * 100, kMessages * 100);
                        if (m % 10 == 0)
                            display.message(UpdaterDisplayInterface::Error, "error %d", m);
                        else
                            display.message(UpdaterDisplayInterface::Info, "step %d", m);
                    }
                    console.done(d);
                });
            }
            for (std::thread& w : workers)
                w.join();
        }
        reading = false;
        reader.join();
        const std::string errors = fileText(err);
        for (int d = 0; d < kDevices; ++d) {
            for (int m = 0; m < kMessages; m += 10) {
                char line[40];
                std::snprintf(line, sizeof line, "%08X: error %d\n", 0x1F00C000 + d, m);
                EXPECT_NE(errors.find(line), std::string::npos) << line;
            }
        }
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), kDevices * kMessages / 10);
        if (!terminal) {
            const std::string info = fileText(out);
            EXPECT_EQ(std::count(info.begin(), info.end(), '\n'),
                      kDevices * (kMessages - kMessages / 10));
            fclose(out);
        }
        fclose(err);
    }
}
