#include "tCzmq.h"

#include <czmq.h>
#include <mutex>

namespace {
std::once_flag gCzmqReady;
} // namespace

void tCzmq_Init() {
    std::call_once(gCzmqReady, [] {
        zsys_handler_set(nullptr); // a null handler keeps CZMQ away from SIGINT and SIGTERM
        zsys_init();
    });
}
