// The command line as a script or a user may type it: the input split at zero bytes into
// arguments after the program name. Parsing must return 0 or 1 and leave values in range.
// Inputs with -k are skipped: parsing opens its log file, and a fuzzer must create no files.
#include "Log.h"
#include "Parameters.h"
#include "UpdaterDisplayInterface.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {
class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"Updater"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    // -k opens (creates) its log file at once, wherever the path points: not from here
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].size() > 1 && args[i][0] == '-' && args[i][1] != '-' &&
            args[i].find('k') != std::string::npos)
            return 0;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    QuietDisplay display;
    Parameters params;
    int status = Parameters_Parse(display, int(args.size()), argv.data(), &params);
    Log::package_bitmask = 0; // -X must not leak into the next input
    if (status != 0 && status != 1)
        abort();
    if (params.transport != 0 && params.transport != 1 && params.transport != 2 &&
        params.transport != TRANSPORT_RECOVER)
        abort();
    return 0;
}
