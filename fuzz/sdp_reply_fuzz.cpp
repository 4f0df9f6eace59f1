// SDP replies from an unknown bootloader: reply extraction of both transports, and whole
// exchanges (probe, transfer, fingerprint) fed with replies taken from the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

namespace {

// Replies are input chunks: a length byte, then that many bytes.
struct InputTransport : SDPLoader_Interface {
    const uint8_t* p;
    size_t left;
    bool hidShape;
    InputTransport(const uint8_t* d, size_t n, bool hid) : p(d), left(n), hidShape(hid) {}
    bool init() override { return true; }
    int64_t writeData(const std::vector<uint8_t>& d) const override {
        return static_cast<int64_t>(d.size());
    }
    int64_t readData(std::vector<uint8_t>& d, uint32_t) override {
        if (left == 0)
            return 0;
        size_t n = *p++;
        --left;
        if (n > left)
            n = left;
        d.insert(d.end(), p, p + n);
        p += n;
        left -= n;
        return static_cast<int64_t>(n);
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& d, uint32_t index, uint32_t& w) override {
        if (hidShape)
            return HID_SDPLoader(0x1FC9, 0x0130).getDataFromBuffer(d, index, w);
        return Serial_SDPLoader("/nonexistent").getDataFromBuffer(d, index, w);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // direct extraction with every index
    std::vector<uint8_t> reply(data + 1, data + size);
    uint32_t index = data[0] % 20;
    uint32_t w = 0;
    HID_SDPLoader hid(0x1FC9, 0x0130);
    Serial_SDPLoader serial("/nonexistent");
    hid.getDataFromBuffer(reply, index, w);
    serial.getDataFromBuffer(reply, index, w);

    // exchanges
    for (bool hidShape : {false, true}) {
        SDPLoader loader;
        loader.setLoader(new InputTransport(data + 1, size - 1, hidShape));
        uint64_t fp = 0;
        loader.getFingerprint(fp);
        loader.writeLoader(std::vector<uint8_t>(data[0] * 16u, 0x5A), 0x20000000);
        loader.startLoader(0x20000400);
    }
    return 0;
}
