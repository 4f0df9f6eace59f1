// The configuration files: precedence of system file, user file and command line, and every
// kind of bad file named with its path and line.
#include "Config.h"
#include "Parameters.h"
#include "process.h"
#include "recording_display.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Keeps both return codes, the final parameters and the error texts of one run, so a test can
// check the values and where they came from together.
struct Applied {
    int parsed;
    int configured;
    Parameters p;
    std::vector<std::string> errors;
};

Applied apply(const std::vector<ConfigFile>& files, const std::vector<std::string>& args) {
    RecordingDisplay d;
    Applied out;
    // The command line has to be parsed first: it records its origins in out.p, and Config_Apply
    // then leaves those settings alone. Within the files the later one wins, so the list runs from
    // system to user.
    out.parsed = parseOptions(d, args, &out.p);
    out.configured = Config_Apply(d, files, &out.p);
    out.errors = d.errors;
    return out;
}

} // namespace

TEST(ConfigFiles, CommandLineWinsOverUserWinsOverSystem) {
    vctest::TempDir dir;
    const std::string system = dir.file("system.conf"), user = dir.file("user.conf");
    vctest::writeFile(system, "# lab defaults\n"
                              "server-url = http://system.lab/cgi/u\n"
                              "store = /srv/system\n"
                              "jobs = 2\n"
                              "\n"
                              "  progress=lines  \n");
    const std::string keys = dir.file("keys");
    fs::create_directory(keys);
    vctest::writeFile(user, "store = /home/me/tv\njobs = 8\ntrusted-keys-dir = " + keys + "\n");
    const std::vector<ConfigFile> files = {{"system", system}, {"user", user}};

    Applied a = apply(files, {"-D", "--progress", "none", "-i", "/cli"});
    ASSERT_EQ(a.parsed, 0);
    // The first error is printed only if there is one, as indexing an empty list would be
    // undefined.
    ASSERT_EQ(a.configured, 0) << (a.errors.empty() ? "" : a.errors[0]);
    EXPECT_EQ(a.p.serverUrl, "http://system.lab/cgi/u");
    EXPECT_EQ(a.p.origins["server-url"], system + ":2");
    EXPECT_EQ(a.p.baseDirectory, "/cli");
    EXPECT_EQ(a.p.origins["store"], "command line");
    EXPECT_EQ(a.p.jobs, 8u);
    EXPECT_EQ(a.p.origins["jobs"], user + ":2");
    EXPECT_FALSE(a.p.jobsGiven) << "a file's jobs is no request for a fleet";
    EXPECT_EQ(a.p.progress, ProgressMode::None);
    EXPECT_EQ(a.p.origins["progress"], "command line");
    EXPECT_EQ(a.p.trustedKeysDir, keys);
    EXPECT_EQ(Config_Value(a.p, "jobs"), "8");
    EXPECT_EQ(Config_Value(a.p, "progress"), "none");

    // without the command line's values, and with the user file missing
    Applied b = apply({{"system", system}, {"user", dir.file("absent.conf")}}, {"-D"});
    ASSERT_EQ(b.configured, 0);
    EXPECT_EQ(b.p.baseDirectory, "/srv/system");
    EXPECT_EQ(b.p.progress, ProgressMode::Lines);
    EXPECT_EQ(b.p.origins["progress"], system + ":6");
    EXPECT_EQ(b.p.trustedKeysDir, Config_TrustedKeysDir());
    EXPECT_EQ(b.p.origins["trusted-keys-dir"], "built-in");
}

TEST(ConfigFiles, EveryBadFileOrLineIsAnErrorNamingIt) {
    vctest::TempDir dir;
    const std::string f = dir.file("updater.conf");
    struct Row {
        std::string text;
        std::vector<std::string> errors; // FILE stands for the file's path
    } rows[] = {
        {"colour = blue\n",
         {"FILE:1: unknown key [colour]; one of store, server-url, progress, "
          "jobs, trusted-keys-dir"}},
        {"# a comment\njobs 4\n", {"FILE:2: not a \"key = value\" line: [jobs 4]"}},
        {"= 4\n", {"FILE:1: no key before \"=\": [= 4]"}},
        {"store =\n", {"FILE:1: key [store] has no value"}},
        {"jobs = 4\n\njobs = 5\n", {"FILE:3: key [jobs] repeated (first on line 1)"}},
        {"jobs = many\n",
         {"FILE:1: Invalid value for [jobs]: [many]; a number of devices from 1 to 64"}},
        {"progress = fancy\n",
         {"FILE:1: Invalid value for [progress]: [fancy]; one of bar, lines, none"}},
        // each bad line is named, not only the first (the file's form first, then values)
        {"jobs = 0\nfoo\nprogress = bar\n",
         {"FILE:2: not a \"key = value\" line: [foo]",
          "FILE:1: Invalid value for [jobs]: [0]; a number of devices from 1 to 64"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        vctest::writeFile(f, row.text);
        // the command line's value does not excuse a bad line
        Applied a = apply({{"user", f}}, {"-D", "--jobs", "3", "--all", "-U"});
        EXPECT_EQ(a.configured, 1);
        std::vector<std::string> want;
        // Drops the four letters of FILE and puts the real path in front, so every expected text
        // has to start with FILE.
        for (std::string e : row.errors)
            want.push_back(f + e.substr(4));
        // Comparing the whole list checks the order and also that no further error was added.
        EXPECT_EQ(a.errors, want);
    }

    // a directory, or a special file, in the file's place
    fs::remove(f);
    fs::create_directory(f);
    Applied d = apply({{"user", f}}, {"-D"});
    EXPECT_EQ(d.configured, 1);
    EXPECT_EQ(d.errors, std::vector<std::string>{
                            f + ": not a configuration file (a directory or other special file)"});
    const std::string fifo = dir.file("fifo.conf");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. The file's kind therefore has to be checked before it is read, or this test would
    // hang instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(apply({{"system", fifo}}, {"-D"}).configured, 1);
}
