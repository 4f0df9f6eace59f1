/*
 * Checks the lookup from error code to name and description. Spot rows fix the exact texts at
 * chosen codes, and a loop over the whole range compares each name with its neighbour's. Codes
 * from 34 upwards, up to the largest 32-bit value, must fall back to the unknown texts and not
 * read past the table.
 */
#include "tError.h"

#include <gtest/gtest.h>

#include <string>

struct ErrorRow {
    uint32_t code;
    const char* name;
    const char* description;
};

// Spot rows across the table, both ends, and codes past it.
const ErrorRow kErrorRows[] = {
    {0, "tErrNone", "Success, no error"},
    {6, "tErrIO", "Input/Output error"},
    {11, "tErrNotReady", "Not ready, no bytes available"},
    {18, "tErrTimeout", "Timeout occurred"},
    {23, "tErrCancel", "Cancellation occurred, or did not complete"},
    {27, "tErrShortCommand", "Vellicore command to short"},
    {33, "tErrStreamStale", "Stream value is stale"},
    {34, "tErrUnknown", "Unknown error"},
    {35, "tErrUnknown", "Unknown error"},
    {1000, "tErrUnknown", "Unknown error"},
    {0xFFFFFFFF, "tErrUnknown", "Unknown error"},
};

TEST(tError, TextsByCode) {
    for (const auto& row : kErrorRows) {
        EXPECT_STREQ(tError_GetErrorText(row.code), row.name) << row.code;
        EXPECT_STREQ(tError_GetErrorDescription(row.code), row.description) << row.code;
    }
}

TEST(tError, EveryCodeHasItsOwnName) {
    // a shifted row in the table would repeat or misplace a name
    for (uint32_t code = 0; code < tErrUnknown; code++) {
        EXPECT_STRNE(tError_GetErrorText(code), tError_GetErrorText(code + 1)) << code;
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // the prefix "tErr".
        EXPECT_EQ(std::string(tError_GetErrorText(code)).rfind("tErr", 0), 0u) << code;
    }
    EXPECT_STREQ(tError_GetErrorText(tErrConnection), "tErrConnection");
    EXPECT_STREQ(tError_GetErrorText(tErrResource), "tErrResource");
}
