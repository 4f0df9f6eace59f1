// The settings file: line syntax, typed getters and their inserting lookups, the modified rule,
// creation of a missing file, and Save's output.

#include "KeyValueStore.h"
#include "store_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

using namespace storetest;
using vctest::readFile;
using vctest::TempDir;
using vctest::writeFile;

namespace {

using Map = std::map<std::string, std::string>;

// One input file and the entries it must produce. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct ParseCase {
    const char* name;
    std::string file;
    Map expected;
};

class KeyValueParse : public ::testing::TestWithParam<ParseCase> {};

// Loading through the constructor must leave the store unmodified, otherwise a later save would
// renew the update time of a file nobody changed.
TEST_P(KeyValueParse, StoresWhatTheLinesSay) {
    const ParseCase& c = GetParam();
    TempDir dir;
    writeFile(dir.file("s"), c.file);
    KeyValueStore kv(dir.file("s").c_str());
    EXPECT_EQ(kv.Values(), c.expected);
    EXPECT_FALSE(kv.IsModified());
    EXPECT_EQ(kv.FileName(), dir.file("s"));
}

// A line needs at least three characters, its newline included: "A=\n" makes an entry, while
// "K\n", "=\n" and a final "A=" without newline are skipped. The first '=' splits key from value.
// The long rows sit around the read buffer's limit: the line that fits is 2 + 2044 + 1 = 2047
// characters, and the D line is one longer.
INSTANTIATE_TEST_SUITE_P(
    Lines, KeyValueParse,
    ::testing::Values(ParseCase{"TrimsKeyAndValueKeepsInnerBlank",
                                "  NAME =  some value  \n",
                                {{"NAME", "some value"}}},
                      ParseCase{"FurtherEqualsBelongToValue", "A=B=C\n", {{"A", "B=C"}}},
                      ParseCase{"ThreeCharactersMakeAnEntry", "A=\n", {{"A", ""}}},
                      ParseCase{"TwoCharactersAtEndAreSkipped", "X=1\nA=", {{"X", "1"}}},
                      ParseCase{"LastLineWithoutNewline", "X=1\nAB=2", {{"X", "1"}, {"AB", "2"}}},
                      ParseCase{"CommentOnlyInFirstColumn", "#A=1\n  #B=2\n", {{"#B", "2"}}},
                      ParseCase{"LaterLineWins", "K=1\nK=2\n", {{"K", "2"}}},
                      ParseCase{"CarriageReturnRemoved", "K=v\r\n", {{"K", "v"}}},
                      ParseCase{"InnerBlanksInKeyKept", "my key = x\n", {{"my key", "x"}}},
                      ParseCase{"LineWithoutEquals", "just text \n", {{"just text", ""}}},
                      ParseCase{"ShortAndEmptyLinesSkipped", "\n\nK\n=\n\nA=1\n", {{"A", "1"}}},
                      ParseCase{"EmptyKey", "=value\n", {{"", "value"}}},
                      ParseCase{"TabsAreWhiteSpace", "\tT\t=\tv\t\n", {{"T", "v"}}},
                      // a line longer than the read buffer is read whole, and the lines
                      // after it still count
                      ParseCase{"OverlongLineIsKept",
                                "A=1\nB=" + std::string(3000, 'x') + "\nC=3\n",
                                {{"A", "1"}, {"B", std::string(3000, 'x')}, {"C", "3"}}},
                      ParseCase{"OverlongLinesBackToBack",
                                std::string(5000, 'k') + "=" + std::string(4100, 'v') + "\n" +
                                    "D=" + std::string(2045, 'y') + "\nE=5\n",
                                {{std::string(5000, 'k'), std::string(4100, 'v')},
                                 {"D", std::string(2045, 'y')},
                                 {"E", "5"}}},
                      ParseCase{"OverlongLastLineWithoutNewline",
                                "A=1\nZ=" + std::string(4094, 'z'),
                                {{"A", "1"}, {"Z", std::string(4094, 'z')}}},
                      ParseCase{"LineThatFitsTheBuffer",
                                "A=" + std::string(2044, 'x') + "\n",
                                {{"A", std::string(2044, 'x')}}},
                      ParseCase{"EmptyFile", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The constructor itself writes the new file, and the two time entries stay in the store too. As
// they are already saved, the store counts as unmodified.
TEST(KeyValueStore, MissingFileIsCreatedWithBothTimes) {
    TempDir dir;
    const std::string path = dir.file("new.settings");
    KeyValueStore kv(path.c_str());
    EXPECT_FALSE(kv.IsModified());
    const std::string text = readFile(path);
    EXPECT_TRUE(matchesWithTimes(text, "CREATED_TIME=@TIME@\nUPDATED_TIME=@TIME@\n")) << text;
    EXPECT_EQ(kv.Values().size(), 2u);
}

// With the parent directory missing, both the read and the creation fail. The time entries are
// still made in memory, and the store stays modified because nothing was written.
TEST(KeyValueStore, UncreatableFileStaysInMemory) {
    TempDir dir;
    LogCapture log(0x00000004);
    KeyValueStore kv(dir.file("no/such/dir/s").c_str());
    EXPECT_NE(kv["CREATED_TIME"], nullptr);
    EXPECT_TRUE(kv.IsModified());
    // Two messages are expected, one for the failed read and one for the failed write. They are
    // matched letter for letter, so a change to the store's wording has to be made here too.
    EXPECT_NE(log.text().find("cannot open attributes file: '" + dir.file("no/such/dir/s")),
              std::string::npos);
    EXPECT_NE(log.text().find("cannot open attributes file for writting"), std::string::npos);
}

// A history that exists but cannot be read is never replaced: not by the creation of a
// missing file, not by a later save. Permission rows run as "nobody" in a child process (the
// tests run as root, whom permissions do not stop).
TEST(KeyValueStore, UnreadableFileIsNeverSavedOver) {
    struct Row {
        const char* why;
        bool directory; // a directory in the file's place
        mode_t mode;    // the file's mode
        bool asNobody;
        const char* error;
    } rows[] = {
        {"no read permission", false, 0200, true, "Permission denied"},
        {"no permission at all", false, 0000, true, "Permission denied"},
        {"a directory in its place", true, 0755, false, "Is a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir dir;
        // Without this, the directory's own permissions could stop the child, and the file would
        // survive even if the store tried to replace it.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0); // nobody may replace files in it
        const std::string path = dir.file(".settings");
        const std::string before = "CREATED_TIME=then\nLATEST_DOWNLOAD=3400.bird\n";
        if (row.directory) {
            ASSERT_EQ(mkdir(path.c_str(), row.mode), 0);
        } else {
            writeFile(path, before);
            ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
        }
        // Giving up root cannot be undone within a process, so each row does it in a child and the
        // parent keeps the rights it needs for the checks below.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first, because after setuid the process may no longer change it. Exit
            // code 2 tells a failed setup from a failed check, which gives 1.
            if (row.asNobody && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(2);
            // Three chances to overwrite the file: creation in the constructor, a save under the
            // store's own name and a save under an explicit one. The Add makes the store modified,
            // so the saves have something to write.
            KeyValueStore kv(path.c_str());
            kv.Add("LATEST_TRANSFER", "3500.bird");
            kv.Save();
            kv.Save(path.c_str());
            const bool said = kv.LoadFailed() && kv.LoadError() == row.error;
            // A failed EXPECT in the child would be lost with its memory, so the result travels in
            // the exit code. _exit also skips destructors, which leaves the temporary directory to
            // the parent.
            _exit(said ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Comparing the mode as well catches a file that was replaced by one with the same
        // content. The mask drops the file type bits and keeps the permissions.
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        if (row.directory) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            EXPECT_EQ(readFile(path), before);
        }
    }
}

// One stored text and what each typed getter must make of it. The defaults passed by the test
// differ from the converted values, so a fallback can be told from a conversion.
struct GetterCase {
    const char* value; // stored text; nullptr: key absent
    int asInt;
    uint32_t asHex;
    bool asBool;
    double asDouble;
};

// Conversion stops at the first character that does not fit, so "1234.bird" gives 1234, or 0x1234
// as hex. "0x1F" is 0 as a decimal int but 31.0 as a double, and "-3" wraps to 0xFFFFFFFD as hex.
// The bool follows the int: "ff" is 0 there and so false. Empty and absent values both give the
// default.
TEST(KeyValueStore, TypedGettersConvertOnEachCall) {
    // defaults: 77, 0xD00D, true, 2.5
    const GetterCase rows[] = {
        {"1234.bird", 1234, 0x1234, true, 1234.0},
        {"0x1F", 0, 0x1F, false, 31.0},
        {"ff", 0, 0xFF, false, 0.0},
        {"-3", -3, uint32_t(-3), true, -3.0},
        {"0", 0, 0, false, 0.0},
        {"1.75", 1, 0x1, true, 1.75},
        {"", 77, 0xD00D, true, 2.5},
        {nullptr, 77, 0xD00D, true, 2.5},
    };
    for (const GetterCase& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(absent)");
        KeyValueStore kv;
        if (r.value)
            kv.Add("K", r.value);
        // For an absent key this call inserts an empty entry, so the getters after it meet an
        // empty value and must still return their defaults.
        EXPECT_EQ(kv.GetInt("K", 77), r.asInt);
        EXPECT_EQ(kv.GetHex("K", 0xD00D), r.asHex);
        EXPECT_EQ(kv.GetBOOL("K", true), r.asBool);
        EXPECT_DOUBLE_EQ(kv.GetDouble("K", 2.5), r.asDouble);
    }
}

TEST(KeyValueStore, NumericGettersInsertStringGettersDoNot) {
    TempDir dir;
    KeyValueStore kv;
    EXPECT_EQ(kv.GetString("S", "dflt"), "dflt");
    EXPECT_EQ(kv.GetString("S", nullptr), "");
    // Looking up a missing key with [] gives null and adds nothing, which the empty map on the
    // next line confirms.
    EXPECT_EQ(kv["S"], nullptr);
    EXPECT_TRUE(kv.Values().empty());

    EXPECT_EQ(kv.GetInt("I", 5), 5);
    EXPECT_EQ(kv.GetHex("H", 6), 6u);
    EXPECT_FALSE(kv.IsModified()) << "an inserting lookup is not a change";
    ASSERT_NE(kv["I"], nullptr);
    EXPECT_STREQ(kv["I"], "");
    EXPECT_EQ(kv.GetString("I", "dflt"), "") << "an empty stored value is not the default";

    kv.Save(dir.file("s").c_str());
    EXPECT_EQ(readFile(dir.file("s")), "H=\nI=\n") << "unmodified: no UPDATED_TIME either";
}

// Values are kept as text: a double gets six decimals, and a hex number gets 0x and eight
// upper-case digits. A null pointer is stored as an empty value.
TEST(KeyValueStore, AddersFormatAndMarkOnlyRealChanges) {
    KeyValueStore kv;
    kv.Add("I", -42);
    kv.Add("D", 1.5);
    kv.AddHex("H", 0xABCD);
    kv.Add("C", "text");
    kv.Add("S", std::string("str ing"));
    kv.Add("N", static_cast<const char*>(nullptr));
    EXPECT_EQ(kv.Values(), (Map{{"I", "-42"},
                                {"D", "1.500000"},
                                {"H", "0x0000ABCD"},
                                {"C", "text"},
                                {"S", "str ing"},
                                {"N", ""}}));

    // A change is judged by the stored text, so adding the int -42 and the text "-42" are the
    // same. An empty value for a new key creates the entry but is no change. Merging another store
    // marks the target even when the value is equal, whereas merging an empty store does not.
    const struct {
        const char* name;
        std::function<void(KeyValueStore&)> change;
        bool modifies;
    } rows[] = {
        {"SameInt", [](KeyValueStore& s) { s.Add("I", -42); }, false},
        {"SameTextOfInt", [](KeyValueStore& s) { s.Add("I", "-42"); }, false},
        {"OtherInt", [](KeyValueStore& s) { s.Add("I", 42); }, true},
        {"SameHex", [](KeyValueStore& s) { s.AddHex("H", 0xABCD); }, false},
        {"EmptyOnAbsentKey", [](KeyValueStore& s) { s.Add("NEW", ""); }, false},
        {"EmptyOnEmpty", [](KeyValueStore& s) { s.Add("N", std::string()); }, false},
        {"Clear", [](KeyValueStore& s) { s.Clear(); }, true},
        {"AddEmptyStore", [](KeyValueStore& s) { s.Add(KeyValueStore()); }, false},
        {"AddStoreWithSameValue",
         [](KeyValueStore& s) {
             KeyValueStore o;
             o.Add("C", "text");
             s.Add(o);
         },
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        // Each row works on its own copy, so a change such as Clear cannot reach the rows after
        // it. The adds above left kv modified, and only the save gives the copy a clean start.
        KeyValueStore copy = kv;
        copy.Save(dir.file("s").c_str()); // clears modified
        ASSERT_FALSE(copy.IsModified());
        r.change(copy);
        EXPECT_EQ(copy.IsModified(), r.modifies);
    }
    KeyValueStore absent;
    absent.Add("NEW", "");
    EXPECT_NE(absent["NEW"], nullptr) << "the entry is created even when nothing changed";
}

// The 1970 time can't come from the clock during a test, so finding it after a save proves that
// the line was kept, and losing it proves that it was renewed. Save(nullptr) writes to the file
// the store was loaded from.
TEST(KeyValueStore, SaveOfUnmodifiedStoreKeepsUpdatedTime) {
    TempDir dir;
    const std::string path = dir.file("s");
    writeFile(path, "UPDATED_TIME=Thu Jan  1 00:00:00 1970\nZ=1\n");
    KeyValueStore kv(path.c_str());
    kv.Save(nullptr);
    EXPECT_EQ(readFile(path), "UPDATED_TIME=Thu Jan  1 00:00:00 1970\nZ=1\n");

    kv.Add("Z", 2);
    kv.Save(nullptr);
    const std::string after = readFile(path);
    EXPECT_EQ(after.find("Thu Jan  1 00:00:00 1970"), std::string::npos) << after;
    EXPECT_NE(after.find("Z=2\n"), std::string::npos);
    EXPECT_FALSE(kv.IsModified());
}

TEST(KeyValueStore, RoundTripKeepsEveryEntryInKeyOrder) {
    TempDir dir;
    const std::string path = dir.file("history");
    KeyValueStore kv;
    kv.Add("LATEST_DOWNLOAD", "1234.bird");
    // A value containing " = " shows that only the first '=' of the written line splits it on
    // reading.
    kv.Add("b", "x = y");
    kv.Add("A", 7);
    kv.AddHex("Z", 0xFFFFFFFF);
    kv.Add("LAST_DOWNLOAD_DATE", "Mon Dec 14 12:31:42 2026");
    kv.Add("path", "/home/user/some file.bird");
    kv.Save(path.c_str());

    const std::string text = readFile(path);
    // Keys are ordered by character code, so capitals come before lower case and Z stands ahead of
    // b. UPDATED_TIME was never added by the test; saving a modified store puts it in.
    EXPECT_TRUE(matchesWithTimes(text, "A=7\nLAST_DOWNLOAD_DATE=Mon Dec 14 12:31:42 2026\n"
                                       "LATEST_DOWNLOAD=1234.bird\nUPDATED_TIME=@TIME@\n"
                                       "Z=0xFFFFFFFF\nb=x = y\npath=/home/user/some file.bird\n"))
        << text;

    KeyValueStore back(path.c_str());
    // This holds only because Save also puts the new UPDATED_TIME into kv itself and not just into
    // the file.
    EXPECT_EQ(back.Values(), kv.Values());
    EXPECT_EQ(back.GetInt("LATEST_DOWNLOAD", 0), 1234);
    EXPECT_EQ(back.GetHex("Z", 0), 0xFFFFFFFFu);

    // saving what was loaded reproduces the file byte for byte
    back.Save(nullptr);
    EXPECT_EQ(readFile(path), text);
}

// With no name given, Save uses ".settings" in the current directory and keeps that as the store's
// file name. The test moves the whole process into the temporary directory to keep the file out of
// the caller's.
TEST(KeyValueStore, SaveWithoutAnyNameWritesDotSettingsHere) {
    TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    KeyValueStore kv;
    kv.Add("K", "v");
    kv.Save();
    const std::string text = readFile(dir.file(".settings"));
    // Go back before the checks, so that a failure cannot leave later tests in a directory that is
    // about to go away.
    EXPECT_EQ(chdir(old), 0);
    EXPECT_EQ(kv.FileName(), ".settings");
    EXPECT_TRUE(matchesWithTimes(text, "K=v\nUPDATED_TIME=@TIME@\n")) << text;
}

// Load merges into the store: the file wins for B, and A stays although the file lacks it. The
// modified mark set by the two adds is cleared all the same.
TEST(KeyValueStore, LoadKeepsExistingEntries) {
    TempDir dir;
    writeFile(dir.file("s"), "B=2\n");
    KeyValueStore kv;
    kv.Add("A", "1");
    kv.Add("B", "1");
    kv.Load(dir.file("s").c_str());
    EXPECT_EQ(kv.Values(), (Map{{"A", "1"}, {"B", "2"}}));
    EXPECT_FALSE(kv.IsModified());
}

} // namespace
