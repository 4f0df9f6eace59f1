/*
 * Writes a simulator configuration with one LPC bootloader, one i.MX bootloader and one device,
 * starts it, and runs the built tools against it. The constructor fixes the terminal, socket and
 * dump paths inside the rig's directory, and the other methods reuse those paths. Chip state is
 * read by sending a control command and then either splitting the reply into a map or reading the
 * dump file. Images are packed into the same directory the Updater is given with -i, so a test
 * calls bird() before updater() when the run needs the image.
 */
#include "rom_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace vctest {

const uint32_t kRomUid[4] = {0x12345678, 0x9ABCDEF0, 7, 0xFFFFFFFF};
const uint32_t kImxIdentifier[4] = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};
const char* const kImxSerial = "1234ABCD";

namespace {

// Joins the words with single spaces, each padded to eight digits, so 7 becomes 0x00000007. A word
// with its space takes 11 characters plus the terminator, which fits the 16-byte buffer.
std::string words(const uint32_t* w, size_t n) {
    std::string out;
    char buf[16];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%s0x%08X", i ? " " : "", w[i]);
        out += buf;
    }
    return out;
}

} // namespace

// A linear congruential generator modulo 2^32 that takes bits 16 to 23 of each state as the byte.
// Seed 1 steps to 0x41C67EA6, so the first byte is 0xC6. Changing the constants or the shift
// changes the data of every caller.
std::string randomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::map<std::string, std::string> keyValues(const std::string& reply) {
    std::map<std::string, std::string> out;
    std::istringstream in(reply);
    std::string w;
    while (in >> w) {
        size_t eq = w.find('=');
        // Words without '=', such as the leading "ok", are dropped. The split is at the first '=',
        // so "a=b=c" gives key a and value b=c, and a repeated key keeps its last value.
        if (eq != std::string::npos)
            out[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return out;
}

// The paths are built from dir, which must therefore stay declared before them. sim is declared
// last, so it is destroyed first and the simulator stops while its directory still exists.
RomRig::RomRig(const std::string& lpcExtra, const std::string& imxExtra)
    : lpcTty(dir.file("lpc.tty")), imxTty(dir.file("imx.tty")), imxHid(dir.file("imx.hid")),
      flash(dir.file("flash.bin")), imxDump(dir.file("imx.bin")) {
    // Each extra text is followed by a line feed before the next section header, so callers may
    // leave out the final one. The extra lines must come at the end of their own section, since
    // the next header starts a new one.
    sim = std::make_unique<Simulator>(
        "[lpc_isp]\nname = lpc\npty = " + lpcTty + "\nuid = " + words(kRomUid, 4) +
        "\ndump = " + flash + "\n" + lpcExtra + "\n[imx_sdp]\nname = imx\npty = " + imxTty +
        "\nhid = " + imxHid + "\nfuse = 0xCAFEF00D 0x01234567\ndump = " + imxDump + "\n" +
        imxExtra + "\n[device]\nserial = " + kImxSerial +
        "\naddress = 2\nmodel = 0x21\ntcp = 0\nrom = imx\nidentifier = " +
        words(kImxIdentifier, 4) + "\n");
}

// The file is read only after the control reply, because the dump command is what brings it up to
// date. The check is non-fatal: after a refused dump the test is marked failed but the read still
// happens.
std::string RomRig::flashNow() {
    EXPECT_EQ(sim->control("rom lpc dump"), "ok");
    return readFile(flash);
}

std::map<std::string, std::string> RomRig::romState(const std::string& name) {
    std::string reply = sim->control("rom " + name + " state");
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    return keyValues(reply);
}

// The reply is not checked for "ok" here, unlike in romState(), so a test should look for the keys
// it needs.
std::map<std::string, std::string> RomRig::imxUpgrade() {
    return keyValues(sim->control(std::string("upgrade ") + kImxSerial));
}

std::map<std::string, std::string> RomRig::imxInfo() {
    return keyValues(sim->control(std::string("info ") + kImxSerial));
}

// The same number format as words() but joined by commas, which keeps the four words a single
// command-line argument.
std::string lpcEncodeOption() {
    std::string out;
    char buf[16];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%s0x%08X", i ? "," : "", kRomUid[i]);
        out += buf;
    }
    return out;
}

ProcessResult RomRig::updater(const std::string& serverUrl, const std::vector<std::string>& args) {
    std::string tcp = "tcp=127.0.0.1:" + std::to_string(sim->tcpPort(kImxSerial));
    std::string follow = std::string(",appear=") + kImxSerial;
    // Both device entries share one TCP port, because the loader and the rebooted firmware are the
    // same simulated device under two serial numbers. What stands before "--" is for the harness
    // and what follows is the Updater's command line, so args appended at the end reach the
    // Updater.
    std::vector<std::string> argv{binaryPath("tests/support/usb/vellicore-usb-harness"),
                                  "--sim-control",
                                  sim->controlPath(),
                                  "--device",
                                  "serial=DEADDEAD," + tcp + follow,
                                  "--device",
                                  std::string("serial=") + kImxSerial + "," + tcp + follow,
                                  "--hid",
                                  "socket=" + imxHid,
                                  "--",
                                  binaryPath("Updater"),
                                  "-i",
                                  dir.path(),
                                  "-u",
                                  serverUrl};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    // Four times the default of 30 s, to cover the harness and the whole update it runs.
    o.timeout = std::chrono::milliseconds(120000);
    return runProcess(argv, o);
}

std::string RomRig::bird(const std::string& name,
                         const std::vector<std::pair<std::string, uint32_t>>& firmware,
                         const std::vector<std::string>& extra, uint32_t build) {
    std::vector<std::string> argv{
        binaryPath("tools/birdtool"), "pack",      "-o",    dir.file(name), "--build",
        std::to_string(build),        "--version", "1.2.3", "--model",      "LPCX"};
    int k = 0;
    // Each piece goes to a file of its own, numbered from 0: for the name a.bird the first is
    // a.bird.part0, passed as that path followed by @ and the address in hexadecimal.
    for (const auto& [bytes, addr] : firmware) {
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

} // namespace vctest
