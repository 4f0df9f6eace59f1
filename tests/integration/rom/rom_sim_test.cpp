// The simulated ROM bootloaders: first checked against third-party hosts (lpc21isp,
// imx_uart), then used to check the tool's own ISP client, including its faults.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "process.h"
#include "rom_rig.h"
#include "simulator.h"
#include "unix_time.h"

using namespace vctest;

namespace {

uint32_t getLe32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

void putLe32(std::string& s, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        s[at + k] = static_cast<char>(v >> (8 * k));
}

// An LPC image whose first eight vector words already sum to zero, as a linked image does,
// so that a host that writes that checksum changes nothing.
std::string lpcImage(size_t n, uint32_t seed) {
    std::string img = randomBytes(n, seed);
    uint32_t sum = 0;
    for (int k = 0; k < 7; ++k)
        sum += getLe32(img, 4 * k);
    putLe32(img, 28, 0u - sum);
    return img;
}

// ---- third-party hosts ----

TEST(RomPeers, Lpc21ispFlashesTheImage) {
    RomRig rig;
    std::string img = lpcImage(40000, 7); // sectors 0 to 9
    writeFile(rig.dir.file("img.bin"), img);
    ProcessResult r = runProcess(
        {"lpc21isp", "-bin", rig.dir.file("img.bin"), rig.lpcTty, "115200", "14746"}, [] {
            ProcessOptions o;
            o.timeout = std::chrono::milliseconds(60000);
            return o;
        }());
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("LPC1768"), std::string::npos) << r.out;

    std::string flash = rig.flashNow();
    ASSERT_EQ(flash.size(), 512u * 1024);
    EXPECT_TRUE(flash.compare(0, img.size(), img) == 0);
    auto st = rig.romState("lpc");
    EXPECT_EQ(st["overwrites"], "0"); // every copy went onto erased flash
    EXPECT_EQ(st["started"], "0");
}

TEST(RomPeers, ImxUartLoadsTheImage) {
    RomRig rig;
    // an image with its vector table at 0x400 that says: load at 0x20000000, 8 KiB
    std::string img = randomBytes(8192, 11);
    const uint32_t ivt[] = {0x412000D1, 0x20001001, 0,          0,    0x20000420, 0x20000400,
                            0,          0,          0x20000000, 8192, 0};
    for (size_t k = 0; k < 11; ++k)
        putLe32(img, 0x400 + 4 * k, ivt[k]);
    writeFile(rig.dir.file("imx.img"), img);
    writeFile(rig.dir.file("rt1050.conf"),
              "rt1050\nhid,1024,0x20000000,0x20000000,0x20000,0x20200000,0x40000,0x80000000,"
              "0x2000000\n");
    // imx_uart waits for ever after a jump that worked: bound it and judge by the simulator
    runProcess({"timeout", "5", "imx_uart", "-N", rig.imxTty, rig.dir.file("rt1050.conf"),
                rig.dir.file("imx.img")},
               [] {
                   ProcessOptions o;
                   o.timeout = std::chrono::milliseconds(20000);
                   return o;
               }());
    auto st = rig.romState("imx");
    EXPECT_EQ(st["files"], "1");
    EXPECT_EQ(st["jumped"], std::to_string(0x20000400));
    ASSERT_EQ(rig.sim->control("rom imx dump"), "ok");
    EXPECT_EQ(readFile(rig.imxDump), img);
}

// ---- the tool's ISP client against the simulated chip ----

TEST(RomLpcClient, FingerprintWriteReadAndStart) {
    RomRig rig;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rig.lpcTty.c_str(), 115200), tErrNone);
    ASSERT_EQ(isp.Sync(), tErrNone);
    ASSERT_EQ(isp.GetDeviceID(), tErrNone);
    EXPECT_EQ(isp.deviceId[0], 0x12345678u);
    EXPECT_EQ(isp.deviceId[1], 0x9ABCDEF0u);
    EXPECT_EQ(isp.deviceId[2], 7u);
    EXPECT_EQ(isp.deviceId[3], 0xFFFFFFFFu);
    int64_t part = 0;
    EXPECT_EQ(isp.GetPartNumber(part), tErrNone);
    EXPECT_EQ(part, 0x26013F37);

    // with echo on, then off: the client must follow the chip's echo either way
    std::string img = randomBytes(4096 + 1024, 3);
    ASSERT_EQ(isp.Unlock(), tErrNone);
    ASSERT_EQ(isp.Prepare(0, 29), tErrNone);
    ASSERT_EQ(isp.Erase(0, 29), tErrNone);
    auto piece = [&](uint32_t flashAddr, size_t from, uint32_t n) {
        ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, n,
                            reinterpret_cast<const uint8_t*>(img.data()) + from),
                  tErrNone);
        uint32_t s0 = NXPSerialClass::SectorFromAddress(flashAddr);
        uint32_t s1 = NXPSerialClass::SectorFromAddress(flashAddr + n - 1);
        ASSERT_EQ(isp.Prepare(s0, s1), tErrNone);
        ASSERT_EQ(isp.CopyToFlash(flashAddr, NXPSerialClass::WRITE_ADDRESS,
                                  NXPSerialClass::CopyLength(n)),
                  tErrNone);
    };
    piece(0x1000, 0, 4096);
    ASSERT_EQ(isp.SetEcho(false), tErrNone);
    piece(0x2000, 4096, 1024);

    std::vector<uint8_t> back(img.size());
    ASSERT_EQ(isp.Read(0x1000, static_cast<uint32_t>(back.size()), back.data()), tErrNone);
    EXPECT_EQ(std::string(back.begin(), back.end()), img);
    ASSERT_EQ(isp.SetEcho(true), tErrNone);
    EXPECT_EQ(isp.ExecuteFrom(0), tErrNone);
    tTime_MSSleep(50);
    auto st = rig.romState("lpc");
    EXPECT_EQ(st["started"], "0");
    EXPECT_EQ(st["overwrites"], "0");
    EXPECT_EQ(rig.flashNow().substr(0x1000, img.size()), img);
}

TEST(RomLpcClient, CommandsOutOfOrderAreRefused) {
    RomRig rig;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rig.lpcTty.c_str(), 115200), tErrNone);
    ASSERT_EQ(isp.Sync(), tErrNone);
    EXPECT_EQ(isp.Erase(0, 1), tErrParam); // locked
    ASSERT_EQ(isp.Unlock(), tErrNone);
    EXPECT_EQ(isp.Erase(0, 1), tErrParam);                     // not prepared
    EXPECT_EQ(isp.Prepare(0, 30), tErrParam);                  // no sector 30
    EXPECT_EQ(isp.CopyToFlash(0, 0x10001000, 256), tErrParam); // not prepared
}

// A chip that misbehaves ends in an error within a bounded time, and a refused erase
// leaves the flash untouched.
TEST(RomLpcClient, FaultsEndInErrorsQuickly) {
    struct Row {
        const char* fault;
        bool syncFails;
    } rows[] = {{"silent", true},
                {"garbage", true},
                {"drop", false}}; // synchronisation only looks at how "OK" begins
    for (const Row& r : rows) {
        RomRig rig(std::string("fault = ") + r.fault);
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(rig.lpcTty.c_str(), 115200), tErrNone);
        uint64_t t0 = tTime_GetMSTicks();
        if (r.syncFails) {
            EXPECT_NE(isp.Sync(), tErrNone) << r.fault;
        } else {
            isp.Sync();
        }
        EXPECT_NE(isp.Unlock(), tErrNone) << r.fault;
        // a silent chip costs the "?" its grace, the line end a short wait (a chip in command
        // mode with its echo off answers only that), and the unlock its echo and status
        EXPECT_LT(tTime_GetMSTicks() - t0, 3000u) << r.fault;
    }

    RomRig rig("fault = refuse\nrefuse = E");
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rig.lpcTty.c_str(), 115200), tErrNone);
    ASSERT_EQ(isp.Sync(), tErrNone);
    ASSERT_EQ(isp.Unlock(), tErrNone);
    ASSERT_EQ(isp.Prepare(0, 29), tErrNone);
    EXPECT_EQ(isp.Erase(0, 29), tErrParam);
    EXPECT_EQ(rig.flashNow(), std::string(512 * 1024, '\xFF'));
}

// Once synchronised, a chip that turns silent or starts dropping bytes stops a write.
TEST(RomLpcClient, WriteStopsWhenTheChipMisbehaves) {
    for (const char* fault : {"silent", "drop", "garbage"}) {
        RomRig rig;
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(rig.lpcTty.c_str(), 115200), tErrNone);
        ASSERT_EQ(isp.Sync(), tErrNone);
        ASSERT_EQ(isp.Unlock(), tErrNone);
        ASSERT_EQ(isp.SetEcho(false), tErrNone);
        ASSERT_EQ(rig.sim->control(std::string("rom lpc set fault ") + fault), "ok");
        std::string img = randomBytes(4096, 5);
        uint64_t t0 = tTime_GetMSTicks();
        EXPECT_NE(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096,
                            reinterpret_cast<const uint8_t*>(img.data())),
                  tErrNone)
            << fault;
        EXPECT_LT(tTime_GetMSTicks() - t0, 5000u) << fault;
    }
}

// ---- the tool's SDP client against the simulated i.MX bootloader ----

TEST(RomImxClient, LoaderTransferStartAndFingerprint) {
    RomRig rig;
    // an LPC probe first, as recovery sends it to an unknown chip: the bootloader must
    // drop the stray bytes and take the commands that follow
    {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(rig.imxTty.c_str(), 115200), tErrNone);
        EXPECT_NE(isp.Sync(), tErrNone);
    }
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(rig.imxTty)));
    ASSERT_EQ(loader.init(), 0);
    uint64_t fp = 0;
    ASSERT_EQ(loader.getFingerprint(fp), 0);
    EXPECT_EQ(fp, 0x01234567CAFEF00Dull);

    std::string img = randomBytes(2500, 9);
    ASSERT_EQ(loader.writeLoader(std::vector<uint8_t>(img.begin(), img.end()), 0x20000000), 0);
    loader.startLoader(0x20000400);
    auto st = rig.romState("imx");
    EXPECT_EQ(st["files"], "1");
    EXPECT_EQ(st["jumped"], std::to_string(0x20000400));
    EXPECT_EQ(st["dropped"], "3"); // the "?" of the probe and the line end that follows it
    ASSERT_EQ(rig.sim->control("rom imx dump"), "ok");
    EXPECT_EQ(readFile(rig.imxDump), img);
}

TEST(RomImxClient, SilentOrGarblingBootloader) {
    for (const char* fault : {"silent", "garbage", "drop"}) {
        RomRig rig("", std::string("fault = ") + fault);
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(rig.imxTty)));
        ASSERT_EQ(loader.init(), 0);
        uint64_t t0 = tTime_GetMSTicks();
        EXPECT_EQ(loader.writeLoader(std::vector<uint8_t>(100, 1), 0x20000000), 2) << fault;
        uint64_t fp = 0;
        EXPECT_EQ(loader.getFingerprint(fp), 2) << fault;
        EXPECT_LT(tTime_GetMSTicks() - t0, 3000u) << fault;
        EXPECT_EQ(rig.romState("imx")["files"], "0") << fault;
    }
}

} // namespace
