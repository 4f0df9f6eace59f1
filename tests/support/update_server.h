// The reference update server under lighttpd on 127.0.0.1, with a fresh catalog, for tests
// that talk to a real server. Run such tests in a private network namespace.
#pragma once

#include "process.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vctest {

class UpdateServer {
  public:
    // Starts lighttpd on a free port and waits (up to 10 s) until /cgi/u answers op=hi;
    // throws std::runtime_error when it does not. `env` is added to the environment of
    // scripts/update-server-run.sh (VC_UPDATE_SERVER_CGI=1 and the like).
    explicit UpdateServer(const std::map<std::string, std::string>& env = {});
    // The same over https with the certificate chain and private key in the PEM files
    // (waits until the port accepts connections); url() then begins with https://.
    UpdateServer(const std::string& tlsCert, const std::string& tlsKey);
    ~UpdateServer();

    std::string url() const; // http://127.0.0.1:PORT/cgi/u (https:// with a certificate)
    int port() const { return port_; }
    int pid() const { return lighttpd_->pid(); } // lighttpd's, the parent of the program's
    const std::string& catalog() const { return catalog_; }
    // The server's request log so far: one line per request, its query included. The web
    // server writes the log out about once a second: this waits for that first.
    std::string requestLog() const;

    // Runs `update-server publish CATALOG IMAGE args...`; returns its result.
    ProcessResult publish(const std::string& image, const std::vector<std::string>& args = {});
    // Runs `update-server device CATALOG SERIAL MODEL args...`.
    ProcessResult device(const std::string& serial, const std::string& model,
                         const std::vector<std::string>& args = {});
    // Runs `update-server recovery CATALOG W0 W1 W2 W3 SERIAL BUILD`.
    ProcessResult recovery(const std::vector<std::string>& words, const std::string& serial,
                           const std::string& build);

  private:
    TempDir dir_;
    std::string catalog_;
    int port_ = 0;
    bool tls_ = false;
    std::unique_ptr<BackgroundProcess> lighttpd_;
};

// An UpdateServer started without LD_PRELOAD (the emulated-USB harness's library, put back
// afterwards): its programs need no emulated USB, and a sanitizer build of the server refuses
// to start behind a preload.
std::unique_ptr<UpdateServer> startUpdateServerWithoutPreload();

// Packs a BIRD image with birdtool: a descriptor with build, version and model, and one
// firmware block of `size` pseudo-random bytes (seeded by the build) at 0x10000.
// Returns the image path (inside `dir`).
std::string makeBird(const TempDir& dir, uint32_t build, const std::string& version,
                     const std::string& model, size_t size = 4096);

} // namespace vctest
