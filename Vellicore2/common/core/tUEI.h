// Byte layout of UEI payloads: command, option, index, big-endian value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tPacket.h"

// Positions and flag bits inside a UEI packet's data bytes.
#define UEI_CMD_BYTE 0
#define UEI_OPTION_BYTE 1
#define UEI_INDEX_BYTE 2
#define UEI_VALUE_BYTE 3
#define UEI_OPTION_MASK 0x3F
#define UEI_INDEX_MASK 0x1F
#define UEI_INDEX_STREAM_FLAG 0x40
#define UEI_INDEX_ERROR_FLAG 0x80

// Request flags: a get sets UEI_OPTION_GET_FLAG, a set UEI_OPTION_SET_FLAG, and
// both mark the index with UEI_INDEX_REQUEST_FLAG. The device's reply repeats
// the command and the option (0xC0 for sets) and the index's low 5 bits.
#define UEI_OPTION_GET_FLAG 0x40
#define UEI_OPTION_SET_FLAG 0x80
#define UEI_INDEX_REQUEST_FLAG 0x20

// Commands that carry no UEI payload and that the host sends or answers.
#define UEI_CMD_HEARTBEAT 0x00 // device beat; answered with beat + 2
#define UEI_CMD_STORE_SLOT 0x04
#define UEI_CMD_ECHO 0x17 // answered with the same data
#define UEI_CMD_MODULE_INFO 0x49
#define UEI_CMD_FACTORY_DATA 0x5E
#define UEI_CMD_UPGRADE 0x5F

// Big-endian stores and loads; the buffer holds at least 2 or 4 bytes.
void tUEI_StoreShort(uint8_t* buffer, uint16_t value);
void tUEI_StoreInt(uint8_t* buffer, uint32_t value);
uint16_t tUEI_RetrieveShort(const uint8_t* buffer);
uint32_t tUEI_RetrieveInt(const uint8_t* buffer);

// Converts `count` words in place from big-endian byte order to host order.
void tUEI_ModifyIntBuffer(uint32_t* words, size_t count);

// Sequence byte of a bytes transfer (the packet's last data byte): bits 0..6
// give the sequence number, bit 7 (returned as 0 or 1) says more packets
// follow. Both give 0 for a null or empty packet.
uint8_t tUEI_getBytesSequence(const tPacket* packet);
uint8_t tUEI_getBytesContinue(const tPacket* packet);

// True for a full packet of a bytes transfer (27 or 28 data bytes).
bool tUEI_getBytesFullPacket(const tPacket* packet);

// True when data byte 0 is a command without UEI payload (heartbeat and the
// other link-level commands). False for a null packet.
bool tUEI_isNotUEIPayload(const tPacket* packet);
// Negation of tUEI_isNotUEIPayload (so true for a null packet).
bool tUEI_isUEIPayload(const tPacket* packet);

// True for a stream packet: a UEI packet of more than 4 data bytes whose
// option flags are clear and whose index carries the stream flag.
bool tUEI_isStreamPacket(const tPacket* packet);
