// Streams over a transport's operations, with their pushback buffer.
#include "tStream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tOwned.h"
#include "unix_file.h"

namespace {

// Moves bytes between callers and a transport reached through function pointers, with a ring of
// pushed-back bytes on the reading side. tStream_Read drains the ring before it asks get, and when
// the transport runs dry it puts back what it gathered, so the same read can simply be repeated.
// Record and text readers build on it one byte at a time, and their writers build on
// tStream_Write. A stream counts as valid while its check field holds TSTREAM_CHECK, set at
// creation and cleared at destruction. The last part supplies the transport operations for a
// tFile.
bool sValid(const tStream* stream) {
    return stream != nullptr && stream->check == TSTREAM_CHECK;
}

// Oldest pushed-back byte; the caller checked count > 0.
uint8_t sTakeBuffered(tStream* stream) {
    uint8_t byte = stream->buffer[stream->head];
    // The head wraps at the end of the ring: with a capacity of 512, head 511 is followed by 0.
    stream->head = (stream->head + 1) % stream->capacity;
    stream->count--;
    return byte;
}

// Appends in the given order and stops at the first failure, so the bytes before it stay buffered
// and the rest are not kept. Callers must pass the bytes in arrival order while the ring is empty,
// or later bytes would be read first.
tErr sPushBack(tStream* stream, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; i++) {
        tErr err = tStreamBufferChar(stream, bytes[i]);
        if (err != tErrNone) {
            return err;
        }
    }
    return tErrNone;
}

// Scratch space that is released on every path. Small reads (the link engine
// reads one byte per call) stay off the heap.
struct Scratch {
    uint8_t local[64];
    uint8_t* bytes;
    // The allocation can fail for n above 64, so users must test bytes for null before touching
    // it.
    explicit Scratch(size_t n)
        : bytes(n <= sizeof(local) ? local : static_cast<uint8_t*>(std::malloc(n))) {}
    ~Scratch() {
        if (bytes != local) {
            std::free(bytes);
        }
    }
    // Not copyable, because a copy would free the same block again, or point into the local array
    // of another object.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

} // namespace

tStream* tStream_Create(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                        tStreamDeleteProc remove, void* reference) {
    // The zeroed record leaves wait, wake and the ring unset; the ring is allocated on the first
    // pushed-back byte. When this fails the reference has not been touched and still belongs to
    // the caller.
    auto* stream = static_cast<tStream*>(std::calloc(1, sizeof(tStream)));
    if (stream == nullptr) {
        return nullptr;
    }
    stream->get = get;
    stream->put = put;
    stream->write = write;
    stream->remove = remove;
    stream->reference = reference;
    stream->check = TSTREAM_CHECK;
    return stream;
}

tErr tStream_SetWait(tStream* stream, tStreamWaitProc wait) {
    if (!sValid(stream)) {
        return tErrParam;
    }
    stream->wait = wait;
    return tErrNone;
}

tErr tStream_SetWake(tStream* stream, tStreamWakeProc wake) {
    if (!sValid(stream)) {
        return tErrParam;
    }
    stream->wake = wake;
    return tErrNone;
}

tErr tStream_Wake(tStream* stream) {
    if (!sValid(stream)) {
        return tErrParam;
    }
    return stream->wake != nullptr ? stream->wake(stream->reference) : tErrUnimplemented;
}

tErr tStream_Destroy(tStream** stream) {
    if (stream == nullptr) {
        return tErrParam;
    }
    tStream* s = *stream;
    *stream = nullptr;
    if (!sValid(s)) {
        return tErrParam;
    }
    // The transport goes first, while the record is still whole. Its error is only remembered, so
    // the buffer and the stream are freed even when the transport fails to close cleanly.
    tErr err = s->remove != nullptr ? s->remove(s->reference) : tErrNone;
    std::free(s->buffer);
    s->check = 0;
    std::free(s);
    return err;
}

// Gathers into scratch space and copies to the caller only on success or end of source, which is
// how buffer stays untouched on tErrNotReady. For example, with size 4, two bytes in the ring and
// one from get before it reports tErrNotReady, all three go back into the ring and the next call
// starts with them. A size of 0 succeeds without asking the transport.
tErr tStream_Read(tStream* stream, uint8_t* buffer, size_t size) {
    if (!sValid(stream) || buffer == nullptr) {
        return tErrParam;
    }
    if (stream->get == nullptr) {
        return tErrMode;
    }
    Scratch scratch(size);
    if (scratch.bytes == nullptr) {
        return tErrResource;
    }
    // gather: pushed-back bytes first, then the transport
    size_t got = 0;
    tErr err = tErrNone;
    while (got < size) {
        // Ring bytes arrived earlier than anything get can still deliver, so get must wait until
        // the ring is empty.
        if (stream->count > 0) {
            scratch.bytes[got++] = sTakeBuffered(stream);
            continue;
        }
        err = stream->get(&scratch.bytes[got], stream->reference);
        if (err != tErrNone) {
            break;
        }
        got++;
    }
    if (err == tErrNotReady) {
        // keep what arrived so the next call sees it first; the ring is empty
        // here because get is only asked once it is
        tErr pushed = sPushBack(stream, scratch.bytes, got);
        return pushed == tErrNone ? tErrNotReady : pushed;
    }
    // At the end of the source, got may be less than size; the bytes are delivered but their
    // number is not reported.
    if (err == tErrNone || err == tErrEOF) {
        std::memcpy(buffer, scratch.bytes, got);
    }
    return err;
}

tErr tStream_WaitReadable(tStream* stream, uint32_t timeoutMs) {
    if (!sValid(stream)) {
        return tErrParam;
    }
    // The transport knows nothing of pushed-back bytes and could sleep although there is something
    // to read, so the ring is checked first.
    if (stream->count > 0) {
        return tErrNone;
    }
    if (stream->wait == nullptr) {
        return tErrUnimplemented;
    }
    return stream->wait(timeoutMs, stream->reference);
}

tErr tStream_Write(tStream* stream, const uint8_t* bytes, size_t length) {
    if (!sValid(stream) || bytes == nullptr) {
        return tErrParam;
    }
    if (stream->write == nullptr && stream->put == nullptr) {
        return tErrMode;
    }
    if (length == 0) {
        return tErrNone;
    }
    // A single byte goes through put when there is one, and through write as a block of one when
    // there is not. A stream with put alone sends longer data through the loop below.
    if (stream->write != nullptr && (length > 1 || stream->put == nullptr)) {
        return stream->write(bytes, length, stream->reference);
    }
    // An error stops the loop, but the bytes before it have already been handed to the transport.
    for (size_t i = 0; i < length; i++) {
        tErr err = stream->put(bytes[i], stream->reference);
        if (err != tErrNone) {
            return err;
        }
    }
    return tErrNone;
}

tErr tStreamBufferChar(tStream* stream, uint8_t byte) {
    if (stream == nullptr) {
        return tErrParam;
    }
    if (stream->buffer == nullptr) {
        stream->buffer = static_cast<uint8_t*>(std::malloc(TSTREAM_PUSHBACK_STEP));
        if (stream->buffer == nullptr) {
            return tErrMemory;
        }
        stream->capacity = TSTREAM_PUSHBACK_STEP;
        stream->count = stream->head = stream->tail = 0;
    }
    // grow one step before the ring is full, unrolling it to start at 0
    if (stream->count >= stream->capacity - 1) {
        uint64_t grown = stream->capacity + TSTREAM_PUSHBACK_STEP;
        // The old ring stays in place until the new one is allocated, so a failure here loses the
        // new byte but none of those already held.
        auto* ring = static_cast<uint8_t*>(std::malloc(grown));
        if (ring == nullptr) {
            return tErrMemory;
        }
        for (uint64_t i = 0; i < stream->count; i++) {
            // Reading from head with wrap-around copies the bytes oldest first, so the new ring
            // can start at 0 with its tail at count.
            ring[i] = stream->buffer[(stream->head + i) % stream->capacity];
        }
        std::free(stream->buffer);
        stream->buffer = ring;
        stream->head = 0;
        stream->tail = stream->count;
        stream->capacity = grown;
    }
    stream->buffer[stream->tail] = byte;
    stream->tail = (stream->tail + 1) % stream->capacity;
    stream->count++;
    return tErrNone;
}

tErr tStream_Flush(tStream* source, tStream* destination) {
    if (!sValid(source) || !sValid(destination)) {
        return tErrParam;
    }
    if (source->get == nullptr || destination->put == nullptr) {
        return tErrMode;
    }
    for (;;) {
        uint8_t byte = 0;
        // This asks the transport directly, so tErrNotReady ends the copy like any other error
        // except the end of the source. What was copied by then stays written.
        tErr err = source->get(&byte, source->reference);
        if (err == tErrEOF) {
            return tErrNone;
        }
        if (err != tErrNone) {
            return err;
        }
        err = destination->put(byte, destination->reference);
        if (err != tErrNone) {
            return err;
        }
    }
}

// Takes bytes through tStream_Read and compares each with the next expected terminator byte. On
// tErrNotReady it gives everything back and forgets its progress, so the next call parses the
// record again from its first byte.
tErr tStream_ReadRecord(tStream* stream, uint8_t* buffer, size_t* length, size_t capacity,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!sValid(stream) || buffer == nullptr || length == nullptr || terminator == nullptr ||
        terminatorLength == 0 || capacity == 0) {
        return tErrParam;
    }
    // The record, and every byte taken in arrival order (terminator bytes
    // included), so that an incomplete record can be given back unchanged.
    std::vector<uint8_t> record;
    std::vector<uint8_t> taken;
    try {
        record.reserve(capacity);
        // Taken holds fewer than capacity stored bytes plus the terminator bytes matched so far,
        // so with both reservations made here no push_back in the loop has to allocate.
        taken.reserve(capacity + terminatorLength);
    } catch (...) {
        return tErrResource;
    }
    *length = 0;
    size_t matched = 0;
    for (;;) {
        uint8_t byte = 0;
        tErr err = tStream_Read(stream, &byte, 1);
        if (err == tErrNotReady) {
            // A one-byte read reports tErrNotReady only once the ring is empty, so these bytes go
            // back ahead of whatever arrives later.
            tErr pushed = sPushBack(stream, taken.data(), taken.size());
            return pushed == tErrNone ? tErrNotReady : pushed;
        }
        if (err == tErrEOF) {
            // Bytes left at the end of the source form a last record without a terminator. If only
            // terminator bytes were matched, the record is empty and the end is reported instead.
            if (record.empty()) {
                return tErrEOF;
            }
            break;
        }
        if (err != tErrNone) {
            return err;
        }
        taken.push_back(byte);
        // the match only moves forward: a stray byte between terminator bytes
        // is stored and the match goes on
        if (byte == terminator[matched]) {
            if (++matched == terminatorLength) {
                break;
            }
            continue;
        }
        record.push_back(byte);
        // A full record ends here without looking for its terminator, which stays in the stream
        // for the next read.
        if (record.size() == capacity) {
            break;
        }
    }
    std::memcpy(buffer, record.data(), record.size());
    *length = record.size();
    return tErrNone;
}

tErr tStream_WriteRecord(tStream* stream, const uint8_t* bytes, size_t length,
                         const uint8_t* terminator, size_t terminatorLength) {
    if (!sValid(stream) || bytes == nullptr || terminator == nullptr || terminatorLength == 0) {
        return tErrParam;
    }
    // Data and terminator are separate writes to the transport. An empty record sends just the
    // terminator.
    tErr err = tStream_Write(stream, bytes, length);
    if (err != tErrNone) {
        return err;
    }
    return tStream_Write(stream, terminator, terminatorLength);
}

tErr tStream_ReadCString(tStream* stream, char* buffer, size_t capacity) {
    static const uint8_t kZero = 0;
    // One place is kept for the closing zero, and tStream_ReadRecord refuses a capacity of 0,
    // hence the minimum of 2.
    if (buffer == nullptr || capacity < 2) {
        return tErrParam;
    }
    size_t length = 0;
    tErr err = tStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, capacity - 1,
                                  &kZero, 1);
    // On an error, tErrNotReady included, the caller gets an empty string rather than leftover
    // buffer contents.
    buffer[err == tErrNone ? length : 0] = '\0';
    return err;
}

tErr tStream_WriteCString(tStream* stream, const char* text) {
    if (text == nullptr) {
        return tErrParam;
    }
    return tStream_Write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1);
}

tErr tStream_ReadCStringRecord(tStream* stream, char* buffer, size_t capacity,
                               const char* terminator) {
    if (buffer == nullptr || capacity < 2 || terminator == nullptr) {
        return tErrParam;
    }
    size_t length = 0;
    // An empty terminator has length 0, which tStream_ReadRecord rejects with tErrParam.
    tErr err =
        tStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, capacity - 1,
                           reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator));
    buffer[err == tErrNone ? length : 0] = '\0';
    return err;
}

tErr tStream_WriteCStringRecord(tStream* stream, const char* text, const char* terminator) {
    if (text == nullptr || terminator == nullptr) {
        return tErrParam;
    }
    return tStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator),
                               std::strlen(terminator) + 1);
}

// File transport: the reference is a tFile.
namespace {

tErr sFileGet(uint8_t* byte, void* reference) {
    return tFile_Read(static_cast<tFile*>(reference), byte, 1, nullptr);
}

tErr sFilePut(uint8_t byte, void* reference) {
    return tFile_Write(static_cast<tFile*>(reference), &byte, 1, nullptr);
}

tErr sFileWrite(const uint8_t* bytes, size_t length, void* reference) {
    size_t written = 0;
    tErr err = tFile_Write(static_cast<tFile*>(reference), bytes, length, &written);
    // The write operation promises all bytes or an error, so a short count without an error is
    // turned into tErrIO.
    return (err == tErrNone && written != length) ? tErrIO : err;
}

tErr sFileDelete(void* reference) {
    auto* file = static_cast<tFile*>(reference);
    return tFile_Close(&file);
}

tErr sCreateFileStream(const char* path, tStream** stream, uint32_t mode) {
    if (stream == nullptr) {
        return tErrResource;
    }
    *stream = nullptr;
    if (path == nullptr) {
        return tErrResource;
    }
    FilePtr file(tFile_Open(path, mode));
    if (!file) {
        return tErrResource;
    }
    // The mode decides the direction: an input stream has no put or write and an output stream no
    // get, so use in the wrong direction gives tErrMode.
    bool input = mode == TFILE_MODE_READ;
    *stream = tStream_Create(input ? sFileGet : nullptr, input ? nullptr : sFilePut,
                             input ? nullptr : sFileWrite, sFileDelete, file.get());
    if (*stream == nullptr) {
        return tErrResource;
    }
    // Ownership passes only after the stream exists; until then FilePtr holds the file for the
    // early return above.
    file.release(); // the stream's now
    return tErrNone;
}

} // namespace

tErr tStream_CreateFileInput(const char* path, tStream** stream) {
    return sCreateFileStream(path, stream, TFILE_MODE_READ);
}

tErr tStream_CreateFileOutput(const char* path, tStream** stream) {
    return sCreateFileStream(path, stream, TFILE_MODE_WRITE);
}
