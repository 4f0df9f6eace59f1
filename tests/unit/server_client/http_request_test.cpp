/*
 * Runs HTTPRequest::GET against servers inside the test process and checks what it sends, what it
 * hands back and when it throws. Error and redirect statuses come back as a normal HTTPResponse
 * with their body, while a transfer that breaks down ends in std::runtime_error. Most cases use
 * the /cgi/u route of ReplyServer, and the chunked and endless replies add a route of their own to
 * it. The stalled case needs a reply that stops halfway, so it speaks HTTP over a plain socket.
 */
#include "HTTPRequest.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace {

using Params = std::map<std::string, std::string>;

// The parameters sit in a std::map, which is what sorts them by key. Each pair is followed by "&",
// the last one too. Values are sent as given: the "%20" in fp arrives unchanged and is not escaped
// a second time.
TEST(HTTPRequest, QueryStringIsKeySortedWithTrailingAmpersand) {
    struct Case {
        Params params;
        std::string target; // what the server must see after the host
    };
    const Case cases[] = {
        {{}, "/cgi/u"}, // no "?" at all
        {{{"sn", "0000ABCD"}, {"op", "qu"}}, "/cgi/u?op=qu&sn=0000ABCD&"},
        {{{"op", "hi"}, {"rv", "2"}}, "/cgi/u?op=hi&rv=2&"},
        {{{"op", "fix"}, {"fp", "00000001%2000000002"}, {"brief", "true"}},
         "/cgi/u?brief=true&fp=00000001%2000000002&op=fix&"},
    };
    ReplyServer server;
    for (const auto& c : cases) {
        Params params = c.params;
        HTTPResponse r = HTTPRequest::GET(server.url().c_str(), params);
        // The URL already ends in "/cgi/u", so the first six characters of the target are cut off
        // and just the query is appended.
        EXPECT_EQ(r.get_request(), server.url() + c.target.substr(6)) << c.target;
        ASSERT_FALSE(server.targets().empty());
        EXPECT_EQ(server.targets().back(), c.target);
        EXPECT_EQ(r.get_status(), 200);
        EXPECT_STREQ(r.get_response(), "ok\n");
    }
}

TEST(HTTPRequest, ErrorStatusesComeBackWithTheirBody) {
    struct Case {
        int status;
        std::string body;
    };
    // For 302 the server also sends a Location without a route behind it, so a client that
    // followed it would not come back with 302 and this body.
    const Case cases[] = {{404, "not here\n"}, {302, "ok\n"}, {500, "boom"}};
    ReplyServer server;
    for (const auto& c : cases) {
        server.reply(c.status, c.body);
        Params none;
        HTTPResponse r = HTTPRequest::GET(server.url().c_str(), none);
        EXPECT_EQ(r.get_status(), c.status); // redirects are not followed
        EXPECT_EQ(std::string(r.get_response()), c.body);
    }
}

TEST(HTTPRequest, BodyInSeveralChunksIsJoinedInOrder) {
    ReplyServer server;
    // The 70000-byte piece is larger than what libcurl passes to a write callback at once by
    // default, so the body has to be put together from several calls.
    const std::vector<std::string> chunks = {"ok\n", "1234\n", std::string(70000, 'A'), "\nend"};
    server.server().Get("/chunks", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            for (const auto& c : chunks) {
                sink.write(c.data(), c.size());
                // The pause keeps the pieces from going out in one burst.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            sink.done();
            return offset == 0;
        });
    });
    std::string expected;
    for (const auto& c : chunks)
        expected += c;
    Params none;
    // Cuts the six characters of "/cgi/u" off the URL to reach another route on the same server.
    const std::string url = server.url().substr(0, server.url().size() - 6) + "/chunks";
    HTTPResponse r = HTTPRequest::GET(url.c_str(), none);
    EXPECT_EQ(r.get_status(), 200);
    EXPECT_EQ(std::string(r.get_response()), expected);
}

TEST(HTTPRequest, TransportFailuresThrowWithLibcurlText) {
    ClosedPort closed;
    Params none;
    try {
        HTTPRequest::GET(closed.url().c_str(), none);
        FAIL() << "no exception for a refused connection";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
    }
    // The scheme is unknown to libcurl, so this fails before any connection is tried.
    EXPECT_THROW(HTTPRequest::GET("nothing://at all", none), std::runtime_error);
}

// The body has no end, so the client itself must give up. Once it closes the connection,
// sink.write returns false and the provider stops as well.
TEST(HTTPRequest, RunawayReplyEndsWithAnError) {
    ReplyServer server;
    server.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            static const std::string block(1 << 20, 'x');
            // one block per call, for as long as the client keeps reading
            return sink.write(block.data(), block.size());
        });
    });
    Params none;
    const std::string url = server.url().substr(0, server.url().size() - 6) + "/huge";
    EXPECT_THROW(HTTPRequest::GET(url.c_str(), none), std::runtime_error);
}

// A server that sends its headers and the start of a body, then goes silent.
class StallingServer {
  public:
    // Port 0 lets the system pick a free port, which getsockname then reads back. The socket
    // listens before the thread starts, so a client can connect even if accept has not been
    // reached yet.
    StallingServer() {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listen_, 1);
        thread_ = std::thread([this] {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0)
                return;
            char buf[4096];
            std::string request;
            // A request may come in several reads; the blank line marks the end of its headers.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            // Announces 1000 bytes but sends 3, which leaves the client waiting for the other 997.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nok\n";
            (void)!write(fd, head.data(), head.size());
            // hold the connection open until the client gives up
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
        });
    }
    // The shutdown wakes a thread still blocked in accept, so join can return. The descriptor is
    // closed after the join, when the thread no longer uses it.
    ~StallingServer() {
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HTTPRequest, StalledServerEndsWithinTheLowSpeedTimeout) {
    StallingServer server;
    Params params{{"op", "hi"}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(HTTPRequest::GET(server.url().c_str(), params), std::runtime_error);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the time-out ended the request and not some early error; the one
    // second less allows for coarse timing. The upper bound leaves 8 seconds for a slow machine.
    EXPECT_GE(elapsed, std::chrono::seconds(HTTPRequest::kLowSpeedTimeSeconds - 1));
    EXPECT_LE(elapsed, std::chrono::seconds(HTTPRequest::kLowSpeedTimeSeconds + 8));
}

} // namespace
