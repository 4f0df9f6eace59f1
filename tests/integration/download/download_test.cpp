/*
 * Runs the real Updater as a child process against an update server started for each test, and
 * checks its exit status, its messages and the files it leaves in a temporary store. The fixture
 * publishes five builds and registers one device before each test body; the tests then list,
 * download, override and fail against that catalog. Lists are read back through one table parser,
 * and downloads are compared byte for byte with the images that were published. Failure cases look
 * at the store as well as the exit status, because a failed run must not leave files for a later
 * one to find.
 */
#include "process.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace vctest;
namespace fs = std::filesystem;

namespace {

const std::string kDevice = "40F5849A";

// (build, version) rows of the build table the Updater printed, in printed order.
std::vector<std::pair<std::string, std::string>> buildTable(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream in(out);
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line. Without this header nothing
        // is collected and the result is empty.
        if (line.rfind("Build          \tVersion", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable)
            continue;
        // Splits on white space: "notes.txt" alone gives {"notes.txt", ""}, and a blank line after
        // the header gives {"", ""}, so stray lines after the table break the exact comparisons.
        std::istringstream fields(line);
        std::string build, version;
        fields >> build >> version;
        rows.emplace_back(build, version);
    }
    return rows;
}

// The catalog: device 40F5849A of model VC-A; builds whose key order differs from their
// version order (900 < 1000 < 3300 < 3412 by version, "1000" < "3300" < "3412" < "900" by
// text); 3412 is the model's current build; 3500 is published but unlisted.
class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        // Published from lowest to highest version, with only 3412 marked current. A failed ASSERT
        // leaves SetUp, and gtest then skips the test body.
        for (auto [build, version] : std::vector<std::pair<uint32_t, std::string>>{
                 {900, "2.9.0"}, {1000, "2.10.0"}, {3300, "2.11.1"}, {3412, "2.12.0"}})
            ASSERT_EQ(server
                          .publish(makeBird(images, build, version, "VC-A", 20000),
                                   build == 3412 ? std::vector<std::string>{"--current"}
                                                 : std::vector<std::string>{})
                          .exitStatus,
                      0);
        ASSERT_EQ(
            server.publish(makeBird(images, 3500, "2.13.0", "VC-A"), {"--unlisted"}).exitStatus, 0);
        ASSERT_EQ(server.device(kDevice, "VC-A").exitStatus, 0);
    }

    // An empty url means the fixture's own server; a test passes another one to reach a server
    // that is gone.
    ProcessResult updater(std::vector<std::string> args, const std::string& url = "") {
        std::vector<std::string> argv{binaryPath("Updater"), "-u", url.empty() ? server.url() : url,
                                      "-i", home.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv);
    }
    std::string deviceDir() const { return home.file("updater/" + kDevice); }
    std::string image(uint32_t build) const { return images.file(std::to_string(build) + ".bird"); }

    // Members are destroyed in reverse order, so the server goes before the directory that holds
    // its published images.
    TempDir images, home;
    UpdateServer server;
};

TEST_F(Download, ListBuildsPrintsTheServersBuildsNewestFirst) {
    ProcessResult r = updater({"-B", "-d", kDevice});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Build List for device [40F5849A]:"), std::string::npos) << r.out;
    using Rows = std::vector<std::pair<std::string, std::string>>;
    // The whole table is compared, so the order counts and the unlisted 3500 must be absent. A
    // descending sort by text would put 900 first.
    EXPECT_EQ(buildTable(r.out),
              (Rows{{"3412", "2.12.0"}, {"3300", "2.11.1"}, {"1000", "2.10.0"}, {"900", "2.9.0"}}))
        << r.out;

    // a device the server does not know: the server answers with an error, which is a
    // failure and not an empty list
    ProcessResult unknown = updater({"-B", "-d", "0BADF00D"});
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_NE(unknown.err.find("Failed to retrieve builds for 0BADF00D"), std::string::npos)
        << unknown.err;
    EXPECT_EQ(unknown.out.find("No builds found"), std::string::npos) << unknown.out;
}

// With no -b the server's current build is taken: 3412, although 3500 is the highest number in the
// catalog.
TEST_F(Download, GetStoresTheLatestBuildAndRecordsIt) {
    ProcessResult r = updater({"-G", "-d", kDevice});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    for (const char* line :
         {"Retrieving build 3412", "Validating build 3412 with server", "Build 3412 is valid"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    ASSERT_TRUE(fileExists(deviceDir() + "/3412.bird"));
    EXPECT_EQ(readFile(deviceDir() + "/3412.bird"), readFile(image(3412)));

    const std::string history = readFile(deviceDir() + "/.settings");
    EXPECT_NE(history.find("LATEST_DOWNLOAD=3412.bird\n"), std::string::npos) << history;
    const size_t date = history.find("LAST_DOWNLOAD_DATE=");
    ASSERT_NE(date, std::string::npos) << history;
    // ctime form without its newline: "Tue Dec 15 03:04:21 2026"
    EXPECT_EQ(history.find('\n', date) - date - 19, 24u) << history;

    // nothing but the image and the history in the device directory
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(deviceDir()))
        names.push_back(e.path().filename());
    // directory_iterator gives no fixed order. In the sorted list '.' comes before the digits.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".history", ".settings", "3412.bird"}));
}

TEST_F(Download, ListLocalShowsStoredBuildsWithTheirVersions) {
    ASSERT_EQ(updater({"-G", "-d", kDevice}).exitStatus, 0);
    ASSERT_EQ(updater({"-G", "-d", kDevice, "-b", "900"}).exitStatus, 0);
    writeFile(deviceDir() + "/notes.txt", "not an image");
    ProcessResult r = updater({"-L", "-d", kDevice});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    using Rows = std::vector<std::pair<std::string, std::string>>;
    Rows rows = buildTable(r.out);
    // notes.txt has no version: it sorts after the images
    EXPECT_EQ(rows, (Rows{{"3412", "2.12.0"}, {"900", "2.9.0"}, {"notes.txt", ""}})) << r.out;

    // Nothing stored is an empty list with status 0 here, while -B for the same serial fails
    // because the server has to know the device.
    ProcessResult none = updater({"-L", "-d", "0BADF00D"});
    EXPECT_EQ(none.exitStatus, 0);
    EXPECT_NE(none.out.find("No builds found for device [0BADF00D]"), std::string::npos);
}

TEST_F(Download, UnlistedBuildNeedsOverride) {
    ProcessResult refused = updater({"-G", "-d", kDevice, "-b", "3500"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("No valid build 3500"), std::string::npos) << refused.err;
    EXPECT_FALSE(fileExists(deviceDir() + "/3500.bird"));

    // The same request as above plus -OVERRIDE, so the flag alone makes the difference between
    // refusal and a stored image.
    ProcessResult forced = updater({"-G", "-d", kDevice, "-b", "3500", "-OVERRIDE"});
    EXPECT_EQ(forced.exitStatus, 0) << forced.err;
    EXPECT_NE(forced.out.find("Override specified, skipping validation of build 3500"),
              std::string::npos)
        << forced.out;
    EXPECT_EQ(readFile(deviceDir() + "/3500.bird"), readFile(image(3500)));
    EXPECT_NE(readFile(deviceDir() + "/.settings").find("LATEST_DOWNLOAD=3500.bird\n"),
              std::string::npos);
}

TEST_F(Download, ServerDownCreatesNothing) {
    // nothing listens on the port of a server that was just stopped
    std::string url;
    {
        // The inner block ends the server's life while its url is kept for the runs below.
        UpdateServer gone;
        url = gone.url();
    }
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-G", "-d", kDevice}, {"-B", "-d", kDevice}}) {
        ProcessResult r = updater(args, url);
        EXPECT_NE(r.err.find("Server request failed for " + url), std::string::npos) << r.err;
        EXPECT_EQ(r.exitStatus, 1);
    }
    // is_empty throws for a path that does not exist, so the updater directory itself must be
    // there, with no device directory in it.
    EXPECT_TRUE(fs::is_empty(home.file("updater")));
}

TEST_F(Download, RepliesThatAreNotImagesFailAndStoreNothing) {
    // images the catalog serves as they are: the tool must notice they are not BIRD images
    const std::string real = readFile(image(3412));
    struct Case {
        uint32_t build;
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {3700, "garbage that is no image at all", "not an image"},
        {3701, real.substr(0, real.size() / 2), "truncated image"},
        {3702, "bird\x01\x01" + std::string(64, 'x'), "header but no zlib stream"},
    };
    for (const auto& c : cases) {
        const std::string base = server.catalog() + "/images/" + std::to_string(c.build);
        writeFile(base + ".bird", c.bytes);
        // The .info file makes the build listed for the device's model, so validation has no
        // reason to refuse it and the failure must come from the image bytes.
        writeFile(base + ".info", "version=1.0.0\nmodel=VC-A\nlisted=yes\n");
        ProcessResult r = updater({"-G", "-d", kDevice, "-b", std::to_string(c.build)});
        EXPECT_EQ(r.exitStatus, 1) << c.why;
        EXPECT_NE(r.err.find("Failed to retrieve a valid BIRD file"), std::string::npos)
            << c.why << ": " << r.err;
        EXPECT_FALSE(fileExists(deviceDir() + "/" + std::to_string(c.build) + ".bird")) << c.why;
    }
    // nothing was recorded and nothing left behind: not even the device directory that the
    // first attempt made
    EXPECT_FALSE(fs::exists(deviceDir()));
    EXPECT_TRUE(fs::is_empty(home.file("updater")));
}

} // namespace
