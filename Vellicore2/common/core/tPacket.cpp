// Packet records: making, copying, filling and their wire bytes.
#include "tPacket.h"

#include <cstdlib>
#include <cstring>

// Zeroed memory is already a valid empty record: index, address and dataSize of 0 are the state in
// which tPacket_AddByte expects an address byte. Only the mark has to be set.
tPacket* tPacket_Create() {
    auto* packet = static_cast<tPacket*>(std::calloc(1, sizeof(tPacket)));
    if (packet != nullptr) {
        packet->check = TPACKET_CHECK;
    }
    return packet;
}

tPacket* tPacket_CreateWithData(uint8_t address, uint8_t size, const uint8_t* data) {
    if (data == nullptr || size > TPACKET_MAX_DATA) {
        return nullptr;
    }
    tPacket* packet = tPacket_Create();
    if (packet == nullptr) {
        return nullptr;
    }
    packet->address = address;
    packet->dataSize = size;
    std::memcpy(packet->data, data, size);
    // Counts the two header bytes as taken, so tPacket_IsComplete holds at once: 3 data bytes give
    // index 5.
    packet->index = static_cast<uint8_t>(size + 2);
    return packet;
}

// Goes through tPacket_CreateWithData, so the copy counts as complete even when the source was
// still being assembled.
tPacket* tPacket_Copy(const tPacket* packet) {
    if (!tVALIDPACKET(packet) || packet->dataSize > TPACKET_MAX_DATA) {
        return nullptr;
    }
    return tPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

tErr tPacket_Destroy(tPacket** packet) {
    if (packet == nullptr || *packet == nullptr) {
        return tErrParam;
    }
    (*packet)->check = 0;
    std::free(*packet);
    *packet = nullptr;
    return tErrNone;
}

tErr tPacket_Reset(tPacket* packet) {
    if (!tVALIDPACKET(packet)) {
        return tErrParam;
    }
    packet->index = 0;
    packet->address = 0;
    packet->dataSize = 0;
    std::memset(packet->data, 0, sizeof(packet->data));
    return tErrNone;
}

// The fields themselves tell which byte is due. Bytes 0x50, 2, 7, 9 set the address, the size,
// data[0] and data[1], leaving index 4, which equals dataSize + 2. A size byte of 0 leaves
// dataSize at 0, so without a reset the next byte would be taken as a size again.
tErr tPacket_AddByte(tPacket* packet, uint8_t byte) {
    if (!tVALIDPACKET(packet)) {
        return tErrParam;
    }
    // count the byte; the index cannot wrap because it stops growing past the limit
    if (packet->index <= TPACKET_MAX_WIRE) {
        packet->index++;
    }
    if (packet->index > TPACKET_MAX_WIRE) {
        return tErrOverrun;
    }
    // address byte: 0 is never a packet start
    if (packet->address == 0) {
        if (byte == 0) {
            return tErrPacket;
        }
        packet->address = byte;
        return tErrNone;
    }
    // size byte
    if (packet->dataSize == 0) {
        // Stored even when too large, so later bytes keep failing the check below until the record
        // is reset.
        packet->dataSize = byte;
        return byte <= TPACKET_MAX_DATA ? tErrNone : tErrPacket;
    }
    // data byte
    if (packet->index > packet->dataSize + 2 || packet->dataSize > TPACKET_MAX_DATA) {
        return tErrPacket;
    }
    // The index already counts this byte and both header bytes, so the first data byte arrives at
    // index 3 and lands in data[0].
    packet->data[packet->index - 3] = byte;
    return tErrNone;
}

bool tPacket_IsComplete(const tPacket* packet) {
    return tVALIDPACKET(packet) && packet->index == packet->dataSize + 2;
}

tErr tPacket_GetBytes(const tPacket* packet, uint8_t* buffer, size_t capacity, size_t* length) {
    if (!tVALIDPACKET(packet) || buffer == nullptr || packet->dataSize > TPACKET_MAX_DATA) {
        return tErrParam;
    }
    // Sized from the declared dataSize, not from index: bytes still due in a partly assembled
    // packet come out as 0.
    size_t wire = 2u + packet->dataSize;
    if (capacity < wire) {
        return tErrOverrun;
    }
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    std::memcpy(buffer + 2, packet->data, packet->dataSize);
    if (length != nullptr) {
        *length = wire;
    }
    return tErrNone;
}

namespace {

// Shared shape of the three accessors: data byte `at` under `mask`.
tErr sGetDataByte(const tPacket* packet, uint8_t* out, unsigned at, uint8_t mask) {
    if (out == nullptr) {
        return tErrParam;
    }
    // The byte at offset 2 needs a dataSize of at least 3.
    if (!tVALIDPACKET(packet) || packet->dataSize < at + 1) {
        return tErrPacket;
    }
    *out = packet->data[at] & mask;
    return tErrNone;
}

} // namespace

tErr tPacket_GetCmd(const tPacket* packet, uint8_t* cmd) {
    return sGetDataByte(packet, cmd, 0, 0xFF);
}

tErr tPacket_GetOption(const tPacket* packet, uint8_t* option) {
    return sGetDataByte(packet, option, 1, 0x3F);
}

tErr tPacket_GetIndex(const tPacket* packet, uint8_t* index) {
    // Drops the upper three bits: 0xE5 gives 5.
    return sGetDataByte(packet, index, 2, 0x1F);
}
