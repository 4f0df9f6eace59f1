// The demo script as a newcomer runs it, once: every step prints its command; the first
// steps discover, list, download and update one device; the rest sign a build on the spot,
// publish it, update every module of one model as a fleet with verification, and show the
// device's history. The whole walkthrough ends within a minute, and the README's walkthrough
// is this run's output: same commands in the same order, same lines once the parts that
// change from run to run (dates, durations, key ids, the order in which the fleet's workers
// print) are set aside.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace vctest;

namespace {

struct Step {
    std::string command;
    std::vector<std::string> lines;
    std::string text() const {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The demo's steps: "$ command" lines and what follows each up to the next one. The closing
// pointer to the README, after a blank line, is not part of the last step.
std::vector<Step> demoSteps(const std::string& out) {
    std::vector<Step> steps;
    for (const auto& line : splitLines(out)) {
        if (line.rfind("$ ", 0) == 0)
            steps.push_back({line.substr(2), {}});
        else if (!steps.empty())
            steps.back().lines.push_back(line);
    }
    for (auto& s : steps) {
        if (&s == &steps.back()) {
            auto lastBlank = std::find(s.lines.rbegin(), s.lines.rend(), "");
            if (lastBlank != s.lines.rend())
                s.lines.erase(std::prev(lastBlank.base()), s.lines.end());
        }
        while (!s.lines.empty() && s.lines.back().empty())
            s.lines.pop_back();
    }
    return steps;
}

// The README's walkthrough: its section's blocks indented by four spaces, a step starting at
// each "    $ " line and taking the indented lines (and blank lines between them) after it.
std::vector<Step> readmeSteps(const std::string& readme) {
    std::vector<Step> steps;
    bool inSection = false, inStep = false;
    for (const auto& line : splitLines(readme)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == "## A walkthrough";
            inStep = false;
            continue;
        }
        if (!inSection)
            continue;
        if (line.rfind("    $ ", 0) == 0) {
            steps.push_back({line.substr(6), {}});
            inStep = true;
        } else if (inStep && line.rfind("    ", 0) == 0) {
            steps.back().lines.push_back(line.substr(4));
        } else if (inStep && line.empty()) {
            steps.back().lines.push_back("");
        } else {
            inStep = false;
        }
    }
    for (auto& s : steps)
        while (!s.lines.empty() && s.lines.back().empty())
            s.lines.pop_back();
    return steps;
}

// A line with what changes from run to run replaced: the build date of the version line,
// times of day, durations and rates, minisign key ids, and the dots of a spinner's last
// state.
std::string normalised(std::string line) {
    static const std::regex date(R"(\(Version: ([0-9.]+) [A-Z][a-z]{2} [ 0-9]\d \d{4}\))");
    static const std::regex seconds(R"((^|[^\d.])\d+\.\d+(?![\d.]))");
    static const std::regex keyId(R"(\b[0-9A-F]{16}\b)");
    static const std::regex spinner(R"(^(\([A-Za-z ]+\)) \.+$)");
    static const std::regex isoTime(
        R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})?)");
    static const std::regex ctimeTime(
        R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} \d{4})");
    line = std::regex_replace(line, isoTime, "TIME");
    line = std::regex_replace(line, ctimeTime, "TIME");
    line = std::regex_replace(line, date, "(Version: $1 DATE)");
    line = std::regex_replace(line, seconds, "$1N.N");
    line = std::regex_replace(line, keyId, "KEYID");
    line = std::regex_replace(line, spinner, "$1 ...");
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

std::multiset<std::string> lineSet(const Step& s) {
    std::multiset<std::string> set;
    for (const auto& line : s.lines)
        set.insert(normalised(line));
    return set;
}

const Step* find(const std::vector<Step>& steps, const std::string& prefix) {
    for (const auto& s : steps)
        if (s.command.rfind(prefix, 0) == 0)
            return &s;
    return nullptr;
}

TEST(Demo, WalksThroughTheWholeJobWithinAMinuteAsTheReadmeShowsIt) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(170);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = runProcess({sourcePath("scripts/demo-run.sh"), VC_BINARY_DIR}, options);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_LT(took, 60.0) << r.out;
    EXPECT_EQ(r.out.find("(exit status"), std::string::npos) << "a step failed:\n" << r.out;

    const auto steps = demoSteps(r.out);
    const auto readme = readmeSteps(readFile(sourcePath("README.md")));
    std::vector<std::string> ran, shown;
    for (const auto& s : steps)
        ran.push_back(s.command);
    for (const auto& s : readme)
        shown.push_back(s.command);
    ASSERT_EQ(ran, shown) << "the README's walkthrough and the demo list other commands";
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(lineSet(steps[i]), lineSet(readme[i]))
            << "step '" << steps[i].command << "' prints otherwise than the README shows:\n"
            << steps[i].text();

    // the first update: the USB device goes from 1200 to 1300
    const std::string before = "    00C0FFEE  04       04      VC-DAQ8        2.15.3 (      1200)";
    const std::string after = "    00C0FFEE  04       04      VC-DAQ8        2.16.0 (      1300)";
    ASSERT_GE(steps.size(), 7u);
    EXPECT_NE(steps[0].text().find(before), std::string::npos) << steps[0].text();
    EXPECT_NE(steps[6].text().find(after), std::string::npos) << steps[6].text();

    // one discovery shows every device of every transport, each once
    const Step* all = find(steps, "Updater -i store -D --all");
    ASSERT_NE(all, nullptr);
    for (const char* serial :
         {"00C0FFEE", "00C0FFE1", "00C0FFE0", "00C0FFB1", "00C0FFD1", "00C0FFD2", "00C0FFD3"}) {
        auto rows = std::count_if(all->lines.begin(), all->lines.end(), [&](const auto& line) {
            return line.rfind(std::string("    ") + serial + "  ", 0) == 0;
        });
        EXPECT_EQ(rows, 1) << serial << "\n" << all->text();
    }

    // the signed build's download checks its signature
    const Step* download = find(steps, "Updater -i store -u http://127.0.0.1:8080/cgi/u "
                                       "--trusted-keys-dir keys -G");
    ASSERT_NE(download, nullptr);
    EXPECT_NE(download->text().find("signed by keys/demo.pub"), std::string::npos)
        << download->text();

    // the fleet: every VC-DAQ8 ends on the signed build, verified; the JSON lines parse
    const Step* excerpt = find(steps, "jq ");
    ASSERT_NE(excerpt, nullptr);
    std::set<std::string> updated;
    for (const auto& line : excerpt->lines) {
        auto result = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(result.is_discarded()) << line;
        EXPECT_EQ(result["build_after"], 1400) << line;
        EXPECT_EQ(result["verified"], true) << line;
        EXPECT_EQ(result["ok"], true) << line;
        updated.insert(result["serial"].get<std::string>());
    }
    EXPECT_EQ(updated, (std::set<std::string>{"00C0FFEE", "00C0FFD1", "00C0FFD2", "00C0FFD3"}));

    // the history lists both updates of the USB device, the fleet's first (newest first)
    const Step* history = find(steps, "Updater -i store --history");
    ASSERT_NE(history, nullptr);
    const std::string h = history->text();
    auto newest = h.find("1400");
    ASSERT_NE(newest, std::string::npos) << h;
    EXPECT_NE(h.find("1300", newest), std::string::npos) << h;
    EXPECT_NE(h.find("update"), std::string::npos) << h;
}

} // namespace
