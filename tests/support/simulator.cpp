/*
 * Starts the simulator as a background process and talks to it through files and a Unix socket in
 * a private directory. The constructor writes the configuration, waits for the status file, reads
 * the endpoints from it and then opens the control connection that control() and counters() share.
 * Lookups by serial number search the endpoints of the last reloadStatus(). The free functions at
 * the end work without a Simulator object: one picks a value out of a reply, the other sends a
 * single command over a connection of its own.
 */
#include "simulator.h"

#include "socket_reader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vctest {

Simulator::Simulator(const std::string& config, bool verbose) {
    std::string path = dir_.file("sim.conf");
    writeFile(path, "[sim]\ncontrol = " + dir_.file("control") +
                        "\nstatus = " + dir_.file("status") + "\n\n" + config);
    log_ = dir_.file("sim.log");
    std::vector<std::string> argv{binaryPath("sim/vellicore-sim")};
    if (verbose)
        argv.push_back("-v");
    argv.push_back(path);
    proc_ = std::make_unique<BackgroundProcess>(argv, log_);

    // wait for the status file
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The status file's appearance is the ready signal. A process that has already exited ends the
    // wait at once, and the log is quoted in the exception because the directory goes away with
    // the half-built object.
    while (!fileExists(dir_.file("status"))) {
        if (!proc_->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("vellicore-sim did not start: " + readFile(log_));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reloadStatus();

    controlFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string ctl = dir_.file("control");
    // The structure was zeroed and at most size minus one bytes are copied, so the path stays
    // terminated.
    ctl.copy(a.sun_path, sizeof a.sun_path - 1);
    if (connect(controlFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to the simulator's control socket");
    // A simulator that hangs must fail the test, not stall it.
    timeval tv{5, 0};
    // When the time-out strikes, readLine() stops and control() returns what had arrived, usually
    // an empty string, which a test's comparison with the expected reply then catches.
    setsockopt(controlFd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Simulator::~Simulator() {
    if (controlFd_ >= 0)
        close(controlFd_);
    // Stopped here explicitly, before the members go, so the process has ended when dir_ removes
    // the files it uses.
    proc_.reset(); // SIGTERM, wait
}

void Simulator::reloadStatus() {
    // Cleared first so that a reread replaces the old endpoints instead of adding to them.
    endpoints_.clear();
    std::istringstream in(readFile(dir_.file("status")));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string word;
        w >> word;
        if (word != "device")
            continue;
        Endpoint e;
        w >> e.serial >> e.kind;
        if (e.kind == "tcp")
            w >> e.address >> e.port;
        else
            w >> e.terminal;
        endpoints_.push_back(e);
    }
}

int Simulator::tcpPort(const std::string& serial) const {
    for (const auto& e : endpoints_)
        if (e.serial == serial && e.kind == "tcp")
            return e.port;
    throw std::runtime_error("no tcp endpoint for " + serial);
}

std::string Simulator::terminal(const std::string& serial) const {
    for (const auto& e : endpoints_)
        if (e.serial == serial && e.kind == "pty")
            return e.terminal;
    throw std::runtime_error("no pty endpoint for " + serial);
}

std::string Simulator::control(const std::string& command) {
    std::string msg = command + "\n";
    // A short write counts as a failure, since the simulator would be left with half a command.
    // Each command must be answered by one line, or later replies would be paired with the wrong
    // commands.
    if (write(controlFd_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
        throw std::runtime_error("control write failed");
    return readLine(controlFd_);
}

std::map<std::string, uint64_t> Simulator::counters(const std::string& serial) {
    std::string reply = control("counters " + serial);
    if (reply.rfind("ok ", 0) != 0)
        throw std::runtime_error("counters: " + reply);
    std::map<std::string, uint64_t> out;
    std::istringstream in(reply.substr(3));
    std::string kv;
    while (in >> kv) {
        auto eq = kv.find('=');
        // std::stoull throws on a value that does not start with a number, so counters have to be
        // numeric.
        out[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
    }
    return out;
}

std::string field(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos)
        at = line.rfind(key + "=", 0) == 0 ? size_t(0) - 1 : std::string::npos;
    if (at == std::string::npos)
        return "";
    // Skips the space, the key and the '='. In "ok state=run n=3" the key state is found at 2, so
    // its value starts at 9 and ends before the space at 12. For the last word find() returns npos
    // and substr() stops at the end of the line.
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// Failures to connect come back as text instead of an exception, so callers compare or print the
// result like any reply.
std::string controlAt(const char* environmentVariable, const std::string& command) {
    const char* path = std::getenv(environmentVariable);
    if (path == nullptr)
        return "error: not run under vellicore-usb-harness";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return "error: cannot connect";
    }
    std::string line = command + "\n";
    (void)!write(fd, line.data(), line.size());
    std::string reply = readLine(fd);
    close(fd);
    return reply;
}

} // namespace vctest
