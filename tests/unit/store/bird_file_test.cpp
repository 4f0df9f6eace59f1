// BIRD images: loading every kind of damaged file, the descriptor accessors, serial-number
// patching at its boundaries, recovery decoding and moves. Images are made with birdtool.

#include "BirdFile.h"
#include "store_test_util.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

using namespace storetest;
using vctest::TempDir;

namespace {

// A firmware input file of n pattern bytes in dir.
std::string firmwareFile(const TempDir& dir, size_t n, const std::string& name = "fw.bin") {
    // pattern(n) gives the same bytes on each call, so the tests build it again as the expected
    // content instead of reading the file back.
    writeBytes(dir.file(name), pattern(n));
    return dir.file(name);
}

// ---------------------------------------------------------------------------------------------
// Loading: a row per kind of image on disk.

struct LoadCase {
    const char* name;
    std::vector<std::string> packArgs; // birdtool pack arguments besides -o; {"<missing>"}: no file
    // The two answers are independent. Load depends on the compressed payload, VerifyFile on the
    // header in front of it: a file cut to six bytes verifies but does not load, and one with a
    // changed signature loads but does not verify.
    bool loads;
    bool verifies;
    uint32_t blockCount; // when it loads
    const char* logged;  // a debug-log line expected from Load (may be empty)
};

class BirdLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(BirdLoad, LoadsAndVerifiesAsTheFormatSays) {
    const LoadCase& c = GetParam();
    TempDir dir;
    const std::string fw = firmwareFile(dir, 1000);
    const std::string zeros = dir.file("zeros.bin");
    writeBytes(zeros, std::vector<uint8_t>(200000, 0));
    std::string path = dir.file("missing.bird");
    // Without an image to pack, path keeps the name of a file that was never created.
    if (c.packArgs.empty() || c.packArgs[0] != "<missing>") {
        std::vector<std::string> args;
        // The rows are built before any temporary directory exists, so they hold the placeholders
        // FW and ZEROS, which become real paths with a load address here.
        for (std::string a : c.packArgs) {
            if (a == "FW")
                a = fw + "@0x1000";
            if (a == "ZEROS")
                a = zeros + "@0";
            args.push_back(a);
        }
        path = packImage(dir, "image.bird", args);
    }

    EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verifies);
    // Capturing starts after VerifyFile, so the text holds only what loading logs.
    LogCapture log(0x00000008);
    BirdFile bird;
    // Setting the path and calling Load by hand gives a bool; the constructor that takes a path
    // throws for the same failure, which the else branch checks.
    bird.filePath = path;
    EXPECT_EQ(bird.Load(), c.loads);
    if (c.loads)
        EXPECT_EQ(bird.blockCount, c.blockCount);
    else
        EXPECT_THROW(BirdFile{path.c_str()}, std::runtime_error);
    // An empty expected text is found at position 0, so rows with "" demand nothing of the log.
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
}

// The packer puts a 64-byte descriptor block first, so an image with one firmware block counts 2
// and one without counts 1. Damage inside the inflated payload is logged but does not fail Load;
// the count then covers the blocks that fit. With block 1 claiming 4000 bytes, only the descriptor
// remains: the payload holds 1004 bytes for that block, 4 of address and 1000 of data, plus the
// 4-byte checksum. Without the checksum word the scan ends 4 bytes short, hence -4.
INSTANTIATE_TEST_SUITE_P(
    Variants, BirdLoad,
    ::testing::Values(
        LoadCase{
            "WellFormed", {"--build", "7", "--firmware", "FW"}, true, true, 2, "File checksum"},
        // the header is only judged by VerifyFile; Load accepts any header
        LoadCase{
            "UpperCaseSignature", {"--signature", "BIRD", "--firmware", "FW"}, true, false, 2, ""},
        LoadCase{
            "Version0100", {"--format-version", "0x0100", "--firmware", "FW"}, true, false, 2, ""},
        LoadCase{
            "Version0001", {"--format-version", "0x0001", "--firmware", "FW"}, true, false, 2, ""},
        LoadCase{"Version0202IsNotCompared", {"--format-version", "0x0202"}, true, true, 1, ""},
        LoadCase{"CountMismatch",
                 {"--block-count", "5", "--firmware", "FW"},
                 true,
                 true,
                 2,
                 "Block parsing mismatch in number of blocks. (2 != 5)"},
        LoadCase{"BlockRunsPastPayload",
                 {"--firmware", "FW", "--block-length", "1=4000"},
                 true,
                 true,
                 1,
                 "Block parsing mismatch in data size"},
        LoadCase{"HugeBlockLength",
                 {"--firmware", "FW", "--block-length", "0=0xFFFFFFFF"},
                 true,
                 true,
                 0,
                 "Block parsing mismatch in data size"},
        LoadCase{"NoChecksumWord",
                 {"--no-checksum", "--firmware", "FW"},
                 true,
                 true,
                 2,
                 "Block parsing mismatch in data size. (-4 bytes remaining)"},
        // erased or zeroed regions compress far better than 8:1; the buffer grows for them
        LoadCase{"InflatesFarBeyond8x", {"--firmware", "ZEROS"}, true, true, 2, "File checksum"},
        LoadCase{"SixBytes", {"--truncate", "6"}, false, true, 0, "decompressing"},
        LoadCase{"FiveBytes", {"--truncate", "5"}, false, false, 0, "decompressing"},
        LoadCase{"Empty", {"--truncate", "0"}, false, false, 0, "decompressing"},
        LoadCase{"CutZlibStream",
                 {"--firmware", "FW", "--truncate", "40"},
                 false,
                 true,
                 0,
                 "decompressing"},
        LoadCase{"Missing", {"<missing>"}, false, false, 0, "BIRD file not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// On Linux a directory can be opened for reading and only the read fails, so a successful open
// proves nothing.
TEST(BirdLoad, DirectoryIsNotAnImage) {
    TempDir dir;
    EXPECT_FALSE(BirdFile::VerifyFile(dir.path().c_str()));
    BirdFile bird;
    bird.filePath = dir.path();
    EXPECT_FALSE(bird.Load());
}

TEST(BirdLoad, BlocksKeepTypesFlagsAddressesAndOrder) {
    TempDir dir;
    writeBytes(dir.file("ld.bin"), pattern(10));
    writeBytes(dir.file("fw.bin"), pattern(20));
    writeBytes(dir.file("raw.bin"), pattern(3));
    // The arguments read file@address/flags for loader and firmware and type/flags:file for a raw
    // block. The descriptor comes first, the blocks follow in argument order, and the start
    // address comes last.
    const std::string path =
        packImage(dir, "a.bird",
                  {"--loader", dir.file("ld.bin") + "@0x20000000/2", "--firmware",
                   dir.file("fw.bin") + "@0x00010000/7", "--raw-block",
                   "31/5:" + dir.file("raw.bin"), "--firmware", dir.file("ld.bin") + "@0x00020000",
                   "--start-address", "0x20000400", "--checksum", "0xCAFEF00D"});
    BirdFile bird(path.c_str());
    ASSERT_EQ(bird.blockCount, 6u);
    struct Row {
        uint8_t type, flags;
        uint32_t length, address;
    };
    // Loader and firmware lengths include the 4-byte address in front of the data: 10 + 4 = 14 and
    // 20 + 4 = 24. The other types have no load address and report 0, even the start-address
    // block, whose 4 bytes are its content.
    const Row expected[] = {{4, 0, 64, 0}, {0, 2, 14, 0x20000000}, {1, 7, 24, 0x10000},
                            {31, 5, 3, 0}, {1, 0, 14, 0x20000},    {5, 0, 4, 0}};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bird.blocks[i].type, expected[i].type);
        EXPECT_EQ(bird.blocks[i].flags, expected[i].flags);
        EXPECT_EQ(bird.blocks[i].length, expected[i].length);
        EXPECT_EQ(bird.blocks[i].address, expected[i].address);
    }
    // The data starts after the address word, hence the 4.
    EXPECT_EQ(0, std::memcmp(bird.blocks[2].content + 4, pattern(20).data(), 20));
    // The checksum given to the packer is reported as stored, and the image loads with it.
    EXPECT_EQ(bird.fileChecksum, 0xCAFEF00Du);
    EXPECT_EQ(bird.signature, BIRD_FILE_SIGNATURE);
    EXPECT_EQ(bird.formatVersion, 0x0101u);

    // FindBlocks keeps the order of the image. The blocks it returns are copies, but their content
    // points into the payload of bird, so they must not be used after it is gone.
    const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(firmware[0].address, 0x10000u);
    EXPECT_EQ(firmware[1].address, 0x20000u);
    EXPECT_EQ(firmware[0].content, bird.blocks[2].content); // snapshots share the payload
    EXPECT_TRUE(bird.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS).empty());
    EXPECT_FALSE(bird.hasSerialNumberBlock);
}

// Scans of raw payloads that no packer would make: the scan must stay inside the bytes.
struct ScanCase {
    const char* name;
    std::vector<uint8_t> payload;
    // True only when the blocks counted in the first word are followed by exactly four checksum
    // bytes. The scan is stricter than Load, which still accepts an image whose checksum word is
    // absent.
    bool ok;
    uint32_t blocks;
};

class BirdScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(BirdScan, StaysInsideThePayload) {
    const ScanCase& c = GetParam();
    // a copy of exactly the given size, so ASan catches any read past it
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.payload.size()]);
    std::copy(c.payload.begin(), c.payload.end(), bytes.get());
    BirdFile bird;
    EXPECT_EQ(bird.ScanBlocks(bytes.get(), uint32_t(c.payload.size())), c.ok);
    EXPECT_EQ(bird.blockCount, c.blocks);
    EXPECT_EQ(bird.blocks.size(), c.blocks);
}

// A payload is a 4-byte count, then for each block one type byte, a 4-byte length and the content,
// then the checksum. HeaderCutShort has four of the five header bytes, so no block is counted.
// EmptyBlockNoChecksum has a whole block and counts it, but fails for want of the checksum. A
// firmware block of two bytes is too short for an address and is still a block.
INSTANTIATE_TEST_SUITE_P(
    RawPayloads, BirdScan,
    ::testing::Values(ScanCase{"Empty", {}, false, 0}, ScanCase{"ThreeBytes", {0, 0, 0}, false, 0},
                      ScanCase{"CountOnly", {0, 0, 0, 0}, false, 0},
                      ScanCase{"CountAndChecksum", {0, 0, 0, 0, 1, 2, 3, 4}, true, 0},
                      ScanCase{"PartialChecksum", {0, 0, 0, 0, 1, 2}, false, 0},
                      ScanCase{"EmptyBlock", {0, 0, 0, 1, 0x21, 0, 0, 0, 0, 9, 9, 9, 9}, true, 1},
                      ScanCase{"ShortFirmwareHasNoAddress",
                               {0, 0, 0, 1, 1, 0, 0, 0, 2, 7, 7, 9, 9, 9, 9},
                               true,
                               1},
                      ScanCase{"HeaderCutShort", {0, 0, 0, 1, 1, 0, 0, 0}, false, 0},
                      ScanCase{"EmptyBlockNoChecksum", {0, 0, 0, 1, 1, 0, 0, 0, 0}, false, 1},
                      ScanCase{"TrailingBytes", {0, 0, 0, 0, 1, 2, 3, 4, 5}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Descriptor accessors, from raw 64-byte descriptors.

std::vector<uint8_t> descriptorBytes(const char* build, const char* version, const char* serial,
                                     const char* model) {
    // Four 16-byte fields padded with blanks: build at 0, version at 16, serial at 32, model at
    // 48. Text of 16 characters fills its field with no terminator, and longer text is cut so that
    // it can't run into the next field.
    std::vector<uint8_t> d(64, ' ');
    const char* fields[4] = {build, version, serial, model};
    for (int f = 0; f < 4; ++f)
        std::memcpy(d.data() + 16 * f, fields[f], std::min<size_t>(16, std::strlen(fields[f])));
    return d;
}

BirdFile imageWithDescriptor(const TempDir& dir, const std::vector<uint8_t>& descriptor) {
    // The packer's own descriptor is left out and these bytes go in as a raw block of type 4, so a
    // test controls each byte and may also pass a wrong length. The file names are fixed: a second
    // call in the same directory writes over the first image.
    writeBytes(dir.file("desc.bin"), descriptor);
    const std::string path =
        packImage(dir, "d.bird", {"--no-descriptor", "--raw-block", "4:" + dir.file("desc.bin")});
    return BirdFile(path.c_str());
}

struct DescriptorCase {
    const char* name;
    std::vector<uint8_t> descriptor;
    uint32_t build;
    std::string version;
    uint32_t serial;
};

class BirdDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(BirdDescriptor, FieldsParseAsSpecified) {
    const DescriptorCase& c = GetParam();
    TempDir dir;
    BirdFile bird = imageWithDescriptor(dir, c.descriptor);
    EXPECT_EQ(bird.GetBuild(), c.build);
    EXPECT_EQ(bird.GetVersion(), c.version);
    EXPECT_EQ(bird.GetSerialNumber(), c.serial);
    EXPECT_TRUE(bird.ValidateSerialNumber(c.serial));
    // The number must match exactly; a neighbour is refused.
    EXPECT_FALSE(bird.ValidateSerialNumber(c.serial + 1));
}

// Build is decimal and serial is hexadecimal in either case; both stop at the first character that
// does not fit and give 0 when there is no digit. The limits show in the long rows:
// "0000000000000017" loses its last digit and reads as 1, a version of 16 characters keeps 15, and
// the serial "123456789" keeps eight digits, 0x12345678.
INSTANTIATE_TEST_SUITE_P(
    Fields, BirdDescriptor,
    ::testing::Values(
        DescriptorCase{"Plain", descriptorBytes("1234", "2.12.0", "40F5849A", "ABC12"), 1234,
                       "2.12.0", 0x40F5849A},
        DescriptorCase{"VersionEndsAtSpace", descriptorBytes("1", "1.0 beta", "0000000A", "X"), 1,
                       "1.0", 0xA},
        DescriptorCase{"VersionAt15Chars", descriptorBytes("1", "123456789ABCDEFG", "1", "X"), 1,
                       "123456789ABCDEF", 1},
        DescriptorCase{"BuildLeadingBlanksAndJunk",
                       descriptorBytes("  42abc", "v", "abcdef01", "X"), 42, "v", 0xABCDEF01},
        // byte 15 of the build field is not part of the number
        DescriptorCase{"BuildIgnoresByte15", descriptorBytes("0000000000000017", "v", "1", "X"), 1,
                       "v", 1},
        DescriptorCase{"SerialOnlyEightDigits", descriptorBytes("9", "v", "123456789", "X"), 9, "v",
                       0x12345678},
        DescriptorCase{"NotNumbers", descriptorBytes("build", "", "serial", "X"), 0, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BirdDescriptor, ModelMatchesByPrefixOfTheGivenLength) {
    TempDir dir;
    BirdFile bird = imageWithDescriptor(dir, descriptorBytes("1", "v", "1", "ABC12"));
    // Only the characters of the given name are compared, so "ABC1" matches ABC12 and an empty
    // name matches any model. The blanks that pad the field do not belong to the model: "ABC12 "
    // fails. Case counts.
    const struct {
        const char* name;
        bool matches;
    } rows[] = {{"ABC12", true},
                {"ABC1", true},
                {"", true},
                {"ABC123", false},
                {"abc12", false},
                {"ABC12 ", false},
                {"ABC12XXXXXXXXXXXX", false}};
    for (const auto& r : rows)
        EXPECT_EQ(bird.ValidateModel(r.name), r.matches) << r.name;

    // A model that fills all 16 bytes has no blank after it; the comparison must end with the
    // field, so a 17th character is a mismatch.
    BirdFile full = imageWithDescriptor(dir, descriptorBytes("1", "v", "1", "0123456789ABCDEF"));
    EXPECT_TRUE(full.ValidateModel("0123456789ABCDEF"));
    EXPECT_FALSE(full.ValidateModel("0123456789ABCDEF0"));
}

TEST(BirdDescriptor, MissingOrShortDescriptorGivesEmptyAnswers) {
    TempDir dir;
    const std::vector<BirdFile> images = [&] {
        std::vector<BirdFile> v;
        v.push_back(BirdFile(packImage(dir, "none.bird", {"--no-descriptor"}).c_str()));
        // One byte short of a descriptor. The sevens would read as a build number if the block
        // were used, so the zero below shows that a short block counts as none.
        v.push_back(imageWithDescriptor(dir, std::vector<uint8_t>(63, '7')));
        return v;
    }();
    for (const BirdFile& bird : images) {
        EXPECT_EQ(bird.GetBuild(), 0u);
        EXPECT_EQ(bird.GetVersion(), "");
        EXPECT_EQ(bird.GetSerialNumber(), 0u);
        // With a descriptor an empty name matches; without one even that is refused.
        EXPECT_FALSE(bird.ValidateModel(""));
        // A serial number that can't be read is 0, so 0 is the one number that matches here.
        EXPECT_TRUE(bird.ValidateSerialNumber(0));
    }
}

// ---------------------------------------------------------------------------------------------
// Serial-number patching. The firmware block's image covers device addresses
// [0x1000, 0x1000 + 64); device address a sits at data offset a - 0x1000 + 4.

struct PatchCase {
    const char* name;
    uint32_t serialAt; // serial-offsets word 0
    uint32_t stringAt; // serial-offsets word 1
    // True does not always mean that something was written. In these rows a nonzero serialAt gives
    // true even when the word lies outside the image, whereas a string offset alone gives true
    // only if the string fits. An offset of 0 means that the field is absent.
    bool result;
    int64_t expectSerialAt; // image offset of the little-endian word, -1: not written
    int64_t expectStringAt; // image offset of the 16-byte string, -1: not written
};

class BirdPatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(BirdPatch, WritesOnlyWholeFieldsInsideTheImage) {
    const PatchCase& c = GetParam();
    TempDir dir;
    const std::string fw = firmwareFile(dir, 64);
    char offsets[64];
    std::snprintf(offsets, sizeof offsets, "0x%X,0x%X", c.serialAt, c.stringAt);
    const std::string path =
        packImage(dir, "p.bird", {"--firmware", fw + "@0x1000", "--serial-offsets", offsets});
    BirdFile bird(path.c_str());
    ASSERT_TRUE(bird.hasSerialNumberBlock);
    EXPECT_EQ(bird.serialNumberOffset, c.serialAt);
    EXPECT_EQ(bird.descriptorOffset, c.stringAt);

    EXPECT_EQ(bird.ReplaceSerialNumber(0x40F5849A), c.result);

    // The expected image starts as the untouched pattern and gets the same changes by hand. All 64
    // bytes are compared, so a stray write anywhere in the image shows up.
    std::vector<uint8_t> expected = pattern(64);
    if (c.expectSerialAt >= 0) {
        // 0x40F5849A with its lowest byte first.
        const uint8_t le[4] = {0x9A, 0x84, 0xF5, 0x40};
        std::memcpy(&expected[size_t(c.expectSerialAt)], le, 4);
    }
    // The eight hex digits go to every second byte, so they span 16 bytes: with the string at
    // 0x20, '4' lands at 0x20, '0' at 0x22 and the final 'A' at 0x2E. The bytes between them must
    // keep their old values.
    if (c.expectStringAt >= 0)
        for (int i = 0; i < 8; ++i)
            expected[size_t(c.expectStringAt) + 2 * i] = uint8_t("40F5849A"[i]);
    const BirdBlock fwBlock = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).at(0);
    EXPECT_EQ(std::vector<uint8_t>(fwBlock.content + 4, fwBlock.content + 68), expected);
    EXPECT_EQ(GetInt(fwBlock.content), 0x1000u) << "the address word is not part of the image";
}

// The image ends before 0x1040. A word at 0x103C ends exactly there and is written; at 0x103D its
// last byte would fall outside, so none of it is. The string needs 16 bytes, so 0x1030 is its last
// good place. In the wrapping rows the end overflows 32 bits: 0xFFFFFFFE + 4 gives 2 and
// 0xFFFFFFF8 + 16 gives 8, which a plain comparison of end addresses would take for a small, valid
// end.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, BirdPatch,
    ::testing::Values(PatchCase{"Both", 0x1010, 0x1020, true, 0x10, 0x20},
                      PatchCase{"BothZero", 0, 0, false, -1, -1},
                      PatchCase{"SerialAtImageStart", 0x1000, 0, true, 0, -1},
                      PatchCase{"SerialEndsAtImageEnd", 0x103C, 0, true, 0x3C, -1},
                      PatchCase{"SerialOneBytePastEnd", 0x103D, 0, true, -1, -1},
                      PatchCase{"SerialBeforeImage", 0x0FFF, 0, true, -1, -1},
                      PatchCase{"SerialWrapsAround", 0xFFFFFFFE, 0, true, -1, -1},
                      PatchCase{"StringEndsAtImageEnd", 0, 0x1030, true, -1, 0x30},
                      PatchCase{"StringOneBytePastEnd", 0, 0x1031, false, -1, -1},
                      PatchCase{"StringBeforeImage", 0, 0x0FF0, false, -1, -1},
                      PatchCase{"StringWrapsAround", 0, 0xFFFFFFF8, false, -1, -1},
                      PatchCase{"StringOnlyWithSerialOutside", 0x2000, 0x1000, true, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BirdPatchBlocks, PatchesEveryFirmwareBlockThatHoldsTheField) {
    TempDir dir;
    const std::string fw = firmwareFile(dir, 32);
    // The loader and the second firmware block share the address 0x2000, so the field at 0x2004
    // lies in the range of both; only the block type tells them apart.
    const std::string path =
        packImage(dir, "p.bird",
                  {"--loader", fw + "@0x2000", "--firmware", fw + "@0x1000", "--firmware",
                   fw + "@0x2000", "--serial-offsets", "0x2004,0"});
    BirdFile bird(path.c_str());
    EXPECT_TRUE(bird.ReplaceSerialNumber(0x01020304));
    const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // This block covers 0x1000 to 0x101F, does not hold the field and must stay as packed.
    EXPECT_EQ(0, std::memcmp(firmware[0].content + 4, pattern(32).data(), 32));
    const uint8_t le[4] = {4, 3, 2, 1};
    // 0x2004 is 4 bytes into the image, and the address word adds 4 more.
    EXPECT_EQ(0, std::memcmp(firmware[1].content + 8, le, 4));
    // loaders are never patched
    EXPECT_EQ(0, std::memcmp(bird.FindBlocks(BirdFile::BLOCK_LOADER)[0].content + 4,
                             pattern(32).data(), 32));
}

TEST(BirdPatchBlocks, NoFirmwareBlockOrNoOffsetsBlockFails) {
    TempDir dir;
    // Offsets are present here, but there is no firmware to write them into.
    BirdFile noFirmware(packImage(dir, "a.bird", {"--serial-offsets", "0x10,0x20"}).c_str());
    EXPECT_FALSE(noFirmware.ReplaceSerialNumber(1));
    const std::string fw = firmwareFile(dir, 32);
    BirdFile noOffsets(packImage(dir, "b.bird", {"--firmware", fw + "@0"}).c_str());
    EXPECT_FALSE(noOffsets.hasSerialNumberBlock);
    EXPECT_FALSE(noOffsets.FindSerialNumberOffsets());
    EXPECT_FALSE(noOffsets.ReplaceSerialNumber(1));
}

TEST(BirdPatchBlocks, ShortOffsetsBlockIsPresentButUnread) {
    TempDir dir;
    // Seven bytes, one short of the two words. The first word is complete and would read as
    // 0x1000, yet neither offset may be taken from a block that is too short.
    writeBytes(dir.file("short.bin"), {0, 0, 0x10, 0, 0, 0, 0x20});
    BirdFile bird(packImage(dir, "a.bird", {"--raw-block", "2:" + dir.file("short.bin")}).c_str());
    EXPECT_TRUE(bird.hasSerialNumberBlock);
    EXPECT_FALSE(bird.FindSerialNumberOffsets());
    EXPECT_EQ(bird.serialNumberOffset, 0u);
    EXPECT_EQ(bird.descriptorOffset, 0u);
}

// ---------------------------------------------------------------------------------------------
// Recovery decoding.

TEST(BirdDecode, UndoesBirdtoolEncodingOfFirmwareOnly) {
    const struct {
        const char* name;
        uint32_t words[4];
    } rows[] = {{"Typical", {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978}},
                {"AllOnes", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
                {"Zero", {0, 0, 0, 0}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const std::string fw = firmwareFile(dir, 100);
        char words[80];
        std::snprintf(words, sizeof words, "0x%X,0x%X,0x%X,0x%X", r.words[0], r.words[1],
                      r.words[2], r.words[3]);
        const std::string path = packImage(dir, "e.bird",
                                           {"--loader", fw + "@0x10", "--firmware", fw + "@0x20",
                                            "--firmware", fw + "@0x30", "--encode", words});
        BirdFile bird(path.c_str());
        // The blocks are looked up before decoding and checked after it. This works because
        // decoding changes the payload in place and the copies point into it.
        const auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
        // Proves that the packer did change the stored bytes; otherwise an encoder and a decoder
        // that both did nothing would pass together.
        if (r.words[0] != 0) {
            EXPECT_NE(0, std::memcmp(firmware[0].content + 4, pattern(100).data(), 100));
        }
        EXPECT_TRUE(bird.DecodeFirmwareBlocks(r.words));
        for (const BirdBlock& b : firmware) {
            // The address word in front of the data is not encoded, so it must read the same after
            // decoding.
            EXPECT_EQ(GetInt(b.content), b.address);
            EXPECT_EQ(0, std::memcmp(b.content + 4, pattern(100).data(), 100));
        }
        // The loader was packed in the clear and must come through unchanged.
        EXPECT_EQ(0, std::memcmp(bird.FindBlocks(BirdFile::BLOCK_LOADER)[0].content + 4,
                                 pattern(100).data(), 100));
        EXPECT_EQ(bird.GetVersion(), "");
    }
}

// With zero words the mask drops out and the chaining is left alone: each byte is XORed with the
// decoded byte before it, and the first with 0. Stored bytes 5, 3, 3 would decode to 5, 6, 5.
TEST(BirdDecode, ZeroWordsChainWithThePreviousDecodedByte) {
    TempDir dir;
    const std::vector<uint8_t> stored = pattern(40, 7);
    writeBytes(dir.file("fw.bin"), stored);
    BirdFile bird(packImage(dir, "z.bird", {"--firmware", dir.file("fw.bin") + "@0"}).c_str());
    const uint32_t zero[4] = {0, 0, 0, 0};
    bird.DecodeFirmwareBlocks(zero);
    const uint8_t* decoded = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].content + 4;
    uint8_t previous = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(decoded[i], uint8_t(stored[i] ^ previous)) << i;
        // The chain runs on decoded bytes; carrying the stored byte on instead would give other
        // values from the third byte on.
        previous = decoded[i];
    }
}

TEST(BirdDecode, MaskBytesRunMostSignificantFirst) {
    // one firmware byte per position: stored 0 decodes to mask ^ previous decoded byte
    TempDir dir;
    // 17 bytes are one more than the 16 mask bytes in the four words, so the last one shows that
    // the mask starts over.
    writeBytes(dir.file("fw.bin"), std::vector<uint8_t>(17, 0));
    BirdFile bird(packImage(dir, "m.bird", {"--firmware", dir.file("fw.bin") + "@0"}).c_str());
    const uint32_t words[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    bird.DecodeFirmwareBlocks(words);
    const uint8_t* decoded = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].content + 4;
    uint8_t previous = 0;
    // The decoded bytes begin 1, 2 ^ 1 = 3, 3 ^ 3 = 0, 4 ^ 0 = 4. At i = 16 the mask is 1 again
    // and the byte before is 0x10, which gives 0x11.
    for (int i = 0; i < 17; ++i) {
        const uint8_t mask = uint8_t((i % 16) + 1);
        EXPECT_EQ(decoded[i], uint8_t(mask ^ previous)) << i;
        previous = decoded[i];
    }
}

// ---------------------------------------------------------------------------------------------
// Moves.

TEST(BirdMove, BlockPointersSurviveMoves) {
    TempDir dir;
    const std::string fw = firmwareFile(dir, 50);
    BirdFile a(
        packImage(dir, "a.bird", {"--version", "3.1.4", "--firmware", fw + "@0x100"}).c_str());
    // Block 0 is the descriptor, so block 1 is the firmware. Its address is kept to show that a
    // move hands over the payload buffer itself: a copied buffer would leave the block pointers
    // aimed at the old one.
    const uint8_t* content = a.blocks[1].content;

    BirdFile b(std::move(a));
    EXPECT_EQ(b.blocks[1].content, content);
    EXPECT_EQ(b.GetVersion(), "3.1.4");
    // Reading the moved-from image is intended. It must be left empty, because blocks that stayed
    // behind would point into a payload it no longer owns.
    EXPECT_EQ(a.blockCount, 0u);
    EXPECT_TRUE(a.blocks.empty());
    EXPECT_EQ(a.GetVersion(), "");

    BirdFile c;
    // Move assignment is separate code from move construction and needs the same guarantee.
    c = std::move(b);
    EXPECT_EQ(c.blocks[1].content, content);
    EXPECT_EQ(0, std::memcmp(c.blocks[1].content + 4, pattern(50).data(), 50));
    EXPECT_EQ(c.filePath, dir.file("a.bird"));

    // a returned image (as the store returns it) keeps working
    auto load = [&] { return BirdFile(dir.file("a.bird").c_str()); };
    BirdFile d = load();
    EXPECT_EQ(d.GetVersion(), "3.1.4");
}

// ---------------------------------------------------------------------------------------------
// Inflating: the buffer grows for payloads that compress well, up to the 64 MiB ceiling.

// A zlib stream of `zeros` zero bytes followed by `tail` (deflated a piece at a time, so no
// payload-sized buffer is needed to make it).
std::vector<uint8_t> zlibStream(uint64_t zeros, const std::vector<uint8_t>& tail) {
    // Zeroed because deflateInit reads the allocator fields, where null selects zlib's own
    // functions.
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(1 << 20, 0), buffer(1 << 16);
    auto pump = [&](const uint8_t* data, size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = uInt(n);
        // The loop goes on while the output buffer comes back full, since zlib may then have more
        // to give. Room left over means that the input is used up or, with Z_FINISH, that the
        // stream is complete.
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    for (uint64_t left = zeros; left > 0;) {
        // The last piece may be shorter than the 1 MiB chunk.
        const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
        pump(chunk.data(), n, Z_NO_FLUSH);
        left -= n;
    }
    // Needed even when tail is empty, because Z_FINISH writes the end of the stream.
    pump(tail.data(), tail.size(), Z_FINISH);
    deflateEnd(&z);
    return out;
}

// The ceiling itself is allowed and one byte more is not. Rows far past it must stop with the same
// message instead of growing further.
TEST(BirdInflate, GrowsUpToTheCeilingAndNoFurther) {
    const std::vector<uint8_t> noise = pattern(5000, 9);
    struct Row {
        const char* why;
        uint64_t zeros;
        std::vector<uint8_t> tail;
        size_t cut; // bytes cut off the end of the stream
        bool loads;
        const char* problem;
    } rows[] = {
        {"ordinary firmware, under 8:1", 0, noise, 0, true, ""},
        {"50:1, erased flash and some code", 250000, noise, 0, true, ""},
        {"about 1000:1, zeroed RAM image", 4u << 20, {1, 2, 3}, 0, true, ""},
        {"exactly the ceiling", BIRD_PAYLOAD_MAX, {}, 0, true, ""},
        {"one byte past the ceiling",
         BIRD_PAYLOAD_MAX,
         {7},
         0,
         false,
         "the payload inflates past 64 MiB"},
        {"a bomb: far past the ceiling",
         uint64_t(BIRD_PAYLOAD_MAX) * 2,
         {},
         0,
         false,
         "the payload inflates past 64 MiB"},
        {"a cut stream that would grow the buffer", 4u << 20, noise, 100, false,
         "the payload does not inflate (zlib error -3)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<uint8_t> stream = zlibStream(row.zeros, row.tail);
        // Cutting the end leaves a stream that stops too early. It must be reported as bad data,
        // zlib's -3, and not be mistaken for a buffer that is too small, which would only make the
        // buffer grow.
        stream.resize(stream.size() - row.cut);
        BirdFile bird;
        // Only inflating is tested: these payloads are not block lists, and nothing here scans
        // them.
        EXPECT_EQ(bird.DecompressData(stream.data(), stream.size()), row.loads);
        EXPECT_EQ(bird.loadProblem, row.problem);
        if (row.loads) {
            ASSERT_EQ(bird.payloadSize, row.zeros + row.tail.size());
            EXPECT_EQ(bird.payload[0], row.zeros ? 0 : row.tail[0]);
            // The tail right after the zeros shows that growing the buffer neither lost nor
            // shifted any bytes.
            EXPECT_TRUE(
                std::equal(row.tail.begin(), row.tail.end(), bird.payload.get() + row.zeros));
        } else {
            // A failure must not leave a partial payload that looks usable.
            EXPECT_EQ(bird.payloadSize, 0u);
        }
    }
}

} // namespace
