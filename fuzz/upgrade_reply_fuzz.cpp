// Upgrade-entity replies from a scripted device: every packet the entity waits for is the
// next record of the input, whatever it asked. Input: a selector byte, then records of a
// length byte and that many data bytes (clipped to 28). The selector picks the exchange
// (announce; prepare a block; move a loader block; move a firmware block in pieces and
// write it). Each must end within its bounds, whatever the replies say. (The loader start
// waits out real reconnection delays and is left to the integration tests.)
#include "UpdaterEntity.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class ScriptedDevice : public UpdaterEntity::Target {
  public:
    ScriptedDevice(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    tErr sendPacket(uint8_t length, const uint8_t*) override {
        if (length > 28)
            abort();
        ++sent;
        return tErrNone;
    }
    tErr receivePacket(const uint8_t* match, uint8_t matchLength, uint8_t* length, uint8_t* data,
                       uint32_t) override {
        if (at_ >= size_)
            return tErrTimeout;
        uint8_t n = data_[at_] > 28 ? 28 : data_[at_];
        ++at_;
        if (n > size_ - at_)
            n = uint8_t(size_ - at_);
        const uint8_t* reply = data_ + at_;
        at_ += n;
        // the link's filter: a reply that does not start with the match bytes is not taken
        if (n < matchLength || std::memcmp(reply, match, matchLength) != 0)
            return tErrTimeout;
        uint8_t copy = n < *length ? n : *length;
        std::memcpy(data, reply, copy);
        *length = copy;
        return tErrNone;
    }
    tErr setUEIBytes(uint8_t, uint8_t, const uint8_t*, uint32_t) override { return next(); }
    tErr hasUEI(uint8_t, uint8_t, uint8_t, uint8_t) override { return next(); }
    tErr getProtocolFeatures(uint32_t* features) override {
        *features = 0;
        return tErrNone;
    }
    tErr enablePooledPackets(bool) override { return tErrNone; }
    bool isConnected() override { return true; }
    tErr disconnect() override { return tErrNone; }
    tErr reconnect() override { return tErrConnection; }
    tErr connectUSB(uint32_t) override { return tErrConnection; }
    unsigned sent = 0;

  private:
    tErr next() {
        if (at_ >= size_)
            return tErrTimeout;
        return data_[at_++] % 2 ? tErrNone : tErrTimeout;
    }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048)
        return 0;
    ScriptedDevice device(data + 1, size - 1);
    UpdaterEntity entity;
    entity.init(&device, 0, true, true);
    // a block: big-endian address, then 300 bytes
    std::vector<uint8_t> block(4 + 300);
    block[0] = 0x00, block[1] = 0x01, block[2] = 0x00, block[3] = 0x00;
    for (size_t i = 4; i < block.size(); ++i)
        block[i] = uint8_t(i * 7);
    switch (data[0] % 4) {
    case 0:
        entity.LoaderInit();
        break;
    case 1: {
        uint32_t blockSize = 0;
        entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, &blockSize);
        break;
    }
    case 2:
        entity.LoaderTransfer(block.data(), uint32_t(block.size()));
        break;
    default: {
        uint32_t blockSize = 1 + data[0] / 4 % 128;
        if (entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, nullptr) ==
            tErrNone)
            entity.FirmwareWrite(300);
        break;
    }
    }
    // every piece goes out a bounded number of times
    if (device.sent > 4 * (300 + 64) * UpdaterEntity::MAX_PIECE_SENDS)
        abort();
    return 0;
}
