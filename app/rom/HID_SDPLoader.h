// SDP over USB HID (hidapi on hidraw): command reports 1, data reports 2; replies are
// report 3 (security-mode word) and report 4 (64 bytes beginning with the status word).
#pragma once

#include "SDPLoader.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId)
        : vendorId(vendorId), productId(productId) {}
    ~HID_SDPLoader() override; // closes the device, then ends hidapi
    // hid_init, then opens the first device with the vendor and product ids.
    bool init() override;
    // hid_write of the whole packet, report identifier first; -1 when not open.
    int64_t writeData(const std::vector<uint8_t>& data) const override;
    // Reads reports with the time-out until none comes; report 3 adds 5 bytes, others the
    // count read. Returns the bytes appended.
    int64_t readData(std::vector<uint8_t>& data, uint32_t timeoutMs) override;
    // Exactly 70 bytes of report 3 then report 4 (their ids are checked): the little-endian
    // word at 6 + index. False for anything else.
    bool getDataFromBuffer(const std::vector<uint8_t>& data, uint32_t index,
                           uint32_t& word) override;

  private:
    hid_device_* hidDevice = nullptr;
    uint16_t vendorId;
    uint16_t productId;
    bool hidStarted = false;
};
