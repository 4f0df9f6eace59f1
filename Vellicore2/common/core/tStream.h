// Byte pipes: a table of transport operations plus a pushback buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tError.h"

#define TSTREAM_CHECK 0x4321
#define TSTREAM_PUSHBACK_STEP 512

// Transport operations. Each receives the stream's reference as its last
// argument. None of them may block for long: get returns at once.

// Reads one byte into *byte. tErrNone, tErrNotReady when no byte is available
// now, tErrEOF at the end of a finite source, or a transport error.
typedef tErr (*tStreamGetProc)(uint8_t* byte, void* reference);
// Writes one byte.
typedef tErr (*tStreamPutProc)(uint8_t byte, void* reference);
// Writes a block of `length` bytes; all of them, or an error.
typedef tErr (*tStreamWriteProc)(const uint8_t* bytes, size_t length, void* reference);
// Releases the transport and its reference; the stream calls it once.
typedef tErr (*tStreamDeleteProc)(void* reference);
// Optional: waits up to timeoutMs until get may have a byte (or an error) to
// report. tErrNone when it may, tErrNotReady when the time ran out. Lets a
// reader sleep instead of spinning on tErrNotReady; get itself stays
// non-blocking.
typedef tErr (*tStreamWaitProc)(uint32_t timeoutMs, void* reference);
// Optional, with wait: makes a wait in progress on another thread (or else the
// next wait) return tErrNone at once, so that a reader that is told to stop
// need not sit out its time-out. Safe to call while the reader waits.
typedef tErr (*tStreamWakeProc)(void* reference);

struct tStream {
    tStreamGetProc get; // null: the stream cannot be read
    tStreamPutProc put; // null together with write: cannot be written
    tStreamWriteProc write;
    tStreamDeleteProc remove; // "delete"; null: nothing to release
    void* reference;          // the transport's record, owned by the stream
    // pushback ring, touched only by the reading side
    uint8_t* buffer; // null until the first pushed-back byte
    uint64_t count;
    uint64_t capacity;
    uint64_t head;
    uint64_t tail;
    uint16_t check;       // TSTREAM_CHECK while valid
    tStreamWaitProc wait; // null: the transport cannot wait for readiness
    tStreamWakeProc wake; // null: a wait runs to its time-out
};

// New stream over the given operations (any may be null) and reference; the
// stream owns the reference from now on. Null when memory runs out.
tStream* tStream_Create(tStreamGetProc get, tStreamPutProc put, tStreamWriteProc write,
                        tStreamDeleteProc remove, void* reference);

// Installs the optional readiness wait of a transport. tErrParam when invalid.
tErr tStream_SetWait(tStream* stream, tStreamWaitProc wait);

// Installs the transport's wake for its wait. tErrParam when invalid.
tErr tStream_SetWake(tStream* stream, tStreamWakeProc wake);

// Ends a readiness wait in progress on another thread at once (or the next
// one, when none is in progress). tErrUnimplemented when the transport has no
// wake, tErrParam when invalid. Does not wait.
tErr tStream_Wake(tStream* stream);

// Releases the transport (its delete result is returned), the pushback buffer
// and the stream, and nulls the caller's pointer. tErrParam for an invalid or
// null stream (the pointer is nulled all the same).
tErr tStream_Destroy(tStream** stream);

// All-or-nothing read of `size` bytes, pushed-back bytes first. tErrNotReady
// when not all are available yet: the bytes obtained are kept for the next
// call and buffer is untouched. tErrEOF delivers the bytes before the end
// without a count. Other errors drop the bytes obtained. tErrParam for an
// invalid stream or null buffer, tErrMode without get.
tErr tStream_Read(tStream* stream, uint8_t* buffer, size_t size);

// Waits up to timeoutMs for something to read: tErrNone at once when bytes are
// pushed back, else the transport's wait result. tErrUnimplemented when the
// transport cannot wait (the caller must poll), tErrParam when invalid.
tErr tStream_WaitReadable(tStream* stream, uint32_t timeoutMs);

// Writes `length` bytes: one block write when the transport has write and
// length > 1, else put per byte (write when there is no put). tErrParam for an
// invalid stream or null bytes, tErrMode when it cannot be written.
tErr tStream_Write(tStream* stream, const uint8_t* bytes, size_t length);

// Appends one byte to the pushback buffer; reads return buffered bytes first,
// oldest first. tErrParam for a null stream, tErrMemory when the buffer
// cannot grow (the byte is dropped).
tErr tStreamBufferChar(tStream* stream, uint8_t byte);

// Copies bytes from source's get to destination's put until get fails; an end
// of file is success. tErrParam for an invalid stream, tErrMode when source
// has no get or destination no put. The source's pushback buffer is ignored.
tErr tStream_Flush(tStream* source, tStream* destination);

// Reads one record ended by the terminator bytes (not stored) or by filling
// `capacity` bytes. *length gets the record size. tErrNotReady when the record
// is not complete yet (nothing is lost: the bytes are kept for the next call),
// tErrEOF when the source ended before any byte.
tErr tStream_ReadRecord(tStream* stream, uint8_t* buffer, size_t* length, size_t capacity,
                        const uint8_t* terminator, size_t terminatorLength);

// Writes the bytes and then the terminator; stops at the first error.
tErr tStream_WriteRecord(tStream* stream, const uint8_t* bytes, size_t length,
                         const uint8_t* terminator, size_t terminatorLength);

// Reads a text ended by a zero byte (consumed), at most capacity - 1
// characters, stored zero-terminated.
tErr tStream_ReadCString(tStream* stream, char* buffer, size_t capacity);
// Writes the text and its terminating zero byte.
tErr tStream_WriteCString(tStream* stream, const char* text);

// Reads a text ended by the characters of terminator, at most capacity - 1
// characters, stored zero-terminated.
tErr tStream_ReadCStringRecord(tStream* stream, char* buffer, size_t capacity,
                               const char* terminator);
// Writes the text, then the terminator including its terminating zero byte.
tErr tStream_WriteCStringRecord(tStream* stream, const char* text, const char* terminator);

// File streams. Input: get (tErrEOF at the end) and delete. Output (created or
// truncated): put, write and delete. tErrResource when an argument is null or
// the file or stream cannot be made; *stream is then null.
tErr tStream_CreateFileInput(const char* path, tStream** stream);
tErr tStream_CreateFileOutput(const char* path, tStream** stream);
