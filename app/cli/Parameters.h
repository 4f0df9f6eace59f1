// The command line: option table, parsed parameters, and the usage text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "UpdaterDisplayInterface.h"

enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x00000001,
    CMD_UPDATE = 0x00000002,
    CMD_LIST_BUILDS = 0x00000004,
    CMD_GET = 0x00000008,
    CMD_VIEW_INFO = 0x00000010,
    CMD_CHECK_BIRD = 0x00000020,
    CMD_FINGERPRINT = 0x00000040,
    CMD_OPTION_Z = 0x00000080,
    CMD_LIST_LOCAL_BUILDS = 0x00000200,
    CMD_HISTORY = 0x00000400,
    CMD_HELP = 0x80000000,
};

// Every bit that counts as a command (help does not).
const uint32_t CMD_ANY_COMMAND = CMD_DISCOVER | CMD_UPDATE | CMD_LIST_BUILDS | CMD_GET |
                                 CMD_VIEW_INFO | CMD_CHECK_BIRD | CMD_FINGERPRINT | CMD_OPTION_Z |
                                 CMD_LIST_LOCAL_BUILDS | CMD_HISTORY;

// -t RECOVER: recovery through a ROM bootloader instead of a transport.
const int TRANSPORT_RECOVER = 255;

class CommandsClass {
  public:
    // ORs the bit(s) into the set.
    void Set(uint32_t command) { commands |= command; }
    // True when the set shares at least one bit with command.
    bool IsSet(uint32_t command) const { return (commands & command) != 0; }

    uint32_t commands = 0;
};

// The built-in directory of trusted keys (see Config.h).
const std::string& Config_TrustedKeysDir();

struct Parameters {
    CommandsClass commands;
    uint32_t device = 0;
    uint32_t router = 0;
    int transport = 1; // USB; 2 TCPIP, TRANSPORT_RECOVER, 0 after an invalid -t
    bool transportGiven = false;
    std::string serialPort;
    uint32_t baud = 115200;
    uint8_t moduleAddress = 0;
    std::string birdFile;
    std::string logMessage;
    std::string build;
    bool echo = false;
    std::string serverUrl = VC_UPDATE_SERVER_URL;
    bool optionN = false;
    std::string baseDirectory;
    std::string appName;
    std::string logFile = "Updater.log";
    bool overrideChecks = false;
    bool ueiBytesLoad = true;
    uint32_t debugMask = 0;
    bool debugMaskGiven = false;
    bool fullUsage = false;

    // Long options for scripts and CI; each is off unless given.
    bool logFileGiven = false;    // -k: the debug log goes to logFile, time-stamped
    bool json = false;            // --json: one JSON document on standard output
    bool dryRun = false;          // --dry-run: plan the update, change nothing
    bool verify = false;          // --verify: read the build back after the reboot (the default)
    bool noVerify = false;        // --no-verify: do not read it back (a warning says so)
    uint32_t verifyTimeoutS = 60; // --verify-timeout SECONDS
    bool verifyTimeoutGiven = false;
    bool skipCurrent = false; // --skip-current: leave a device on the chosen build alone
    bool allowOlder = false;  // --allow-older: a build -U chose itself may be older
    bool buildGiven = false;  // -b was given (else -U chooses the build itself)
    std::string policyFile;   // --policy FILE: this site policy instead of the directory's
    std::string policyDir = VC_POLICY_DIR;
    ProgressMode progress = ProgressMode::Default; // --progress=bar|lines|none
    bool history = false; // --history: the events of -d's device, or of every stored one

    // Fleets: many devices updated in one run (-U with --all or --devices).
    bool all = false;              // --all: every device that discovery finds
    std::vector<uint32_t> devices; // --devices SERIAL,...: these, in the order given
    std::string model;             // --model NAME: only devices of this model
    uint32_t jobs = 4;             // --jobs N: devices updated at the same time
    bool jobsGiven = false;
    uint32_t canary = 0;         // --canary N: these first, the rest only when all succeeded
    uint32_t maxFailures = 0;    // --max-failures K: no new device once K failed (0: no cap)
    std::vector<int> transports; // every valid -t in the order given, without repeats

    // True when the update is a fleet run.
    bool fleet() const { return all || !devices.empty(); }

    // signed firmware and HTTPS
    std::vector<std::string> trustedKeys; // --trusted-key FILE, each checked while parsing
    std::string trustedKeysDir = Config_TrustedKeysDir();
    bool allowUnsigned = false;
    std::string caFile;

    bool showConfig = false; // --show-config: print the settings in force and their origins
    bool version = false;    // --version: the version line alone
    std::vector<int> given;  // rows of g_rgOptions given on the command line, in order
    std::map<std::string, std::string> origins; // configuration key: "FILE:LINE" or "command line"
};

// One row of the option table; a row with nId -1 ends it. A long option's row names its
// value (for the help; "a|b|c" lists the only values), its help line, the key of the
// configuration file that sets it too (or null), and its handler. Short options are handled
// by letter and documented by the usage text.
enum SOArgType { SO_NONE = 0, SO_REQ_SEP = 1 };
struct ParsedOption;
using OptionHandler = bool (*)(UpdaterDisplayInterface& display, const ParsedOption& option,
                               Parameters* params);
struct SOption {
    int nId;            // 0 help, 1 command, 2 parameter, 3 long option, 4 version
    const char* pszArg; // the option text, dashes included
    SOArgType nArgType;
    const char* value = nullptr;     // the value's name in the help
    const char* help = nullptr;      // one line for the "Long options" section
    const char* configKey = nullptr; // configuration file key with the same meaning
    OptionHandler handler = nullptr; // long options
    uint32_t command = 0;            // the CMD_ bit a command option sets, 0 for none

    // The row of a command option that sets the bit command.
    static constexpr SOption Command(const char* arg, uint32_t bit) {
        SOption row{1, arg, SO_NONE};
        row.command = bit;
        return row;
    }
};
extern const SOption g_rgOptions[];

// Fills params from the argument vector (argv[0] is the program). Option errors of the
// parser itself (unknown, ambiguous, missing or dash-led argument, "=value" on an option
// without one) drop that option silently; handler failures are shown on display as errors
// and parsing goes on. Returns 0, or 1 when any handler failed. A help option returns 0 at
// once. -X activates its debug packages while parsing; -k opens its file at the end of the
// walk, so the parameter lines already go there. Long options ("--json", ...) are strict: an
// unknown one, a missing or unwanted value, or one that needs -U without it is a failure
// with a message naming the option.
int Parameters_Parse(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params);

// Runs the handler of the option in row `row` of g_rgOptions with the argument, as though
// `text` had been typed; returns false when it refused the value.
bool Parameters_HandleOption(UpdaterDisplayInterface& display, int row, const std::string& text,
                             const std::string& argument, Parameters* params);

// The --progress value that selects mode; null for Default (no value selects it).
const char* Parameters_ProgressName(ProgressMode mode);

// text as a hexadecimal (or, for Parameters_IntArgument, decimal) number, low 32 bits, when every
// character is a digit of that base; then *end points past the digits. Otherwise, and for
// a null end slot, returns 0 and leaves the slot alone. The empty text gives 0.
uint32_t Parameters_HexArgument(const char* text, char** end);
uint32_t Parameters_IntArgument(const char* text, char** end);
