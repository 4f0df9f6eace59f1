/*
 * Drives UpdateServerRequest against an in-process server and checks both directions: the exact
 * query each call sends and how it takes the text reply apart. A test sets status and body with
 * reply(), makes one call, then compares the return value and the outputs. The outputs start at
 * marker values such as "old" or 7, so an untouched one can be told from one that was written. A
 * closed port shows that transport errors come back as false and not as exceptions. The remaining
 * cases check version sorting, Base64 and the debug log.
 */
#include "UpdateServerRequest.h"
#include "base64.h"
#include "Log.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

namespace {

using BuildMap = UpdateServerRequest::BuildMap;

// Each request's query, byte for byte, as the server receives it.
TEST(UpdateServerRequest, RequestsSendTheirQueriesByteForByte) {
    ReplyServer server;
    const std::string u = server.url();
    const char* url = u.c_str();
    std::string a, b;
    BuildMap builds;
    uint32_t sn = 0, bld = 0;
    // Each word is sent as eight uppercase hex digits with leading zeros, joined by an encoded
    // space: 0x1 becomes 00000001.
    const uint32_t fp[4] = {0x1, 0xABCDEF01, 0x0, 0xFFFFFFFF};
    struct Case {
        // The calls capture the locals above by reference and run later, inside the loop, so those
        // locals must outlive the table.
        std::function<bool()> call;
        std::string query;
    };
    const Case cases[] = {
        {[&] { return UpdateServerRequest::ping(url); }, "op=hi&rv=2&"},
        {[&] { return UpdateServerRequest::QueryBuild(0xABCD, a, b, url); }, "op=qu&sn=0000ABCD&"},
        {[&] { return UpdateServerRequest::GetBuildList(0x40F5849A, builds, url); },
         "op=builds&sn=40F5849A&"},
        {[&] {
             return UpdateServerRequest::GetBuild(0x40F5849A, "firmware7", "3412", a, url, false);
         },
         "bld=3412&fw=firmware7&no_cal=false&op=bird&sn=40F5849A&"},
        {[&] { return UpdateServerRequest::GetBuild(1, "x", "1", a, url, true); },
         "bld=1&fw=x&no_cal=true&op=bird&sn=00000001&"},
        // a server-provided identifier must not be able to add or change parameters
        {[&] { return UpdateServerRequest::GetBuild(1, "A b&op=hi#x%", "7", a, url, false); },
         "bld=7&fw=A%20b%26op%3Dhi%23x%25&no_cal=false&op=bird&sn=00000001&"},
        {[&] { return UpdateServerRequest::GetRecoveryInfo(fp, sn, bld, url); },
         "brief=true&fp=00000001%20ABCDEF01%2000000000%20FFFFFFFF&op=fix&"},
    };
    for (const auto& c : cases) {
        // The server's default reply is 200 with "ok\n". That first line is enough for each of
        // these calls to succeed, even where further lines could follow.
        EXPECT_TRUE(c.call()) << c.query;
        ASSERT_FALSE(server.targets().empty());
        EXPECT_EQ(server.targets().back(), "/cgi/u?" + c.query);
    }
}

// Letters, digits and - . _ ~ pass through; any other byte becomes "%" and two uppercase hex
// digits, so "&" turns into %26. Bytes from 0x80 up must not be sign-extended: 0xFF gives %FF. The
// row with a zero byte states its length, as the literal would otherwise end there.
TEST(UpdateServerRequest, EncodeQueryValueKeepsOnlyUnreservedCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"firmware7", "firmware7"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"&=?#%+/;\r\n", "%26%3D%3F%23%25%2B%2F%3B%0D%0A"},
        {std::string("\x00\xff", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(UpdateServerRequest::EncodeQueryValue(in), out);
}

// The status must be 200 and the first line must begin with "ok", which is why "okay" passes as
// well. The second line is the build and the third the firmware. A missing line leaves its output
// as it was: "okay\n9\n" sets the build to 9 and keeps the old firmware.
TEST(UpdateServerRequest, QueryBuildReplies) {
    struct Case {
        int status;
        const char* body;
        bool ok;
        std::string build, firmware; // outputs start as "old"/"old"
    };
    const Case cases[] = {
        {200, "ok\n3412\nfirmware7\n", true, "3412", "firmware7"},
        {200, "ok", true, "old", "old"}, // nothing more: unchanged
        {200, "ok\r\n1234\r\nfirmware7\r\n", true, "1234\r", "firmware7"}, // CR kept on line 2 only
        {200, "\n\nok\n\n5\n\nfw\n", true, "5", "fw"},                     // empty lines skipped
        {200, "okay\n9\n", true, "9", "old"},
        {200, "error unknown device\n", false, "old", "old"},
        {200, "", false, "old", "old"},
        {302, "ok\n1\nx\n", false, "old", "old"},
        {404, "ok\n1\nx\n", false, "old", "old"},
    };
    ReplyServer server;
    for (const auto& c : cases) {
        server.reply(c.status, c.body);
        // Set anew for each row, so a value left by the row before cannot pass for a result.
        std::string build = "old", firmware = "old";
        EXPECT_EQ(UpdateServerRequest::QueryBuild(1, build, firmware, server.url().c_str()), c.ok)
            << c.body;
        EXPECT_EQ(build, c.build) << c.body;
        EXPECT_EQ(firmware, c.firmware) << c.body;
    }
}

// The image is the second line, handed over as text and not decoded here. A reply whose first line
// passes clears the old image even when no second line follows, unlike QueryBuild, which keeps its
// old values. A failed request leaves the image alone.
TEST(UpdateServerRequest, GetBuildReplies) {
    struct Case {
        int status;
        const char* body;
        bool ok;
        std::string image; // starts as "old"
    };
    const Case cases[] = {
        {200, "ok\nYmlyZA==\n", true, "YmlyZA=="},
        {200, "ok", true, ""},                           // cleared once the first line passed
        {200, "ok\r\nYmlyZA==\r\n", true, "YmlyZA==\r"}, // the CR stays; decoding rejects it
        {200, "nope\nYmlyZA==\n", false, "old"},
        {500, "ok\nYmlyZA==\n", false, "old"},
    };
    ReplyServer server;
    for (const auto& c : cases) {
        server.reply(c.status, c.body);
        std::string image = "old";
        EXPECT_EQ(UpdateServerRequest::GetBuild(1, "fw", "1", image, server.url().c_str(), false),
                  c.ok)
            << c.body;
        EXPECT_EQ(image, c.image) << c.body;
    }
}

// Each line after the first is "build;version" and becomes one map entry. "101" without a version
// is kept with an empty one, while "7" is dropped as too short and ";2.0.0" for having no build.
// With CRLF line ends the versions come out without the CR.
TEST(UpdateServerRequest, GetBuildListReplies) {
    struct Case {
        int status;
        const char* body;
        bool ok;
        BuildMap builds;
    };
    const Case cases[] = {
        // short lines and lines without a build are ignored; a missing version is empty
        {200, "ok\n100;1.0.0\n101\n;2.0.0\n7\n", true, {{"100", "1.0.0"}, {"101", ""}}},
        {200,
         "ok\r\n3412;2.12.0\r\n3300;2.11.1\r\n",
         true,
         {{"3412", "2.12.0"}, {"3300", "2.11.1"}}},
        {200, "ok\n5;1.0.0\n5;9.9.9\n", true, {{"5", "1.0.0"}}}, // the first version stays
        {200, "ok\n", true, {}},
        {200, "bad\n1;1.0.0\n", false, {}},
        {302, "ok\n1;1.0.0\n", false, {}},
    };
    ReplyServer server;
    for (const auto& c : cases) {
        server.reply(c.status, c.body);
        BuildMap builds{{"stale", "1.0.0"}}; // cleared even when the request fails
        EXPECT_EQ(UpdateServerRequest::GetBuildList(1, builds, server.url().c_str()), c.ok)
            << c.body;
        EXPECT_EQ(builds, c.builds) << c.body;
    }
}

// The serial is read as hex without needing a prefix, so "12" gives 0x12. The build follows C
// rules for its base: 0x20 is 32, 010 is 8 and 3412 is decimal. A line that is absent keeps the 7,
// but a malformed one fails the whole call.
TEST(UpdateServerRequest, GetRecoveryInfoReplies) {
    struct Case {
        const char* body;
        bool ok;
        uint32_t serial, build; // start as 7 / 7
    };
    // Both numbers are checked before either is stored: with 99999999999, too big for 32 bits, the
    // valid serial 40F5849A is not taken either. A minus sign, a leading space or trailing text
    // also makes a number invalid.
    const Case cases[] = {
        {"ok\n0000ABCD\n0x20\n", true, 0xABCD, 32},
        {"ok\n40F5849A\n3412\n", true, 0x40F5849A, 3412},
        {"ok\n40F5849A\n010\n", true, 0x40F5849A, 8}, // leading 0: octal
        {"ok\n12\n", true, 0x12, 7},
        {"ok\n", true, 7, 7},
        {"unknown chip\n", false, 7, 7},
        // numbers that are none: refused whole, nothing taken
        {"ok\n-1\n3412\n", false, 7, 7},
        {"ok\n40F5849A\n99999999999\n", false, 7, 7},
        {"ok\nserial\n3412\n", false, 7, 7},
        {"ok\n40F5849A\n 12\n", false, 7, 7},
        {"ok\n40F5849A\n12 apples\n", false, 7, 7},
    };
    ReplyServer server;
    const uint32_t fp[4] = {1, 2, 3, 4};
    for (const auto& c : cases) {
        server.reply(200, c.body);
        uint32_t serial = 7, build = 7;
        EXPECT_EQ(UpdateServerRequest::GetRecoveryInfo(fp, serial, build, server.url().c_str()),
                  c.ok)
            << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

// Nothing answers here, so each call must turn the transport error into false. Strings and numbers
// keep their old values, but the build map is emptied, since GetBuildList clears it whatever the
// outcome.
TEST(UpdateServerRequest, UnreachableServerFailsEveryRequest) {
    ClosedPort closed;
    const std::string u = closed.url();
    std::string a = "old", b = "old";
    BuildMap builds{{"x", "y"}};
    uint32_t sn = 7, bld = 7;
    const uint32_t fp[4] = {};
    EXPECT_FALSE(UpdateServerRequest::ping(u.c_str()));
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, a, b, u.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "f", "1", a, u.c_str(), false));
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(1, builds, u.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(fp, sn, bld, u.c_str()));
    EXPECT_EQ(a, "old");
    EXPECT_EQ(b, "old");
    EXPECT_TRUE(builds.empty());
    EXPECT_EQ(sn, 7u);
    EXPECT_EQ(bld, 7u);
}

// Versions compare piece by piece as numbers, so 2.10.0 comes before 2.9.1, which a text
// comparison would put the other way round. A version is unparsable if it lacks three pieces, like
// "2.12", or has pieces that are not numbers, like "x.y.z"; those keep the order of the map keys.
TEST(UpdateServerRequest, SortBuildsByVersionNewestFirst) {
    struct Case {
        BuildMap builds;
        std::vector<std::string> order; // build keys, as sorted
    };
    const Case cases[] = {
        {{{"1", "2.1.0"}, {"2", "2.10.0"}, {"3", "2.9.1"}}, {"2", "3", "1"}},
        {{{"1", "1.0.256"}, {"2", "1.0.1"}}, {"2", "1"}}, // 256 compares as 0
        // unparsable versions go last, in build-key order
        {{{"1", ""}, {"2", "x.y.z"}, {"3", "1.0.0"}, {"4", "2.12"}}, {"3", "1", "2", "4"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> order;
        for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(c.builds))
            order.push_back(build);
        EXPECT_EQ(order, c.order);
    }
}

// The number of pieces decides, not what is in them: ".." gives three empty pieces and is
// accepted. With two or four pieces the result is an empty vector.
TEST(UpdateServerRequest, SplitVellicoreVersionNeedsThreePieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(UpdateServerRequest::SplitVellicoreVersion("2.12.0"), (V{"2", "12", "0"}));
    EXPECT_EQ(UpdateServerRequest::SplitVellicoreVersion(".."), (V{"", "", ""}));
    EXPECT_EQ(UpdateServerRequest::SplitVellicoreVersion("2.12"), V{});
    EXPECT_EQ(UpdateServerRequest::SplitVellicoreVersion("1.2.3.4"), V{});
}

// Four characters give three bytes, less one for each "=" at the end: "TWE=" gives two. Padding
// may stand just in the last one or two places of the text, and any character outside the alphabet
// makes the whole text invalid, so a CR left over from a server line is caught here.
TEST(Base64, DecodeAcceptsOnlyWellFormedText) {
    struct Case {
        std::string text;
        bool ok;
        // A std::string with its own length, so that decoded zero bytes count in the comparison:
        // "AAAA" gives three of them.
        std::string bytes;
    };
    const Case cases[] = {
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"YmlyZAEB", true, "bird\x01\x01"},
        {"AAAA", true, std::string(3, '\0')},
        {"", false, ""},
        {"TWF", false, ""},        // length not a multiple of 4
        {"TWFu\r", false, ""},     // a line end left on the text
        {"TWFu\r\n==", false, ""}, // characters outside the alphabet
        {"T@Fu", false, ""},
        {"TW u", false, ""},
        {"T=Fu", false, ""}, // padding inside
        {"TQ=A", false, ""},
        {"T===", false, ""},
        {"====", false, ""},
        {"TQ==TWFu", false, ""}, // padding before the end
    };
    for (const auto& c : cases) {
        // A marker value, to show that a failed decode does not write the length.
        size_t length = 12345;
        unsigned char* out = base64_decode(c.text.data(), c.text.size(), &length);
        EXPECT_EQ(out != nullptr, c.ok) << c.text;
        if (out) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes) << c.text;
            // The extra zero lies behind the data and is not counted in length: for "TWFu" length
            // is 3 and out[3] is 0.
            EXPECT_EQ(out[length], 0) << "terminating zero byte";
            // The caller owns the decoded buffer and releases it with free, not delete.
            std::free(out);
        } else {
            EXPECT_EQ(length, 12345u) << "length untouched on failure";
        }
    }
    size_t length = 0;
    // A null text is refused even though the length given with it is a valid multiple of 4.
    EXPECT_EQ(base64_decode(nullptr, 4, &length), nullptr);
}

TEST(Base64, EncodeThenDecodeGivesTheSameBytes) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    // Lengths 1 to 63 cover all three remainders of a division by 3, and with them texts ending in
    // two, one and no "=". Zero is left out because the decoder refuses an empty text.
    for (size_t n = 1; n < 64; n++) {
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rng());
        const std::string text = base64_encode(bytes.data(), n);
        ASSERT_EQ(text.size() % 4, 0u);
        size_t length = 0;
        unsigned char* out = base64_decode(text.data(), text.size(), &length);
        ASSERT_NE(out, nullptr) << text;
        EXPECT_EQ(std::vector<unsigned char>(out, out + length), bytes);
        std::free(out);
    }
}

} // namespace

namespace {

// The debug-log lines of one failed request, read back from the log output.
TEST(UpdateServerRequest, LogsTheRequestAndWhyItFailed) {
    ReplyServer server;
    // The status is 200, so the call fails on the first line alone. The body is five bytes long,
    // which is the 5 in the two rcv_data lines checked below.
    server.reply(200, "nope\n");
    FILE* capture = std::tmpfile();
    // Checked before the log is redirected, as a failed ASSERT returns from the test at once and
    // would skip the part that restores the output.
    ASSERT_NE(capture, nullptr);
    Log::SetOutput(capture);
    Log::ActivatePackage(0x00000020);
    std::string a, b;
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0xABCD, a, b, server.url().c_str()));
    server.reply(404, "gone");
    EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    Log::DeactivatePackage(0x00000020);
    // The log must point back to stderr before the capture file is closed, or later messages would
    // go to a closed stream.
    Log::SetOutput(stderr);

    std::string text(4096, '\0');
    // A stream opened for both needs a repositioning between writing and reading; the rewind does
    // that and starts the read at the first line.
    std::rewind(capture);
    // Shrinks the buffer to the bytes actually read, so the zero filling is not searched or
    // printed.
    text.resize(std::fread(text.data(), 1, text.size(), capture));
    std::fclose(capture);
    const std::string query = server.url() + "?op=qu&sn=0000ABCD&";
    // Each line is searched for on its own, so their order is not checked and other log lines may
    // stand between them.
    for (const std::string& line : {"GET(" + query + ")\n", std::string("rcv_data returns 5\n"),
                                    "ServerCommClass: QueryBuild failed [" + query + "]\n",
                                    std::string("PING ==> [404] [gone]\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    // Matches the start of the line alone; what follows the size and count is left open.
    EXPECT_NE(text.find("rcv_data called (..., 1, 5, "), std::string::npos) << text;
}

} // namespace
