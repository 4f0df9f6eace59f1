// The configuration files seen from outside: the user's file found through XDG_CONFIG_HOME,
// --show-config with the origin of each value, and a bad file stopping the run.
#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace vctest;
namespace fs = std::filesystem;

namespace {

// Takes args by value so the program path can be put in front of the caller's options. Pointing
// XDG_CONFIG_HOME into the test's own directory makes xdg/vellicore/updater.conf there the user's
// file.
ProcessResult updater(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), binaryPath("Updater"));
    ProcessOptions opts;
    opts.env["XDG_CONFIG_HOME"] = dir.file("xdg");
    return runProcess(args, opts);
}

} // namespace

TEST(ConfigCli, ShowConfigNamesEachValuesOrigin) {
    TempDir dir;
    const std::string conf = dir.file("xdg/vellicore/updater.conf");
    fs::create_directories(fs::path(conf).parent_path());
    writeFile(conf, "# mine\nstore = " + dir.file("store") + "\njobs = 6\n");

    ProcessResult r = updater(dir, {"--show-config", "--progress=lines"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("    user    " + conf + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/vellicore/updater.conf"), std::string::npos);
    // Names are padded to 16 columns, the length of trusted-keys-dir, so store is followed by 12
    // spaces before the equals sign.
    EXPECT_NE(r.out.find("    store            = " + dir.file("store") + "  (" + conf + ":2)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    jobs             = 6  (" + conf + ":3)"), std::string::npos);
    EXPECT_NE(r.out.find("    progress         = lines  (command line)"), std::string::npos);
    EXPECT_NE(r.out.find("    trusted-keys-dir = "), std::string::npos);
    EXPECT_NE(r.out.find("(built-in)"), std::string::npos);

    // the store from the file is the one a command uses
    ProcessResult list = updater(dir, {"-L", "-d", "1"});
    EXPECT_EQ(list.exitStatus, 0) << list.err;
    // The test itself never creates this directory, so finding it shows that the listing run took
    // its store path from the file.
    EXPECT_TRUE(fs::is_directory(dir.file("store/updater")));

    ProcessResult json = updater(dir, {"--json", "--show-config"});
    ASSERT_EQ(json.exitStatus, 0);
    EXPECT_NE(json.out.find("\"command\": \"show-config\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"origin\": \"" + conf + ":3\""), std::string::npos) << json.out;
}

TEST(ConfigCli, BadUserFileStopsTheRunAsAUsageError) {
    TempDir dir;
    const std::string conf = dir.file("xdg/vellicore/updater.conf");
    fs::create_directories(fs::path(conf).parent_path());
    writeFile(conf, "store = " + dir.file("store") + "\nstore = elsewhere\n");

    ProcessResult r = updater(dir, {"--json", "-L", "-d", "1"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(conf + ":2: key [store] repeated (first on line 1)"), std::string::npos)
        << r.err;
    // With --json the failure is reported twice: as text on stderr and as an object on stdout.
    EXPECT_NE(r.out.find("\"kind\": \"usage\""), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir.file("store"))) << "nothing runs after a bad file";

    // --help and --version still work, for the user who has to mend it
    EXPECT_EQ(updater(dir, {"--version"}).exitStatus, 0);
    EXPECT_EQ(updater(dir, {"--help"}).exitStatus, 0);
}
