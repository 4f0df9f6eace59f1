// COBS framing over any byte transport: each packet written goes out as one frame
// (COBS of address, size, data and a CRC-8, then a 0x00 delimiter); frames read come back
// as the packet's wire bytes, and damaged frames are dropped.
#pragma once

#include <cstdint>

#include "tPacket.h"
#include "tStream.h"

#define TSTREAM_COBS_CHECK 0xC0B5
// Encoded bytes of the largest frame without its delimiter (28 data bytes).
#define TSTREAM_COBS_RECEIVE_SIZE 32
// The largest frame with its delimiter.
#define TSTREAM_COBS_FRAME_SIZE 33

// Record behind a COBS stream. The reading side (get) uses only the receive fields and the
// writing side (write) only the assembler and frame fields, so one reader and one writer
// may run at the same time without a lock.
struct tStreamCobs {
    tStreamGetProc innerGet;
    tStreamPutProc innerPut;
    tStreamWriteProc innerWrite;
    tStreamDeleteProc innerDelete;
    void* innerReference; // owned; released through innerDelete
    uint16_t check;       // TSTREAM_COBS_CHECK while valid

    // receiving side
    uint8_t receiveBuffer[TSTREAM_COBS_RECEIVE_SIZE]; // the frame being received, then its packet
    uint64_t receiveCount; // encoded bytes held; after a good frame, the packet's length
    bool packetReady;      // a decoded packet is being delivered
    uint64_t readPosition; // next byte of the decoded packet

    // sending side
    tPacket* assembler; // written bytes until they make a packet
    uint8_t frame[TSTREAM_COBS_FRAME_SIZE];
    uint64_t frameLength;

    tStreamWaitProc innerWait; // null: the inner transport cannot wait
    tStreamWakeProc innerWake; // null: the inner wait cannot be ended early
    bool damagedRun;           // receiving side: damaged frames since the last good one
};

// Wraps an inner transport given by its operations and reference; the new stream owns the
// reference (released by the inner delete when the stream is destroyed).
// Get: delivers the bytes of good frames, tErrNotReady while a frame is incomplete (and
// once more for the frame's delimiter), tErrPacket for a damaged frame; inner errors read
// as tErrNotReady. Damaged frames that follow a damaged frame, with no good frame between,
// read as tErrNotReady: a reader resynchronises on the first report, and a flood of line
// noise must not cost it an error per frame. Write: frames every complete packet among the bytes
// written; bytes of an incomplete packet wait for the next write. Put: one byte to the inner put,
// unframed. tErrParam for a null output, tErrMemory when the record cannot be had, tErrResource
// when the stream cannot be made. On failure *stream is null and the reference untouched.
tErr tStream_CreateCobsEncoding(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                                tStreamDeleteProc remove, void* reference, tStream** stream);

// Gives a COBS stream the inner transport's readiness wait, so its readers can sleep until
// bytes arrive. The stream's wait returns at once while a decoded packet is being
// delivered. tErrParam when the stream is not a COBS stream or the wait is null.
tErr tStream_CobsEncoding_SetInnerWait(tStream* stream, tStreamWaitProc innerWait);

// Gives a COBS stream the inner transport's wake, which ends the inner wait early.
// tErrParam when the stream is not a COBS stream or the wake is null.
tErr tStream_CobsEncoding_SetInnerWake(tStream* stream, tStreamWakeProc innerWake);
