// The streaming scan of BIRD images: what it reads from a descriptor must be what a full load
// reads, it must judge the structure and the compressed stream, and a scan that stops at the
// descriptor must not need the rest of the image.
#include "BirdFile.h"
#include "BirdImageScan.h"
#include "store_test_util.h"

#include <gtest/gtest.h>

using namespace storetest;
using vctest::readFile;
using vctest::TempDir;
using vctest::writeFile;

namespace {

struct ScanCase {
    const char* name;
    std::vector<std::string> packArgs; // "FW": a 300000-byte firmware file
    bool scans;                        // the full scan accepts the image
    bool blocksMatch;
    bool stopsEarlyToo; // a scan up to the descriptor accepts it as well
};

class BirdImageScanCases : public ::testing::TestWithParam<ScanCase> {};

TEST_P(BirdImageScanCases, AgreesWithAFullLoad) {
    const ScanCase& c = GetParam();
    TempDir dir;
    writeBytes(dir.file("fw.bin"), pattern(300000, 3));
    std::vector<std::string> args;
    for (std::string a : c.packArgs)
        args.push_back(a == "FW" ? dir.file("fw.bin") + "@0x10000" : a);
    const std::string path = packImage(dir, "i.bird", args);

    BirdImageScan full;
    EXPECT_EQ(BirdImageScan_File(path.c_str(), false, full), c.scans) << full.problem;
    EXPECT_EQ(full.problem.empty(), c.scans) << full.problem;
    EXPECT_EQ(full.blocksMatch, c.blocksMatch);
    // the same bytes from memory give the same answer
    const std::string bytes = readFile(path);
    BirdImageScan memory;
    EXPECT_EQ(BirdImageScan_Memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                   false, memory),
              c.scans);
    EXPECT_EQ(memory.payloadSize, full.payloadSize);

    BirdImageScan early;
    EXPECT_EQ(BirdImageScan_File(path.c_str(), true, early), c.stopsEarlyToo) << early.problem;
    if (!c.scans)
        return;
    BirdFile loaded(path.c_str());
    EXPECT_EQ(full.payloadSize, loaded.payloadSize);
    for (const BirdImageScan* s : {&full, &early}) {
        EXPECT_EQ(s->Version(), loaded.GetVersion());
        EXPECT_EQ(s->Build(), loaded.GetBuild());
        EXPECT_EQ(s->hasDescriptor, loaded.GetBuild() != 0);
    }
    EXPECT_FALSE(early.complete) << "the scan went past the descriptor";
    EXPECT_TRUE(full.complete);
}

INSTANTIATE_TEST_SUITE_P(
    Images, BirdImageScanCases,
    ::testing::Values(
        ScanCase{
            "WellFormed",
            {"--build", "3412", "--version", "2.12.0", "--model", "VC-DIO24", "--firmware", "FW"},
            true,
            true,
            true},
        ScanCase{"Stored", {"--build", "7", "--level", "0", "--firmware", "FW"}, true, true, true},
        ScanCase{"CountMismatch",
                 {"--build", "7", "--block-count", "5", "--firmware", "FW"},
                 true,
                 false,
                 true},
        ScanCase{"NoChecksumWord",
                 {"--build", "7", "--no-checksum", "--firmware", "FW"},
                 true,
                 false,
                 true},
        // the descriptor comes first: a scan that stops there never sees the cut
        ScanCase{"TruncatedAfterTheDescriptor",
                 {"--build", "7", "--firmware", "FW", "--truncate", "200000"},
                 false,
                 false,
                 true},
        ScanCase{"NotABirdImage", {"--signature", "BIRX", "--build", "7"}, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BirdImageScan, ModelAndMissingFiles) {
    TempDir dir;
    const std::string path = packImage(dir, "m.bird", {"--build", "12", "--model", "VC-Relay8"});
    BirdImageScan scan;
    ASSERT_TRUE(BirdImageScan_File(path.c_str(), true, scan)) << scan.problem;
    EXPECT_EQ(scan.Model(), "VC-Relay8");

    EXPECT_FALSE(BirdImageScan_File(dir.file("none.bird").c_str(), false, scan));
    EXPECT_EQ(scan.problem, "cannot open the image: No such file or directory");
    const uint8_t junk[] = {'b', 'i', 'r', 'd', 1, 1, 0x78, 0x9c, 0xff, 0xff, 0xff};
    EXPECT_FALSE(BirdImageScan_Memory(junk, sizeof junk, false, scan));
    EXPECT_EQ(scan.problem, "the compressed payload is damaged");
}

} // namespace
