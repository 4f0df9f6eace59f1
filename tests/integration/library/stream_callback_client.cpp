// A program of the family's users, built by the test against the installed headers and
// library alone: its stream callback ends the streaming from inside, in one of three ways
// named by the first argument, against the device at 127.0.0.1:PORT.
//   disconnect   the callback disconnects the link
//   delete       the callback deletes the link
//   unregister   the callback unregisters the only stream
// Prints what it saw; exits 0 when the callback ran exactly once and the link behaved.
#include <Link.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace Tornvale::Vellicore;

namespace {

constexpr uint8_t kModule = 4, kSystem = 3, kTemperature = 27;

struct State {
    std::string mode;
    Link* link = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    tErr inside = tErrNone; // what the call made inside the callback returned
};

uint8_t onSample(const tPacket*, void* reference) {
    auto* state = static_cast<State*>(reference);
    if (state->calls.fetch_add(1) > 0)
        return 0; // a call after the stop: counted, and the check below fails
    if (state->mode == "disconnect") {
        state->inside = state->link->disconnect();
    } else if (state->mode == "delete") {
        delete state->link;
        state->link = nullptr;
    } else {
        state->inside = state->link->registerStreamCallback(kModule, kSystem, kTemperature, 0,
                                                            false, nullptr, nullptr);
    }
    // give queued samples time to pile up behind this call: none of them may run
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state->done = true;
    return 0;
}

int fail(const char* what) {
    std::printf("FAIL: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return fail("usage: stream_callback_client disconnect|delete|unregister PORT");
    State state;
    state.mode = argv[1];
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0xC001;
    inet_pton(AF_INET, "127.0.0.1", &spec.ipAddress);
    spec.ipPort = uint32_t(std::atoi(argv[2]));
    state.link = new Link(spec, "callback client");
    tEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    state.link->setConfig(config);
    if (state.link->connect() != tErrNone)
        return fail("connect");
    if (state.link->registerStreamCallback(kModule, kSystem, kTemperature, 0, true, onSample,
                                           &state) != tErrNone)
        return fail("register");
    for (int i = 0; i < 300 && !state.done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!state.done)
        return fail("no callback came");
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // samples keep coming
    std::printf("calls=%d inside=%d\n", state.calls.load(), int(state.inside));
    if (state.calls != 1)
        return fail("a callback ran after the stop");
    if (state.inside != tErrNone)
        return fail("the call inside the callback failed");
    if (state.mode == "delete")
        return state.link == nullptr ? 0 : fail("the link was not deleted");

    uint32_t value = 0;
    const tErr cached = state.link->getStreamValue(kModule, kSystem, kTemperature, 0, 0, &value);
    std::printf("cached=%d\n", int(cached));
    if (cached != tErrNotFound)
        return fail("the stream is still cached");
    if (state.mode == "disconnect") {
        if (state.link->isConnected())
            return fail("still connected");
        const tErr again = state.link->registerStreamCallback(kModule, kSystem, kTemperature, 0,
                                                              true, onSample, &state);
        std::printf("register-after=%d\n", int(again));
        if (again == tErrNone)
            return fail("registering on a disconnected link succeeded");
    } else {
        uint8_t streaming = 1;
        if (state.link->isLinkStreaming(kModule, &streaming) != tErrNone || streaming != 0)
            return fail("the device still streams");
    }
    delete state.link;
    std::printf("ok\n");
    return 0;
}
