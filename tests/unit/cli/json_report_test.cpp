// The records of the --json document, and the one table of error kinds that scripts branch
// on, kept in step with the manual.
#include "JsonReport.h"
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <set>
#include <string>

using vctest::readFile;
using vctest::sourcePath;

// The kinds are a contract with scripts: names and order as documented, each with a cause
// and a remedy, each in the manual's ERROR KINDS and the README.
TEST(JsonReport, ErrorKindsTableMatchesTheManual) {
    size_t count = 0;
    const ErrorKindInfo* table = ErrorKind_Table(&count);
    const char* const expected[] = {
        "usage",           "server-unreachable", "server-error",           "device-not-found",
        "device-busy",     "permission",         "image-invalid",          "image-mismatch",
        "transfer-failed", "device-lost",        "verify-failed",          "no-response",
        "internal",        "image-unsigned",     "image-signature-invalid"};
    ASSERT_GE(count, sizeof expected / sizeof expected[0]);
    const std::string manual = readFile(sourcePath("packaging/man/Updater.1.in"));
    const std::string kinds = manual.substr(manual.find(".SH ERROR KINDS"));
    const std::string readme = readFile(sourcePath("README.md"));
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = table[i].name;
        SCOPED_TRACE(name);
        if (i < sizeof expected / sizeof expected[0]) {
            EXPECT_EQ(name, expected[i]);
        }
        EXPECT_TRUE(names.insert(name).second) << "named twice";
        EXPECT_STREQ(ErrorKind_Name(table[i].kind), table[i].name);
        EXPECT_GT(std::string(table[i].cause).size(), 10u);
        EXPECT_GT(std::string(table[i].remedy).size(), 10u);
        std::string roff;
        for (char c : name)
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(kinds.find("\n.B " + roff + "\n"), std::string::npos) << "not in the manual";
        EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << "not in the README";
    }
    EXPECT_STREQ(ErrorKind_Name(ErrorKind::None), "");
}

TEST(JsonReport, Records) {
    // an error's message: its own, else the lines shown, else the kind's cause
    Failure f;
    EXPECT_TRUE(JsonReport_Error(f, "shown").is_null());
    f.kind = ErrorKind::TransferFailed;
    EXPECT_EQ(JsonReport_Error(f, "shown")["message"], "shown");
    EXPECT_TRUE(JsonReport_Error(f, "shown")["code"].is_null());
    EXPECT_NE(JsonReport_Error(f, "")["message"].get<std::string>().find("firmware block"),
              std::string::npos);
    f.message = "own";
    f.code = 24;
    EXPECT_EQ(JsonReport_Error(f, "shown"),
              JsonDocument::parse(R"({"kind": "transfer-failed", "message": "own", "code": 24})"));

    // builds newest first by version; store files that are not builds left out
    const JsonDocument builds = JsonReport_Builds(
        {{"1200", "2.15.3"}, {"1300", "2.16.0"}, {"notes.txt", ""}, {"99999999999", "9.9.9"}});
    EXPECT_EQ(builds, JsonDocument::parse(R"([{"build": 1300, "version": "2.16.0"},
                                              {"build": 1200, "version": "2.15.3"}])"));

    // devices: the address only over TCP/IP, a device that could not be opened is busy
    DeviceInfo tcp;
    tcp.spec.type = TCPIP;
    tcp.spec.serialNumber = 0x00C0FFE1;
    tcp.spec.ipAddress = inet_addr("10.200.0.1");
    tcp.versionMajor = 2;
    tcp.versionMinor = 15;
    tcp.versionPatch = 3;
    tcp.build = 1200;
    tcp.name = "Oven\xff probe"; // not UTF-8: replaced, never a failed run
    const JsonDocument d = JsonReport_Device(tcp);
    EXPECT_EQ(d["serial"], "00C0FFE1");
    EXPECT_EQ(d["address"], "10.200.0.1");
    EXPECT_EQ(d["version"], "2.15.3");
    EXPECT_EQ(d["transport"], "TCPIP");
    EXPECT_TRUE(d["error"].is_null());
    // the replacement character, written as an escape: documents are ASCII
    EXPECT_NE(JsonReport_Text(d).find("Oven\\ufffd probe"), std::string::npos);
    DeviceInfo usb;
    usb.spec.type = USB;
    usb.error = tErrBusy;
    const JsonDocument u = JsonReport_Device(usb);
    EXPECT_TRUE(u["address"].is_null());
    EXPECT_EQ(u["error"]["kind"], "device-busy");
    EXPECT_EQ(u["error"]["code"], 5);

    // results: unknown builds and unasked verification are null, the plan only in a dry run
    DeviceResult r;
    r.serial = 0x00C0FFEE;
    r.ok = true;
    r.buildAfter = 1300;
    JsonDocument j = JsonReport_Result(r, "");
    EXPECT_TRUE(j["build_before"].is_null());
    EXPECT_EQ(j["build_after"], 1300);
    EXPECT_TRUE(j["verified"].is_null());
    EXPECT_FALSE(j.contains("plan"));
    EXPECT_TRUE(j["error"].is_null());
    r.ok = false;
    r.verified = false;
    r.plan = "downgrade";
    r.error.kind = ErrorKind::VerifyFailed;
    j = JsonReport_Result(r, "00C0FFEE runs build 1200 after the reboot, not build 1300");
    EXPECT_EQ(j["verified"], false);
    EXPECT_EQ(j["plan"], "downgrade");
    EXPECT_EQ(j["error"]["kind"], "verify-failed");
}
