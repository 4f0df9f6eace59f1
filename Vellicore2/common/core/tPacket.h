// One device packet: the record that holds it and its byte form on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tError.h"

#define TPACKET_MAX_DATA 28
// Address, size byte and the largest data part.
#define TPACKET_MAX_WIRE (TPACKET_MAX_DATA + 2)
#define TPACKET_CHECK 0xBEEF

// Reserved odd addresses, sent by the host only. The device answers an address
// query with an empty packet from its module address; the route packet carries
// one data byte (1 on, 0 off) and is not answered.
#define TPACKET_ADDRESS_QUERY 0xAD
#define TPACKET_ADDRESS_ROUTE 0xAF

// A packet while it is assembled, queued or inspected. On the wire it is
// address, dataSize, data[0..dataSize).
struct tPacket {
    uint16_t check;                 // TPACKET_CHECK while valid
    uint8_t index;                  // wire bytes taken so far, header included
    uint8_t address;                // 0 until received
    uint8_t dataSize;               // 0..TPACKET_MAX_DATA
    uint8_t data[TPACKET_MAX_DATA]; // bytes beyond dataSize are 0
};

// True for a non-null record carrying the validity mark.
inline bool tVALIDPACKET(const tPacket* packet) {
    return packet != nullptr && packet->check == TPACKET_CHECK;
}

// New empty record owned by the caller (release with tPacket_Destroy); null
// when memory runs out.
tPacket* tPacket_Create();

// New complete record with a copy of `size` bytes of `data`; null when data is
// null or size exceeds TPACKET_MAX_DATA. The address is taken as given.
tPacket* tPacket_CreateWithData(uint8_t address, uint8_t size, const uint8_t* data);

// New complete record with the same address, size and data; null for an
// invalid packet.
tPacket* tPacket_Copy(const tPacket* packet);

// Frees *packet and nulls the caller's pointer. tErrParam when either pointer
// is null.
tErr tPacket_Destroy(tPacket** packet);

// Empties the record (index, address, size, data). tErrParam when invalid.
tErr tPacket_Reset(tPacket* packet);

// Appends one received wire byte. tErrPacket for a framing fault (address 0,
// size above 28, a byte past the end), tErrOverrun past 30 bytes, tErrParam
// for an invalid record. The caller checks tPacket_IsComplete after every
// byte and resets the record once it is complete or after a fault.
tErr tPacket_AddByte(tPacket* packet, uint8_t byte);

// True when the packet is valid and all of its declared bytes are in.
bool tPacket_IsComplete(const tPacket* packet);

// Writes the wire form into buffer and, when length is given, stores its size
// (2 + dataSize). tErrParam for an invalid packet or null buffer, tErrOverrun
// when capacity is too small.
tErr tPacket_GetBytes(const tPacket* packet, uint8_t* buffer, size_t capacity, size_t* length);

// Data byte 0 (command), byte 1 masked to 6 bits (option) and byte 2 masked to
// 5 bits (entity index). tErrParam for a null output, tErrPacket for an
// invalid packet or one too short to hold the byte.
tErr tPacket_GetCmd(const tPacket* packet, uint8_t* cmd);
tErr tPacket_GetOption(const tPacket* packet, uint8_t* option);
tErr tPacket_GetIndex(const tPacket* packet, uint8_t* index);
