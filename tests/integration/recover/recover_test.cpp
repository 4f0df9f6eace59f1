// -N and -U -t RECOVER with the real Updater against the simulated ROM bootloaders.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "process.h"
#include "simulator.h"

using namespace vctest;

namespace {

const uint32_t kUid[4] = {0x12345678, 0x9ABCDEF0, 7, 0xFFFFFFFF};

std::string randomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::map<std::string, std::string> romState(Simulator& sim, const std::string& name) {
    std::string reply = sim.control("rom " + name + " state");
    std::map<std::string, std::string> out;
    std::istringstream in(reply.substr(reply.rfind("ok ", 0) == 0 ? 3 : 0));
    std::string w;
    while (in >> w)
        if (w.find('=') != std::string::npos) out[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
    return out;
}

struct Rig {
    TempDir dir;
    std::unique_ptr<Simulator> sim;
    std::string lpc, imx, flash, imxDump;

    explicit Rig(const std::string& lpcFault = "none", const std::string& imxFault = "none") {
        lpc = dir.file("lpc.tty");
        imx = dir.file("imx.tty");
        flash = dir.file("flash.bin");
        imxDump = dir.file("imx.bin");
        char uid[80];
        std::snprintf(uid, sizeof uid, "0x%08X 0x%08X 0x%08X 0x%08X", kUid[0], kUid[1], kUid[2],
                      kUid[3]);
        sim = std::make_unique<Simulator>("[lpc_isp]\nname = lpc\npty = " + lpc + "\nuid = " + uid +
                                          "\ndump = " + flash + "\nfault = " + lpcFault +
                                          "\n[imx_sdp]\nname = imx\npty = " + imx + "\ndump = " +
                                          imxDump + "\nfault = " + imxFault + "\n");
    }

    ProcessResult updater(std::vector<std::string> args) {
        std::vector<std::string> argv{binaryPath("Updater"), "-i", dir.path(), "-u",
                                      "http://127.0.0.1:9/cgi/u"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions o;
        o.timeout = std::chrono::milliseconds(60000);
        return runProcess(argv, o);
    }

    // A BIRD image made by birdtool from (file, address) pieces plus extra options.
    std::string bird(const std::string& name, const std::vector<std::pair<std::string, uint32_t>>& firmware,
                     std::vector<std::string> extra) {
        std::vector<std::string> argv{binaryPath("tools/birdtool"), "pack", "-o", dir.file(name),
                                      "--build", "77", "--version", "1.2.3", "--model", "LPCX"};
        int k = 0;
        for (auto& [bytes, addr] : firmware) {
            std::string f = dir.file(name + ".part" + std::to_string(k++));
            writeFile(f, bytes);
            char a[16];
            std::snprintf(a, sizeof a, "0x%08X", addr);
            argv.push_back("--firmware");
            argv.push_back(f + "@" + a);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        return dir.file(name);
    }
    std::string encodeOption() {
        char w[80];
        std::snprintf(w, sizeof w, "0x%08X,0x%08X,0x%08X,0x%08X", kUid[0], kUid[1], kUid[2], kUid[3]);
        return w;
    }
    std::string flashNow() {
        EXPECT_EQ(sim->control("rom lpc dump"), "ok");
        return readFile(flash);
    }
};

TEST(RecoverLpc, FingerprintPrintsTheFourWords) {
    Rig rig;
    ProcessResult r = rig.updater({"-N", "-s", rig.lpc});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[ 12345678 9ABCDEF0 00000007 FFFFFFFF ]"), std::string::npos) << r.out;
}

TEST(RecoverLpc, RecoveryWritesTheDecodedFirmwareAndStartsIt) {
    Rig rig;
    std::string a = randomBytes(4996, 1), b = randomBytes(4096, 2);
    std::string image = rig.bird("rec.bird", {{a, 0x0}, {b, 0x2000}, {"\0\0\0\0", 0}},
                                 {"--encode", rig.encodeOption()});
    ProcessResult r = rig.updater({"-U", "-t", "RECOVER", "-s", rig.lpc, "-f", image});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Transferring firmware block 1 of 2, 4996 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Transferring firmware block 2 of 2, 4096 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Rebooting Device"), std::string::npos) << r.out;

    std::string flash = rig.flashNow();
    EXPECT_TRUE(flash.compare(0, a.size(), a) == 0);
    EXPECT_TRUE(flash.compare(0x2000, b.size(), b) == 0);
    auto st = romState(*rig.sim, "lpc");
    EXPECT_EQ(st["started"], "0");
    EXPECT_EQ(st["overwrites"], "0");
    EXPECT_EQ(st["copies"], "3"); // 4096 + 900 bytes, then 4096
}

TEST(RecoverLpc, ErrorsLeaveTheFlashAlone) {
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
    };
    for (const Row& row : rows) {
        Rig rig(row.lpcFault, row.lpcFault);
        std::vector<std::string> args{"-U", "-t", "RECOVER", "-s", rig.lpc, "-d", "0000BEEF"};
        if (row.withImage) {
            std::vector<std::string> extra{"--encode", rig.encodeOption()};
            if (row.serialBlock) {
                extra.push_back("--serial-offsets");
                extra.push_back("0x100,0");
            }
            args.push_back("-f");
            args.push_back(rig.bird("x.bird", {{randomBytes(1024, 3), 0}}, extra));
        }
        ProcessResult r = rig.updater(args);
        EXPECT_EQ(r.exitStatus, 1) << row.what;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << row.what << "\n" << r.err;
        EXPECT_EQ(rig.flashNow(), std::string(512 * 1024, '\xFF')) << row.what;
    }
}

TEST(RecoverLpc, NoAnswerGivesNoResponseFromChip) {
    Rig rig("silent", "silent");
    ProcessResult r = rig.updater({"-N", "-s", rig.lpc});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
}

TEST(RecoverImx, BirdPathWithoutSerialNumberIsRefused) {
    Rig rig;
    std::string image = rig.bird("l.bird", {}, {"--loader", "/dev/null@0x20000000"});
    ProcessResult r = rig.updater({"-U", "-t", "RECOVER", "-s", rig.imx, "-f", image});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Add serial number or remove the bird filename to use a default "
                         "recovery image."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(romState(*rig.sim, "imx")["files"], "0");
}

// -N on an unknown i.MX chip takes the default loader stored under the placeholder serial
// number, puts it into RAM and starts it at the image's start address. Reading the
// identifier from the started loader needs the device API, so only the bootloader's side
// is judged here.
TEST(RecoverImx, FingerprintLoadsAndStartsTheDefaultLoader) {
    Rig rig;
    std::string loader = randomBytes(3000, 4);
    writeFile(rig.dir.file("loader.bin"), loader);
    std::string image = rig.bird("l.bird", {},
                                 {"--loader", rig.dir.file("loader.bin") + "@0x20000000",
                                  "--start-address", "0x20000400"});
    std::string device = rig.dir.file("updater/DEADDEAD");
    ASSERT_EQ(runProcess({"mkdir", "-p", device}).exitStatus, 0);
    writeFile(device + "/77.bird", readFile(image));
    writeFile(device + "/.settings", "LATEST_DOWNLOAD=77.bird\n");
    rig.updater({"-N", "-s", rig.imx});
    auto st = romState(*rig.sim, "imx");
    EXPECT_EQ(st["files"], "1");
    EXPECT_EQ(st["jumped"], std::to_string(0x20000400));
    ASSERT_EQ(rig.sim->control("rom imx dump"), "ok");
    EXPECT_TRUE(readFile(rig.imxDump) == loader);
}

} // namespace
