// -N and -U -t RECOVER with the real Updater against the simulated ROM bootloaders and the
// reference update server. Every Updater runs under the emulated-USB harness, where a loader
// that the i.MX bootloader starts appears as a USB device and the bootloader itself is a USB
// HID device (port name "USB").
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "firmware_image.h"
#include "process.h"
#include "rom_rig.h"
#include "simulator.h"
#include "update_server.h"

using namespace vctest;

namespace {

const char* const kLoaderBuild = "40";
const uint32_t kRecoveryBuild = 501;
const uint32_t kRecoveryAddress = 0x60002000;
// A firmware piece that makes the 8-byte block (address and 4 bytes) that ends an LPC image.
const std::string kEndMarker(4, '\0');

std::string hexWords(const uint32_t* w, bool reversed) {
    std::string out;
    char buf[16];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%s%08X", i ? " " : "", w[reversed ? 3 - i : i]);
        out += buf;
    }
    return out;
}

std::vector<std::string> wordList(const uint32_t* w, bool reversed) {
    std::vector<std::string> out;
    char buf[16];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%08X", w[reversed ? 3 - i : i]);
        out.push_back(buf);
    }
    return out;
}

// The digest the simulated device gives its flash: 64-bit FNV-1a over each written run as
// its start address and length (big-endian words) and its bytes.
std::string flashDigest(uint32_t start, const std::string& bytes) {
    return vctest::flashDigest({{start, bytes}});
}

// Firmware bytes that carry the record by which the simulated device reports its build and
// version after it boots them.
std::string recoveryFirmware() {
    std::string fw = randomBytes(6000, 21);
    std::string record =
        "VCFWINFO" + std::string("501") + std::string(13, ' ') + "3.4.5" + std::string(11, ' ');
    fw.replace(0x100, record.size(), record);
    return fw;
}

// One update server for the whole suite: the i.MX default loader under the placeholder
// serial number, the i.MX chip's recovery entry and build.
class Recover : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files = new TempDir;
        server = new UpdateServer;
        RomRig packer; // only its birdtool helper and directory
        // the loader: loaded at 0x20000000 and, without a start-address block, started at
        // the default address 0x20000400 inside it
        loader = randomBytes(3000, 4);
        writeFile(packer.dir.file("loader.bin"), loader);
        std::string loaderImage = packer.bird(
            "loader.bird", {}, {"--loader", packer.dir.file("loader.bin") + "@0x20000000"},
            std::stoul(kLoaderBuild));
        ASSERT_EQ(server->publish(loaderImage, {"--current", "--device", "DEADDEAD"}).exitStatus,
                  0);
        std::string image = packer.bird("recovery.bird", {{recoveryFirmware(), kRecoveryAddress}},
                                        {}, kRecoveryBuild);
        ASSERT_EQ(server->publish(image, {"--device", kImxSerial}).exitStatus, 0);
        ASSERT_EQ(server
                      ->recovery(wordList(kImxIdentifier, true), kImxSerial,
                                 std::to_string(kRecoveryBuild))
                      .exitStatus,
                  0);
    }
    static void TearDownTestSuite() {
        delete server;
        delete files;
        server = nullptr;
        files = nullptr;
    }

    static TempDir* files;
    static UpdateServer* server;
    static std::string loader;
};

TempDir* Recover::files = nullptr;
UpdateServer* Recover::server = nullptr;
std::string Recover::loader;

// ---- LPC ----

TEST_F(Recover, LpcFingerprintPrintsTheFourWords) {
    RomRig rig;
    ProcessResult r = rig.updater(server->url(), {"-N", "-s", rig.lpcTty});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[ " + hexWords(kRomUid, false) + " ]"), std::string::npos) << r.out;
}

TEST_F(Recover, LpcRecoveryWritesTheDecodedFirmwareAndStartsIt) {
    RomRig rig;
    std::string a = randomBytes(4996, 1), b = randomBytes(4096, 2);
    std::string image = rig.bird("rec.bird", {{a, 0x0}, {b, 0x2000}, {kEndMarker, 0}},
                                 {"--encode", lpcEncodeOption()});
    ProcessResult r =
        rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", image});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Transferring firmware block 1 of 2, 4996 bytes"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Transferring firmware block 2 of 2, 4096 bytes"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Rebooting Device"), std::string::npos) << r.out;

    std::string flash = rig.flashNow();
    EXPECT_TRUE(flash.compare(0, a.size(), a) == 0);
    EXPECT_TRUE(flash.compare(0x2000, b.size(), b) == 0);
    auto st = rig.romState("lpc");
    EXPECT_EQ(st["started"], "0");
    EXPECT_EQ(st["overwrites"], "0");
    EXPECT_EQ(st["copies"], "3"); // 4096 + 900 bytes, then 4096
}

// The README's flow: -N, then -U -t RECOVER on the same chip without a reset in between. The
// chip is still synchronised from the first run and takes the second run's "?" as the start
// of a command; the recovery recognises it and carries on.
TEST_F(Recover, LpcFingerprintThenRecoveryWithoutReset) {
    RomRig rig;
    ProcessResult n = rig.updater(server->url(), {"-N", "-s", rig.lpcTty});
    ASSERT_EQ(n.exitStatus, 0) << n.out << n.err;
    EXPECT_EQ(rig.romState("lpc")["phase"], "command");

    std::string a = randomBytes(4096, 3);
    std::string image =
        rig.bird("again.bird", {{a, 0x0}, {kEndMarker, 0}}, {"--encode", lpcEncodeOption()});
    ProcessResult r =
        rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", image});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Rebooting Device"), std::string::npos) << r.out;
    EXPECT_TRUE(rig.flashNow().compare(0, a.size(), a) == 0);
    EXPECT_EQ(rig.romState("lpc")["started"], "0");
}

// Refusals and faults end the recovery with its error before anything reaches the flash.
TEST_F(Recover, LpcErrorsLeaveTheFlashAlone) {
    const std::string encode = lpcEncodeOption();
    struct Row {
        const char* what;
        std::string lpcFault;
        bool withImage, serialBlock;
        const char* message;
    } rows[] = {
        {"image with a serial-number block", "none", true, true,
         "Updater does not support offline recovery"},
        {"fingerprint the server does not know", "none", false, false,
         "Failed to retrieve recovery information from Tornvale server"},
        {"chip that does not answer", "silent", true, false, "Could not get Device Identifier"},
        {"chip that answers garbage", "garbage", true, false, "Could not get Device Identifier"},
        {"chip that drops a byte of every line", "drop", true, false,
         "Could not get Device Identifier"},
    };
    for (const Row& row : rows) {
        RomRig rig("fault = " + row.lpcFault, "fault = " + row.lpcFault);
        std::vector<std::string> args{"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-d", "0000BEEF"};
        if (row.withImage) {
            // with a loader block, so that the i.MX attempt on the same port ends at the
            // bootloader's silence instead of waiting for a loader that was never sent
            writeFile(rig.dir.file("l.bin"), randomBytes(64, 8));
            std::vector<std::string> extra{"--encode", encode, "--loader",
                                           rig.dir.file("l.bin") + "@0x20000000"};
            if (row.serialBlock) {
                extra.push_back("--serial-offsets");
                extra.push_back("0x100,0");
            }
            args.push_back("-f");
            args.push_back(rig.bird("x.bird", {{randomBytes(1024, 3), 0}}, extra));
        }
        auto t0 = std::chrono::steady_clock::now();
        ProcessResult r = rig.updater(server->url(), args);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << row.what;
        EXPECT_EQ(r.exitStatus, 1) << row.what;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << row.what << "\n" << r.err;
        EXPECT_EQ(rig.flashNow(), std::string(512 * 1024, '\xFF')) << row.what;
    }
}

// A chip that refuses the prepare or the erase keeps the firmware of the last recovery:
// nothing of the new image is written.
TEST_F(Recover, LpcRefusedPrepareOrEraseWritesNothing) {
    const std::string encode = lpcEncodeOption();
    for (const char* command : {"P", "E"}) {
        RomRig rig;
        std::string first = rig.bird("a.bird", {{randomBytes(5000, 5), 0}}, {"--encode", encode});
        ProcessResult r =
            rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", first});
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        std::string before = rig.flashNow();

        ASSERT_EQ(rig.sim->control(std::string("rom lpc set refuse ") + command), "ok");
        ASSERT_EQ(rig.sim->control("rom lpc set fault refuse"), "ok");
        std::string second = rig.bird("b.bird", {{randomBytes(5000, 6), 0}}, {"--encode", encode});
        r = rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", second});
        EXPECT_EQ(r.exitStatus, 1) << command << "\n" << r.out << r.err;
        EXPECT_TRUE(rig.flashNow() == before) << command;
    }
}

// "Update time" and exit 0 only for a chip that took every block and was started with them:
// a refused command after the transfer, an image that would be written only in part, and
// the count of what is written. Under --json, "ok" and the kind follow.
TEST_F(Recover, LpcRecoveryReportsOnlyWhatHappened) {
    const std::string encode = lpcEncodeOption();
    const std::string a = randomBytes(4996, 11), b = randomBytes(3000, 12);
    struct Row {
        const char* what;
        const char* refuse; // command letter the chip refuses, "" for none
        std::vector<std::pair<std::string, uint32_t>> firmware;
        int status;
        const char* shown;   // on standard output (exit 0) or standard error
        const char* started; // "rom lpc state" started= afterwards
    } rows[] = {
        {"the chip refuses Go",
         "G",
         {{a, 0x0}, {b, 0x2000}},
         1,
         "the chip did not start the firmware",
         "-1"},
        {"the chip refuses to turn its echo off",
         "A",
         {{a, 0x0}},
         1,
         "the chip refused to turn its echo off",
         "-1"},
        {"an end marker in the middle",
         "",
         {{a, 0x0}, {kEndMarker, 0}, {b, 0x2000}},
         1,
         "is an end marker (8 bytes) but more firmware blocks follow it",
         "-1"},
        {"no end marker: every block counted",
         "",
         {{a, 0x0}, {b, 0x2000}},
         0,
         "Transferred 2 blocks, 8004 total bytes",
         "0"},
        {"an end marker last: not counted",
         "",
         {{a, 0x0}, {b, 0x2000}, {kEndMarker, 0}},
         0,
         "Transferring firmware block 2 of 2, 3000 bytes",
         "0"},
    };
    for (const Row& row : rows) {
        RomRig rig;
        if (*row.refuse) {
            ASSERT_EQ(rig.sim->control(std::string("rom lpc set refuse ") + row.refuse), "ok");
            ASSERT_EQ(rig.sim->control("rom lpc set fault refuse"), "ok");
        }
        const std::string image = rig.bird("r.bird", row.firmware, {"--encode", encode});
        ProcessResult r = rig.updater(
            server->url(), {"--json", "-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", image});
        EXPECT_EQ(r.exitStatus, row.status) << row.what << "\n" << r.out << r.err;
        EXPECT_NE((row.status == 0 ? r.out + r.err : r.err).find(row.shown), std::string::npos)
            << row.what << "\n"
            << r.out << r.err;
        const bool timed = r.out.find("Update time:") != std::string::npos ||
                           r.err.find("Update time:") != std::string::npos;
        EXPECT_EQ(timed, row.status == 0) << row.what;
        nlohmann::json doc = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << row.what << "\n" << r.out;
        EXPECT_EQ(doc.value("ok", true), row.status == 0) << row.what << "\n" << r.out;
        EXPECT_EQ(rig.romState("lpc")["started"], row.started) << row.what;
        if (row.status == 0) {
            EXPECT_TRUE(rig.flashNow().compare(0x2000, b.size(), b) == 0) << row.what;
            EXPECT_EQ(r.out.find("block 1 of 0"), std::string::npos) << row.what;
        }
        if (std::string(row.what).find("middle") != std::string::npos) {
            EXPECT_EQ(rig.flashNow(), std::string(512 * 1024, '\xFF')) << row.what;
        }
    }
}

// A recovery right after -N, with no reset: the chip is still in command mode, and whether
// it echoes each character, whole lines or nothing (a recovery stopped after "A 0"), its
// "?" is recognised and the recovery goes through.
TEST_F(Recover, LpcRecoveryOfAChipLeftInCommandModeWithEachEcho) {
    const std::string a = randomBytes(4096, 13);
    for (const char* echo : {"yes", "line", "no"}) {
        RomRig rig;
        ProcessResult n = rig.updater(server->url(), {"-N", "-s", rig.lpcTty});
        ASSERT_EQ(n.exitStatus, 0) << echo << "\n" << n.out << n.err;
        ASSERT_EQ(rig.sim->control(std::string("rom lpc set echo ") + echo), "ok");
        const std::string image =
            rig.bird("e.bird", {{a, 0x0}, {kEndMarker, 0}}, {"--encode", lpcEncodeOption()});
        ProcessResult r =
            rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f", image});
        EXPECT_EQ(r.exitStatus, 0) << echo << "\n" << r.out << r.err;
        EXPECT_TRUE(rig.flashNow().compare(0, a.size(), a) == 0) << echo;
        EXPECT_EQ(rig.romState("lpc")["started"], "0") << echo;
    }
}

// ---- i.MX ----

TEST_F(Recover, ImxBirdPathWithoutSerialNumberIsRefused) {
    RomRig rig;
    std::string image = rig.bird("l.bird", {}, {"--loader", "/dev/null@0x20000000"});
    ProcessResult r =
        rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", rig.imxTty, "-f", image});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Add serial number or remove the bird filename to use a default "
                         "recovery image."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rig.romState("imx")["files"], "0");
}

// -N on an unknown i.MX chip fetches the default loader kept under the placeholder serial
// number, starts it at the default address, reads the identifier from the loader on USB and
// resets the chip, which is then back in its ROM bootloader. Over the serial line and USB HID.
TEST_F(Recover, ImxFingerprintLoadsTheDefaultLoaderAndReadsTheIdentifier) {
    for (bool hid : {false, true}) {
        RomRig rig;
        ProcessResult r = rig.updater(server->url(), {"-N", "-s", hid ? "USB" : rig.imxTty});
        EXPECT_EQ(r.exitStatus, 0) << hid << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("[ " + hexWords(kImxIdentifier, true) + " ]"), std::string::npos)
            << hid << "\n"
            << r.out;
        auto st = rig.romState("imx");
        EXPECT_EQ(st["files"], "1") << hid;
        EXPECT_EQ(st["jumped"], "-1") << hid; // reset: back in the bootloader
        EXPECT_EQ(rig.sim->control(std::string("present ") + kImxSerial), "ok no serial=DEADDEAD");
        ASSERT_EQ(rig.sim->control("rom imx dump"), "ok");
        EXPECT_TRUE(readFile(rig.imxDump) == loader) << hid;
        EXPECT_TRUE(
            fileExists(rig.dir.file(std::string("updater/DEADDEAD/") + kLoaderBuild + ".bird")));
    }
}

// -U -t RECOVER on an i.MX chip: loader, identifier, the server's recovery entry, then the
// recovery build through the upgrade command of the loader; the device reboots into it and
// reports it under its own serial number.
TEST_F(Recover, ImxRecoveryUpdatesTheDeviceToTheRecoveryBuild) {
    const std::string digest = flashDigest(kRecoveryAddress, recoveryFirmware());
    for (bool hid : {false, true}) {
        RomRig rig;
        ProcessResult r =
            rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", hid ? "USB" : rig.imxTty});
        ASSERT_EQ(r.exitStatus, 0) << hid << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Update time:"), std::string::npos) << r.out;

        auto up = rig.imxUpgrade();
        EXPECT_EQ(up["flash_digest"], digest) << hid;
        EXPECT_EQ(up["reboots"], "1") << hid;
        EXPECT_EQ(up["serial"], kImxSerial) << hid;
        auto info = rig.imxInfo();
        EXPECT_EQ(info["build"], std::to_string(kRecoveryBuild)) << hid;
        EXPECT_EQ(info["firmware"], "3.4.5") << hid;
        EXPECT_EQ(rig.sim->control(std::string("present ") + kImxSerial),
                  std::string("ok yes serial=") + kImxSerial);
        EXPECT_TRUE(fileExists(rig.dir.file(std::string("updater/") + kImxSerial + "/501.bird")));
    }
}

// With a trusted key, recovery writes only signed images: an unsigned LPC image and an
// unsigned i.MX loader are refused before the chip receives anything; the LPC image signed
// for its build and model is written.
TEST_F(Recover, WithATrustedKeyOnlySignedImagesReachTheChip) {
    RomRig rig;
    const std::string birdtool = binaryPath("tools/birdtool");
    const std::string pub = rig.dir.file("vendor.pub"), key = rig.dir.file("vendor.key");
    ASSERT_EQ(runProcess({birdtool, "keygen", "-p", pub, "-s", key, "--unprotected"}).exitStatus,
              0);
    const std::string a = randomBytes(4996, 1);
    const std::string image =
        rig.bird("rec.bird", {{a, 0x0}, {kEndMarker, 0}}, {"--encode", lpcEncodeOption()});

    // unsigned: refused, the flash untouched
    ProcessResult r = rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", rig.lpcTty, "-f",
                                                  image, "--trusted-key", pub});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Image " + image + " refused: no signature"), std::string::npos) << r.err;
    EXPECT_EQ(rig.romState("lpc")["copies"], "0");

    // the i.MX fingerprint step refuses the unsigned default loader before sending it
    r = rig.updater(server->url(), {"-N", "-s", rig.imxTty, "--trusted-key", pub});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("/DEADDEAD/") + kLoaderBuild + ".bird refused: no signature"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rig.romState("imx")["files"], "0");
    // and the recovery says why: the loader was refused, not the chip silent
    r = rig.updater(server->url(),
                    {"--json", "-U", "-t", "RECOVER", "-s", rig.imxTty, "--trusted-key", pub});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["error"]["kind"], "image-unsigned") << r.out;
    EXPECT_EQ(rig.romState("imx")["files"], "0");

    // signed: written (by a fresh chip: the refused run left the first one synchronised)
    ASSERT_EQ(runProcess({birdtool, "sign", "-s", key, image}).exitStatus, 0);
    RomRig fresh;
    r = fresh.updater(server->url(), {"-U", "-t", "RECOVER", "-s", fresh.lpcTty, "-f", image,
                                      "--trusted-key", pub});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(fresh.flashNow().compare(0, a.size(), a) == 0);
}

// A silent i.MX bootloader: no loader, no identifier, within a bounded time.
TEST_F(Recover, ImxBootloaderThatDoesNotAnswer) {
    RomRig rig("", "fault = silent");
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = rig.updater(server->url(), {"-U", "-t", "RECOVER", "-s", rig.imxTty});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Could not get Device Identifier"), std::string::npos) << r.err;
    EXPECT_EQ(rig.romState("imx")["files"], "0");
    EXPECT_EQ(rig.imxUpgrade()["reboots"], "0");
}

} // namespace

namespace {

// The HID bootloader's replies are taken by their report ids: a status report that comes back
// as report 6 instead of 4 is no answer, though its 65 bytes and the security-mode report
// make up the 70 bytes of a reply. Nothing reaches the chip.
TEST_F(Recover, ImxHidRepliesWithWrongReportIdsAreRefused) {
    RomRig rig("", "fault = report_ids");
    ProcessResult r = rig.updater(server->url(), {"-N", "-s", "USB"});
    EXPECT_NE(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[ " + hexWords(kImxIdentifier, true) + " ]"), std::string::npos) << r.out;
    EXPECT_EQ(rig.romState("imx")["files"], "0");
}

} // namespace
