// A stream that frames each packet in COBS with a CRC-8 over an inner byte stream.
#include "tStream_CobsEncoding.h"

#include <cstdlib>
#include <cstring>

#include "cobs.h"
#include "crc8.h"

namespace {

// Turns written packet bytes into COBS frames for an inner transport and received frames back into
// packet bytes. Writing feeds an assembler, and each completed packet gets a CRC, is encoded and
// leaves with a zero delimiter. Reading collects bytes up to a zero, decodes and checks the frame
// in the same buffer, then hands it out byte by byte on later calls. The operations reach their
// shared record through the stream's reference and refuse it when its check value does not match.
tStreamCobs* sRecord(void* reference) {
    auto* r = static_cast<tStreamCobs*>(reference);
    return (r != nullptr && r->check == TSTREAM_COBS_CHECK) ? r : nullptr;
}

// Checks a complete frame held in the receive buffer and keeps its packet there.
tErr sFinishFrame(tStreamCobs* r) {
    size_t decoded = cobs_decode_inplace(r->receiveBuffer, r->receiveCount);
    r->receiveCount = 0;
    // A good frame decodes to address, size, data and CRC, so its length is the size byte plus 3:
    // a size of 5 means 8 bytes, with the CRC at index 7. The length test comes first so that the
    // size and CRC bytes are read only when they were decoded.
    if (decoded <= 2 || decoded != static_cast<size_t>(r->receiveBuffer[1]) + 3 ||
        !crc8_check(r->receiveBuffer, decoded - 1, r->receiveBuffer[decoded - 1])) {
        // Only the first damaged frame of a run gives tErrPacket; the flag mutes the rest until a
        // good frame clears it.
        bool first = !r->damagedRun;
        r->damagedRun = true;
        return first ? tErrPacket : tErrNotReady;
    }
    r->damagedRun = false;
    r->receiveCount = decoded - 1; // the CRC byte is not delivered
    r->readPosition = 0;
    r->packetReady = true;
    // A good frame also returns tErrNotReady, because this call consumed the delimiter and has no
    // byte to give. The next get delivers the first packet byte.
    return tErrNotReady;
}

tErr sCobsGet(uint8_t* byte, void* reference) {
    tStreamCobs* r = sRecord(reference);
    if (r == nullptr || byte == nullptr)
        return tErrParam;

    // deliver the decoded packet
    if (r->packetReady) {
        *byte = r->receiveBuffer[r->readPosition++];
        // The buffer serves both frame and packet, so the inner transport is not read until the
        // last packet byte is out and the counters are back at 0.
        if (r->readPosition >= r->receiveCount) {
            r->packetReady = false;
            r->readPosition = 0;
            r->receiveCount = 0;
        }
        return tErrNone;
    }

    // collect the next frame
    uint8_t in = 0;
    if (r->innerGet == nullptr || r->innerGet(&in, r->innerReference) != tErrNone)
        return tErrNotReady;
    if (in != 0) {
        // Bytes beyond the buffer are dropped while the count stays at its limit; the delimiter
        // then sends the shortened frame through the usual checks.
        if (r->receiveCount < TSTREAM_COBS_RECEIVE_SIZE)
            r->receiveBuffer[r->receiveCount++] = in;
        return tErrNotReady;
    }
    if (r->receiveCount == 0)
        return tErrNotReady; // an empty frame: idle line
    return sFinishFrame(r);
}

tErr sSendFrame(tStreamCobs* r) {
    size_t length = 0;
    tErr err = tPacket_GetBytes(r->assembler, r->frame, sizeof r->frame, &length);
    // The reset comes before the error check, so the assembler starts empty for the next packet
    // whether or not this one can be sent.
    tPacket_Reset(r->assembler);
    if (err != tErrNone)
        return err;
    r->frame[length] = crc8_create(r->frame, length);
    // With 28 data bytes the packet is 30 bytes, the CRC makes 31, COBS adds one for 32, and the
    // delimiter fills the frame buffer at 33.
    length = cobs_encode_inplace(r->frame, length + 1);
    r->frame[length++] = 0;
    r->frameLength = length;
    if (r->innerWrite == nullptr)
        return tErrMode;
    return r->innerWrite(r->frame, length, r->innerReference);
}

// One call may complete several packets or none: a packet and a half sends one frame and leaves
// the half in the assembler. After a failed send the remaining bytes are still processed, and the
// first error is returned.
tErr sCobsWrite(const uint8_t* bytes, size_t length, void* reference) {
    tStreamCobs* r = sRecord(reference);
    if (r == nullptr || (bytes == nullptr && length > 0))
        return tErrParam;
    tErr result = tErrNone;
    for (size_t i = 0; i < length; ++i) {
        // A byte that cannot belong to a packet also spoils the partial packet before it:
        // start afresh rather than let the assembler lose count of the packet boundaries.
        if (tPacket_AddByte(r->assembler, bytes[i]) != tErrNone) {
            tPacket_Reset(r->assembler);
            continue;
        }
        if (!tPacket_IsComplete(r->assembler))
            continue;
        tErr err = sSendFrame(r);
        if (err != tErrNone && result == tErrNone)
            result = err;
    }
    return result;
}

// Bypasses the assembler. tStream_Write picks put for a length of 1, so such a byte reaches the
// inner transport unframed.
tErr sCobsPut(uint8_t byte, void* reference) {
    tStreamCobs* r = sRecord(reference);
    if (r == nullptr)
        return tErrParam;
    if (r->innerPut == nullptr)
        return tErrMode;
    return r->innerPut(byte, r->innerReference);
}

tErr sCobsDelete(void* reference) {
    tStreamCobs* r = sRecord(reference);
    if (r == nullptr)
        return tErrParam;
    // The inner transport is released first; its result is returned after the assembler and record
    // are freed regardless.
    tErr result = r->innerDelete ? r->innerDelete(r->innerReference) : tErrNone;
    tPacket_Destroy(&r->assembler);
    r->check = 0;
    std::free(r);
    return result;
}

tErr sCobsWait(uint32_t timeoutMs, void* reference) {
    tStreamCobs* r = sRecord(reference);
    if (r == nullptr)
        return tErrParam;
    // A decoded packet sits in this record, where the inner wait cannot see it, so asking the
    // inner transport could sleep with data ready.
    if (r->packetReady)
        return tErrNone;
    if (r->innerWait == nullptr)
        return tErrUnimplemented;
    return r->innerWait(timeoutMs, r->innerReference);
}

tErr sCobsWake(void* reference) {
    tStreamCobs* r = sRecord(reference);
    if (r == nullptr)
        return tErrParam;
    return r->innerWake != nullptr ? r->innerWake(r->innerReference) : tErrUnimplemented;
}

} // namespace

tErr tStream_CreateCobsEncoding(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                                tStreamDeleteProc remove, void* reference, tStream** stream) {
    if (stream == nullptr)
        return tErrParam;
    *stream = nullptr;
    auto* r = static_cast<tStreamCobs*>(std::calloc(1, sizeof(tStreamCobs)));
    if (r == nullptr)
        return tErrMemory;
    r->assembler = tPacket_Create();
    if (r->assembler == nullptr) {
        std::free(r);
        return tErrMemory;
    }
    r->innerGet = get;
    r->innerPut = put;
    r->innerWrite = write;
    r->innerDelete = remove;
    r->innerReference = reference;
    r->check = TSTREAM_COBS_CHECK;

    *stream = tStream_Create(sCobsGet, sCobsPut, sCobsWrite, sCobsDelete, r);
    if (*stream == nullptr) {
        // Only what was made here is released. The inner delete is not called, since the caller
        // keeps the reference on failure.
        tPacket_Destroy(&r->assembler);
        std::free(r);
        return tErrResource;
    }
    return tErrNone;
}

tErr tStream_CobsEncoding_SetInnerWait(tStream* stream, tStreamWaitProc innerWait) {
    // Comparing get with sCobsGet proves the stream was made here before its reference is treated
    // as a tStreamCobs.
    if (stream == nullptr || stream->check != TSTREAM_CHECK || stream->get != sCobsGet ||
        innerWait == nullptr)
        return tErrParam;
    tStreamCobs* r = sRecord(stream->reference);
    if (r == nullptr)
        return tErrParam;
    r->innerWait = innerWait;
    return tStream_SetWait(stream, sCobsWait);
}

tErr tStream_CobsEncoding_SetInnerWake(tStream* stream, tStreamWakeProc innerWake) {
    if (stream == nullptr || stream->check != TSTREAM_CHECK || stream->get != sCobsGet ||
        innerWake == nullptr)
        return tErrParam;
    tStreamCobs* r = sRecord(stream->reference);
    if (r == nullptr)
        return tErrParam;
    r->innerWake = innerWake;
    return tStream_SetWake(stream, sCobsWake);
}
