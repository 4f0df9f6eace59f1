// The process-wide libusb context: made on first use, ended on request.
#include "Vellicore-C.h"

#include <libusb.h>
#include <mutex>

namespace {

std::mutex gContextLock;
libusb_context* gContext = nullptr; // guarded by gContextLock

} // namespace

libusb_context* Vellicore_libusb_context() {
    std::lock_guard<std::mutex> hold(gContextLock);
    if (gContext == nullptr && libusb_init(&gContext) != LIBUSB_SUCCESS) {
        gContext = nullptr;
    }
    return gContext;
}

libusb_context* Vellicore_libusb_init() {
    return Vellicore_libusb_context();
}

void Vellicore_libusb_exit() {
    std::lock_guard<std::mutex> hold(gContextLock);
    if (gContext != nullptr) {
        libusb_exit(gContext);
        gContext = nullptr;
    }
}
