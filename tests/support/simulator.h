// Test helper: runs vellicore-sim with a configuration, finds where its devices listen
// and talks to its control channel.
#pragma once

#include "process.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vctest {

class Simulator {
  public:
    struct Endpoint {
        std::string serial;   // 8 upper-case hexadecimal digits
        std::string kind;     // "tcp" or "pty"
        std::string address;  // tcp: listening address
        int port = 0;         // tcp: listening port
        std::string terminal; // pty: the terminal device
    };

    // Starts the simulator on `config` (the text of a configuration file without a [sim]
    // section: the helper adds its own control socket and status file) and waits up to
    // 5 s for it to report ready. Throws std::runtime_error when it does not.
    explicit Simulator(const std::string& config, bool verbose = false);
    ~Simulator();

    const std::vector<Endpoint>& endpoints() const { return endpoints_; }
    int tcpPort(const std::string& serial) const;          // throws when the device has none
    std::string terminal(const std::string& serial) const; // throws when the device has none
    // Rereads the status file (the terminal changes when a pty connection is dropped).
    void reloadStatus();

    // Sends one control command and returns the reply line without its line feed.
    std::string control(const std::string& command);
    // The device's counters; throws when the reply is not "ok ...".
    std::map<std::string, uint64_t> counters(const std::string& serial);

    BackgroundProcess& process() { return *proc_; }
    std::string controlPath() const { return dir_.file("control"); }
    const std::string& logFile() const { return log_; }

  private:
    TempDir dir_;
    std::string log_;
    std::unique_ptr<BackgroundProcess> proc_;
    std::vector<Endpoint> endpoints_;
    int controlFd_ = -1;
};

// The value of KEY in a control reply line of KEY=VALUE words; "" when it has none.
std::string field(const std::string& line, const std::string& key);

// One command on the line-based control socket whose path the environment variable holds
// (VC_SIM_CONTROL, VC_USB_HARNESS_CONTROL: set by vellicore-usb-harness for its child); the
// reply line without its line feed, or a line beginning "error:".
std::string controlAt(const char* environmentVariable, const std::string& command);

} // namespace vctest
