// SDP over USB HID through hidapi: reports out, the two replies back with a time-out.
#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include "Log.h"

HID_SDPLoader::~HID_SDPLoader() {
    if (hidDevice != nullptr)
        hid_close(hidDevice);
    if (hidStarted)
        hid_exit();
}

bool HID_SDPLoader::init() {
    if (hid_init() != 0)
        return false;
    hidStarted = true;
    hidDevice = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(hidDevice));
    return hidDevice != nullptr;
}

int64_t HID_SDPLoader::writeData(const std::vector<uint8_t>& data) const {
    if (hidDevice == nullptr)
        return -1;
    return hid_write(hidDevice, data.data(), data.size());
}

int64_t HID_SDPLoader::readData(std::vector<uint8_t>& data, uint32_t timeoutMs) {
    if (hidDevice == nullptr)
        return 0;
    int64_t total = 0;
    // a device that keeps sending cannot hold us: at most 64 reports per call
    for (int reports = 0; reports < 64; ++reports) {
        uint8_t buffer[65];
        int n = hid_read_timeout(hidDevice, buffer, sizeof buffer, static_cast<int>(timeoutMs));
        if (n <= 0)
            break;
        int keep = buffer[0] == 3 ? 5 : n;
        if (keep > n)
            keep = n;
        data.insert(data.end(), buffer, buffer + keep);
        total += keep;
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& data, uint32_t index,
                                      uint32_t& word) {
    // report 3 (the security-mode word), then report 4: replies with other report ids are
    // not the answer
    if (data.size() != 70 || index > 15 || data[0] != 3 || data[5] != 4)
        return false;
    size_t at = 6 + index;
    word |= static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
            static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    return true;
}
