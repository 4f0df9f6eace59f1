// Command-line parsing: the option table, option lookup and each option's handler.
#include "Parameters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <dirent.h>
#include <strings.h>

#include "AtomicFile.h"
#include "Log.h"
#include "tDefs.h"
#include "Minisign.h"

#include <cerrno>
#include <fstream>
#include <iterator>

// One option as nextOption hands it on. Parameters_Parse reuses a single object for the whole
// command line, so nextOption rewrites every field for each option; index has to be tested before
// it is used on the table.
struct ParsedOption {
    int index = -1;       // row of g_rgOptions; -1 with problem set for a bad long option
    std::string text;     // the option as typed, without any "=value"
    std::string argument; // its argument, when the row takes one
    std::string problem;  // why a long option was refused
};

namespace {

// Parser step: option lookup and argument taking, without any meaning attached.

// Leading dashes must agree; then the typed name must equal the option's name (exact, -1)
// or be a non-empty beginning of it (its length), else no match (0).
int matchOption(std::string_view option, std::string_view typed) {
    // Counts the dashes that both sides share: one for "-b", two for "--json".
    size_t dashes = 0;
    while (dashes < option.size() && dashes < typed.size() && option[dashes] == '-' &&
           typed[dashes] == '-') {
        ++dashes;
    }
    option.remove_prefix(dashes);
    typed.remove_prefix(dashes);
    // A dash left over on either side means that the counts differ: "-json" against "--json"
    // leaves "-json" of the option, which is no match.
    if ((!option.empty() && option[0] == '-') || (!typed.empty() && typed[0] == '-'))
        return 0;
    if (option == typed)
        return -1;
    if (typed.empty() || option.substr(0, typed.size()) != typed)
        return 0;
    // "--he" against "--help" gives 2, the letters matched without the dashes; lookupOption only
    // uses that the number is positive.
    return static_cast<int>(typed.size());
}

// Index of the exact match, else of the only option the text abbreviates, else -1.
int lookupOption(std::string_view typed) {
    // An exact match wins at once, so "--verify" is found although "--verify-timeout" begins with
    // it. "--h" fits both "--help" and "--history" and therefore gives -1.
    int best = -1;
    int candidates = 0;
    // The table ends at the row with a negative id, so no real row may have one.
    for (int i = 0; g_rgOptions[i].nId >= 0; ++i) {
        int m = matchOption(g_rgOptions[i].pszArg, typed);
        if (m == -1)
            return i;
        if (m > 0) {
            best = i;
            ++candidates;
        }
    }
    return candidates == 1 ? best : -1;
}

// Long options are strict: what the parser would drop silently is reported instead. "--"
// alone and the help option keep the lenient rules.
bool strictOption(std::string_view name, int index) {
    if (name.size() <= 2 || name.substr(0, 2) != "--")
        return false;
    // Ids from 3 on belong to the long options other than --help. A long name that matched nothing
    // is strict as well, so "--jsn" is refused while "-q" only gets a warning.
    return index < 0 || g_rgOptions[index].nId >= 3;
}

// The next option of the vector from *pos on, or false at the end. Non-option words are
// passed over; options the parser rejects are passed over with a warning line added to
// *dropped, except long options (index -1 and problem set).
bool nextOption(int argc, char** argv, int* pos, ParsedOption* out,
                std::vector<std::string>* dropped) {
    while (*pos < argc) {
        // The position moves on before the word is examined, so each pass consumes at least one
        // word and the loop ends.
        const char* arg = argv[(*pos)++];
        if (arg[0] != '-')
            continue;

        std::string_view whole(arg);
        // The first "=" splits the name from the value, so the value may contain more of them:
        // "-l=a=b" gives the argument "a=b".
        size_t eq = whole.find('=');
        bool joined = eq != std::string_view::npos;
        std::string_view name = joined ? whole.substr(0, eq) : whole;

        int index = lookupOption(name);
        const bool strict = strictOption(name, index);
        out->index = index;
        out->text.assign(name);
        out->argument.clear();
        out->problem.clear();
        // Returning true makes a refused option count as found: the caller sees index -1 and
        // reports the problem. The index is reset because the name may have matched a row, as it
        // does for "--json=1".
        auto refuse = [&](const char* before, const char* after) {
            out->index = -1;
            out->problem = std::string(before) + out->text + after;
            return true;
        };
        if (index < 0) {
            if (strict)
                return refuse("Unknown option: [", "]");
            dropped->push_back("Warning: unknown option [" + std::string(whole) + "] ignored");
            continue;
        }
        const SOption& row = g_rgOptions[index];
        if (row.nArgType == SO_NONE) {
            if (joined) {
                if (strict)
                    return refuse("Option [", "] takes no value");
                dropped->push_back("Warning: option [" + std::string(whole) +
                                   "] ignored: it takes no value");
                continue;
            }
            return true;
        }
        if (joined) {
            // A joined value is taken as it stands, even one that begins with a dash: "-l=-x"
            // gives "-x", while "-l -x" leaves -l without a value.
            out->argument.assign(whole.substr(eq + 1));
            return true;
        }
        // the separate argument must exist and must not look like an option; when it does,
        // it is left in place to be read as an option itself
        if (*pos >= argc || argv[*pos][0] == '-') {
            if (strict)
                return refuse("Option [", "] needs a value");
            dropped->push_back("Warning: option [" + out->text +
                               "] ignored: its value is missing or begins with \"-\"");
            continue;
        }
        out->argument = argv[(*pos)++];
        return true;
    }
    return false;
}

// Gives 0 for an empty text or one with a character outside digits, and then leaves *end
// untouched. Where unsigned long has 64 bits, a longer number loses its upper part: decimal
// 4294967297 becomes 1. Callers that must not accept this limit the text's length or use fitsAll.
uint32_t convertAll(const char* text, char** end, const char* digits, int base) {
    if (end == nullptr || text == nullptr)
        return 0;
    if (text[0] == '\0' || text[strspn(text, digits)] != '\0')
        return 0;
    return static_cast<uint32_t>(strtoul(text, end, base));
}

// True when the whole text is digits of the base and its value fits in 32 bits; the value
// goes to *value. The Part's conversions take only the low 32 bits of a longer number, which
// would turn "11F00A001" into another device's serial number.
bool fitsAll(const char* text, const char* digits, int base, uint32_t* value) {
    // strspn gives the position of the first character that is not a digit, so only an all-digit
    // text has its terminator there. This also turns away signs and blanks, which strtoull itself
    // would accept.
    if (text == nullptr || text[0] == '\0' || text[strspn(text, digits)] != '\0')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const unsigned long long v = strtoull(text, nullptr, base);
    if (errno == ERANGE || v > 0xFFFFFFFFull)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

void numberFailure(UpdaterDisplayInterface& display, const char* option, const std::string& text,
                   const char* accepted) {
    display.message(UpdaterDisplayInterface::Error, "Invalid number for option %s: [%s] (%s)",
                    option, text.c_str(), accepted);
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Handler step: what each option means.

// -d and -r: hexadecimal serial number, "0x" prefix allowed; 0 is no serial number.
bool serialArgument(UpdaterDisplayInterface& display, const char* option, std::string arg,
                    uint32_t* value, const char* prefixNote, const char* invalidText) {
    // "0x0011F00A" goes on as "0011F00A"; the prefix has to go because the digit test of the
    // conversion rejects the "x".
    if (startsWith(arg, "0x") || startsWith(arg, "0X")) {
        Log::log(DEBUG_Updater, "%s", prefixNote);
        arg.erase(0, 2);
    }
    char* end = nullptr;
    *value = Parameters_HexArgument(arg.c_str(), &end);
    // Covers an empty text, one with other characters and zero itself, since the conversion
    // returns 0 for each of them.
    if (*value == 0) {
        display.message(UpdaterDisplayInterface::Error, invalidText, arg.c_str());
        return false;
    }
    // The conversion above may already have stored the low 32 bits of a longer number, so a text
    // that does not fit is refused here and the stored number is reset to 0.
    if (!fitsAll(arg.c_str(), "0123456789ABCDEFabcdef", 16, value)) {
        *value = 0;
        numberFailure(display, option, arg, "hexadecimal digits, at most FFFFFFFF");
        return false;
    }
    return true;
}

void debugArgument(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    p->debugMaskGiven = true;
    const char* text = opt.argument.c_str();
    bool hex = startsWith(opt.argument, "0x") || startsWith(opt.argument, "0X");
    char* end = nullptr;
    // Without a prefix the text is decimal, even with leading zeros: "10" and "010" both give 10,
    // while "0x10" gives 16. In base 16 strtoul accepts the prefix itself, so it is not cut off.
    p->debugMask = static_cast<uint32_t>(strtoul(text, &end, hex ? 16 : 10));
    if (end != nullptr && *end != '\0') {
        display.message(UpdaterDisplayInterface::Error,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        opt.text.c_str(), end);
        return;
    }
    // Takes effect during parsing. The active packages add up over several -X options, while
    // debugMask keeps the value of the last.
    Log::ActivatePackage(p->debugMask);
}

bool transportArgument(UpdaterDisplayInterface& display, const std::string& arg, Parameters* p) {
    p->transportGiven = true;
    // Only the beginning is compared, and case matters: "TCP" and "TCPIP" both choose 2, "usb" is
    // invalid.
    if (startsWith(arg, "USB")) {
        p->transport = 1;
    } else if (startsWith(arg, "TCP")) {
        p->transport = 2;
    } else if (startsWith(arg, "RECOVER")) {
        p->transport = TRANSPORT_RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::Error,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, "
                        "RECOVER",
                        arg.c_str());
        p->transport = 0;
        return false;
    }
    // transport holds the last type given, transports each distinct one in order: "-t USB -t TCP
    // -t USB" leaves transport at 1 and adds 1 and 2 once each to the list.
    bool listed = false;
    for (int t : p->transports)
        listed = listed || t == p->transport;
    if (!listed)
        p->transports.push_back(p->transport);
    return true;
}

// Returns false when the option marks a failure.
bool handleCommand(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    const SOption& row = g_rgOptions[opt.index];
    // A row that carries a command code only has that code recorded. The rows without one are told
    // apart by their letter: -OVERRIDE sets its flag, and -Y ends at the message below.
    if (row.command != 0) {
        p->commands.Set(row.command);
        return true;
    }
    if (row.pszArg[1] == 'O') {
        p->overrideChecks = true;
        return true;
    }
    display.message(UpdaterDisplayInterface::Error, "Unhandled command: [%s]", opt.text.c_str());
    return false;
}

// A minisign public key is two short lines; anything much larger is not one.
constexpr uint64_t kMaxKeyFileBytes = 64 * 1024;

// --trusted-key: the file must be a minisign public key now, not when an image is checked.
bool trustedKeyArgument(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    const std::string& arg = opt.argument;
    std::string why;
    const std::optional<std::string> text = RegularFile_Read(arg, why, kMaxKeyFileBytes);
    if (!text) {
        display.message(UpdaterDisplayInterface::Error, "Cannot read trusted key %s: %s",
                        arg.c_str(), why.c_str());
        return false;
    }
    if (!Minisign_ParsePublicKey(*text, why)) {
        display.message(UpdaterDisplayInterface::Error,
                        "Trusted key %s is not a minisign public key: %s", arg.c_str(),
                        why.c_str());
        return false;
    }
    // The text read above only serves the check; what is kept is the path, once for each time the
    // option is given.
    p->trustedKeys.push_back(arg);
    return true;
}

bool caFileArgument(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    const std::string& arg = opt.argument;
    std::string why;
    // The content is not kept: the read shows that the file can be read now. A later --ca-file
    // replaces the path of an earlier one.
    if (!WholeFile_Read(arg, why)) {
        display.message(UpdaterDisplayInterface::Error, "Cannot read CA file %s: %s", arg.c_str(),
                        why.c_str());
        return false;
    }
    p->caFile = arg;
    return true;
}

bool handleParameter(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    const std::string& arg = opt.argument;
    char* end = nullptr;
    // Dispatches on the letter in the table's row, not on the typed text. A new short option
    // without a handler of its own needs a row and a case here; a letter without a case is
    // accepted and changes nothing.
    switch (g_rgOptions[opt.index].pszArg[1]) {
    case 'X':
        debugArgument(display, opt, p);
        return true;
    case 'Z':
        p->commands.Set(CMD_OPTION_Z);
        return true;
    case 'm':
        // Any other text, "yes" included, gives false.
        p->ueiBytesLoad = startsWith(arg, "1") || startsWith(arg, "true");
        return true;
    case 'i':
        p->baseDirectory = arg;
        return true;
    case 'f':
        p->birdFile = arg;
        return true;
    case 's':
        p->serialPort = arg;
        return true;
    case 'l':
        p->logMessage = arg;
        return true;
    case 'k':
        p->logFile = arg;
        p->logFileGiven = true;
        return true;
    case 'u': {
        // only the web: libcurl would otherwise read file:// (and log what it read), or speak
        // ftp, dict, gopher, ... to whatever the argument names
        const bool web = strncasecmp(arg.c_str(), "http://", 7) == 0 ||
                         strncasecmp(arg.c_str(), "https://", 8) == 0;
        if (!web || arg.find_first_of(" \t\r\n") != std::string::npos) {
            display.message(UpdaterDisplayInterface::Error,
                            "Invalid -u argument: \"%s\" (expected an http:// or https:// URL)",
                            arg.c_str());
            return false;
        }
        p->serverUrl = arg;
        return true;
    }
    case 'b': {
        // "3400x" would otherwise become build 0, which every command reads as "latest"
        uint32_t build = 0;
        if (!fitsAll(arg.c_str(), "0123456789", 10, &build)) {
            numberFailure(display, "-b", arg, "decimal digits, at most 4294967295");
            // Replaces the build that an earlier -b may have set, so that it does not outlive the
            // refused one.
            p->build = "0";
            return false;
        }
        // Going through the number drops leading zeros: "0340" is kept as "340".
        p->build = std::to_string(build);
        p->buildGiven = true;
        return true;
    }
    case 'o':
        p->baud = Parameters_IntArgument(arg.c_str(), &end);
        return true;
    case 'd':
        return serialArgument(display, "-d", arg, &p->device,
                              "Discarding '0x' serial number prefix\n",
                              "Invalid serial number obtained from argument [%s]");
    case 'r':
        return serialArgument(display, "-r", arg, &p->router,
                              "Discarding '0x' router serial number prefix\n",
                              "Invalid router serial number obtained from argument [%s]");
    case 't':
        return transportArgument(display, arg, p);
    case 'e':
        p->echo = true;
        return true;
    case 'n':
        p->optionN = true;
        return true;
    default:
        return true;
    }
}

// One table for both directions: progressArgument finds the mode by its name,
// Parameters_ProgressName the name by its mode. ProgressMode::Default has no row, so it cannot be
// asked for by name.
const struct {
    const char* name;
    ProgressMode mode;
} kProgressModes[] = {
    {"bar", ProgressMode::Bar}, {"lines", ProgressMode::Lines}, {"none", ProgressMode::None}};

bool progressArgument(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    for (const auto& m : kProgressModes) {
        if (opt.argument == m.name) {
            p->progress = m.mode;
            return true;
        }
    }
    display.message(UpdaterDisplayInterface::Error,
                    "Invalid value for [%s]: [%s]; one of bar, lines, none", opt.text.c_str(),
                    opt.argument.c_str());
    return false;
}

bool verifyTimeoutArgument(UpdaterDisplayInterface& display, const ParsedOption& opt,
                           Parameters* p) {
    char* end = nullptr;
    const uint32_t seconds = Parameters_IntArgument(opt.argument.c_str(), &end);
    // The length test catches numbers that would wrap: 4294967356 has 60 in its low 32 bits and
    // could pass the range test alone. Five characters are enough for 86400.
    if (seconds == 0 || seconds > 86400 || opt.argument.size() > 5) {
        display.message(UpdaterDisplayInterface::Error,
                        "Invalid value for [%s]: [%s]; seconds from 1 to 86400", opt.text.c_str(),
                        opt.argument.c_str());
        return false;
    }
    p->verifyTimeoutS = seconds;
    p->verifyTimeoutGiven = true;
    return true;
}

// --devices: serial numbers as -d takes them (hexadecimal, an optional 0x, at most eight
// digits, not 0), separated by commas; a repeated one counts once.
bool devicesArgument(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    bool ok = true;
    size_t start = 0;
    // Goes on after a bad item, so that one run reports all the mistakes in the list; the valid
    // serial numbers are still added.
    for (;;) {
        const size_t comma = opt.argument.find(',', start);
        // Two commas in a row or one at the end yield an empty item, which is reported as an
        // invalid serial number.
        std::string item = opt.argument.substr(start, comma == std::string::npos ? std::string::npos
                                                                                 : comma - start);
        std::string digits = item;
        if (startsWith(digits, "0x") || startsWith(digits, "0X"))
            digits.erase(0, 2);
        char* end = nullptr;
        // The limit of eight digits is needed because the conversion can keep the low 32 bits of a
        // longer number: "11F00A001" would then name device 1F00A001.
        const uint32_t serial =
            digits.size() <= 8 ? Parameters_HexArgument(digits.c_str(), &end) : 0;
        if (serial == 0) {
            display.message(UpdaterDisplayInterface::Error, "Invalid serial number [%s] in [%s]",
                            item.c_str(), opt.text.c_str());
            ok = false;
        } else {
            // Compares the numbers, not the texts, so "1f" and "0x1F" are one device. The list
            // keeps the order of first mention, also across several --devices options.
            bool listed = false;
            for (uint32_t d : p->devices)
                listed = listed || d == serial;
            if (!listed)
                p->devices.push_back(serial);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return ok;
}

bool jobsArgument(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    char* end = nullptr;
    // Three characters cannot hold a number that wraps; a longer text counts as 0 and fails below
    // like one with other characters. "064" is read as decimal 64.
    const uint32_t jobs =
        opt.argument.size() <= 3 ? Parameters_IntArgument(opt.argument.c_str(), &end) : 0;
    if (jobs == 0 || jobs > 64) {
        display.message(UpdaterDisplayInterface::Error,
                        "Invalid value for [%s]: [%s]; a number of devices from 1 to 64",
                        opt.text.c_str(), opt.argument.c_str());
        return false;
    }
    p->jobs = jobs;
    p->jobsGiven = true;
    return true;
}

bool modelArgument(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    // Tries the codes 0 to 255 and compares their names without regard to case. "Unknown" is
    // excluded, or typing "unknown" would be accepted as a model.
    for (uint32_t code = 0; code < 256; ++code) {
        const char* name = tDefs_GetModelName(code);
        if (strcmp(name, "Unknown") != 0 && strcasecmp(name, opt.argument.c_str()) == 0) {
            // Keeps the spelling of the model table rather than the typed one, so later
            // comparisons need not ignore case.
            p->model = name;
            return true;
        }
    }
    std::string known;
    for (uint32_t code = 0; code < 256; ++code) {
        const char* name = tDefs_GetModelName(code);
        if (strcmp(name, "Unknown") != 0)
            known += (known.empty() ? "" : ", ") + std::string(name);
    }
    display.message(UpdaterDisplayInterface::Error, "Unknown model [%s] for [%s]; one of %s",
                    opt.argument.c_str(), opt.text.c_str(), known.c_str());
    return false;
}

// --history: the command that shows the device histories.
bool historyArgument(UpdaterDisplayInterface&, const ParsedOption&, Parameters* p) {
    p->history = true;
    p->commands.Set(CMD_HISTORY);
    return true;
}

// --canary and --max-failures: a number of devices, at least 1.
template <uint32_t Parameters::*Count>
bool countArgument(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    // The field to fill is a template argument, so that each option gets a plain function that
    // fits the handler column of the table. fitsAll refuses a number beyond 32 bits, so 4294967297
    // is an error and not 1.
    uint32_t value = 0;
    if (!fitsAll(opt.argument.c_str(), "0123456789", 10, &value) || value == 0) {
        display.message(UpdaterDisplayInterface::Error,
                        "Invalid value for [%s]: [%s]; a number of devices, at least 1",
                        opt.text.c_str(), opt.argument.c_str());
        return false;
    }
    p->*Count = value;
    return true;
}

bool policyArgument(UpdaterDisplayInterface&, const ParsedOption& opt, Parameters* p) {
    p->policyFile = opt.argument;
    return true;
}

// A long option that only switches something on.
template <bool Parameters::*Flag>
bool setFlag(UpdaterDisplayInterface&, const ParsedOption&, Parameters* p) {
    // The flag is a template argument for the same reason: setFlag<&Parameters::json> is a
    // complete handler. It can only switch on, so repeating an option changes nothing.
    p->*Flag = true;
    return true;
}

// --trusted-keys-dir: a directory that cannot be listed would mean "no keys" and let unsigned
// images through; it is refused now, with the system's reason.
bool trustedKeysDirArgument(UpdaterDisplayInterface& display, const ParsedOption& opt,
                            Parameters* p) {
    // Opening the directory is the whole test; its contents are not looked at, so an empty one is
    // accepted.
    DIR* d = opendir(opt.argument.c_str());
    if (d == nullptr) {
        display.message(UpdaterDisplayInterface::Error, "Cannot read trusted keys directory %s: %s",
                        opt.argument.c_str(), std::strerror(errno));
        return false;
    }
    closedir(d);
    p->trustedKeysDir = opt.argument;
    return true;
}

// The row's own handler, else the short options' handlers by id and letter.
bool handleOption(UpdaterDisplayInterface& display, const ParsedOption& opt, Parameters* p) {
    // Parameters_Parse deals with ids 0 and 4 before it comes here. A long option's row needs a
    // handler of its own: without one it would end in handleParameter, whose switch would see the
    // second dash and accept the option without any effect.
    const SOption& row = g_rgOptions[opt.index];
    if (row.handler != nullptr)
        return row.handler(display, opt, p);
    if (row.nId == 1)
        return handleCommand(display, opt, p);
    return handleParameter(display, opt, p);
}

// Options that only mean something for an update of a running device.
bool checkUpdateOptions(UpdaterDisplayInterface& display, const Parameters& p) {
    // Pairs each option's state with its name, so a new option of this sort takes one more row.
    // Every misplaced option is reported, not only the first.
    const struct {
        bool given;
        const char* name;
    } kNeedUpdate[] = {{p.dryRun, "--dry-run"},
                       {p.verify, "--verify"},
                       {p.noVerify, "--no-verify"},
                       {p.verifyTimeoutGiven, "--verify-timeout"},
                       {p.skipCurrent, "--skip-current"},
                       {p.allowOlder, "--allow-older"},
                       {!p.policyFile.empty(), "--policy"}};
    bool ok = true;
    for (const auto& o : kNeedUpdate) {
        if (!o.given)
            continue;
        if (!p.commands.IsSet(CMD_UPDATE)) {
            display.message(UpdaterDisplayInterface::Error, "Option [%s] needs -U", o.name);
            ok = false;
        } else if (p.transport == TRANSPORT_RECOVER) {
            display.message(UpdaterDisplayInterface::Error,
                            "Option [%s] does not apply to recovery (-t RECOVER)", o.name);
            ok = false;
        }
    }
    // With --verify, --no-verify and --verify-timeout all given, only the first conflict is
    // reported.
    if (p.verify && p.noVerify) {
        display.message(UpdaterDisplayInterface::Error,
                        "Options [--verify] and [--no-verify] exclude each other");
        ok = false;
    } else if (p.verifyTimeoutGiven && p.noVerify) {
        display.message(UpdaterDisplayInterface::Error,
                        "Option [--verify-timeout] does not go with [--no-verify]");
        ok = false;
    }
    return ok;
}

// Options of a fleet run: they choose devices for -U, and replace -d, -f and recovery.
bool checkFleetOptions(UpdaterDisplayInterface& display, const Parameters& p) {
    // Reports and yields false in one expression; each format passed to it must have exactly one
    // place for a name.
    const auto refuse = [&](const char* format, const char* name) {
        display.message(UpdaterDisplayInterface::Error, format, name);
        return false;
    };
    // The name used by the messages below. Giving both --all and --devices is refused next, so
    // after that it names the one option the user gave.
    const char* chooser = p.all ? "--all" : "--devices";
    if (p.all && !p.devices.empty())
        return refuse("Options [--all] and [%s] exclude each other", "--devices");
    // These options only narrow or pace a fleet run, so without one they are refused rather than
    // ignored. The canary and failure counts need no separate "given" flag: countArgument never
    // stores 0, so 0 means not given.
    if (!p.fleet()) {
        if (!p.model.empty())
            return refuse("Option [%s] needs --all or --devices", "--model");
        if (p.jobsGiven)
            return refuse("Option [%s] needs --all or --devices", "--jobs");
        if (p.canary != 0)
            return refuse("Option [%s] needs --all or --devices", "--canary");
        if (p.maxFailures != 0)
            return refuse("Option [%s] needs --all or --devices", "--max-failures");
        return true;
    }
    // -D --all: every transport and every router's bus in one table
    if (p.all && p.commands.IsSet(CMD_DISCOVER) && !p.commands.IsSet(CMD_UPDATE))
        return true;
    // The listing with -D has already returned above, so from here on the run has to be an update.
    if (!p.commands.IsSet(CMD_UPDATE))
        return refuse("Option [%s] needs -U", chooser);
    if (p.transport == TRANSPORT_RECOVER)
        return refuse("Option [%s] does not apply to recovery (-t RECOVER)", chooser);
    if (p.device != 0)
        return refuse("Option [%s] replaces -d; give one or the other", chooser);
    // Two devices with "--canary 3" are refused. Repeated serial numbers were dropped earlier, so
    // one device named twice with "--canary 2" is refused too. With --all there is no list to
    // compare with while parsing.
    if (p.canary != 0 && !p.devices.empty() && p.canary > p.devices.size()) {
        display.message(UpdaterDisplayInterface::Error,
                        "Option [--canary] %u is more than the %zu devices of [--devices]",
                        p.canary, p.devices.size());
        return false;
    }
    return true;
}

// -k: the debug log goes to the file from now on, appended, each line time-stamped.
bool openLogFile(UpdaterDisplayInterface& display, Parameters* p) {
    // The result is 0 or an error number, which strerror turns into the reason shown.
    const int e = Log::OpenFile(p->logFile.c_str());
    if (e == 0)
        return true;
    display.message(UpdaterDisplayInterface::Error, "Cannot open log file [%s] given to -k: %s",
                    p->logFile.c_str(), strerror(e));
    return false;
}

} // namespace

// Every option the parser knows, each once. A long option's row carries its value's name and
// the one line of the help's "Long options" section; the man page and the bash completion
// are checked against these rows by the tests.
const SOption g_rgOptions[] = {
    SOption::Command("-B", CMD_LIST_BUILDS),
    SOption::Command("-L", CMD_LIST_LOCAL_BUILDS),
    SOption::Command("-D", CMD_DISCOVER),
    SOption::Command("-G", CMD_GET),
    SOption::Command("-I", CMD_VIEW_INFO),
    SOption::Command("-U", CMD_UPDATE),
    {1, "-OVERRIDE", SO_NONE},
    SOption::Command("-N", CMD_FINGERPRINT),
    {1, "-Y", SO_NONE},
    SOption::Command("-C", CMD_CHECK_BIRD),
    {0, "-h", SO_NONE},
    {0, "-H", SO_NONE},
    {2, "-n", SO_NONE},
    {2, "-X", SO_REQ_SEP},
    {2, "-Z", SO_REQ_SEP},
    {2, "-m", SO_REQ_SEP},
    {2, "-i", SO_REQ_SEP, nullptr, nullptr, "store"},
    {2, "-b", SO_REQ_SEP},
    {2, "-d", SO_REQ_SEP},
    {2, "-t", SO_REQ_SEP},
    {2, "-f", SO_REQ_SEP},
    {2, "-r", SO_REQ_SEP},
    {2, "-s", SO_REQ_SEP},
    {2, "-o", SO_REQ_SEP},
    {2, "-e", SO_NONE},
    {2, "-l", SO_REQ_SEP},
    {2, "-k", SO_REQ_SEP},
    {2, "-u", SO_REQ_SEP, nullptr, nullptr, "server-url"},
    {0, "--help", SO_NONE, nullptr, "the full usage text, then this list"},
    {3, "--show-config", SO_NONE, nullptr,
     "print the settings in force and where each comes from, then exit", nullptr,
     setFlag<&Parameters::showConfig>},
    {4, "--version", SO_NONE, nullptr, "print the version line and exit"},
    // scripts and CI
    {3, "--json", SO_NONE, nullptr, "one JSON document about the run on standard output", nullptr,
     setFlag<&Parameters::json>},
    {3, "--dry-run", SO_NONE, nullptr, "with -U: check and show the plan, change nothing", nullptr,
     setFlag<&Parameters::dryRun>},
    {3, "--verify", SO_NONE, nullptr, "with -U: read the build back after the reboot (the default)",
     nullptr, setFlag<&Parameters::verify>},
    {3, "--no-verify", SO_NONE, nullptr, "with -U: do not read the build back (warns)", nullptr,
     setFlag<&Parameters::noVerify>},
    {3, "--allow-older", SO_NONE, nullptr, "with -U: install an older build that -U chose itself",
     nullptr, setFlag<&Parameters::allowOlder>},
    {3, "--policy", SO_REQ_SEP, "FILE", "with -U: this site policy instead of policy.d", nullptr,
     policyArgument},
    {3, "--verify-timeout", SO_REQ_SEP, "SECONDS",
     "how long --verify waits for the device (default 60)", nullptr, verifyTimeoutArgument},
    {3, "--skip-current", SO_NONE, nullptr, "with -U: leave a device on the chosen build alone",
     nullptr, setFlag<&Parameters::skipCurrent>},
    {3, "--progress", SO_REQ_SEP, "bar|lines|none", "how transfers show their progress", "progress",
     progressArgument},
    {3, "--history", SO_NONE, nullptr,
     "show the downloads, updates, verifies and recoveries of -d's device (or of all), newest "
     "first",
     nullptr, historyArgument},
    // fleets
    {3, "--all", SO_NONE, nullptr,
     "with -U: update every device that discovery finds; with -D: list every transport's and "
     "router's devices in one table",
     nullptr, setFlag<&Parameters::all>},
    {3, "--devices", SO_REQ_SEP, "SERIAL,...", "with -U: update these devices, in this order",
     nullptr, devicesArgument},
    {3, "--model", SO_REQ_SEP, "MODEL", "with --all or --devices: only devices of this model",
     nullptr, modelArgument},
    {3, "--jobs", SO_REQ_SEP, "N", "with --all or --devices: devices updated at once (default 4)",
     "jobs", jobsArgument},
    {3, "--canary", SO_REQ_SEP, "N",
     "with --all or --devices: the first N devices first, the rest only if all succeed", nullptr,
     countArgument<&Parameters::canary>},
    {3, "--max-failures", SO_REQ_SEP, "K", "with --all or --devices: start no device once K failed",
     nullptr, countArgument<&Parameters::maxFailures>},
    // signed firmware and https
    {3, "--trusted-key", SO_REQ_SEP, "FILE", "trust this minisign public key (repeatable)", nullptr,
     trustedKeyArgument},
    {3, "--trusted-keys-dir", SO_REQ_SEP, "DIR", "trust every *.pub key in this directory",
     "trusted-keys-dir", trustedKeysDirArgument},
    {3, "--allow-unsigned", SO_NONE, nullptr, "accept images without a trusted signature", nullptr,
     setFlag<&Parameters::allowUnsigned>},
    {3, "--ca-file", SO_REQ_SEP, "FILE", "certificates that HTTPS servers are checked against",
     nullptr, caFileArgument},
    {-1, nullptr, SO_NONE},
};

// Gives the row's handler the same input as a parsed option would, with text as the name quoted in
// messages. The row is not checked and must be a valid index of g_rgOptions. Unlike
// Parameters_Parse, this does not add the row to params->given.
bool Parameters_HandleOption(UpdaterDisplayInterface& display, int row, const std::string& text,
                             const std::string& argument, Parameters* params) {
    ParsedOption opt;
    opt.index = row;
    opt.text = text;
    opt.argument = argument;
    return handleOption(display, opt, params);
}

const char* Parameters_ProgressName(ProgressMode mode) {
    for (const auto& m : kProgressModes) {
        if (m.mode == mode)
            return m.name;
    }
    // Reached for a mode without a row in the table, so a caller has to test for null before it
    // prints the name.
    return nullptr;
}

// Gives 0 for a text that is not all digits, and also when end is null, so a caller has to pass a
// pointer even if it never reads it.
uint32_t Parameters_HexArgument(const char* text, char** end) {
    return convertAll(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t Parameters_IntArgument(const char* text, char** end) {
    return convertAll(text, end, "0123456789", 10);
}

// Resets the parameters, handles the options in command-line order, then checks how they fit
// together. An error does not stop the loop, so one run reports further mistakes too; it is
// remembered in failed and makes the result 1.
int Parameters_Parse(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
    *params = Parameters();
    std::string program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    // "/opt/bin/updater" gives "updater"; a name without a separator is taken whole.
    size_t cut = program.find_last_of("/\\");
    params->appName = cut == std::string::npos ? program : program.substr(cut + 1);

    bool failed = false;
    int pos = 1;
    ParsedOption opt;
    std::vector<std::string> dropped;
    // Called before the option that follows the dropped words is handled, which keeps the messages
    // in command-line order. The list is cleared so that no warning is shown twice.
    const auto warnDropped = [&] {
        for (const std::string& line : dropped)
            display.message(UpdaterDisplayInterface::Error, "%s", line.c_str());
        dropped.clear();
    };
    while (nextOption(argc, argv, &pos, &opt, &dropped)) {
        warnDropped();
        if (opt.index < 0) {
            display.message(UpdaterDisplayInterface::Error, "%s", opt.problem.c_str());
            failed = true;
            continue;
        }
        const SOption& row = g_rgOptions[opt.index];
        // Help and version end the parsing at once: later words are not read, the checks across
        // options and the opening of the log file are skipped, and the result is 0 even after an
        // earlier bad option.
        if (row.nId == 0 || row.nId == 4) {
            params->commands.Set(CMD_HELP);
            params->fullUsage = row.nId == 0;
            params->version = row.nId == 4;
            return 0;
        }
        // Recorded before the handler runs, so an option whose value is refused is in the list
        // too.
        params->given.push_back(opt.index);
        if (!handleOption(display, opt, params))
            failed = true;
    }
    // Warnings about words after the last option that was returned are still waiting here.
    warnDropped();

    // These checks need the complete set of options: "--dry-run -U" is as valid as "-U --dry-run",
    // so they cannot run inside the loop.
    if (!checkUpdateOptions(display, *params))
        failed = true;
    if (!checkFleetOptions(display, *params))
        failed = true;
    // Opened before the lines below are logged, so that the file also receives the program's
    // arguments when DEBUG_APP is active.
    if (params->logFileGiven && !openLogFile(display, params))
        failed = true;

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->appName.c_str());
    for (int i = 0; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
    return failed ? 1 : 0;
}
