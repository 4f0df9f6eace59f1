// Firmware transfer figures: one 1 MiB firmware block moved into a simulated device over TCP
// on each of the upgrade entity's three paths, against the round-trip bound measured in the
// same run on the same connection:
//   bound   = 26 payload bytes per round trip of a 28-byte command packet (echo, reply awaited)
//   packet  = data packets of 26 bytes, each answered           (bar: at least 70 % of bound)
//   bytes   = each piece as one multi-packet UEI byte payload    (bar: several times the bound)
//   pooled  = the same with the link writing queued packets in batches
// Every transfer includes the device's sums and flash writes, and is checked afterwards
// against the flash digest of the simulated device.
// Figures are the best of several runs (the machine may be shared). Runs the simulator
// itself; uses loopback only. Usage: bench_update [MiB] [piece-size]
#include "Module.h"
#include "UpdaterEntity.h"
#include "bench_timing.h"
#include "firmware_image.h"
#include "sim_module.h"
#include "simulator.h"
#include "unix_time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using Tornvale::Vellicore::Module;

namespace {

constexpr const char* kSerial = "0B0E0001";
constexpr int kRepeats = 3;
vctest::Simulator* gSim = nullptr; // for the device's view when something fails

[[noreturn]] void sFail(const char* what, tErr err) {
    std::fprintf(stderr, "bench_update: %s failed (%d %s)\n", what, int(err),
                 tError_GetErrorText(err));
    if (gSim)
        std::fprintf(stderr, "  device: %s\n",
                     gSim->control(std::string("upgrade ") + kSerial).c_str());
    std::exit(1);
}

// Mean seconds per round trip of a 28-byte command packet (0x17 echo with 26 bytes).
double sRoundTrip(Module& module, int trips) {
    uint8_t data[26];
    for (int i = 0; i < 26; ++i)
        data[i] = uint8_t(i * 3 + 1);
    for (int i = 0; i < 20; ++i)
        module.debug(data, sizeof data); // warm-up
    double start = bench::now();
    for (int i = 0; i < trips; ++i) {
        data[0] = uint8_t(i);
        tErr err = module.debug(data, sizeof data);
        if (err != tErrNone)
            sFail("echo", err);
    }
    return (bench::now() - start) / trips;
}

enum class Path { Packet, Bytes, Pooled };

// Seconds for one firmware block (address word + payload) on the path; the loader start
// before it is not timed.
double sTransfer(Module& module, const std::vector<uint8_t>& block, Path path) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    tErr err = entity.LoaderInit();
    if (err != tErrNone)
        sFail("upgrade start", err);
    const std::vector<uint8_t> loader{0x20, 0, 0, 0, 1, 2, 3, 4};
    uint32_t size = 0;
    if ((err = entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, &size)) !=
            tErrNone ||
        (err = entity.LoaderTransfer(loader.data(), uint32_t(loader.size()))) != tErrNone ||
        (err = entity.LoaderStart()) != tErrNone)
        sFail("loader", err);
    if (path != Path::Packet && (err = entity.CheckUEIDataSupport()) != tErrNone)
        sFail("UEI data check", err);
    if (path == Path::Pooled && (err = entity.CheckPooledPacketsSupport()) != tErrNone)
        sFail("pooled packets", err);

    double start = bench::now();
    err = entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, &size);
    if (err != tErrNone)
        sFail("prepare", err);
    err = entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size, nullptr);
    if (err != tErrNone)
        sFail("firmware transfer", err);
    double took = bench::now() - start;
    if (path == Path::Pooled)
        module.getLink()->enablePooledPackets(false);
    return took;
}

std::string sField(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

} // namespace

int main(int argc, char** argv) {
    const unsigned mib = argc > 1 ? unsigned(std::atoi(argv[1])) : 1;
    const unsigned piece = argc > 2 ? unsigned(std::atoi(argv[2])) : 1024;
    vctest::Simulator sim(std::string("[device]\nserial = ") + kSerial +
                          "\naddress = 4\nmodel = 15\ntcp = 0\nheartbeat_ms = 0\n"
                          "upgrade_block_size = " +
                          std::to_string(piece) +
                          "\nupgrade_uei_data = yes\nprotocol_features = 0x80000000\n");

    gSim = &sim;
    Module module(4, uint8_t(0));
    module.setConfig(vctest::unsharedConfig());
    tErr err = module.connectFromSpec(vctest::tcpSpec(sim, 0x0B0E0001));
    if (err != tErrNone)
        sFail("connect", err);

    std::vector<uint8_t> block{0, 1, 0, 0}; // at 0x10000
    std::mt19937 rng(7);
    for (size_t i = 0; i < size_t(mib) << 20; ++i)
        block.push_back(uint8_t(rng()));
    const double bytes = double(block.size() - 4);
    const std::string want =
        vctest::flashDigest({{0x10000, std::string(block.begin() + 4, block.end())}});

    std::printf("firmware transfer of %u MiB in pieces of %u bytes over TCP (loopback)\n", mib,
                piece);
    std::printf(
        "  bound: 26 payload bytes per round trip of a 28-byte echo; the machine is shared, so "
        "each\n"
        "  figure is the best of %d runs (round trips: batches as long as a packet-path run, one\n"
        "  before each)\n",
        kRepeats);
    struct Run {
        const char* name;
        Path path;
    };
    // as many round trips as the packet path makes, so that both minima come from runs of
    // the same length
    const int trips = int(bytes / 26);
    double rtt = 1e9;
    auto measureRoundTrip = [&] { rtt = std::min(rtt, sRoundTrip(module, trips)); };
    std::vector<double> best;
    std::vector<bool> flashOk;
    const Run runs[] = {{"packet path", Path::Packet},
                        {"UEI bytes path", Path::Bytes},
                        {"pooled packets", Path::Pooled}};
    for (const Run& run : runs) {
        double took = 1e9;
        bool ok = true;
        for (int i = 0; i < kRepeats; ++i) {
            if (run.path == Path::Packet)
                measureRoundTrip();
            took = std::min(took, sTransfer(module, block, run.path));
            ok = ok &&
                 sField(sim.control(std::string("upgrade ") + kSerial), "flash_digest") == want;
        }
        best.push_back(took);
        flashOk.push_back(ok);
    }
    const double bound = 26.0 / rtt;
    std::printf("  round trip      %8.1f us  -> bound %8.1f KiB/s\n", rtt * 1e6, bound / 1024);
    for (size_t i = 0; i < best.size(); ++i)
        std::printf(
            "  %-15s %6.2f s  %8.1f KiB/s  %6.1f %% of the bound  %5.1f x the packet path%s\n",
            runs[i].name, best[i], bytes / best[i] / 1024, 100.0 * bytes / best[i] / bound,
            best[0] / best[i], flashOk[i] ? "" : "   (FLASH DIFFERS)");
    return 0;
}
