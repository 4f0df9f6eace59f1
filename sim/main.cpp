// vellicore-sim: simulated Vellicore devices for tests and demonstrations.
#include "SimConfig.h"
#include "SimServer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void usage() {
    std::fputs(
        "usage: vellicore-sim [-v] [--status FILE] [--control SOCKET] CONFIG\n"
        "  Runs the simulated devices described in CONFIG until SIGTERM or SIGINT.\n"
        "  -v                log every packet and event on standard error\n"
        "  --status FILE     write where each device listens to FILE (overrides [sim] status)\n"
        "  --control SOCKET  serve the control channel on this Unix socket\n",
        stderr);
}

} // namespace

int main(int argc, char** argv) {
    bool verbose = false;
    std::string configPath, status, control;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The next argument is taken as the value even if it begins with a dash. With no argument
        // left, the option falls through to the usage text and exit status 2, as does a second
        // configuration path.
        if (a == "-v")
            verbose = true;
        else if ((a == "--status" || a == "--control") && i + 1 < argc)
            (a == "--status" ? status : control) = argv[++i];
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] != '-' && configPath.empty())
            configPath = a;
        else {
            usage();
            return 2;
        }
    }
    if (configPath.empty()) {
        usage();
        return 2;
    }
    try {
        vsim::SimConfig cfg = vsim::loadConfig(configPath);
        // An option that was not given leaves its string empty, and the configuration's own value
        // then stays. Both overrides have to come before cfg is moved into the server.
        if (!status.empty())
            cfg.status = status;
        if (!control.empty())
            cfg.control = control;
        vsim::Server server(std::move(cfg), verbose);
        // The handlers are in place before anything is opened, and run() comes last because the
        // program ends when it returns.
        server.installSignalHandlers();
        server.open();
        server.run();
    } catch (const std::exception& e) {
        // Exceptions from loading, opening or running all end here with exit status 1, apart from
        // the 2 for wrong usage.
        std::fprintf(stderr, "vellicore-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
