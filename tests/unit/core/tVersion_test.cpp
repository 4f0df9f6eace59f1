/*
 * Checks how a version is packed into a 32-bit word and read back in two layouts, then how the
 * library reports and compares its own version and lists its features. The library's version,
 * 2.12.0, is written into several expectations, which must change with it.
 */
#include "tVersion.h"

#include <gtest/gtest.h>

#include <string>

struct PackRow {
    uint8_t major, minor, patch;
    uint32_t word;
    bool legacy;
    uint32_t parsedMajor, parsedMinor, parsedPatch;
    const char* text;
};

// Legacy words hold major and minor in the top two hex digits and the patch in the low 24 bits:
// 2.14.7 is 0x2E000007. From 2.15 on, the top byte is 0x2F and the three parts follow as one byte
// each: 0x2F020F07. A legacy 2.15 would itself start with 0x2F, so the switch at that version
// keeps the two forms distinct.
const PackRow kPackRows[] = {
    {2, 14, 7, 0x2E000007, true, 2, 14, 7, "2.14.7"},
    {2, 15, 7, 0x2F020F07, false, 2, 15, 7, "2.15.7"},
    {1, 16, 3, 0x10000003, true, 1, 0, 3, "1.0.3"}, // minor keeps only 4 bits
    {3, 0, 0, 0x2F030000, false, 3, 0, 0, "3.0.0"},
    {0, 0, 0, 0x00000000, true, 0, 0, 0, "0.0.0"},
    {255, 255, 255, 0x2FFFFFFF, false, 255, 255, 255, "255.255.255"},
    {2, 12, 0, 0x2C000000, true, 2, 12, 0, "2.12.0"},
};

TEST(tVersion, PackAndParseTable) {
    for (const auto& row : kPackRows) {
        uint32_t word = tVersion_Pack(row.major, row.minor, row.patch);
        EXPECT_EQ(word, row.word) << row.text;
        EXPECT_EQ(tVersion_IsLegacyFormat(word), row.legacy) << row.text;
        EXPECT_EQ(tVersion_ParseMajor(word), row.parsedMajor) << row.text;
        EXPECT_EQ(tVersion_ParseMinor(word), row.parsedMinor) << row.text;
        EXPECT_EQ(tVersion_ParsePatch(word), row.parsedPatch) << row.text;
        char buf[32];
        EXPECT_EQ(tVersion_ParseString(word, buf, sizeof buf), int(std::string(row.text).size()));
        EXPECT_STREQ(buf, row.text);
    }
}

TEST(tVersion, ParseStringTruncatesToCapacity) {
    char buf[4];
    // The result is the full length of "2.15.7", not the three characters stored, so a result not
    // below the capacity tells the caller that the text was cut.
    EXPECT_EQ(tVersion_ParseString(tVersion_Pack(2, 15, 7), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "2.1");
}

TEST(tVersion, LegacyWordWithLargePatch) {
    uint32_t word = 0x1A123456; // 1.10 with a 24-bit patch
    EXPECT_TRUE(tVersion_IsLegacyFormat(word));
    EXPECT_EQ(tVersion_ParsePatch(word), 0x123456u);
}

struct AtLeastRow {
    uint8_t major, minor, patch;
    bool expected;
};

// True means the library, at 2.12.0, is no older than the row. The first differing part decides,
// so 1.200.200 passes despite its larger minor and patch.
const AtLeastRow kAtLeastRows[] = {
    {2, 12, 0, true},  {2, 12, 1, false}, {1, 200, 200, true}, {2, 11, 255, true},
    {2, 13, 0, false}, {3, 0, 0, false},  {0, 0, 0, true},
};

TEST(tVersion, IsAtLeastTable) {
    for (const auto& row : kAtLeastRows) {
        EXPECT_EQ(tVersion_IsAtLeast(row.major, row.minor, row.patch), row.expected)
            << int(row.major) << "." << int(row.minor) << "." << int(row.patch);
    }
}

TEST(tVersion, LibraryVersion) {
    EXPECT_EQ(tVersion_GetMajor(), 2u);
    EXPECT_EQ(tVersion_GetMinor(), 12u);
    EXPECT_EQ(tVersion_GetPatch(), 0u);
    const char* s = tVersion_GetString();
    EXPECT_STREQ(s, "2.12.0");
    // This compares addresses, not text: repeated calls must return the same string.
    EXPECT_EQ(tVersion_GetString(), s);
    EXPECT_STREQ(s, VC_VERSION_STRING);
}

TEST(tVersion, Features) {
    EXPECT_TRUE(tVersion_HasFeature("VERSION"));
    EXPECT_FALSE(tVersion_HasFeature("version"));
    EXPECT_FALSE(tVersion_HasFeature(nullptr));
    char* list = tVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    tVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
}
