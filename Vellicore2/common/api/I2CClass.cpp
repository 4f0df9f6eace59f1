// I2C bus transfers packed into the I2C entity's UEI records.
#include "I2CClass.h"

#include <algorithm>
#include <cstring>

#include "tPacket.h"

namespace Tornvale::Vellicore {

namespace {
constexpr uint8_t kI2CClass = 8;
// A write places five bytes ahead of the payload, so 23 data bytes make 28 packet bytes.
constexpr uint8_t kMaxTransfer = 23;
// Position of the status in a reply's data; a reply needs at least five bytes to contain it.
constexpr uint8_t kStatusByte = 4;

// The code of a status byte with its error flag set; one without a code is tErrUnknown,
// never success.
tErr sStatusError(uint8_t status) {
    // 0x85 gives code 5, and 0x80 gives tErrUnknown.
    return (status & 0x7F) != 0 ? static_cast<tErr>(status & 0x7F) : tErrUnknown;
}
} // namespace

void I2CClass::init(Module* module, uint8_t index) {
    EntityClass::init(module, kI2CClass, index);
}

tErr I2CClass::transfer(const uint8_t* request, uint8_t requestLength, uint8_t matchLength,
                        uint8_t* reply, uint8_t* replyLength) {
    // The first byte travels as the command and the rest as data; the link joins them again, so
    // the start of request can also serve as the match.
    tErr err = sendPacket(request[0], uint8_t(requestLength - 1), request + 1);
    if (err != tErrNone) {
        return err;
    }
    *replyLength = matchLength;
    err = receivePacket(request, replyLength, reply);
    if (err != tErrNone) {
        return err;
    }
    if (*replyLength <= kStatusByte) {
        return tErrPacket;
    }
    if ((reply[kStatusByte] & 0x80) != 0) {
        return sStatusError(reply[kStatusByte]);
    }
    return tErrNone;
}

tErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > kMaxTransfer) {
        return tErrSize;
    }
    if (buffer == nullptr && length != 0) {
        return tErrParam;
    }
    // Bit 0 of the address marks a read. The match covers three bytes and stops before length,
    // because the reply has its own count there.
    const uint8_t request[] = {kI2CClass, getIndex(), uint8_t(address | 1), length, speed};
    uint8_t reply[TPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    tErr err = transfer(request, sizeof request, 3, reply, &replyLength);
    if (err != tErrNone) {
        return err;
    }
    // The smallest of claimed, requested and actually received bytes. A 9-byte reply yields at
    // most 4. transfer has ensured at least 5 bytes, so the subtraction cannot wrap.
    uint8_t count = std::min<uint8_t>({reply[3], length, uint8_t(replyLength - 5)});
    memcpy(buffer, reply + 5, count);
    return tErrNone;
}

tErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kMaxTransfer) {
        return tErrSize;
    }
    if (data == nullptr && length != 0) {
        return tErrParam;
    }
    uint8_t request[TPACKET_MAX_DATA] = {kI2CClass, getIndex(), address, length, speed};
    if (length != 0) {
        memcpy(request + 5, data, length);
    }
    // The reply is matched with 0 in the fourth byte, where the request has its length. transfer
    // matches on the request itself, so it cannot be used here.
    const uint8_t match[] = {kI2CClass, getIndex(), address, 0};
    uint8_t reply[TPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    // Five leading bytes less the command byte, plus the payload.
    tErr err = sendPacket(request[0], uint8_t(length + 4), request + 1);
    if (err != tErrNone) {
        return err;
    }
    replyLength = sizeof match;
    err = receivePacket(match, &replyLength, reply);
    if (err != tErrNone) {
        return err;
    }
    if (replyLength <= kStatusByte) {
        return tErrPacket;
    }
    return (reply[kStatusByte] & 0x80) != 0 ? sStatusError(reply[kStatusByte]) : tErrNone;
}

tErr I2CClass::setPullup(bool enable) {
    // The first three bytes are the match, so the enable value is not compared with the reply.
    const uint8_t request[] = {kI2CClass, getIndex(), 1, uint8_t(enable ? 1 : 0)};
    uint8_t reply[TPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    return transfer(request, sizeof request, 3, reply, &replyLength);
}

// Changes only the stored value; nothing is sent until the next read or write.
tErr I2CClass::setSpeed(uint8_t value) {
    if (value > 3) {
        return tErrParam;
    }
    speed = value;
    return tErrNone;
}

tErr I2CClass::getSpeed(uint8_t* value) {
    if (value == nullptr) {
        return tErrParam;
    }
    *value = speed;
    return tErrNone;
}

} // namespace Tornvale::Vellicore
