/*
 * Checks how command-line arguments turn into a Parameters object, and which result code and
 * messages come with it. Most tests go through parse(), which runs parseOptions on a fresh
 * Parameters with a recording display and returns what came out as one Parsed value. The log
 * package mask is global state that -X changes, so parse() clears it before and after a run and
 * hands back a copy. The two number converters are tested directly, since they signal a refused
 * text through an end pointer instead of a message.
 */
#include "Log.h"
#include "Parameters.h"
#include "recording_display.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The outcome of one run. The errors list holds warnings too, so it can be filled while result is
// 0; activePackages is the global log mask as the run left it, which can differ from p.debugMask.
struct Parsed {
    int result;
    Parameters p;
    std::vector<std::string> errors;
    uint32_t activePackages;
};

// Runs the parser once in isolation: the display and the Parameters are new on each call, so
// values and messages cannot carry over from one table row to the next.
Parsed parse(const std::vector<std::string>& args,
             const std::string& program = "/usr/bin/Updater") {
    // A mask left by earlier code would otherwise show up in activePackages for a run that has no
    // -X.
    Log::package_bitmask = 0;
    RecordingDisplay d;
    Parsed out;
    out.result = parseOptions(d, args, &out.p, program);
    out.errors = d.errors;
    // The copy has to be taken before the reset below, or every run would report 0.
    out.activePackages = Log::package_bitmask;
    Log::package_bitmask = 0;
    return out;
}

using Check = std::function<void(const Parameters&)>;

} // namespace

// Each row gives the arguments, the expected result, the complete list of messages and a check of
// the parsed values. Result 1 means at least one value was refused; ignored options only leave a
// warning and keep the result at 0.
TEST(GetParams, TableOfOptionsAndTheirValues) {
    struct Case {
        std::vector<std::string> args;
        int result;
        std::vector<std::string> errors;
        // May be null when the result and the messages say enough. The generic lambdas in the rows
        // convert to this type, so their p is a const Parameters.
        Check check;
    } cases[] = {
        // serial numbers
        {{"-d", "0x40F5849A"}, 0, {}, [](auto& p) { EXPECT_EQ(p.device, 0x40F5849Au); }},
        {{"-d", "40f5849a"}, 0, {}, [](auto& p) { EXPECT_EQ(p.device, 0x40F5849Au); }},
        {{"-d=40F5849A"}, 0, {}, [](auto& p) { EXPECT_EQ(p.device, 0x40F5849Au); }},
        {{"-d", "0X1"}, 0, {}, [](auto& p) { EXPECT_EQ(p.device, 1u); }},
        // a ninth significant digit is refused, not cut to another device's number
        {{"-d", "123456789"},
         1,
         {"Invalid number for option -d: [123456789] (hexadecimal digits, at most FFFFFFFF)"},
         [](auto& p) { EXPECT_EQ(p.device, 0u); }},
        {{"-d", "0x11F00A001"},
         1,
         {"Invalid number for option -d: [11F00A001] (hexadecimal digits, at most FFFFFFFF)"},
         nullptr},
        {{"-d", "00000001F00A001"}, 0, {}, [](auto& p) { EXPECT_EQ(p.device, 0x1F00A001u); }},
        {{"-r", "FFFFFFFF"}, 0, {}, [](auto& p) { EXPECT_EQ(p.router, 0xFFFFFFFFu); }},
        {{"-r", "1D272031D"},
         1,
         {"Invalid number for option -r: [1D272031D] (hexadecimal digits, at most FFFFFFFF)"},
         [](auto& p) { EXPECT_EQ(p.router, 0u); }},
        {{"-d40F5849A"},
         0,
         {"Warning: unknown option [-d40F5849A] ignored"},
         [](auto& p) { EXPECT_EQ(p.device, 0u); }}, // no joined argument
        {{"-d", "-U"},
         0,
         {"Warning: option [-d] ignored: its value is missing or begins with \"-\""},
         [](auto& p) {
             // The -U after -d is not swallowed as its value: -d keeps 0 and -U is then handled as
             // an option of its own.
             EXPECT_EQ(p.device, 0u);
             EXPECT_TRUE(p.commands.IsSet(CMD_UPDATE));
         }},
        {{"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
        {{"-d", "40F5849G"},
         1,
         {"Invalid serial number obtained from argument [40F5849G]"},
         nullptr},
        {{"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
        {{"-d", " 1"}, 1, {"Invalid serial number obtained from argument [ 1]"}, nullptr},
        {{"-r", "0xD272031D"}, 0, {}, [](auto& p) { EXPECT_EQ(p.router, 0xD272031Du); }},
        {{"-r", "xyz"}, 1, {"Invalid router serial number obtained from argument [xyz]"}, nullptr},
        {{"-d"},
         0,
         {"Warning: option [-d] ignored: its value is missing or begins with \"-\""},
         [](auto& p) { EXPECT_EQ(p.device, 0u); }}, // argument missing
        // transport
        {{},
         0,
         {},
         [](auto& p) {
             // The default is the same number that "-t USB" gives, so only transportGiven tells a
             // chosen USB from an unstated one.
             EXPECT_EQ(p.transport, 1);
             EXPECT_FALSE(p.transportGiven);
         }},
        {{"-t", "TCPIP"},
         0,
         {},
         [](auto& p) {
             EXPECT_EQ(p.transport, 2);
             EXPECT_TRUE(p.transportGiven);
         }},
        {{"-t", "TCP"}, 0, {}, [](auto& p) { EXPECT_EQ(p.transport, 2); }},
        {{"-t", "USB"}, 0, {}, [](auto& p) { EXPECT_EQ(p.transport, 1); }},
        {{"-t", "RECOVERY"}, 0, {}, [](auto& p) { EXPECT_EQ(p.transport, TRANSPORT_RECOVER); }},
        {{"-t", "usb"},
         1,
         {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
         [](auto& p) {
             // A refused name does not leave the default of 1 in place: transport becomes 0, and
             // the option still counts as given.
             EXPECT_EQ(p.transport, 0);
             EXPECT_TRUE(p.transportGiven);
         }},
        // numbers
        // trailing junk or an overflow would have meant "latest": a parse failure instead
        {{"-b", "3400x"},
         1,
         {"Invalid number for option -b: [3400x] (decimal digits, at most 4294967295)"},
         nullptr},
        {{"-b", "4294967296"},
         1,
         {"Invalid number for option -b: [4294967296] (decimal digits, at most 4294967295)"},
         nullptr},
        {{"-b", "99999999999999999999999"},
         1,
         {"Invalid number for option -b: [99999999999999999999999] (decimal digits, at most "
          "4294967295)"},
         nullptr},
        {{"-b=", "-D"},
         1,
         {"Invalid number for option -b: [] (decimal digits, at most 4294967295)"},
         nullptr},
        {{"-b", "4294967295"}, 0, {}, [](auto& p) { EXPECT_EQ(p.build, "4294967295"); }},
        {{"-b", "0"}, 0, {}, [](auto& p) { EXPECT_EQ(p.build, "0"); }},
        {{"-b", "007"}, 0, {}, [](auto& p) { EXPECT_EQ(p.build, "7"); }},
        {{"-o", "abc"}, 0, {}, [](auto& p) { EXPECT_EQ(p.baud, 0u); }},
        {{"-o", "9600"}, 0, {}, [](auto& p) { EXPECT_EQ(p.baud, 9600u); }},
        // UEI byte loading
        {{"-m", "1"}, 0, {}, [](auto& p) { EXPECT_TRUE(p.ueiBytesLoad); }},
        {{"-m", "true"}, 0, {}, [](auto& p) { EXPECT_TRUE(p.ueiBytesLoad); }},
        {{"-m", "trueish"}, 0, {}, [](auto& p) { EXPECT_TRUE(p.ueiBytesLoad); }},
        {{"-m", "0"}, 0, {}, [](auto& p) { EXPECT_FALSE(p.ueiBytesLoad); }},
        {{"-m", "yes"}, 0, {}, [](auto& p) { EXPECT_FALSE(p.ueiBytesLoad); }},
        {{"-m", "TRUE"}, 0, {}, [](auto& p) { EXPECT_FALSE(p.ueiBytesLoad); }},
        // abbreviations and what the parser drops
        {{"-OVER"}, 0, {}, [](auto& p) { EXPECT_TRUE(p.overrideChecks); }},
        {{"-O"}, 0, {}, [](auto& p) { EXPECT_TRUE(p.overrideChecks); }},
        {{"-OVERRIDEX"},
         0,
         {"Warning: unknown option [-OVERRIDEX] ignored"},
         [](auto& p) { EXPECT_FALSE(p.overrideChecks); }},
        {{"-override"},
         0,
         {"Warning: unknown option [-override] ignored"},
         [](auto& p) { EXPECT_FALSE(p.overrideChecks); }},
        {{"--he"}, 0, {}, [](auto& p) { EXPECT_TRUE(p.commands.IsSet(CMD_HELP)); }},
        {{"-help"},
         0,
         {"Warning: unknown option [-help] ignored"},
         [](auto& p) { EXPECT_FALSE(p.commands.IsSet(CMD_HELP)); }},
        {{"--"},
         0,
         {"Warning: unknown option [--] ignored"},
         [](auto& p) { EXPECT_EQ(p.commands.commands, 0u); }},
        {{"-"},
         0,
         {"Warning: unknown option [-] ignored"},
         [](auto& p) { EXPECT_EQ(p.commands.commands, 0u); }},
        {{"--help=1"},
         0,
         {"Warning: option [--help=1] ignored: it takes no value"},
         [](auto& p) { EXPECT_FALSE(p.commands.IsSet(CMD_HELP)); }},
        {{"-L=1", "-GU"},
         0,
         {"Warning: option [-L=1] ignored: it takes no value",
          "Warning: unknown option [-GU] ignored"},
         [](auto& p) { EXPECT_EQ(p.commands.commands, 0u); }},
        {{"foo", "-D", "bar"},
         0,
         {},
         [](auto& p) { EXPECT_EQ(p.commands.commands, uint32_t(CMD_DISCOVER)); }},
        {{"-i=a=b"}, 0, {}, [](auto& p) { EXPECT_EQ(p.baseDirectory, "a=b"); }},
        {{"-i", "-", "-D"},
         0,
         {"Warning: option [-i] ignored: its value is missing or begins with \"-\"",
          "Warning: unknown option [-] ignored"},
         [](auto& p) {
             // The lone "-" is refused as a value and then met again as an argument, hence two
             // warnings for one mistake; the walk still reaches -D.
             EXPECT_EQ(p.baseDirectory, "");
             EXPECT_TRUE(p.commands.IsSet(CMD_DISCOVER));
         }},
        // help ends the walk
        {{"-h", "-Y", "-d", "0"},
         0,
         {},
         [](auto& p) {
             // Elsewhere in this table -Y gives a message and "-d 0" gives result 1. Here neither
             // happens, because nothing after -h is looked at; the next row has -Y first, so its
             // message does appear.
             EXPECT_TRUE(p.fullUsage);
             EXPECT_EQ(p.commands.commands, uint32_t(CMD_HELP));
         }},
        {{"-Y", "-H"}, 0, {"Unhandled command: [-Y]"}, nullptr},
        // failures are all reported, parsing goes on
        {{"-Y", "-t", "x", "-d", "g", "-r", "0", "-D"},
         1,
         {"Unhandled command: [-Y]",
          "Invalid transport type:[x]\nMust be one of the following: USB, TCPIP, RECOVER",
          "Invalid serial number obtained from argument [g]",
          "Invalid router serial number obtained from argument [0]"},
         [](auto& p) { EXPECT_TRUE(p.commands.IsSet(CMD_DISCOVER)); }},
        // every plain value and command
        {{"-s", "/dev/ttyS0", "-i", "D",     "-f", "x.bird",
          "-l", "msg",        "-k", "k.log", "-u", "http://h/cgi/u",
          "-e", "-n",         "-Z", "z",     "-C", "-I",
          "-N", "-G",         "-B", "-L",    "-U"},
         0,
         {},
         [](auto& p) {
             EXPECT_EQ(p.serialPort, "/dev/ttyS0");
             EXPECT_EQ(p.baseDirectory, "D");
             EXPECT_EQ(p.birdFile, "x.bird");
             EXPECT_EQ(p.logMessage, "msg");
             EXPECT_EQ(p.logFile, "k.log");
             EXPECT_EQ(p.serverUrl, "http://h/cgi/u");
             EXPECT_TRUE(p.echo);
             EXPECT_TRUE(p.optionN);
             // Compared as a whole, so a missing bit and an extra one both fail. 0x2FE has eight
             // bits set, bits 1 to 7 and bit 9.
             EXPECT_EQ(p.commands.commands, 0x2FEu);
         }},
        {{},
         0,
         {},
         [](auto& p) {
             // With no arguments these are the starting values. The -m rows that expect false
             // therefore show a real change, and "-o abc" ends at 0 instead of falling back to
             // 115200.
             EXPECT_EQ(p.serverUrl, VC_UPDATE_SERVER_URL);
             EXPECT_EQ(p.logFile, "Updater.log");
             EXPECT_EQ(p.baud, 115200u);
             EXPECT_TRUE(p.ueiBytesLoad);
             EXPECT_EQ(p.appName, "Updater");
         }},
    };
    for (const auto& c : cases) {
        // The joined arguments label a failure, as the rows have no names of their own.
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Parsed r = parse(c.args);
        EXPECT_EQ(r.result, c.result);
        // Compares the whole list, so the order and number of messages count: the row with four
        // bad options expects its four messages in the order of the arguments.
        EXPECT_EQ(r.errors, c.errors);
        // A null check becomes an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (c.check)
            c.check(r.p);
    }
}

// Separates the number that was read from the mask put into effect. For "0x1g" the 1 is read and
// kept in debugMask, but the leftover g keeps the active mask at 0. Without a 0x prefix the text
// is decimal, so "12abc" reads as 12 and leaves abc.
TEST(GetParams, DebugMaskActivatesPackagesUnlessCharactersAreLeft) {
    struct Case {
        std::string arg;
        uint32_t mask;
        uint32_t active;
        std::vector<std::string> errors;
    } cases[] = {
        {"0x10000", 0x10000, 0x10000, {}},
        {"65536", 0x10000, 0x10000, {}},
        {"0X21", 0x21, 0x21, {}},
        {"0x1g", 1, 0, {"Invalid format for \"-X\" parameter, unprocessed characters [g]"}},
        {"12abc", 12, 0, {"Invalid format for \"-X\" parameter, unprocessed characters [abc]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        Parsed r = parse({"-X", c.arg});
        EXPECT_EQ(r.result, 0); // a bad mask is reported, not a failure
        // Holds for the malformed rows too: the flag says that -X was there, not that its value
        // was usable.
        EXPECT_TRUE(r.p.debugMaskGiven);
        EXPECT_EQ(r.p.debugMask, c.mask);
        EXPECT_EQ(r.activePackages, c.active);
        EXPECT_EQ(r.errors, c.errors);
    }
    // the mask is active for the rest of the walk: the "0x" note of -d is logged under it
    FILE* out = tmpfile();
    // The log goes to a temporary file for both runs below, so one file shows what each of them
    // wrote.
    Log::SetOutput(out);
    // The order of the arguments matters: -X has to come before -d for the mask to be active when
    // the prefix is dropped.
    parse({"-X", "1", "-d", "0x5"});
    // parse() starts again from mask 0, so the same -d value must add nothing to the file.
    parse({"-d", "0x5"});
    // The log must let go of the file before it is closed below, or later output would go to a
    // closed stream.
    Log::SetOutput(nullptr);
    // Besides going back to the start, this is the repositioning that C requires between writing
    // to a stream and reading from it.
    rewind(out);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "Discarding '0x' serial number prefix\n");
    EXPECT_EQ(fgets(line, sizeof line, out), nullptr); // not a second time without -X
    fclose(out);
}

// Both kinds of slash separate components whatever the platform, and a name without any is kept
// whole.
TEST(GetParams, ProgramNameIsTheLastPathComponent) {
    EXPECT_EQ(parse({}, "/opt/x/Updater").p.appName, "Updater");
    EXPECT_EQ(parse({}, "C:\\tools\\Upd.exe").p.appName, "Upd.exe");
    EXPECT_EQ(parse({}, "Updater").p.appName, "Updater");
}

// The converters take a text only if it is digits from start to end: an empty text, a trailing
// space, a sign or a 0x prefix gives 0. That 0 looks like a real zero, so a caller has to look at
// the end pointer to tell them apart.
TEST(NumberArguments, OnlyAllDigitTextsConvert) {
    struct Case {
        const char* text;
        bool hex;
        uint32_t value;
        // For an accepted text this equals its length, since the whole text is used.
        size_t consumed; // where *end points afterwards; npos: left alone
    } cases[] = {
        {"1F", true, 0x1F, 2},
        {"ffffffff", true, 0xFFFFFFFF, 8},
        {"", true, 0, std::string::npos},
        {"1 ", true, 0, std::string::npos},
        {"0x1F", true, 0, std::string::npos},
        {"123", false, 123, 3},
        {"1F", false, 0, std::string::npos},
        {"-1", false, 0, std::string::npos},
        {"4294967297", false, 1, 10}, // low 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as null so that an untouched pointer can be recognised after the call.
        char* end = nullptr;
        uint32_t v =
            c.hex ? Parameters_HexArgument(c.text, &end) : Parameters_IntArgument(c.text, &end);
        // No range check is made here: 4294967297 is 2^32 + 1 and comes back as 1 with all ten
        // digits consumed. The -b rows above show the option itself refusing such numbers.
        EXPECT_EQ(v, c.value);
        if (c.consumed == std::string::npos) {
            EXPECT_EQ(end, nullptr);
        } else {
            EXPECT_EQ(end, c.text + c.consumed);
        }
    }
    // Without an end pointer even valid digits give 0, though "1F" converts to 0x1F in the table
    // above. A caller that wants the value must pass one.
    EXPECT_EQ(Parameters_HexArgument("1F", nullptr), 0u);
    EXPECT_EQ(Parameters_IntArgument("12", nullptr), 0u);
}
