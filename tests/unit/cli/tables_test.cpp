/*
 * Checks the text that the printers produce, the model names, and the order of builds by version.
 * The printers write into a RecordingDisplay, and its info lines are compared with the wanted ones
 * character by character, so padding and column widths are part of what is tested. The build order
 * is tested twice: through the printed list, and directly on the comparator with versions that do
 * not parse or do not fit. The helpers make device records and recognise a build date, whose value
 * changes with each build.
 */
#include "Printers.h"
#include "UpdateServerRequest.h"
#include "recording_display.h"
#include "tDefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <cctype>
#include <set>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

namespace {

// "Mmm dd yyyy" as the compiler writes its build date (day padded with a space).
bool isBuildDate(const std::string& d) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The length is tested first, and the short circuit keeps the indexes up to d[10] inside the
    // string. The casts are needed because isupper and islower are undefined for negative char
    // values.
    return d.size() == 11 && std::isupper(static_cast<unsigned char>(d[0])) &&
           std::islower(static_cast<unsigned char>(d[1])) &&
           std::islower(static_cast<unsigned char>(d[2])) && d[3] == ' ' &&
           (d[4] == ' ' || digit(d[4])) && digit(d[5]) && d[6] == ' ' && digit(d[7]) &&
           digit(d[8]) && digit(d[9]) && digit(d[10]);
}

// Makes a device record from its table columns. The IP address is not among them; a TCP/IP device
// gets it afterwards.
DeviceInfo device(uint32_t type, uint32_t serial, uint32_t module, uint32_t router, uint32_t model,
                  uint8_t major, uint8_t minor, uint32_t patch, uint32_t build, const char* name,
                  tErr error = tErrNone) {
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.module = module;
    d.spec.router = router;
    d.spec.model = model;
    d.versionMajor = major;
    d.versionMinor = minor;
    d.versionPatch = patch;
    d.build = build;
    d.name = name;
    d.error = error;
    return d;
}

} // namespace

TEST(ResultTables, DeviceListPerLinkType) {
    // Model 13 is the code that prints as VC-DAQ8 in the rows below.
    DeviceInfo tcp = device(TCPIP, 0x40F5849A, 2, 0, 13, 2, 12, 3, 3412, "bench");
    tcp.spec.ipAddress = inet_addr("10.200.0.2");
    DeviceInfo tcpFailed = tcp;
    // The copy keeps the good values of tcp, so its row shows that an error replaces all columns
    // after the serial number, even when they are filled.
    tcpFailed.error = tErrConnection; // its questions failed: the values are not known

    const std::string usbHeader = "    Device    Module   Router  Model          Firmware Version "
                                  "(Build)    Device Name";
    const std::string ipHeader = "    Device    Module   Router  Model          Firmware Version "
                                 "(Build)   [IP address]       Device Name";
    // The type passed to the printer picks title and header; each device also carries its own
    // type. In the last case a USB device stands under the IP header and its row has no address.
    // Serial number, module and router print in hexadecimal, so router 0x10 shows as 10, and the
    // build is right-aligned in ten places: 3412 gets six spaces in front.
    struct Case {
        const char* why;
        std::vector<DeviceInfo> list;
        uint32_t type;
        Lines want;
    } cases[] = {
        {"empty", {}, USB, {"Discovered Devices: (USB)", "    No devices found."}},
        {"unknown type, empty", {}, 7, {"Discovered Devices: (Unknown)", "    No devices found."}},
        {"USB row and an error row",
         {device(USB, 0x1A2B3C, 4, 0x10, 5, 2, 10, 4, 99528558, "lab"),
          device(USB, 0x2181F0EE, 0, 0, 0, 0, 0, 0, 0, "", tErrBusy)},
         USB,
         {"Discovered Devices: (USB)", usbHeader,
          "    001A2B3C  04       10      VC-Router      2.10.4 (  99528558)         lab",
          "    2181F0EE  [Error (5): Is someone else connected to this device?]"}},
        {"TCP/IP row shows the address",
         {tcp},
         TCPIP,
         {"Discovered Devices: (TCPIP)", ipHeader,
          "    40F5849A  02       00      VC-DAQ8        2.12.3 (      3412)        "
          "[10.200.0.2]       bench"}},
        {"a TCP/IP device whose questions failed shows its error as on USB",
         {tcpFailed},
         TCPIP,
         {"Discovered Devices: (TCPIP)", ipHeader,
          "    40F5849A  [Error (25): Is someone else connected to this device?]"}},
        {"link type 0 takes the IP header",
         {device(USB, 1, 2, 0, 6, 1, 0, 0, 1, "")},
         0,
         {"Discovered Devices: (Unknown)", ipHeader,
          "    00000001  02       00      Unknown        1.0.0 (         1)         "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RecordingDisplay d;
        Printers_DeviceList(d, c.list, c.type);
        EXPECT_EQ(d.info, c.want);
        // A device that failed is a row of the table, not an error message of the program.
        EXPECT_TRUE(d.errors.empty());
    }
}

TEST(ResultTables, BuildListNewestFirstInFixedColumns) {
    RecordingDisplay empty;
    // With no builds there is a single line and no header.
    Printers_Builds(empty, {}, 0x40F5849A);
    EXPECT_EQ(empty.info, Lines{"No builds found for device [40F5849A]"});

    RecordingDisplay d;
    // Neither text order nor build number gives the wanted order: 2.10.0 comes before 2.9.1
    // because 10 is greater than 9 as a number, and build 200 therefore stands above 300. The
    // entry that is not a version goes last. Both columns are 15 wide, padded or cut.
    Printers_Builds(d,
                    {{"100", "2.1.0"},
                     {"200", "2.10.0"},
                     {"300", "2.9.1"},
                     {"400", "not-a-version"},
                     {"1234567890123456789", "1.0.0"}},
                    0x2A);
    EXPECT_EQ(d.info, (Lines{"Build List for device [0000002A]:\n",
                             "Build          \tVersion        ", "200            \t2.10.0         ",
                             "300            \t2.9.1          ", "100            \t2.1.0          ",
                             "123456789012345\t1.0.0          ", // cut to 15
                             "400            \tnot-a-version  "}));
}

// Only words 0 and 3 are set, so the expected line also needs a new Fingerprint to start with
// zeros.
TEST(ResultTables, FingerprintAndVersionLine) {
    RecordingDisplay d;
    Fingerprint f;
    f.words[0] = 0x1;
    f.words[3] = 0xDEADDEAD;
    Printers_Fingerprint(d, f);
    Printers_AppVersion(d);
    ASSERT_EQ(d.info.size(), 2u);
    EXPECT_EQ(d.info[0], "[ 00000001 00000000 00000000 DEADDEAD ]");
    const std::string prefix = "Updater (Version: 2.12.0 ";
    // rfind with position 0 only tries the start of the string, so this tests for the prefix.
    ASSERT_EQ(d.info[1].rfind(prefix, 0), 0u) << d.info[1];
    // Twelve more characters: eleven for the date and the closing bracket. This must hold before
    // the date is cut out below.
    ASSERT_EQ(d.info[1].size(), prefix.size() + 12) << d.info[1];
    EXPECT_TRUE(isBuildDate(d.info[1].substr(prefix.size(), 11))) << d.info[1];
    EXPECT_EQ(d.info[1].back(), ')');
}

TEST(ModelNames, NamedCodesAreShortDistinctAndNoPrefixOfAnother) {
    std::vector<std::string> names;
    for (uint32_t code = 0; code < 64; ++code) {
        std::string name = tDefs_GetModelName(code);
        // The complete set of codes with a name: 4 and 5, and the fifteen from 13 to 27, which
        // gives the 17 expected below. A new model has to be added here as well.
        bool named = code == 4 || code == 5 || (code >= 13 && code <= 27);
        EXPECT_EQ(name != "Unknown", named) << code;
        if (named) {
            // The device list pads the model to 15 columns, so 13 characters still leave a gap
            // before the version.
            EXPECT_LE(name.size(), 13u) << code;
            names.push_back(name);
        }
    }
    EXPECT_STREQ(tDefs_GetModelName(0xFFFFFFFF), "Unknown");
    ASSERT_EQ(names.size(), 17u);
    // images are matched to devices by prefix, so no name may start another
    for (const auto& a : names) {
        for (const auto& b : names) {
            // Compares addresses, not text, so an entry is skipped only against itself. Two codes
            // with the same name are still caught, because a string is a prefix of its equal.
            if (&a != &b) {
                EXPECT_NE(b.rfind(a, 0), 0u) << a << " starts " << b;
            }
        }
    }
}

// The comparator must be a strict weak order, or sorting is undefined; unparsable and
// out-of-range versions are the risky inputs.
TEST(BuildOrder, ComparatorIsAStrictWeakOrderAndSortingIsStable) {
    using Entry = UpdateServerRequest::BuildEntry;
    const std::vector<std::string> versions = {
        "2.1.0",  "2.10.0",  "2.9.1", "1.0.256", "1.0.0", "0.0.0", "255.255.255",
        "2.12",   "1.2.3.4", "",      "x.y.z",   "1..2",  "a.1.1", "99999999999.0.0",
        "-1.0.0", "2.10.0"};
    std::vector<Entry> entries;
    for (size_t i = 0; i < versions.size(); ++i) {
        // The index gives each entry its own build number, which keeps the two 2.10.0 entries
        // apart.
        entries.push_back({std::to_string(1000 + i), versions[i]});
    }
    auto less = [](const Entry& a, const Entry& b) {
        return UpdateServerRequest::_sortVersion(a, b);
    };
    // Equivalent means that neither goes before the other; the texts may differ.
    auto equiv = [&](const Entry& a, const Entry& b) { return !less(a, b) && !less(b, a); };
    // All 16 x 16 x 16 triples are tried, for irreflexivity, asymmetry and transitivity.
    for (const auto& a : entries) {
        EXPECT_FALSE(less(a, a)) << a.second;
        for (const auto& b : entries) {
            if (less(a, b)) {
                EXPECT_FALSE(less(b, a)) << a.second << " " << b.second;
            }
            for (const auto& c : entries) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a.second << " " << b.second << " " << c.second;
                }
                // The rule that is easiest to break: if "x.y.z" were equivalent to both 2.1.0 and
                // 2.9.1, those two would have to be equivalent as well.
                if (equiv(a, b) && equiv(b, c)) {
                    EXPECT_TRUE(equiv(a, c)) << a.second << " " << b.second << " " << c.second;
                }
            }
        }
    }

    // every shuffle sorts into the same sequence of equivalence classes
    std::vector<Entry> reference = entries;
    std::sort(reference.begin(), reference.end(), less);
    // The fixed seed repeats the same shuffles in each run, so a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<Entry> shuffled = entries;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        std::sort(shuffled.begin(), shuffled.end(), less);
        ASSERT_TRUE(std::is_sorted(shuffled.begin(), shuffled.end(), less));
        for (size_t i = 0; i < shuffled.size(); ++i) {
            // std::sort may swap equivalent entries, so positions are compared by class and not by
            // content.
            ASSERT_TRUE(equiv(shuffled[i], reference[i])) << round << " at " << i;
        }
    }
    // the parsable ones come first, newest first; 256 wraps to 0 and -1 to 255
    std::vector<std::string> head;
    // Each part is kept in 8 bits: 1.0.256 becomes 1.0.0, and -1.0.0 becomes 255.0.0, which sorts
    // below 255.255.255 and above 2.10.0.
    for (const auto& e :
         UpdateServerRequest::SortBuildsByVersion({entries.begin(), entries.end()})) {
        head.push_back(e.second);
    }
    std::vector<std::string> want = {"255.255.255", "-1.0.0",  "2.10.0", "2.10.0", "2.9.1",
                                     "2.1.0",       "1.0.256", "1.0.0",  "0.0.0"};
    ASSERT_GE(head.size(), want.size());
    // Nine of the 16 versions are expected in front; the order of the other seven is not tested
    // here.
    head.resize(want.size());
    // 1.0.256 and 1.0.0 are equal, so either order of the pair is right
    if (head[6] == "1.0.0")
        std::swap(head[6], head[7]);
    EXPECT_EQ(head, want);
}
