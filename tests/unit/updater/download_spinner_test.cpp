// The download's worker and spinner, against an in-process server that takes its time.
#include "Updater.h"
#include "process.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what the operation showed, in order.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    // Frames and stops go into the same list as the messages, so the test can check their order
    // against each other. A null label is recorded as empty text.
    void update_spinner(bool on, const char* label) override {
        events.push_back(std::string(on ? "spin " : "stop ") + (label ? label : ""));
    }
    void info_message(const char* text) override { events.push_back(std::string("I ") + text); }
    void error_message(const char* text) override { events.push_back(std::string("E ") + text); }
    std::vector<std::string> events;
};

// Answers the download's requests; the image request after `delay`, with `birdReply`.
class SlowServer {
  public:
    // The handler runs on the server's side long after this constructor has returned, so it
    // captures the delay and the reply by value. An op without its own branch gets a bare "ok".
    SlowServer(std::chrono::milliseconds delay, std::string birdReply) {
        server_.Get("/cgi/u", [=](const httplib::Request& req, httplib::Response& res) {
            const std::string op = req.get_param_value("op");
            std::string body = "ok\n";
            if (op == "qu")
                body = "ok\n77\nfw\n";
            if (op == "builds")
                body = "ok\n77;1.0.0\n";
            if (op == "bird") {
                std::this_thread::sleep_for(delay);
                body = birdReply;
            }
            res.set_content(body, "text/plain");
        });
        // Binding happens before the thread starts, so port_ is already set when url() is called.
        // The loop below then holds the constructor until the server is running.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::yield();
    }
    ~SlowServer() {
        // stop() makes listen_after_bind return; joining first would wait forever.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Both replies come after the same delay but fail differently: one is accepted by the server with
// content that does not decode, the other is an error line. Each must return 0 and show exactly
// one message after the spinner stops.
TEST(DownloadFirmware, SpinnerTurnsEvery100msWhileTheWorkerWaits) {
    struct Case {
        std::chrono::milliseconds delay;
        std::string birdReply;
        std::vector<std::string> after; // messages after the spinner stopped
    };
    const Case cases[] = {
        {std::chrono::milliseconds(700),
         "ok\nnot base64!\n",
         {"E Failed to retrieve a valid BIRD file"}},
        {std::chrono::milliseconds(700),
         "error: unknown build\n",
         {"E Download failed"}}, // and nothing after it
    };
    for (const auto& c : cases) {
        SlowServer server(c.delay, c.birdReply);
        vctest::TempDir dir;
        RecordingDisplay display;
        Updater updater(server.url(), dir.file("updater"), display);
        EXPECT_EQ(updater.Download_Firmware(0x1234, "", false, false), 0u);

        // messages, then spinner frames, one stop, then the outcome
        auto& ev = display.events;
        // The first frame splits the record in two: the messages before it are compared as a
        // whole, and the frames are counted from here on.
        const auto first = std::find(ev.begin(), ev.end(), "spin Downloading");
        ASSERT_NE(first, ev.end());
        EXPECT_EQ(
            std::vector<std::string>(ev.begin(), first),
            (std::vector<std::string>{"I Retrieving build 77", "I Validating build 77 with server",
                                      "I Build 77 is valid"}));
        // The count runs to the end of the record and not just to the stop, so a late frame is
        // included. The later comparison with the stop's distance then fails: 8 frames need the
        // stop at offset 8.
        const auto frames = std::count(first, ev.end(), std::string("spin Downloading"));
        // one frame at once, then one per 100 ms wait: about 8 for 700 ms
        EXPECT_GE(frames, 6);
        EXPECT_LE(frames, 10);
        const auto stop = std::find(first, ev.end(), "stop Downloading");
        ASSERT_NE(stop, ev.end());
        EXPECT_EQ(stop - first, frames) << "all frames come before the stop";
        // Comparing all that follows the stop also catches a second stop or an extra message.
        EXPECT_EQ(std::vector<std::string>(stop + 1, ev.end()), c.after);
    }
}

} // namespace
