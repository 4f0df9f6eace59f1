/*
 * Runs the update server under lighttpd on a loopback port and drives its command-line program on
 * the same catalog. A constructor picks the port, starts the run script and returns once the
 * server responds, so a test can use url() straight away. The publish, device and recovery calls
 * run the program directly instead of going through HTTP, and they share only the catalog
 * directory with the running server. The last function builds firmware images that a test can
 * publish.
 */
#include "update_server.h"

#include "UpdateServerRequest.h"
#include "firmware_image.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace vctest {

namespace {

// A port that was free a moment ago (the kernel's choice for an ephemeral bind).
int _freePort() {
    // The address is zeroed, so the bind asks for port 0 and getsockname() tells which port the
    // kernel chose. The socket is closed again so that the server can bind that port itself.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string _program() {
    return binaryPath("update-server/update-server");
}

} // namespace

// catalog_ is built from dir_, so dir_ must stay declared first. The certificate and key reach the
// script through the environment, and tls_ switches url() to https.
UpdateServer::UpdateServer(const std::string& tlsCert, const std::string& tlsKey)
    : catalog_(dir_.file("catalog")), port_(_freePort()), tls_(true) {
    ProcessOptions opts;
    opts.env = {{"VC_UPDATE_SERVER_TLS_CERT", tlsCert}, {"VC_UPDATE_SERVER_TLS_KEY", tlsKey}};
    lighttpd_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{sourcePath("scripts/update-server-run.sh"), "fg", _program(),
                                 catalog_, std::to_string(port_), dir_.file("run")},
        dir_.file("lighttpd.log"), opts);
    // This only shows that the port accepts connections, not that the program behind it answers.
    // The logs are quoted in the exception because the directory is removed when the constructor
    // fails.
    if (!waitForTcpPort(port_, std::chrono::milliseconds(10000)))
        throw std::runtime_error(
            "https update server did not start: " + readFile(dir_.file("lighttpd.log")) +
            readFile(dir_.file("run/error.log")));
}

UpdateServer::UpdateServer(const std::map<std::string, std::string>& env)
    : catalog_(dir_.file("catalog")), port_(_freePort()) {
    ProcessOptions opts;
    opts.env = env;
    lighttpd_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{sourcePath("scripts/update-server-run.sh"), "fg", _program(),
                                 catalog_, std::to_string(port_), dir_.file("run")},
        dir_.file("lighttpd.log"), opts);
    const std::string u = url();
    // 200 tries with 50 ms between them give 10 s of waiting, plus the time the pings take. The
    // loop stops early when the process has exited, so a bad configuration is reported quickly.
    for (int i = 0; i < 200; i++) {
        if (UpdateServerRequest::ping(u.c_str()))
            return;
        if (!lighttpd_->running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("update server did not start: " + readFile(dir_.file("lighttpd.log")) +
                             readFile(dir_.file("run/error.log")));
}

// lighttpd_ is declared last and so destroyed first, which stops the server before dir_ removes
// its catalog and logs.
UpdateServer::~UpdateServer() = default;

std::unique_ptr<UpdateServer> startUpdateServerWithoutPreload() {
    const char* preload = std::getenv("LD_PRELOAD");
    // Copied because the pointer from getenv() may not outlive the unsetenv() below.
    const std::string saved = preload ? preload : "";
    unsetenv("LD_PRELOAD");
    std::unique_ptr<UpdateServer> server;
    try {
        server = std::make_unique<UpdateServer>();
    } catch (...) {
        // The variable is restored on failure too, otherwise later child processes of the test
        // would run without the preload. The environment belongs to the whole process, so no other
        // thread should use it during the start.
        if (!saved.empty())
            setenv("LD_PRELOAD", saved.c_str(), 1);
        throw;
    }
    if (!saved.empty())
        setenv("LD_PRELOAD", saved.c_str(), 1);
    return server;
}

std::string UpdateServer::requestLog() const {
    // Longer than the one-second interval of the log writer, so requests finished before this call
    // are in the file. Each call costs this delay, and a log that does not exist yet gives an
    // empty string.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string path = dir_.file("run/access.log");
    return fileExists(path) ? readFile(path) : "";
}

std::string UpdateServer::url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/cgi/u";
}

// The result is returned unchecked, so the caller has to look at exitStatus. The same holds for
// device() and recovery().
ProcessResult UpdateServer::publish(const std::string& image,
                                    const std::vector<std::string>& args) {
    std::vector<std::string> argv{_program(), "publish", catalog_, image};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
}

ProcessResult UpdateServer::device(const std::string& serial, const std::string& model,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{_program(), "device", catalog_, serial, model};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
}

ProcessResult UpdateServer::recovery(const std::vector<std::string>& words,
                                     const std::string& serial, const std::string& build) {
    // The arguments are positional: the identifier words first, then the serial number and the
    // build.
    std::vector<std::string> argv{_program(), "recovery", catalog_};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(serial);
    argv.push_back(build);
    return runProcess(argv);
}

std::string makeBird(const TempDir& dir, uint32_t build, const std::string& version,
                     const std::string& model, size_t size) {
    // File names come from the build alone: build 77 gives fw-77.bin and 77.bird. A second image
    // with the same build in the same directory replaces the first, even if its version or model
    // differs.
    const std::string firmware = dir.file("fw-" + std::to_string(build) + ".bin");
    // Seeding with the build makes the content repeatable for a given build and size, so a test
    // can generate the expected bytes again.
    writeFile(firmware, SeededBytes(build).next(size));
    const std::string image = dir.file(std::to_string(build) + ".bird");
    packBird(image, {"--build", std::to_string(build), "--version", version, "--model", model,
                     "--firmware", firmware + "@0x10000"});
    return image;
}

} // namespace vctest
