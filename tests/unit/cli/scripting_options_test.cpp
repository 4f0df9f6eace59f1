// The long options for scripts and CI, and the -k log file: strict where the short options
// are lenient, and the help option's abbreviation untouched.
#include "Log.h"
#include "Parameters.h"
#include "recording_display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What one parse leaves behind. Only the messages sent as errors are carried out; whatever the
// parser showed as info is gone with the display.
struct Parsed {
    int result;
    Parameters p;
    std::vector<std::string> errors;
};

// Every call starts from a new display and a new Parameters, so no value or message of one command
// line can leak into the next. The errors are copied because the display ends with this function.
Parsed parse(const std::vector<std::string>& args) {
    RecordingDisplay d;
    Parsed out;
    out.result = parseOptions(d, args, &out.p);
    out.errors = d.errors;
    return out;
}

} // namespace

// Runs whole command lines through the parser, first for result and message, then for the fields
// they set. The order of the rows does not matter.
TEST(LongOptions, ValuesAndRefusals) {
    struct Row {
        std::vector<std::string> args;
        int result;
        std::string error; // the only message, "" for none
    };
    // Warnings arrive through error_message too but leave the result at 0, so result and message
    // are separate columns. The limits are tried from both sides: 5 and 90 seconds pass, 0 and
    // 86401 are just outside 1 to 86400. An argument that looks like an option is not taken as a
    // value: in "--progress -D" the value counts as absent. The canary check needs the length of
    // the device list: A1,A2 makes 2, so 3 is refused.
    const Row rows[] = {
        {{"--json", "-D"}, 0, ""},
        {{"-U", "-d", "1", "--dry-run", "--verify", "--skip-current"}, 0, ""},
        {{"-U", "-d", "1", "--verify", "--verify-timeout", "90"}, 0, ""},
        {{"-U", "-d", "1", "--verify", "--verify-timeout=5"}, 0, ""},
        {{"-U", "-d", "1", "--progress=lines"}, 0, ""},
        {{"-U", "-d", "1", "--progress", "bar"}, 0, ""},
        // the help option keeps its abbreviation; "--" alone is still dropped, with a warning
        {{"--he"}, 0, ""},
        {{"--", "-D"}, 0, "Warning: unknown option [--] ignored"},
        {{"--help=1", "-D"}, 0, "Warning: option [--help=1] ignored: it takes no value"},
        {{"-D", "--version=1"}, 1, "Option [--version] takes no value"},
        // strict long options
        {{"-D", "--jsonn"}, 1, "Unknown option: [--jsonn]"},
        {{"-D", "--ver"}, 1, "Unknown option: [--ver]"}, // --verify or --verify-timeout
        {{"-D", "--json=yes"}, 1, "Option [--json] takes no value"},
        {{"-U", "-d", "1", "--progress"}, 1, "Option [--progress] needs a value"},
        {{"-U", "-d", "1", "--progress", "-D"}, 1, "Option [--progress] needs a value"},
        {{"-U", "-d", "1", "--progress=fancy"},
         1,
         "Invalid value for [--progress]: [fancy]; one of bar, lines, none"},
        {{"-U", "-d", "1", "--verify", "--verify-timeout", "0"},
         1,
         "Invalid value for [--verify-timeout]: [0]; seconds from 1 to 86400"},
        {{"-U", "-d", "1", "--verify", "--verify-timeout", "86401"},
         1,
         "Invalid value for [--verify-timeout]: [86401]; seconds from 1 to 86400"},
        // -U verifies by default; --no-verify turns it off for the run
        {{"-U", "-d", "1", "--verify-timeout", "5"}, 0, ""},
        {{"-U", "-d", "1", "--no-verify"}, 0, ""},
        {{"-U", "-d", "1", "--no-verify", "--verify-timeout", "5"},
         1,
         "Option [--verify-timeout] does not go with [--no-verify]"},
        {{"-U", "-d", "1", "--no-verify", "--verify"},
         1,
         "Options [--verify] and [--no-verify] exclude each other"},
        {{"-D", "--no-verify"}, 1, "Option [--no-verify] needs -U"},
        {{"-G", "-d", "1", "--allow-older"}, 1, "Option [--allow-older] needs -U"},
        {{"-D", "--policy", "x.conf"}, 1, "Option [--policy] needs -U"},
        // rollouts
        {{"-U", "--all", "--canary", "2", "--max-failures", "1"}, 0, ""},
        {{"-U", "--all", "--canary", "0"},
         1,
         "Invalid value for [--canary]: [0]; a number of devices, at least 1"},
        {{"-U", "--all", "--max-failures", "0"},
         1,
         "Invalid value for [--max-failures]: [0]; a number of devices, at least 1"},
        {{"-U", "--all", "--max-failures", "two"},
         1,
         "Invalid value for [--max-failures]: [two]; a number of devices, at least 1"},
        {{"-U", "--devices", "A1,A2", "--canary", "3"},
         1,
         "Option [--canary] 3 is more than the 2 devices of [--devices]"},
        {{"-U", "-d", "1", "--canary", "1"}, 1, "Option [--canary] needs --all or --devices"},
        // options of an update of a running device
        {{"-D", "--verify"}, 1, "Option [--verify] needs -U"},
        {{"-G", "-d", "1", "--dry-run"}, 1, "Option [--dry-run] needs -U"},
        {{"-U", "-t", "RECOVER", "-s", "x", "--dry-run"},
         1,
         "Option [--dry-run] does not apply to recovery (-t RECOVER)"},
    };
    for (const Row& row : rows) {
        std::string joined;
        for (const auto& a : row.args)
            joined += a + " ";
        // Names the command line in each failure, since all rows share the same checks.
        SCOPED_TRACE(joined);
        Parsed r = parse(row.args);
        EXPECT_EQ(r.result, row.result);
        if (row.error.empty()) {
            // The streamed errors[0] is evaluated only when the expectation fails, that is when
            // there is at least one message; on an empty list it is not touched.
            EXPECT_TRUE(r.errors.empty()) << r.errors[0];
        } else {
            // Exactly one message: a refusal must not be followed by a second complaint. ASSERT is
            // needed before errors[0] is read, and it ends the whole test, so later rows do not
            // run after it fails.
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors[0], row.error);
        }
    }

    // The table looks only at results and messages; from here on the values stored in Parameters
    // are checked. Both spellings of a value are used, "--verify-timeout 7" and
    // "--progress=lines".
    Parsed all = parse({"-U", "-d", "1", "--json", "--dry-run", "--verify", "--verify-timeout", "7",
                        "--skip-current", "--progress=lines"});
    EXPECT_TRUE(all.p.json);
    EXPECT_TRUE(all.p.dryRun);
    EXPECT_TRUE(all.p.verify);
    EXPECT_EQ(all.p.verifyTimeoutS, 7u);
    EXPECT_TRUE(all.p.skipCurrent);
    EXPECT_EQ(all.p.progress, ProgressMode::Lines);
    // The rollout options together. Three devices are listed, so a canary of 2 is within the
    // limit, and -b 12 must show up as buildGiven.
    Parsed rollout = parse({"-U", "--devices", "A1,A2,A3", "--canary", "2", "--max-failures=1",
                            "--allow-older", "--no-verify", "-b", "12"});
    EXPECT_EQ(rollout.result, 0);
    EXPECT_EQ(rollout.p.canary, 2u);
    EXPECT_EQ(rollout.p.maxFailures, 1u);
    EXPECT_TRUE(rollout.p.allowOlder && rollout.p.noVerify && rollout.p.buildGiven);
    // A plain update sets none of the flags. verify is false here too, although -U verifies by
    // default: the field records that the option was given, and code that needs the default must
    // not read it alone.
    Parsed none = parse({"-U", "-d", "1"});
    EXPECT_FALSE(none.p.noVerify || none.p.allowOlder || none.p.buildGiven);
    EXPECT_FALSE(none.p.json || none.p.dryRun || none.p.verify || none.p.skipCurrent);
    // The timeout that holds when --verify-timeout is absent.
    EXPECT_EQ(none.p.verifyTimeoutS, 60u);
    EXPECT_EQ(none.p.progress, ProgressMode::Default);
}

// -k: lines of the debug log go to the file, appended, each with its time stamp, also a
// line that was written in pieces; a file that cannot be opened fails the parse.
TEST(LogFile, AppendsTimeStampedLines) {
    // The file is seeded with one line before the parse, so a log opened for truncation instead of
    // appending would lose "kept". Seeding also discards what an earlier run may have left.
    const std::string path = testing::TempDir() + "scripting_options_log.txt";
    { std::ofstream(path) << "kept\n"; }
    // The mask is static and outlives a test; cleared here, it holds only the bits that -X sets.
    Log::package_bitmask = 0;
    // For the lines below to come out as expected, DEBUG_Updater must share a bit with 0x1 and
    // DEBUG_APP must not.
    Parsed r = parse({"-k", path, "-X", "0x1", "-D"});
    ASSERT_EQ(r.result, 0);
    // Two calls build one line, so the stamp belongs at the start of the line and not at each
    // call. The newline inside the second call then starts another line, which needs its own
    // stamp.
    Log::log(DEBUG_Updater, "first part ");
    Log::log(DEBUG_Updater, "second part\nnext line\n");
    Log::log(DEBUG_APP, "not active\n");
    // The parse pointed the shared log output at the file; it is turned away before the file is
    // read and before other tests log.
    Log::SetOutput(stderr);
    Log::package_bitmask = 0;

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The seed, the joined line and "next line"; a fourth would mean that the inactive package was
    // written. The indexes below rely on this count.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kept");
    // Date, time with milliseconds and one space. regex_match has to cover the whole line, so a
    // second stamp between "first part" and "second part" would fail.
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "first part second part")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "next line"))) << lines[2];

    // The directory does not exist, so opening fails; the message ends with the system's own error
    // text.
    Parsed bad = parse({"-k", "/nonexistent/dir/log", "-D"});
    EXPECT_EQ(bad.result, 1);
    ASSERT_EQ(bad.errors.size(), 1u);
    EXPECT_EQ(bad.errors[0],
              "Cannot open log file [/nonexistent/dir/log] given to -k: No such file or directory");
    std::remove(path.c_str());
}
