// USB side of device enumeration.
#include "discover.h"

// The libusb walk (vendor id, product ids below 0x8000, 8-character serial strings)
// belongs with the USB transport and its shared libusb context; until that lands no USB
// device is reported.
uint8_t tDiscovery_EnumerateUSBModules(ModuleFoundCallback callback, void* reference) {
    (void)callback;
    (void)reference;
    return 0;
}
