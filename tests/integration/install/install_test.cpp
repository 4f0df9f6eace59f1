// The installed tree as a user or a packager gets it: staged with `cmake --install`, and
// packed into Debian packages with CPack and unpacked with dpkg -x.
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vctest::ProcessOptions;
using vctest::ProcessResult;
using vctest::runProcess;

namespace {

bool installed(const std::string& target) {
    std::string list = std::string(",") + VC_INSTALLED_TARGETS + ",";
    return list.find("," + target + ",") != std::string::npos;
}

ProcessResult shell(const std::string& script, const ProcessOptions& opts = {}) {
    return runProcess({"/bin/sh", "-c", script}, opts);
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every regular file and symbolic link under root, as paths relative to it.
std::set<std::string> treeFiles(const std::string& root) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_directory())
            files.insert(fs::relative(e.path(), root).string());
    }
    return files;
}

// Headers of the device library as the source tree has them (installed flat), less the
// private ones (*_private.h) that stay with their sources.
std::vector<std::string> libraryHeaders() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(vctest::sourcePath("Vellicore2"))) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && e.path().extension() == ".h" && !name.ends_with("_private.h")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct ExpectedFile {
    std::string path; // relative to the prefix
    bool executable;
    std::string target; // installed only when this target exists ("" = always)
};

std::vector<ExpectedFile> expectedFiles() {
    const std::string bin = VC_DIR_BIN, man1 = std::string(VC_DIR_MAN) + "/man1", doc = VC_DIR_DOC,
                      lib = VC_DIR_LIB;
    std::vector<ExpectedFile> files = {
        {bin + "/Updater", true, ""},
        {bin + "/birdtool", true, "birdtool"},
        {bin + "/vellicore-sim", true, "vellicore-sim"},
        {std::string(VC_DIR_LIBEXEC) + "/update-server", true, "update-server"},
        {lib + "/libvellicore.a", false, ""},
        {lib + "/pkgconfig/vellicore.pc", false, ""},
        {man1 + "/Updater.1.gz", false, ""},
        {man1 + "/birdtool.1.gz", false, "birdtool"},
        {man1 + "/vellicore-sim.1.gz", false, "vellicore-sim"},
        {std::string(VC_DIR_COMPLETION) + "/Updater", false, ""},
        {std::string(VC_DIR_UDEV) + "/70-vellicore.rules", false, ""},
        {doc + "/README.md", false, ""},
        {doc + "/copyright", false, ""},
        {doc + "/changelog.Debian.gz", false, ""},
        {std::string(VC_DIR_DEV_DOC) + "/copyright", false, ""},
        {std::string(VC_DIR_DEV_DOC) + "/changelog.Debian.gz", false, ""},
    };
    if (installed("update-server")) {
        for (const char* f : {"README.md", "lighttpd.conf.in", "fastcgi.conf.in", "cgi.conf.in"}) {
            if (fs::exists(vctest::sourcePath(std::string("update-server/") + f))) {
                files.push_back({doc + "/update-server/" + f, false, "update-server"});
            }
        }
    }
    for (const std::string& h : libraryHeaders()) {
        files.push_back({std::string(VC_DIR_INCLUDE) + "/vellicore/" + h, false, ""});
    }
    return files;
}

// One staged installation shared by the tests of this file.
class Installed : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stage_ = new vctest::TempDir();
        ProcessOptions opts;
        opts.timeout = std::chrono::milliseconds(120000);
        installResult_ = new ProcessResult(
            runProcess({VC_CMAKE, "--install", VC_BINARY_DIR, "--prefix", prefix()}, opts));
    }
    static void TearDownTestSuite() {
        delete installResult_;
        delete stage_;
    }
    void SetUp() override {
        ASSERT_EQ(installResult_->exitStatus, 0) << installResult_->out << installResult_->err;
    }
    static std::string prefix() { return stage_->path() + "/usr"; }
    static std::string at(const std::string& rel) { return prefix() + "/" + rel; }

    static vctest::TempDir* stage_;
    static ProcessResult* installResult_;
};
vctest::TempDir* Installed::stage_ = nullptr;
ProcessResult* Installed::installResult_ = nullptr;

TEST_F(Installed, TreeHoldsExactlyTheExpectedFiles) {
    std::set<std::string> want;
    for (const ExpectedFile& f : expectedFiles()) {
        if (!f.target.empty() && !installed(f.target))
            continue;
        want.insert(f.path);
        const fs::path p = at(f.path);
        ASSERT_TRUE(fs::is_regular_file(p)) << f.path << " missing";
        EXPECT_GT(fs::file_size(p), 0u) << f.path;
        const bool exec = (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
        EXPECT_EQ(exec, f.executable) << f.path;
    }
    const std::set<std::string> got = treeFiles(prefix());
    for (const std::string& g : got)
        EXPECT_TRUE(want.count(g)) << "unexpected file " << g;
}

TEST_F(Installed, ProgramsRunFromTheStagedTree) {
    struct Case {
        std::string path, arg, target, expect;
        bool onStderr;
    };
    const std::string bin = VC_DIR_BIN;
    const std::vector<Case> cases = {
        {bin + "/Updater", "-h", "", "Application Usage:", true},
        {bin + "/birdtool", "--help", "birdtool", "birdtool pack", false},
        {bin + "/vellicore-sim", "--help", "vellicore-sim", "usage: vellicore-sim", true},
    };
    for (const Case& c : cases) {
        if (!c.target.empty() && !installed(c.target))
            continue;
        ProcessResult r = runProcess({at(c.path), c.arg});
        EXPECT_EQ(r.exitStatus, 0) << c.path;
        EXPECT_NE((c.onStderr ? r.err : r.out).find(c.expect), std::string::npos) << c.path;
    }
}

// A program of the family built only from what is installed: every installed header, the
// flags and libraries that vellicore.pc gives for a static link, found through the staged
// .pc file, which must point at the staged tree rather than at the configured prefix.
TEST_F(Installed, TinyProgramBuildsAgainstTheInstalledLibrary) {
    vctest::TempDir work;
    ProcessOptions env;
    env.env["PKG_CONFIG_PATH"] = at(std::string(VC_DIR_LIB) + "/pkgconfig");
    env.unsetEnv = {"PKG_CONFIG_LIBDIR", "PKG_CONFIG_SYSROOT_DIR"};
    env.timeout = std::chrono::milliseconds(120000);

    ProcessResult version = shell("pkg-config --modversion vellicore", env);
    ASSERT_EQ(version.exitStatus, 0) << version.err;
    EXPECT_EQ(version.out, "2.12.0\n");
    ProcessResult incdir = shell("pkg-config --variable=includedir vellicore", env);
    ASSERT_EQ(incdir.exitStatus, 0);
    std::string dir = incdir.out.substr(0, incdir.out.find('\n'));
    EXPECT_EQ(fs::canonical(dir), fs::canonical(at(VC_DIR_INCLUDE)));
    ProcessResult needs = shell("pkg-config --print-requires vellicore", env);
    for (const char* dep : {"libusb-1.0", "hidapi-hidraw", "libzmq", "libczmq"}) {
        EXPECT_NE(needs.out.find(dep), std::string::npos) << dep;
    }

    std::string source = "#include <cstdio>\n";
    for (const std::string& h : libraryHeaders())
        source += "#include <" + h + ">\n";
    source +=
        "int main() {\n"
        "    std::printf(\"%s|%s\\n\", tError_GetErrorDescription(12), tVersion_GetString());\n"
        "    return 0;\n"
        "}\n";
    vctest::writeFile(work.file("tiny.cpp"), source);
    ProcessResult build =
        shell(std::string(quote(VC_CXX)) + " -std=c++20 " + VC_EXTRA_FLAGS + " -o " +
                  quote(work.file("tiny")) + " " + quote(work.file("tiny.cpp")) +
                  " $(pkg-config --cflags --libs vellicore)",
              env);
    ASSERT_EQ(build.exitStatus, 0) << build.out << build.err;
    ProcessResult run = runProcess({work.file("tiny")});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.substr(0, run.out.find('|')), "Insufficient permissions");
}

// Compressed files as Debian wants them: gzip without the original name and time stamp
// in the header (gzip -n), so that rebuilding a package gives the same bytes.
void expectReproducibleGzip(const std::string& path) {
    const std::string bytes = vctest::readFile(path);
    ASSERT_GE(bytes.size(), 10u) << path;
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << path << " is not gzip";
    EXPECT_EQ(bytes[3] & 0x08, 0) << path << " stores the file name";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << path << " stores a time stamp";
}

TEST_F(Installed, DocumentationIsCompressedReproducibly) {
    std::vector<std::string> files = {
        std::string(VC_DIR_MAN) + "/man1/Updater.1.gz",
        std::string(VC_DIR_DOC) + "/changelog.Debian.gz",
        std::string(VC_DIR_DEV_DOC) + "/changelog.Debian.gz",
    };
    if (installed("birdtool"))
        files.push_back(std::string(VC_DIR_MAN) + "/man1/birdtool.1.gz");
    if (installed("vellicore-sim"))
        files.push_back(std::string(VC_DIR_MAN) + "/man1/vellicore-sim.1.gz");
    for (const std::string& f : files)
        expectReproducibleGzip(at(f));

    // the change log is one that dpkg reads (version and distribution of this release)
    ProcessResult log =
        shell("gzip -dc " + quote(at(std::string(VC_DIR_DOC) + "/changelog.Debian.gz")) +
              " | dpkg-parsechangelog -l- -SVersion");
    EXPECT_EQ(log.exitStatus, 0) << log.err;
    EXPECT_EQ(log.out, "2.12.0-1\n");
}

TEST_F(Installed, ManPagesRenderWithoutWarnings) {
    const std::string man1 = std::string(VC_DIR_MAN) + "/man1/";
    std::vector<std::string> pages = {"Updater.1.gz"};
    if (installed("birdtool"))
        pages.push_back("birdtool.1.gz");
    if (installed("vellicore-sim"))
        pages.push_back("vellicore-sim.1.gz");
    for (const std::string& page : pages) {
        ASSERT_TRUE(fs::exists(at(man1 + page))) << page;
        ProcessResult groff =
            shell("gzip -dc " + quote(at(man1 + page)) + " | groff -ww -man -Tutf8 -z");
        EXPECT_EQ(groff.exitStatus, 0) << page;
        EXPECT_EQ(groff.out + groff.err, "") << page;
        ProcessOptions opts;
        opts.env["MANWIDTH"] = "80";
        ProcessResult man = runProcess({"man", "--warnings", "-l", at(man1 + page)}, opts);
        EXPECT_EQ(man.exitStatus, 0) << page;
        EXPECT_EQ(man.err, "") << page;
        EXPECT_NE(man.out.find("NAME"), std::string::npos) << page;
    }
}

std::string renderedPage(const std::string& gzipped) {
    // plain text: no bold, underline or overstrike sequences
    ProcessResult r = shell("gzip -dc " + quote(gzipped) + " | groff -man -Tutf8 -P-cbou");
    return r.out;
}

// Drift check between the usage text of the installed binary and its man page: every
// option label, every debug package and its mask.
TEST_F(Installed, UpdaterManPageCoversTheUsageText) {
    ProcessResult usage = runProcess({at(std::string(VC_DIR_BIN) + "/Updater"), "-X", "1", "-h"});
    ASSERT_EQ(usage.exitStatus, 0);
    const std::string page = renderedPage(at(std::string(VC_DIR_MAN) + "/man1/Updater.1.gz"));
    ASSERT_FALSE(page.empty());

    std::vector<std::string> wanted = {"--help"};
    std::istringstream lines(usage.err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("     -", 0) == 0) { // an entry label: "     -b <build number>  - ..."
            std::istringstream words(line);
            std::string option;
            words >> option;
            wanted.push_back(option);
        } else if (line.find("DEBUG_") != std::string::npos) {
            std::istringstream words(line);
            std::string name, mask;
            words >> name >> mask;
            wanted.push_back(mask + " " + name);
        }
    }
    ASSERT_GT(wanted.size(), 30u) << usage.err;
    for (const std::string& w : wanted) {
        // option names are followed by a space, a comma or the end of the line
        bool found = false;
        for (size_t pos = page.find(w); pos != std::string::npos; pos = page.find(w, pos + 1)) {
            char before = pos == 0 ? ' ' : page[pos - 1];
            char after = pos + w.size() < page.size() ? page[pos + w.size()] : '\n';
            if ((before == ' ' || before == '\n' || before == '(') &&
                (after == ' ' || after == '\n' || after == ',' || after == '.')) {
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << w << " is not in Updater(1)";
    }
    for (const char* section : {"EXIT STATUS", "FILES", "EXAMPLES", "DEBUG PACKAGES",
                                "LATEST_DOWNLOAD", "LAST_TRANSFER_DATE", "RECOVER"}) {
        EXPECT_NE(page.find(section), std::string::npos) << section;
    }
}

// Completions as bash computes them for the words typed so far, with the programs of binDir
// first in PATH (the long options come from the installed Updater's help).
std::string complete(const std::string& completionFile, const std::vector<std::string>& words,
                     const std::string& home, const std::string& binDir) {
    std::string array;
    for (const std::string& w : words)
        array += " " + quote(w);
    std::string script = "source " + quote(completionFile) + "; COMP_WORDS=(" + array +
                         "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                         "; _Updater; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
    ProcessOptions opts;
    opts.env["HOME"] = home;
    opts.env["PATH"] = binDir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    ProcessResult r = runProcess({"bash", "--norc", "-c", script}, opts);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
}

TEST_F(Installed, BashCompletionOffersOptionsAndArguments) {
    const std::string file = at(std::string(VC_DIR_COMPLETION) + "/Updater");
    const std::string bin = at(VC_DIR_BIN);
    vctest::TempDir home;
    fs::create_directories(home.path() + "/.tornvale/updater/40F5849A");
    fs::create_directories(home.path() + "/.tornvale/updater/notadevice");
    fs::create_directories(home.path() + "/other/updater/2181F0EE");

    struct Case {
        std::vector<std::string> words;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {{"Updater", "-t", ""}, "RECOVER TCPIP USB "},
        {{"Updater", "-D", "-t", "T"}, "TCPIP "},
        {{"Updater", "-t", "usb"}, " "}, // the parser is case-sensitive, so is completion
        {{"Updater", "-U", "-d", ""}, "40F5849A "},
        {{"Updater", "-i", home.path() + "/other", "-d", "2"}, "2181F0EE "},
        {{"Updater", "-o", "11"}, "115200 "},
        {{"Updater", "-OV"}, "-OVERRIDE "},
        {{"Updater", "-b", ""}, " "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(complete(file, c.words, home.path(), bin), c.expect) << c.words.back();
    }

    // every option of the full usage text is offered after a lone "-"
    std::string all = complete(file, {"Updater", "-"}, home.path(), bin);
    ProcessResult usage = runProcess({at(std::string(VC_DIR_BIN) + "/Updater"), "-X", "1", "-h"});
    std::istringstream lines(usage.err);
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("     -", 0) != 0)
            continue;
        std::istringstream words(line);
        std::string option;
        words >> option;
        ++options;
        EXPECT_NE((" " + all).find(" " + option + " "), std::string::npos) << option;
    }
    EXPECT_GT(options, 20);
    EXPECT_NE((" " + all).find(" --help "), std::string::npos);
}

// A source install says where it looks for its settings and keys: under its own prefix.
TEST_F(Installed, ShowConfigNamesTheSourceInstallsDirectories) {
    vctest::TempDir xdg;
    ProcessOptions opts;
    opts.env["XDG_CONFIG_HOME"] = xdg.path();
    ProcessResult r = runProcess({at(std::string(VC_DIR_BIN) + "/Updater"), "--show-config"}, opts);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("    system  ") + VC_SYSCONFDIR + "/vellicore/updater.conf"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    user    " + xdg.path() + "/vellicore/updater.conf (not present)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("trusted-keys-dir = ") + VC_TRUSTED_KEYS_DIR + "  (built-in)"),
              std::string::npos)
        << r.out;
}

TEST_F(Installed, UdevRulesNameTheFamilyAndTheRomBootloader) {
    const std::string rules =
        vctest::readFile(at(std::string(VC_DIR_UDEV) + "/70-vellicore.rules"));
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04lx", std::strtoul(VC_USB_VENDOR, nullptr, 0));
    // one rule line per device kind, each granting the seat's user access
    const std::vector<std::vector<std::string>> lines = {
        {"SUBSYSTEM==\"usb\"", std::string("ATTR{idVendor}==\"") + vendor + "\"",
         "ATTR{idProduct}==\"[0-7]???\"", "TAG+=\"uaccess\""},
        {"SUBSYSTEM==\"hidraw\"", "ATTRS{idVendor}==\"1fc9\"", "ATTRS{idProduct}==\"0130\"",
         "TAG+=\"uaccess\""},
        {"KERNEL==\"vellicore.*\"", "TAG+=\"uaccess\""},
    };
    for (const auto& parts : lines) {
        bool found = false;
        std::istringstream in(rules);
        std::string line;
        while (std::getline(in, line) && !found) {
            if (line.empty() || line[0] == '#')
                continue;
            found = std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return line.find(p) != std::string::npos;
            });
        }
        EXPECT_TRUE(found) << parts[0] << " " << parts[1];
    }
    EXPECT_EQ(rules.find("@"), std::string::npos) << "unsubstituted field";
}

// The Debian packages, built from the already built tree and unpacked into a scratch root.
TEST(DebianPackage, BuildsWithDependenciesAndRunsFromAScratchRoot) {
    vctest::TempDir work;
    ProcessOptions opts;
    opts.timeout = std::chrono::milliseconds(240000);
    ProcessResult cpack =
        runProcess({VC_CPACK, "-G", "DEB", "--config",
                    std::string(VC_BINARY_DIR) + "/CPackConfig.cmake", "-B", work.path()},
                   opts);
    ASSERT_EQ(cpack.exitStatus, 0) << cpack.out << cpack.err;

    std::string runtime, dev;
    for (const auto& e : fs::directory_iterator(work.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("vellicore-updater_2.12.0", 0) == 0 && e.path().extension() == ".deb")
            runtime = e.path().string();
        if (name.rfind("libvellicore-dev_2.12.0", 0) == 0 && e.path().extension() == ".deb")
            dev = e.path().string();
    }
    ASSERT_FALSE(runtime.empty()) << cpack.out;
    ASSERT_FALSE(dev.empty()) << cpack.out;

    // dependencies: the Debian 12 packages of the libraries the programs link
    ProcessResult depends = runProcess({"dpkg-deb", "-f", runtime, "Depends"});
    ASSERT_EQ(depends.exitStatus, 0);
    for (const char* pkg :
         {"libusb-1.0-0", "libhidapi-hidraw0", "libcurl4", "zlib1g", "libzmq5", "libczmq4"}) {
        EXPECT_NE(depends.out.find(pkg), std::string::npos) << pkg << " in " << depends.out;
    }
    ProcessResult devDepends = runProcess({"dpkg-deb", "-f", dev, "Depends"});
    for (const char* pkg : {"libusb-1.0-0-dev", "libhidapi-dev", "libzmq3-dev", "libczmq-dev"}) {
        EXPECT_NE(devDepends.out.find(pkg), std::string::npos) << pkg;
    }

    // descriptions: a synopsis of its own, then lines that keep the control file's
    // indent ("." alone marks a paragraph) and fit 80 columns
    std::set<std::string> synopses;
    for (const std::string& deb : {runtime, dev}) {
        ProcessResult desc = runProcess({"dpkg-deb", "-f", deb, "Description"});
        ASSERT_EQ(desc.exitStatus, 0);
        std::istringstream in(desc.out);
        std::string synopsis, line;
        std::getline(in, synopsis);
        EXPECT_FALSE(synopsis.empty()) << deb;
        EXPECT_TRUE(synopses.insert(synopsis).second) << "two packages share " << synopsis;
        int lines = 0;
        while (std::getline(in, line)) {
            ++lines;
            EXPECT_TRUE(line.size() >= 2 && line[0] == ' ' && line != "  ") << "[" << line << "]";
            EXPECT_LE(line.size(), 80u) << line;
            EXPECT_NE(line.substr(1), synopsis) << "the synopsis is repeated";
        }
        EXPECT_GT(lines, 0) << deb << " has no extended description";
    }

    // contents: unpack both into one scratch root
    const std::string root = work.file("root");
    ASSERT_EQ(runProcess({"dpkg", "-x", runtime, root}).exitStatus, 0);
    ASSERT_EQ(runProcess({"dpkg", "-x", dev, root}).exitStatus, 0);
    for (const std::string& f :
         {std::string("usr/bin/Updater"), std::string("usr/share/man/man1/Updater.1.gz"),
          std::string("usr/share/doc/vellicore-updater/copyright"),
          std::string("usr/share/doc/libvellicore-dev/copyright"),
          std::string("usr/lib/udev/rules.d/70-vellicore.rules"),
          std::string("usr/share/bash-completion/completions/Updater"),
          std::string("usr/") + VC_DIR_LIB + "/libvellicore.a",
          std::string("usr/") + VC_DIR_LIB + "/pkgconfig/vellicore.pc",
          std::string("usr/") + VC_DIR_INCLUDE + "/vellicore/tError.h"}) {
        EXPECT_TRUE(fs::is_regular_file(root + "/" + f)) << f;
    }

    // the programs run from the root with the system's libraries, no LD_LIBRARY_PATH
    ProcessOptions clean;
    clean.unsetEnv = {"LD_LIBRARY_PATH"};
    ProcessResult help = runProcess({root + "/usr/bin/Updater", "-h"}, clean);
    EXPECT_EQ(help.exitStatus, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Updater (Version: 2.12.0 ", 0), 0u) << help.out;
    EXPECT_NE(help.err.find("Application Usage:"), std::string::npos);

    // the package's configuration lives in /etc/vellicore whatever the tree's prefix: the
    // directory of trusted keys ships empty, updater.conf commented and marked a conffile
    ProcessResult contents = runProcess({"dpkg-deb", "-c", runtime});
    ASSERT_EQ(contents.exitStatus, 0);
    for (const char* entry :
         {" ./etc/vellicore/trusted-keys.d/\n", " ./etc/vellicore/updater.conf\n"})
        EXPECT_NE(contents.out.find(entry), std::string::npos) << entry << contents.out;
    EXPECT_TRUE(fs::is_empty(root + "/etc/vellicore/trusted-keys.d"));
    ProcessResult conffiles = runProcess({"dpkg-deb", "-I", runtime, "conffiles"});
    EXPECT_EQ(conffiles.out, "/etc/vellicore/updater.conf\n") << conffiles.err;
    const std::string shipped = vctest::readFile(root + "/etc/vellicore/updater.conf");
    std::istringstream confLines(shipped);
    std::string confLine;
    while (std::getline(confLines, confLine))
        EXPECT_TRUE(confLine.empty() || confLine[0] == '#') << confLine;

    // the packaged Updater looks there, and takes the shipped file as it is
    vctest::TempDir xdg;
    fs::create_directories(xdg.path() + "/vellicore");
    fs::copy_file(root + "/etc/vellicore/updater.conf", xdg.path() + "/vellicore/updater.conf");
    ProcessOptions user = clean;
    user.env["XDG_CONFIG_HOME"] = xdg.path();
    ProcessResult shown = runProcess({root + "/usr/bin/Updater", "--show-config"}, user);
    EXPECT_EQ(shown.exitStatus, 0) << shown.err;
    EXPECT_NE(shown.out.find("    system  /etc/vellicore/updater.conf"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("trusted-keys-dir = /etc/vellicore/trusted-keys.d  (built-in)"),
              std::string::npos)
        << shown.out;

    // built with Debian's hardening flags: lintian finds none missing
    ProcessOptions slow;
    slow.timeout = std::chrono::milliseconds(240000);
    ProcessResult lintian =
        runProcess({"lintian", "--no-tag-display-limit", "--display-info", runtime}, slow);
    EXPECT_NE(lintian.exitStatus, 127) << "lintian is not installed (scripts/deps.sh)";
    EXPECT_EQ(lintian.err.find("internal error"), std::string::npos) << lintian.err;
    // a sanitizer build leaves the hardening flags out (they do not mix with the sanitizers),
    // so only the packages of a plain build are held to them
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(lintian.out.find("hardening-"), std::string::npos) << lintian.out;
#endif
}

} // namespace
