// CZMQ's process-wide set-up, and the wait for an actor's end.
#include "tCzmq.h"

#include <czmq.h>
#include <mutex>
#include <thread>

namespace {
std::once_flag gCzmqReady;
} // namespace

void tCzmq_Init() {
    std::call_once(gCzmqReady, [] {
        zsys_handler_set(nullptr); // a null handler keeps CZMQ away from SIGINT and SIGTERM
        zsys_init();
    });
}

void tCzmq_AwaitActorEnd(const std::atomic<bool>& done) {
    for (int i = 0; i < 1000 && !done.load(std::memory_order_acquire); i++) {
        std::this_thread::yield();
    }
}
