// The real Updater binary: what it prints on each stream, its exit status, and what it
// creates on disk, for the command-line cases that need no device and no server.
#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vctest;
namespace fs = std::filesystem;

namespace {

// Usage text, written out as the user sees it.
const std::string kHead = R"(
Application Usage:
Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]
    [-d serial_num]
    [-t transport] [-r router_serial]
    [-s serial_port] [-o baud_rate]

  Vellicore Update and Maintenance Application
    -H -h or --help for full usage information.

)";

// Adjacent ordinary and raw literals join into one string. The tests compare it byte for byte, so
// spaces at line ends, blank lines and spelling must stay exactly as the program prints them.
const std::string kCommands =
    "  Parameters to commands:\n"
    "     -i <tornvale_directory>  - The Tornvale directory used for storage of \n" // keeps its
                                                                                    // space
    R"(                                firmware files. [Default: ~/.tornvale ].
     -b <build number>        - Build version of the firmware to transfer.
                                [Default: latest version available].
     -d <device>              - Device serial number of the device to access.
     -t <transport type>      - communications method [USB,TCP,RECOVER].
     -f <bird file>           - Firmware file to be transferred to device.
     -r <router serial>       - indirect connection through router device
     -s <serial port>         - name of serial port to use for recovery
     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,
                                19200, 38400, 57600, 115200, 230400)
  Commands:
     -B                       - list the Builds available for given device.

     -L                       - list the local Builds available for given device.

     -D                       - Discover devices that are currently connected.

     -G                       - Get build file from the Tornvale server and
                                store on local machine for download to device.
                                Must specify a specific device ["-d" option].
                                Default is to obtain the latest build for the
                                given device, override with "-b" option.

     -U                       - Update the firmware on device specified.
                                Must specify a specific device ["-d" option].
                                Default is to download the latest build for the
                                given device, override with "-b" option or
                                specify specific BIRD file using "-f" option.
     -H or -h                 - Display extended usage information.

)";

// A function and not a constant string because the default host in the text depends on the update
// server URL set at build time.
std::string extendedBlock() {
    std::string url = VC_UPDATE_SERVER_URL;
    // Steps over the three characters of "://", which the URL must contain for the host to be
    // found.
    size_t start = url.find("://") + 3;
    // The host ends at the first slash or colon after the scheme, so a port or path is left out.
    // With neither present, find_first_of returns npos and substr runs to the end of the URL.
    std::string host = url.substr(start, url.find_first_of("/:", start) - start);
    return R"(  Extended Parameters:
     -e                       - echoing of bytes enabled during recovery.

     -m                       - Attemps to use UEIBytes for faster loading
     -l 'log message'         - message to place in device history log
     -k <filename>            - log messages written into given filename
                                Default:[APP.log]
     -u <host:port>           - The hostname and port of the update server
                                Default: )" +
           host + R"(:port
  Extended Commands:
     -I                       - View stored device information.
                                Must either use DISCOVER command ["-D"] or
                                specify a specific device ["-d" option].

     -OVERRIDE                - Override the model checks for BIRD firmware files.
                                This option should only be used when authorized by
                                Tornvale development engineers.

     -N                       - Get fingerprint from a device, requires -s

     -X <BIT_MASK>            - Bitmask for Logging
                                DEBUG_Updater       0x00000001
                                DEBUG_History       0x00000002
                                DEBUG_Attributes    0x00000004
                                DEBUG_BirdFile      0x00000008
                                DEBUG_Network       0x00000010
                                DEBUG_ServerComm    0x00000020

                                DEBUG_Network       0x00000100
                                DEBUG_Network_SR    0x00000200
                                DEBUG_Network_FIRM  0x00000400

                                DEBUG_NXPSerial     0x00001000
                                DEBUG_NXPSerial_E   0x00002000
                                DEBUG_NXPSerial_SR  0x00004000

                                DEBUG_APP           0x00010000

                                DEBUG_iMXSerial     0x10000000

     -C                       - Check the given BIRDFILE

)";
}

// Printed after the command list in the normal full usage and after the extended block when that
// is shown, hence kept apart from kCommands.
const std::string kSamples = R"( Sample usage:

-D                             Discover all devices connected by either USB or TCPIP.
                               Records the device information into the settings for that device.

-D -t USB                      Discover all the devices connected by USB. Records the
                               device information into the settings for that device.

-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)

-G -d 40F5849A                 Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific device directory.

-U -d 40F5849A                 Update the firmware on the specific device.
                               Without other options, this command will try to locate
                               the latest firmware version to be used for updating the device.

-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.
                               Downloads the firmware file into the updater's specific
                               device directory with the build number as the filename.

-G -U -d 40F5849A              Get the latest firmware for the given device.
                               Downloads the firmware file into the updater specific
                               device directory. After download, update the firmware
                               using the latest release.

-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface
                               in communicating with the device to install the latest firmware.

 Sample usage for network discovery and updates:

-D -r D272031D                 Discover all devices connected to the I2C Vellicore network
                               of the given routing device D272031D.

-G -U -d 2181F0EE -r D272031D
                               Get and Update to the latest firmware for device 2181F0EE
                               indirectly through routing device D272031D.

)";

// Every full usage ends with the long options written from the option table; their lines are
// the option-table test's business, here they stand as one mark.
const std::string kLongOptions = "<long options>\n";
// Built from the strings above, which must be defined first: namespace-scope objects in one file
// are initialised in order of definition. The extended form needs its block between kCommands and
// kSamples, so its cases join the pieces themselves.
const std::string kFullUsage = kHead + kCommands + kSamples + kLongOptions;

// The usage text with its long-options section (heading to the end) turned into the mark.
std::string markLongOptions(const std::string& err) {
    // The search text runs on into the first "--" line, so a heading with no options under it does
    // not count. Text without the section comes back unchanged: short usage still compares equal,
    // while a full usage that lacks the section misses the mark and fails.
    const size_t at = err.find("  Long options (--name=value or --name value):\n     --");
    return at == std::string::npos ? err : err.substr(0, at) + kLongOptions;
}

// "Mmm dd yyyy" as the compiler writes its build date (day padded with a space).
bool isBuildDate(const std::string& d) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The length is tested first, so the indexes after it are valid. Day 5 is written as a space
    // and a 5, which is why d[4] may be either. The casts are needed because passing a negative
    // char to isupper or islower is undefined.
    return d.size() == 11 && std::isupper(static_cast<unsigned char>(d[0])) &&
           std::islower(static_cast<unsigned char>(d[1])) &&
           std::islower(static_cast<unsigned char>(d[2])) && d[3] == ' ' &&
           (d[4] == ' ' || digit(d[4])) && digit(d[5]) && d[6] == ' ' && digit(d[7]) &&
           digit(d[8]) && digit(d[9]) && digit(d[10]);
}

// Standard output without its first line, which must be the version line.
std::string afterVersion(const std::string& out) {
    size_t nl = out.find('\n');
    EXPECT_NE(nl, std::string::npos) << out;
    if (nl == std::string::npos)
        return out;
    const std::string prefix = "Updater (Version: 2.12.0 ";
    std::string line = out.substr(0, nl);
    // After the prefix come 11 date characters and a closing parenthesis, hence 12. rfind with
    // position 0 is a starts-with test, and as it stands first, substr is not reached for a line
    // shorter than the prefix. A mismatch is recorded, yet the rest of the output is still
    // returned for the caller's own check.
    EXPECT_TRUE(line.rfind(prefix, 0) == 0 && line.size() == prefix.size() + 12 &&
                isBuildDate(line.substr(prefix.size(), 11)) && line.back() == ')')
        << line;
    return out.substr(nl + 1);
}

bool isDir(const std::string& path) {
    struct stat st;
    // A path that does not exist makes stat fail and gives false, so the mode is read just when st
    // has been filled.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Used for the trace label of a failing row; arguments are not quoted, and an empty list gives an
// empty label.
std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += a + " ";
    return s;
}

// A user without a password-database entry, so HOME decides the home directory; the binary
// is copied where that user can run it.
const char* const kNoPasswdUid = "54321";

// gtest builds a new fixture for each test, so tmp and the files made in it are not shared between
// tests. run starts the binary as the current user, runAsNoPasswdUser as a user id without a
// password entry.
class Cli : public ::testing::Test {
  protected:
    ProcessResult run(std::vector<std::string> args, ProcessOptions opts = {}) {
        args.insert(args.begin(), binaryPath("Updater"));
        // Unless the caller names a HOME, the run gets one inside tmp, which keeps it out of the
        // home directory of whoever runs the tests.
        if (!opts.env.count("HOME"))
            opts.env["HOME"] = tmp.file("home");
        return runProcess(args, opts);
    }

    // setpriv changes the user and group ids, drops the supplementary groups and then replaces
    // itself with the copied binary, so the exit status is the binary's own. The test process
    // needs the right to switch users. Unlike run, this sets no default HOME: what opts says about
    // it is what the case is testing.
    ProcessResult runAsNoPasswdUser(std::vector<std::string> args, ProcessOptions opts) {
        std::string bin = tmp.file("Updater");
        // Copied once per test; later runs in a loop reuse the file.
        if (!fileExists(bin)) {
            fs::copy_file(binaryPath("Updater"), bin);
            // The other user must be able to pass through the directory and to execute the copy.
            chmod(tmp.path().c_str(), 0755);
            chmod(bin.c_str(), 0755);
        }
        std::vector<std::string> argv = {"setpriv", std::string("--reuid=") + kNoPasswdUid,
                                         std::string("--regid=") + kNoPasswdUid, "--clear-groups",
                                         bin};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, opts);
    }

    // A directory the no-passwd user owns.
    std::string userDir(const std::string& name) {
        std::string d = tmp.file(name);
        fs::create_directories(d);
        // The ids must match kNoPasswdUid, or the program could not create anything here. Giving a
        // file to another user needs privilege, so this fails when the tests run as an ordinary
        // user.
        EXPECT_EQ(chown(d.c_str(), 54321, 54321), 0);
        return d;
    }

    TempDir tmp;
};

} // namespace

TEST_F(Cli, UsageAndHelp) {
    // Options are handled from left to right and -h ends the parsing. "-X 1 -h" therefore prints
    // the extended block, while "-h -X 1" does not, and a -Y is reported before -h but not after
    // it. "--he" is taken as a shortened --help.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kHead},
        {{"-h"}, kFullUsage},
        {{"-H"}, kFullUsage},
        {{"--help"}, kFullUsage},
        {{"--he"}, kFullUsage},
        {{"-X", "1", "-h"}, kHead + kCommands + extendedBlock() + kSamples + kLongOptions},
        {{"-h", "-X", "1"}, kFullUsage}, // parsing stopped at -h
        {{"-h", "-Y", "-d", "0"}, kFullUsage},
        {{"-Y", "-h"}, "Unhandled command: [-Y]\n" + kFullUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        ProcessResult r = run(c.args);
        // Asking for help ends with 0 even when an unknown option came before it, and so does a
        // run without arguments.
        EXPECT_EQ(r.exitStatus, 0);
        // An empty remainder means that standard output holds the version line alone; usage goes
        // to standard error.
        EXPECT_EQ(afterVersion(r.out), "");
        EXPECT_EQ(markLongOptions(r.err), c.err);
    }
}

// Every message of the option handlers and the parser's silent drops, seen from outside.
// Each run gets its own -i base; a parse failure must leave it uncreated.
TEST_F(Cli, OptionMessagesAndExitStatus) {
    const std::string noLocalSerial =
        "Error must supply a serial number for the List Local Builds command\n";
    // reachesDirectory says whether the run got as far as creating the updater directory. In "-d
    // -L" the -d is dropped because the next word begins with "-", -L still runs, and the missing
    // serial is noticed after the directory exists: status 1, but true. In "-x -- -D=1 -b" the
    // four words are dropped, which leaves the same result as no arguments: short usage, status 0
    // and no directory.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string out; // after the version line
        bool reachesDirectory;
    } cases[] = {
        // parse failures: version line, messages, short usage, status 1
        {{"-Y", "-D"}, 1, "Unhandled command: [-Y]\n" + kHead, "", false},
        {{"-t", "usb", "-D"},
         1,
         "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n" +
             kHead,
         "",
         false},
        {{"-t=", "-D"},
         1,
         "Invalid transport type:[]\nMust be one of the following: USB, TCPIP, RECOVER\n" + kHead,
         "",
         false},
        {{"-d", "0x", "-L"},
         1,
         "Invalid serial number obtained from argument []\n" + kHead,
         "",
         false},
        {{"-d", "40F5849G", "-L"},
         1,
         "Invalid serial number obtained from argument [40F5849G]\n" + kHead,
         "",
         false},
        {{"-d=0x0", "-L"},
         1,
         "Invalid serial number obtained from argument [0]\n" + kHead,
         "",
         false},
        {{"-r", "0X", "-D"},
         1,
         "Invalid router serial number obtained from argument []\n" + kHead,
         "",
         false},
        {{"-r", "D27203XX", "-D"},
         1,
         "Invalid router serial number obtained from argument [D27203XX]\n" + kHead,
         "",
         false},
        {{"-Y", "-t", "bad", "-d", "g", "-r", "0", "-D"},
         1,
         "Unhandled command: [-Y]\n"
         "Invalid transport type:[bad]\nMust be one of the following: USB, TCPIP, RECOVER\n"
         "Invalid serial number obtained from argument [g]\n"
         "Invalid router serial number obtained from argument [0]\n" +
             kHead,
         "",
         false},
        // a -X value with characters left is reported but is no failure
        {{"-X", "0x1g"},
         0,
         "Invalid format for \"-X\" parameter, unprocessed characters [g]\n" + kHead,
         "",
         false},
        {{"-X", "0x1g", "-h"},
         0,
         "Invalid format for \"-X\" parameter, unprocessed characters [g]\n" + kHead + kCommands +
             extendedBlock() + kSamples + kLongOptions,
         "",
         false},
        // dropped by the parser, each with one warning line naming it
        {{"-GU"}, 0, "Warning: unknown option [-GU] ignored\n" + kHead, "", false},
        {{"-L=1"}, 0, "Warning: option [-L=1] ignored: it takes no value\n" + kHead, "", false},
        {{"-d40F5849A", "-L"},
         1,
         "Warning: unknown option [-d40F5849A] ignored\n" + noLocalSerial + kHead,
         "",
         true},
        {{"-d", "-L"},
         1,
         "Warning: option [-d] ignored: its value is missing or begins with \"-\"\n" +
             noLocalSerial + kHead,
         "",
         true},
        {{"-x", "--", "-D=1", "-b"},
         0,
         "Warning: unknown option [-x] ignored\nWarning: unknown option [--] ignored\n"
         "Warning: option [-D=1] ignored: it takes no value\n"
         "Warning: option [-b] ignored: its value is missing or begins with \"-\"\n" +
             kHead,
         "",
         false},
        // accepted serial number forms
        {{"-d", "0x40F5849A", "-L"}, 0, "", "No builds found for device [40F5849A]\n", true},
        {{"-d", "40f5849a", "-L"}, 0, "", "No builds found for device [40F5849A]\n", true},
        {{"-d=40F5849A", "foo", "-L"}, 0, "", "No builds found for device [40F5849A]\n", true},
        {{"-d", "1", "-L=", "-L"},
         0,
         "Warning: option [-L=] ignored: it takes no value\n",
         "No builds found for device [00000001]\n",
         true},
        // command checks of the dispatch
        {{"-B"},
         1,
         "Error must supply a serial number for the List Builds command\n" + kHead,
         "",
         true},
        {{"-L"}, 1, noLocalSerial + kHead, "", true},
        {{"-G"},
         1,
         "-G must specify a specific device via -d\n--help for usage information\n",
         "",
         true},
        {{"-U"}, 1, "Must specify the specific device to be updated\n", "", true},
        {{"-U", "-t", "TCPIP"}, 1, "Must specify the specific device to be updated\n", "", true},
        {{"-N", "-G", "-d", "1"},
         1,
         "Must specify the serial port used for connecting\n",
         "",
         true},
        {{"-I"}, 0, "", "", true},
        {{"-C", "-Z", "z"}, 0, "", "", true},
    };
    // Numbers the base directories. With a shared one, a row that creates it would spoil the later
    // rows that expect it to be absent.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::string base = tmp.file("base" + std::to_string(n++));
        // The base goes in front so that it is already set when the row's own options are handled.
        std::vector<std::string> args = {"-i", base};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = run(args);
        EXPECT_EQ(r.exitStatus, c.status);
        // Errors are compared as one whole string, so order counts too: the row with four bad
        // options expects its messages in command-line order and the usage once, at the end.
        EXPECT_EQ(markLongOptions(r.err), c.err);
        EXPECT_EQ(afterVersion(r.out), c.out);
        EXPECT_EQ(isDir(base + "/updater"), c.reachesDirectory);
        // Stricter than the check above, which would also pass if the base had been created but
        // was still empty.
        if (!c.reachesDirectory) {
            EXPECT_FALSE(fileExists(base)) << "created before the directory step";
        }
    }
}

TEST_F(Cli, DiscoverWithBaseDirectoryNeverReadsHome) {
    // no password entry and no HOME: reading the home directory would end the run with 1
    std::string base = userDir("D");
    ProcessOptions o;
    // Together with the missing password entry this leaves no source for a home directory, so
    // success shows that -i made the lookup unnecessary.
    o.unsetEnv = {"HOME"};
    ProcessResult r = runAsNoPasswdUser({"-i", base, "-D"}, o);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Compares the beginning of the output, because what follows the USB heading depends on the
    // devices attached to the machine.
    EXPECT_EQ(afterVersion(r.out).rfind("Searching for Vellicore devices\n"
                                        "Discovered Devices: (USB)\n",
                                        0),
              0u)
        << r.out; // without -t only USB is searched
    EXPECT_TRUE(isDir(base + "/updater"));
}

TEST_F(Cli, ViewInfoAloneCreatesTheUpdaterDirectoryUnderHome) {
    // Just the home itself is made here; the program must create both .tornvale and the updater
    // directory inside it.
    std::string home = userDir("userhome");
    ProcessOptions o;
    o.env["HOME"] = home;
    ProcessResult r = runAsNoPasswdUser({"-I"}, o);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(afterVersion(r.out), "");
    struct stat st;
    // Fatal, since st holds nothing usable when stat fails.
    ASSERT_EQ(stat((home + "/.tornvale/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask removes the file type bits and leaves the permissions: full access for the owner,
    // read and search for the others.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Cli, HomeDirectoryThatCannotBeUsed) {
    const std::string kNoHome =
        "No home directory for the store: the user has no entry in the password database and "
        "HOME is not set; name the store's directory with -i DIR\n";
    // Owned by the same user, so a wrongly relative path could really be created here. That is
    // what gives the emptiness check at the end of the loop its meaning.
    std::string work = userDir("cwd");
    // A regular file used as a path component makes creating a directory below it fail.
    writeFile(tmp.file("plain"), "x");
    // setHome separates a HOME that is unset from one that is set but empty; both must give the
    // same message. When HOME has a value that cannot be used, the message names the full updater
    // path instead. The row with -X 0x10000 also expects the argument list, which starts with the
    // path of the copied binary because that is what setpriv runs.
    struct Case {
        const char* why;
        bool setHome;
        std::string home;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"no entry, no HOME: why, and -i", false, "", {"-I"}, kNoHome},
        {"no entry, no HOME, app package on: the debug line",
         false,
         "",
         {"-X", "0x10000", "-I"},
         "\nApplication parameters:[Updater]\n\t[" + tmp.file("Updater") +
             "]\n\t[-X]\n\t[0x10000]\n\t[-I]\nUpdater: FailedtDirectory_GetHomeDirectory()==> "
             "3\n" +
             kNoHome},
        {"empty HOME", true, "", {"-I"}, kNoHome},
        {"HOME below a regular file",
         true,
         tmp.file("plain") + "/home",
         {"-I"},
         "Could not find updater directory at " + tmp.file("plain") + "/home/.tornvale/updater\n"},
        {"HOME somewhere the user may not write",
         true,
         "/proc/none",
         {"-I"},
         "Could not find updater directory at /proc/none/.tornvale/updater\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProcessOptions o;
        // The runs share this directory, so a file left behind by one case would make the check
        // fail for it and for those after it.
        o.workDir = work;
        if (c.setHome) {
            o.env["HOME"] = c.home;
        } else {
            o.unsetEnv = {"HOME"};
        }
        ProcessResult r = runAsNoPasswdUser(c.args, o);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(afterVersion(r.out), "");
        EXPECT_TRUE(fs::is_empty(work)) << "nothing is created relative to the working directory";
    }
}

TEST_F(Cli, UpdaterDirectoryThatCannotBeCreated) {
    // The three obstacles are regular files standing where a directory is needed. Unlike missing
    // permissions, they also stop root, so the result does not depend on who runs the tests.
    writeFile(tmp.file("plain"), "x");
    fs::create_directories(tmp.file("hasfile"));
    writeFile(tmp.file("hasfile/updater"), "not a directory");
    struct Case {
        const char* why;
        std::string base;
    } cases[] = {
        {"base below a regular file", tmp.file("plain") + "/sub"},
        {"base is a regular file", tmp.file("plain")},
        {"updater exists as a regular file", tmp.file("hasfile")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProcessResult r = run({"-i", c.base, "-I"});
        EXPECT_EQ(r.exitStatus, 1);
        // The message names the updater path in each case, also when the base itself is the
        // obstacle.
        EXPECT_EQ(r.err, "Could not find updater directory at " + c.base + "/updater\n");
        EXPECT_EQ(afterVersion(r.out), "");
    }
}

namespace {

// -U -f looks at the image's header and size before reading it whole: a 1 GB sparse file is
// refused at once with a small peak memory, before any device is looked for.
TEST_F(Cli, UpdateRefusesAHugeImageFileBeforeReadingIt) {
    const std::string huge = tmp.file("huge.bird");
    // The explicit length 6 takes the four letters and the two bytes after them, with no
    // terminator.
    writeFile(huge, std::string("bird\x01\x01", 6));
    // Extends the file to 2^30 = 1073741824 bytes, the number expected in the message below. The
    // added part is a hole that reads as zeros and takes up next to no disk space.
    ASSERT_EQ(truncate(huge.c_str(), 1ll << 30), 0);
    fs::create_directories(tmp.file("base"));
    // Calls runProcess directly because time has to be the first word of the command. GNU time
    // passes on the exit status of the program and writes its -v report to standard error, so
    // r.err holds the refusal and the memory figures together.
    const ProcessResult r =
        runProcess({"/usr/bin/time", "-v", binaryPath("Updater"), "-i", tmp.file("base"), "-U",
                    "-d", "1234ABCD", "-f", huge, "-t", "TCPIP"});
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_NE(r.err.find("not a BIRD image (1073741824 bytes"), std::string::npos) << r.err;
    const size_t at = r.err.find("Maximum resident set size (kbytes): ");
    // Without the line, for instance with a time that lacks this report, the offset below would be
    // meaningless.
    ASSERT_NE(at, std::string::npos) << r.err;
    // 36 is the length of the label searched for, so stol starts at the number and stops at the
    // line end. The limit is 65536 kB; holding the whole image in memory would take 1048576 kB.
    EXPECT_LT(std::stol(r.err.substr(at + 36)), 64 * 1024) << "the file was read";
}

} // namespace
