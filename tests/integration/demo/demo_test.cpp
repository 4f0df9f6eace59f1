// The demo script as a newcomer runs it: every step prints its command, the first device
// table shows the USB device on build 1200, the server lists builds 1300 and 1200, the
// update succeeds, the store then holds 1300, and the last table shows build 1300
// (2.16.0), all well within a minute.
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace vctest;

namespace {

// The output of each step, keyed by the command line printed before it.
std::vector<std::pair<std::string, std::string>> steps(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> result;
    size_t at = 0;
    while ((at = out.find("\n$ ", at)) != std::string::npos) {
        size_t eol = out.find('\n', at + 1);
        if (eol == std::string::npos)
            break;
        size_t next = out.find("\n$ ", eol);
        result.emplace_back(
            out.substr(at + 3, eol - at - 3),
            out.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol - 1));
        at = eol;
    }
    return result;
}

TEST(Demo, DiscoversUpdatesAndShowsTheNewBuildWithinAMinute) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(150);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = runProcess({sourcePath("scripts/demo-run.sh"), VC_BINARY_DIR}, options);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_LT(took, 60.0) << r.out;

    auto s = steps(r.out);
    std::vector<std::string> commands;
    for (auto& [command, output] : s)
        commands.push_back(command);
    ASSERT_EQ(commands, (std::vector<std::string>{
                            "Updater -i store -D", "Updater -i store -D -t TCPIP",
                            "Updater -i store -D -r 00C0FFE0",
                            "Updater -i store -u http://127.0.0.1:8080/cgi/u -B -d 00C0FFEE",
                            "Updater -i store -u http://127.0.0.1:8080/cgi/u -G -U -d 00C0FFEE",
                            "Updater -i store -L -d 00C0FFEE", "Updater -i store -D"}))
        << r.out;

    const std::string before = "    00C0FFEE  04       04      VC-DAQ8        2.15.3 (      1200)"
                               "         Bench DAQ";
    const std::string after = "    00C0FFEE  04       04      VC-DAQ8        2.16.0 (      1300)"
                              "         Bench DAQ";
    EXPECT_NE(s[0].second.find(before), std::string::npos) << s[0].second;
    EXPECT_NE(s[1].second.find("00C0FFE1"), std::string::npos) << s[1].second;
    EXPECT_NE(s[2].second.find("00C0FFB1"), std::string::npos) << s[2].second;
    // the server offers both builds, newest first; the store then holds the one downloaded
    const std::string& offered = s[3].second;
    ASSERT_NE(offered.find("\n1300 "), std::string::npos) << offered;
    EXPECT_LT(offered.find("\n1300 "), offered.find("\n1200 ")) << offered;
    EXPECT_NE(s[4].second.find("Update time: "), std::string::npos) << s[4].second;
    EXPECT_EQ(s[4].second.find("(exit status"), std::string::npos) << s[4].second;
    EXPECT_NE(s[5].second.find("\n1300 "), std::string::npos) << s[5].second;
    EXPECT_EQ(s[5].second.find("\n1200 "), std::string::npos) << s[5].second;
    EXPECT_NE(s[6].second.find(after), std::string::npos) << s[6].second;
}

} // namespace
