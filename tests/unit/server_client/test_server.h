// An in-process HTTP server for the client tests: answers GET /cgi/u with whatever reply the
// test sets and remembers the request targets it saw, byte for byte.
#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class ReplyServer {
  public:
    // The route is in place before the port is bound, and the port is known before the listening
    // thread starts, so url() is valid as soon as the constructor returns.
    ReplyServer() {
        server_.Get("/cgi/u", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            targets_.push_back(req.target);
            res.status = status_;
            if (status_ == 302)
                res.set_header("Location", "/elsewhere");
            res.set_content(body_, "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop() that came before the server was running could be missed and leave join()
        // waiting.
        while (!server_.is_running())
            std::this_thread::yield();
    }
    ~ReplyServer() {
        // Ends listen_after_bind, which lets the thread finish.
        server_.stop();
        thread_.join();
    }

    // Status and body change under one lock, so a request sees both old or both new.
    void reply(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = body;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }
    std::vector<std::string> targets() {
        // The handler appends from a server thread, so callers get a copy made under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }
    // For tests that add routes; requests to those are not recorded in targets_.
    httplib::Server& server() { return server_; }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "ok\n";
    std::vector<std::string> targets_;
};

// A port on 127.0.0.1 with nothing listening (bound, never listened, so it stays unused).
class ClosedPort {
  public:
    ClosedPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address has port 0, so the system picks a free one and getsockname reports it.
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    int fd_ = -1;
    int port_ = 0;
};
