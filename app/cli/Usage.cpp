// The usage text: the head, the commands and their parameters, samples and the long options.
#include "Usage.h"

#include "Parameters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Prints the help text to standard error from constant tables, so a new option usually means a new
// table row and no new code. Usage_Show writes the head and stops there for a short reminder;
// otherwise it goes on with the command block, the optional extended block, the two sample lists
// and the long options, in that order. One set of helpers pads the labels so that the descriptions
// line up, and another does the same for the samples with a slightly smaller indent. The long
// options are read from the option table g_rgOptions, and the default server host is cut out of
// the built-in URL.
const char* const sHead =
    "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n\n"
    "  Vellicore Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n\n";

// One option with its description. Initializers may give fewer than six lines, because the
// remaining pointers are then null and end the text; the first line must be present, since
// printEntry prints it without a test.
struct UsageEntry {
    const char* label;
    const char* lines[6]; // ends at the first null
    // Adds an empty line after the entry, which separates groups. It is false for entries that
    // should sit directly above the next one.
    bool blankAfter;
};

const UsageEntry sParameterEntries[] = {
    {"-i <tornvale_directory>",
     {"The Tornvale directory used for storage of ", "firmware files. [Default: ~/.tornvale ]."},
     false},
    {"-b <build number>",
     {"Build version of the firmware to transfer.", "[Default: latest version available]."},
     false},
    {"-d <device>", {"Device serial number of the device to access."}, false},
    {"-t <transport type>", {"communications method [USB,TCP,RECOVER]."}, false},
    {"-f <bird file>", {"Firmware file to be transferred to device."}, false},
    {"-r <router serial>", {"indirect connection through router device"}, false},
    {"-s <serial port>", {"name of serial port to use for recovery"}, false},
    {"-o <baud rate>",
     {"baud rate for serial port (2400, 4800, 9600,", "19200, 38400, 57600, 115200, 230400)"},
     false},
};

const UsageEntry sCommandEntries[] = {
    {"-B", {"list the Builds available for given device."}, true},
    {"-L", {"list the local Builds available for given device."}, true},
    {"-D", {"Discover devices that are currently connected."}, true},
    {"-G",
     {"Get build file from the Tornvale server and",
      "store on local machine for download to device.",
      "Must specify a specific device [\"-d\" option].",
      "Default is to obtain the latest build for the",
      "given device, override with \"-b\" option."},
     true},
    {"-U",
     {"Update the firmware on device specified.", "Must specify a specific device [\"-d\" option].",
      "Default is to download the latest build for the",
      "given device, override with \"-b\" option or",
      "specify specific BIRD file using \"-f\" option."},
     false},
    {"-H or -h", {"Display extended usage information."}, true},
};

const UsageEntry sExtendedParameterEntries[] = {
    {"-e", {"echoing of bytes enabled during recovery."}, true},
    {"-m", {"Attemps to use UEIBytes for faster loading"}, false},
    {"-l 'log message'", {"message to place in device history log"}, false},
    {"-k <filename>", {"log messages written into given filename", "Default:[APP.log]"}, false},
};

const UsageEntry sExtendedCommandEntries[] = {
    {"-I",
     {"View stored device information.", "Must either use DISCOVER command [\"-D\"] or",
      "specify a specific device [\"-d\" option]."},
     true},
    {"-OVERRIDE",
     {"Override the model checks for BIRD firmware files.",
      "This option should only be used when authorized by", "Tornvale development engineers."},
     true},
    {"-N", {"Get fingerprint from a device, requires -s"}, true},
};

// The -X entry's package lines; a null name is an empty line.
struct PackageLine {
    const char* name;
    // The bit that switches this package on. Masks combine by OR: 0x00000001 and 0x00000008
    // together are given as 0x00000009.
    uint32_t mask;
};
const PackageLine sPackageLines[] = {
    {"DEBUG_Updater", 0x00000001},
    {"DEBUG_History", 0x00000002},
    {"DEBUG_Attributes", 0x00000004},
    {"DEBUG_BirdFile", 0x00000008},
    {"DEBUG_Network", 0x00000010},
    {"DEBUG_ServerComm", 0x00000020},
    {nullptr, 0},
    {"DEBUG_Network", 0x00000100},
    {"DEBUG_Network_SR", 0x00000200},
    {"DEBUG_Network_FIRM", 0x00000400},
    {nullptr, 0},
    {"DEBUG_NXPSerial", 0x00001000},
    {"DEBUG_NXPSerial_E", 0x00002000},
    {"DEBUG_NXPSerial_SR", 0x00004000},
    {nullptr, 0},
    {"DEBUG_APP", 0x00010000},
    {nullptr, 0},
    {"DEBUG_iMXSerial", 0x10000000},
};

// The width has to match printEntryStart: 5 blanks, a label field of 25 and the 2 characters "- "
// make 32, so continuation lines start right under the first line's text. Change both together.
const char* const sIndent = "                                "; // 32 spaces

// Kept apart from printEntry for the entries whose following lines are computed, such as the
// default host and the package masks. A label longer than 25 characters is not cut and pushes its
// description to the right.
void printEntryStart(const char* label, const char* firstLine) {
    fprintf(stderr, "     %-25s- %s\n", label, firstLine);
}

void printEntry(const UsageEntry& e) {
    printEntryStart(e.label, e.lines[0]);
    // The index is checked before the pointer is read, so an entry that uses all six lines needs
    // no terminating null.
    for (size_t i = 1; i < sizeof e.lines / sizeof e.lines[0] && e.lines[i] != nullptr; ++i) {
        fprintf(stderr, "%s%s\n", sIndent, e.lines[i]);
    }
    if (e.blankAfter)
        fprintf(stderr, "\n");
}

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count to
// keep in step. A plain pointer parameter would lose the length.
template <size_t N> void printEntries(const UsageEntry (&entries)[N]) {
    for (const UsageEntry& e : entries)
        printEntry(e);
}

// Host part of the default server URL: between "://" (when present) and the next ":" or "/".
std::string defaultServerHost() {
    std::string url = VC_UPDATE_SERVER_URL;
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t stop = url.find_first_of(":/", start);
    return url.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

void printCommandBlock() {
    fprintf(stderr, "  Parameters to commands:\n");
    printEntries(sParameterEntries);
    fprintf(stderr, "  Commands:\n");
    printEntries(sCommandEntries);
}

void printExtendedBlock() {
    fprintf(stderr, "  Extended Parameters:\n");
    printEntries(sExtendedParameterEntries);
    // Written by hand and not from the table, because the second line holds a host worked out at
    // run time.
    printEntryStart("-u <host:port>", "The hostname and port of the update server");
    fprintf(stderr, "%sDefault: %s:port\n", sIndent, defaultServerHost().c_str());

    fprintf(stderr, "  Extended Commands:\n");
    printEntries(sExtendedCommandEntries);
    printEntryStart("-X <BIT_MASK>", "Bitmask for Logging");
    for (const PackageLine& line : sPackageLines) {
        if (line.name == nullptr) {
            fprintf(stderr, "\n");
        } else {
            fprintf(stderr, "%s%-20s0x%08X\n", sIndent, line.name, line.mask);
        }
    }
    fprintf(stderr, "\n");
    printEntry({"-C", {"Check the given BIRDFILE"}, true});
}

// A sample command with its explanation, laid out by printSamples. As with UsageEntry, unused line
// pointers are null and end the text.
struct SampleEntry {
    const char* command;
    const char* lines[5];
    bool ownLine; // the command stands alone; its text starts on the next line
};

const SampleEntry sSamples[] = {
    {"-D",
     {"Discover all devices connected by either USB or TCPIP.",
      "Records the device information into the settings for that device."},
     false},
    {"-D -t USB",
     {"Discover all the devices connected by USB. Records the",
      "device information into the settings for that device."},
     false},
    {"-D -t USB -d 0F5849A",
     {"Discover settings of the specific device (serial number 0x40F5849A)"},
     false},
    {"-G -d 40F5849A",
     {"Get the latest firmware for the given device.",
      "Downloads the firmware file into the updater specific device directory."},
     false},
    {"-U -d 40F5849A",
     {"Update the firmware on the specific device.",
      "Without other options, this command will try to locate",
      "the latest firmware version to be used for updating the device."},
     false},
    {"-G -d 40F5849A -b 99528558",
     {"Get the specified build's firmware for the given device.",
      "Downloads the firmware file into the updater's specific",
      "device directory with the build number as the filename."},
     false},
    {"-G -U -d 40F5849A",
     {"Get the latest firmware for the given device.",
      "Downloads the firmware file into the updater specific",
      "device directory. After download, update the firmware", "using the latest release."},
     false},
    {"-U -t RECOVER -s /dev/serial",
     {"Update the firmware as described above, but uses the serial interface",
      "in communicating with the device to install the latest firmware."},
     false},
};

const SampleEntry sNetworkSamples[] = {
    {"-D -r D272031D",
     {"Discover all devices connected to the I2C Vellicore network",
      "of the given routing device D272031D."},
     false},
    {"-G -U -d 2181F0EE -r D272031D",
     {"Get and Update to the latest firmware for device 2181F0EE",
      "indirectly through routing device D272031D."},
     true},
};

// The column where sample explanations start. The longest command that shares its line with text,
// "-U -t RECOVER -s /dev/serial", has 28 characters and so keeps a gap of 3; a longer one should
// set ownLine.
const int sSampleWidth = 31;

template <size_t N> void printSamples(const char* heading, const SampleEntry (&samples)[N]) {
    fprintf(stderr, "%s\n\n", heading);
    for (const SampleEntry& s : samples) {
        size_t first = 0;
        if (s.ownLine) {
            fprintf(stderr, "%s\n", s.command);
        } else {
            fprintf(stderr, "%-*s%s\n", sSampleWidth, s.command, s.lines[0]);
            first = 1;
        }
        for (size_t i = first; i < sizeof s.lines / sizeof s.lines[0] && s.lines[i]; ++i) {
            // The empty string padded to sSampleWidth gives the indent, so it follows that
            // constant by itself.
            fprintf(stderr, "%*s%s\n", sSampleWidth, "", s.lines[i]);
        }
        fprintf(stderr, "\n");
    }
}

// The long options from the option table: "     --name VALUE" padded to one column, "- ",
// the help line.
void printLongOptions() {
    // The labels are collected first and printed in a second pass, because the column width is
    // known only once the longest label has been seen.
    std::vector<std::pair<std::string, const char*>> entries;
    size_t width = 0;
    // A negative nId marks the end of the option table, so the table must keep that last row.
    for (int i = 0; g_rgOptions[i].nId >= 0; ++i) {
        const SOption& row = g_rgOptions[i];
        // Short forms such as "-D" and rows without a help text are left out of this list.
        if (row.help == nullptr || strncmp(row.pszArg, "--", 2) != 0)
            continue;
        std::string label = row.pszArg;
        if (row.value != nullptr)
            label += std::string(" ") + row.value;
        width = std::max(width, label.size());
        entries.emplace_back(label, row.help);
    }
    fprintf(stderr, "  Long options (--name=value or --name value):\n");
    for (const auto& [label, help] : entries)
        fprintf(stderr, "     %-*s - %s\n", static_cast<int>(width), label.c_str(), help);
    fprintf(stderr, "\n");
}

} // namespace

void Usage_Show(bool extended, bool full) {
    // sHead is used as the format string and holds exactly one %s, for the program name. A literal
    // percent sign added to that text would have to be written as %%.
    fprintf(stderr, sHead, "Updater");
    if (!full)
        return;
    printCommandBlock();
    // The extended flag has an effect only together with full, since the return above comes first.
    if (extended)
        printExtendedBlock();
    printSamples(" Sample usage:", sSamples);
    printSamples(" Sample usage for network discovery and updates:", sNetworkSamples);
    printLongOptions();
}
