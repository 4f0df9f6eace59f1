// The option table against what a user can find: every option the parser accepts is in the
// help, in the man page and in the bash completion, and the completion offers what the
// options take.
#include "Parameters.h"
#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace vctest;
namespace fs = std::filesystem;

namespace {

// Rows the parser accepts that the usage text leaves out on purpose: -Y is refused as an
// unhandled command, -Z and -n are recorded and do nothing.
const std::set<std::string> kUndocumented = {"-Y", "-Z", "-n"};

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What bash's completion offers for the words typed so far (the last one is completed), as
// "a b c " in sorted order. The built Updater is first in PATH, as an installed one would be.
std::string complete(const std::vector<std::string>& words, const std::string& home) {
    std::string array;
    for (const std::string& w : words)
        array += " " + quote(w);
    const std::string script =
        "source " + quote(sourcePath("packaging/bash-completion/Updater")) + "; COMP_WORDS=(" +
        array + "); COMP_CWORD=" + std::to_string(words.size() - 1) +
        "; _Updater; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
    ProcessOptions opts;
    opts.env["HOME"] = home;
    opts.env["PATH"] = fs::path(binaryPath("Updater")).parent_path().string() + ":" +
                       (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    ProcessResult r = runProcess({"bash", "--norc", "-c", script}, opts);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
}

bool offers(const std::string& completions, const std::string& word) {
    return (" " + completions).find(" " + word + " ") != std::string::npos;
}

// The option as the man page's source writes it: every "-" escaped.
std::string manSpelling(const std::string& option) {
    std::string out;
    for (char c : option)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// True when a font line of the page (.B, .BI, .BR, ...) names the option as a whole word.
bool manDocuments(const std::string& page, const std::string& option) {
    const std::string spelled = manSpelling(option);
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(".B", 0) != 0)
            continue;
        for (size_t pos = line.find(spelled); pos != std::string::npos;
             pos = line.find(spelled, pos + 1)) {
            const char before = line[pos - 1];
            const size_t end = pos + spelled.size();
            const char after = end < line.size() ? line[end] : ' ';
            if ((before == ' ' || before == '"') &&
                (after == ' ' || after == '"' || after == '=')) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

TEST(OptionTable, EveryAcceptedOptionIsInHelpManPageAndCompletion) {
    const ProcessResult help = runProcess({binaryPath("Updater"), "-X", "1", "--help"});
    ASSERT_EQ(help.exitStatus, 0);
    const size_t longSection = help.err.find("\n  Long options");
    ASSERT_NE(longSection, std::string::npos) << help.err;
    const std::string page = readFile(sourcePath("packaging/man/Updater.1.in"));
    TempDir home;
    const std::string offered = complete({"Updater", "-"}, home.path());

    int rows = 0;
    for (int i = 0; g_rgOptions[i].nId >= 0; ++i) {
        const SOption& row = g_rgOptions[i];
        const std::string name = row.pszArg;
        ++rows;
        if (kUndocumented.count(name))
            continue;
        const bool isLong = name.rfind("--", 0) == 0;
        if (isLong) {
            EXPECT_NE(row.help, nullptr) << name << " has no help line";
            EXPECT_EQ(row.nArgType == SO_REQ_SEP, row.value != nullptr)
                << name << ": a value name exactly when it takes a value";
            // its own line of the long options section
            EXPECT_NE(help.err.find("\n     " + name + " ", longSection), std::string::npos)
                << name << " is missing from the help";
        } else {
            const std::string usage = help.err.substr(0, longSection);
            EXPECT_TRUE(usage.find("\n     " + name + " ") != std::string::npos ||
                        usage.find(" or " + name + " ") != std::string::npos)
                << name << " is missing from the usage text";
        }
        EXPECT_TRUE(manDocuments(page, name)) << name << " is missing from Updater(1)";
        EXPECT_TRUE(offers(offered, name)) << name << " is not completed: " << offered;
    }
    EXPECT_GT(rows, 40);
}

TEST(OptionTable, CompletionOffersValuesAndStoredBuilds) {
    TempDir home;
    const std::string device = home.path() + "/.tornvale/updater/40F5849A";
    fs::create_directories(device);
    for (const char* f : {"1200.bird", "1300.bird", "1300.bird.minisig", ".settings"})
        writeFile(device + "/" + f, "x");
    fs::create_directories(home.path() + "/lab/updater/2181F0EE");
    writeFile(home.path() + "/lab/updater/2181F0EE/77.bird", "x");

    struct Case {
        std::vector<std::string> words;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {{"Updater", "--pro"}, "--progress "},
        {{"Updater", "--j"}, "--jobs --json "},
        {{"Updater", "-U", "-d", "1", "--progress", ""}, "bar lines none "},
        {{"Updater", "-U", "--progress", "=", "l"}, "lines "}, // --progress=l
        {{"Updater", "-U", "--jobs", ""}, " "},                // a number: nothing to offer
        {{"Updater", "-U", "-d", "40f5849a", "-b", ""}, "1200 1300 "},
        {{"Updater", "-U", "-d", "0x40F5849A", "-b", "13"}, "1300 "},
        {{"Updater", "-i", home.path() + "/lab", "-d", "2181F0EE", "-b", ""}, "77 "},
        {{"Updater", "-U", "-b", ""}, " "},             // no -d: no device to look in
        {{"Updater", "-d", "00C0FFEE", "-b", ""}, " "}, // nothing stored for it
        {{"Updater", "-U", "-d", "40F5849A", "-b", "9"}, " "},
    };
    for (const Case& c : cases) {
        std::string typed;
        for (const std::string& w : c.words)
            typed += w + " ";
        EXPECT_EQ(complete(c.words, home.path()), c.expect) << typed;
    }
}

TEST(OptionTable, VersionPrintsTheVersionLineAlone) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--version", "-D", "-x"}, {"-D", "--version"}}) {
        const ProcessResult r = runProcess([&] {
            std::vector<std::string> v = {binaryPath("Updater")};
            v.insert(v.end(), args.begin(), args.end());
            return v;
        }());
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out.rfind("Updater (Version: 2.12.0 ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
        EXPECT_EQ(r.err, "");
    }
}
