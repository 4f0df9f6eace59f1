// USB side of device enumeration.
#include "discover.h"
#include "tStream.h"
#include "unix_streamusb.h"
#include "vcusb_driver.h"

namespace {

struct UsbWalk {
    ModuleFoundCallback callback;
    void* reference;
};

// One family device: its specifier lives for the callback only.
bool sOfferUSB(uint32_t serialNumber, uint16_t productId, bool* found, void* walk) {
    auto* w = static_cast<UsbWalk*>(walk);
    LinkSpecPtr spec(tLinkSpec_Create(USB));
    if (!spec) {
        return true; // out of memory: this device is skipped, the walk goes on
    }
    spec->serialNumber = serialNumber;
    spec->usbId = serialNumber;
    spec->model = productId & 0xFF;
    return w->callback(spec.get(), found, w->reference);
}

} // namespace

uint8_t tDiscovery_EnumerateUSBModules(ModuleFoundCallback callback, void* reference) {
    if (callback == nullptr) {
        return 0;
    }
    UsbWalk walk{callback, reference};
    return static_cast<uint8_t>(vcusb_enumerate_devices(sOfferUSB, &walk));
}

tErr tDiscovery_ProbeUSB(uint32_t serialNumber) {
    tStream* stream = nullptr;
    tErr err = tStream_CreateUSB(serialNumber, &stream);
    if (stream != nullptr) {
        tStream_Destroy(&stream);
    }
    return err;
}
