// Reading and writing UEI payloads, and telling stream packets apart.
#include "tUEI.h"

// Converts 16-bit and 32-bit values to and from big-endian bytes, and classifies packets by their
// command, option, index and last data bytes. The conversions work by shifting, so they give the
// same result on any host byte order. The stream test builds on the payload test, which is the
// negation of a fixed list of command values.
void tUEI_StoreShort(uint8_t* buffer, uint16_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
}

void tUEI_StoreInt(uint8_t* buffer, uint32_t value) {
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}

uint16_t tUEI_RetrieveShort(const uint8_t* buffer) {
    return static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
}

uint32_t tUEI_RetrieveInt(const uint8_t* buffer) {
    // Widening before the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
    return (uint32_t{buffer[0]} << 24) | (uint32_t{buffer[1]} << 16) | (uint32_t{buffer[2]} << 8) |
           uint32_t{buffer[3]};
}

// Converts big-endian words to host values in place: the bytes 00 00 01 02 become 258. Running it
// twice on a little-endian host restores the original bytes.
void tUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
    if (words == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; i++) {
        words[i] = tUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&words[i]));
    }
}

namespace {

// Guards the index dataSize - 1 at both ends, against an empty packet and a size beyond the data
// array.
bool sHasLastByte(const tPacket* packet) {
    return packet != nullptr && packet->dataSize > 0 && packet->dataSize <= TPACKET_MAX_DATA;
}

} // namespace

// The last data byte carries two values: 0x85 gives sequence 5 here and continue 1 below. A packet
// without a last byte also reads as 0.
uint8_t tUEI_getBytesSequence(const tPacket* packet) {
    return sHasLastByte(packet) ? packet->data[packet->dataSize - 1] & 0x7F : 0;
}

uint8_t tUEI_getBytesContinue(const tPacket* packet) {
    return sHasLastByte(packet) ? packet->data[packet->dataSize - 1] >> 7 : 0;
}

bool tUEI_getBytesFullPacket(const tPacket* packet) {
    return packet != nullptr && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool tUEI_isNotUEIPayload(const tPacket* packet) {
    if (packet == nullptr) {
        return false;
    }
    switch (packet->data[UEI_CMD_BYTE]) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 9:
    case 23:
    case 24:
    case 73:
    case 94:
    case 95:
    case 173:
    case 175:
        return true;
    default:
        return false;
    }
}

bool tUEI_isUEIPayload(const tPacket* packet) {
    // A null packet counts as a UEI payload here, because the negated test returns false for it.
    return !tUEI_isNotUEIPayload(packet);
}

bool tUEI_isStreamPacket(const tPacket* packet) {
    // Null is tested separately since tUEI_isUEIPayload accepts it. The option byte must have its
    // top two bits clear: 0x3F passes, 0x40 does not.
    return packet != nullptr && tUEI_isUEIPayload(packet) && packet->dataSize > 4 &&
           (packet->data[UEI_OPTION_BYTE] & 0xC0) == 0 &&
           (packet->data[UEI_INDEX_BYTE] & UEI_INDEX_STREAM_FLAG) != 0;
}
