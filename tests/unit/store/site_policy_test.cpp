// The site policy: what each rule lets through, and every file that is not a policy refused
// with its file and line, so that no update runs on half a policy.
#include "SitePolicy.h"

#include "process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using vctest::TempDir;
using vctest::writeFile;

namespace {

// An empty part is found at position 0, so this returns true for it and an empty expectation
// checks nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(SitePolicy, RulesOfTheModelAndOfEveryModelApplyTogether) {
    TempDir dir;
    const std::string file = dir.file("site.conf");
    writeFile(file, "# the lab's rules\n"
                    "[VC-DAQ8]\n"
                    "min-build = 3400   # anti-rollback\n"
                    "approved-builds = 3412, 3420,3500\n"
                    "\n"
                    "[*]\n"
                    "blocked-builds = 3500\n"
                    "[VC-DIO24]\n"
                    "blocked-builds = 10\n");
    SitePolicy policy;
    std::string error;
    ASSERT_TRUE(policy.LoadFile(file, error)) << error;
    struct Row {
        const char* model;
        uint32_t build;
        bool allowed;
        std::string why; // part of the reason, with the rule's line
    };
    // The VC-DAQ8 builds each meet a different rule: 3401 passes the floor of 3400 but is not on
    // the approved list, while 3500 passes both and is still refused by [*], so a block outweighs
    // an approval. VC-DIO24 is refused 3500 by [*] and 10 by its own section, which shows that the
    // two blocked lists add up instead of one replacing the other.
    const Row rows[] = {
        {"VC-DAQ8", 3412, true, ""},
        {"vc-daq8", 3420, true, ""}, // a model name in another case is the same model
        {"VC-DAQ8", 3300, false, "below min-build 3400 for VC-DAQ8 (" + file + ":3)"},
        {"VC-DAQ8", 3401, false, "not among the approved-builds 3412, 3420, 3500"},
        {"VC-DAQ8", 3500, false, "among the blocked-builds 3500 for VC-DAQ8 (" + file + ":7)"},
        {"VC-DAQ8", 0, false, "build unknown is below min-build"},
        {"VC-DIO24", 3300, true, ""},
        {"VC-DIO24", 3500, false, file + ":7"},
        {"VC-DIO24", 10, false, file + ":9"},
        {"VC-Relay8", 1, true, ""},
        {"", 3500, false, "an unknown model"}, // [*] still applies
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + std::to_string(row.build));
        const SitePolicy::Verdict v = policy.Judge(row.model, row.build);
        EXPECT_EQ(v.allowed, row.allowed) << v.reason;
        // Only refusals have a reason to compare; the allowed rows leave why empty.
        if (!row.allowed) {
            EXPECT_TRUE(contains(v.reason, row.why)) << v.reason;
        }
    }
    // An allowed verdict also lists the rules it was judged by, each with its file and line.
    EXPECT_TRUE(contains(policy.Judge("VC-DAQ8", 3412).rules, "min-build 3400 (" + file + ":3)"));
}

TEST(SitePolicy, AnythingThatIsNotARuleFailsTheWholePolicy) {
    TempDir dir;
    struct Row {
        const char* why;
        std::string text;
        std::string error; // after "FILE:"
    };
    // Each expected error starts with the line number, because the check below puts the file name
    // and a colon in front. Quoted input stands in brackets, so [VC DAQ8] shows up as [[VC DAQ8]]
    // and the empty item in 1,,2 as []. 4294967296 is 2^32, one more than a uint32_t holds. The
    // duplicate row stops at "first at " since the rest depends on the temporary path.
    const Row rows[] = {
        {"unknown key", "[*]\nmax-build = 3\n", "2: unknown key [max-build]"},
        {"bad number", "[*]\nmin-build = 34x\n", "2: min-build needs a build number, not [34x]"},
        {"too large", "[*]\nmin-build = 4294967296\n", "2: min-build needs a build number"},
        {"bad list item", "[A]\napproved-builds = 1,,2\n",
         "2: approved-builds needs build "
         "numbers separated by commas; [] "
         "is not one"},
        {"odd model name", "[VC DAQ8]\n", "1: [[VC DAQ8]] is not a section"},
        {"unclosed section", "[VC-DAQ8\n", "1: [[VC-DAQ8] is not a section"},
        {"rule before a section", "min-build = 3\n", "1: a rule before the first [model]"},
        {"not key = value", "[*]\nmin-build 3\n", "2: [min-build 3] is not a key = value line"},
        {"duplicate rule", "[VC-DAQ8]\nmin-build = 3\n[vc-daq8]\nmin-build = 4\n",
         "4: min-build given twice for this section (first at "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string file = dir.file("bad.conf");
        writeFile(file, row.text);
        // A new policy for each row, so that Empty() below speaks of this row alone.
        SitePolicy policy;
        std::string error;
        EXPECT_FALSE(policy.LoadFile(file, error));
        EXPECT_TRUE(contains(error, file + ":" + row.error)) << error;
        EXPECT_TRUE(policy.Empty()) << "no rule of a bad file is kept";
    }

    SitePolicy policy;
    std::string error;
    // With no line to blame, the message has only the path and the system's error text, compared
    // here in full.
    EXPECT_FALSE(policy.LoadFile(dir.file("missing.conf"), error));
    EXPECT_EQ(error, dir.file("missing.conf") +
                         ": cannot read the policy file: No such file or directory");
    // On Linux a directory can be opened for reading and fails only at the read, so this case
    // covers an error that comes after a successful open.
    EXPECT_FALSE(policy.LoadFile(dir.path(), error));
    EXPECT_TRUE(contains(error, "Is a directory")) << error;
}

// The directory: every *.conf in name order, a duplicate across two files named; a missing
// directory is no policy, a .conf that is a directory or unreadable is an error.
TEST(SitePolicy, DirectoryOfFiles) {
    TempDir dir;
    SitePolicy none;
    std::string error;
    EXPECT_TRUE(none.LoadDirectory(dir.file("absent"), error)) << error;
    EXPECT_TRUE(none.Empty());

    writeFile(dir.file("10-floor.conf"), "[VC-DAQ8]\nmin-build = 3400\n");
    writeFile(dir.file("20-blocked.conf"), "[*]\nblocked-builds = 3415\n");
    // This text would be refused if it were parsed, so the successful load and the count of two
    // files show that the name alone keeps it out.
    writeFile(dir.file("notes.txt"), "not a policy\n");
    SitePolicy policy;
    ASSERT_TRUE(policy.LoadDirectory(dir.path(), error)) << error;
    EXPECT_EQ(policy.Files().size(), 2u);
    // One build for each file's rule: 3399 is just under the floor of the first file, 3415 is
    // blocked for all models by the second, and 3412 passes both.
    EXPECT_FALSE(policy.Judge("VC-DAQ8", 3399).allowed);
    EXPECT_FALSE(policy.Judge("VC-DIO24", 3415).allowed);
    EXPECT_TRUE(policy.Judge("VC-DAQ8", 3412).allowed);

    writeFile(dir.file("30-again.conf"), "[VC-DAQ8]\n\nmin-build = 3000\n");
    SitePolicy twice;
    EXPECT_FALSE(twice.LoadDirectory(dir.path(), error));
    EXPECT_TRUE(contains(error, dir.file("30-again.conf") +
                                    ":3: min-build given twice for this "
                                    "section (first at " +
                                    dir.file("10-floor.conf") + ":2)"))
        << error;

    TempDir other;
    mkdir(other.file("50-site.conf").c_str(), 0755);
    SitePolicy broken;
    EXPECT_FALSE(broken.LoadDirectory(other.path(), error));
    EXPECT_TRUE(contains(error, other.file("50-site.conf") + ": cannot read")) << error;
    // A regular file passed as the directory is an error, unlike the absent path at the top of
    // this test, which loads as an empty policy.
    writeFile(other.file("file"), "");
    EXPECT_FALSE(broken.LoadDirectory(other.file("file"), error));
    EXPECT_TRUE(contains(error, "is not a directory")) << error;
}
