// Buffered files with tErr results.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tError.h"

#define TFILE_MODE_READ 0   // existing file, binary read ("rb")
#define TFILE_MODE_WRITE 1  // created or truncated, binary write ("wb")
#define TFILE_MODE_APPEND 2 // opened or created, read and append at the end ("ab+")
#define TFILE_MAX_PATH 4096
#define TFILE_CHECK 0xFEED

struct tFile {
    FILE* stream;
    uint32_t mode;
    uint16_t check; // TFILE_CHECK while valid
};

// True when the path exists and is not a directory; false for null or a path
// longer than TFILE_MAX_PATH.
bool tFile_Exists(const char* path);

// Opens path in one of the TFILE_MODE_* modes. Returns a record the caller
// closes with tFile_Close, or null for a null, empty or over-long path, an
// unknown mode, or a file that cannot be opened.
tFile* tFile_Open(const char* path, uint32_t mode);

// Closes and frees the file and nulls the caller's pointer (also on error).
// tErrParam for a null pointer or invalid record, tErrIO when the close fails.
tErr tFile_Close(tFile** file);

// Reads up to length bytes (mode read or append, else tErrMode); count gets
// the number read when given. tErrEOF when nothing could be read although
// bytes were asked for.
tErr tFile_Read(tFile* file, void* buffer, size_t length, size_t* count);

// Writes length bytes (mode write or append, else tErrMode); count gets the
// number written when given. tErrIO when nothing was written although bytes
// were given.
tErr tFile_Write(tFile* file, const void* data, size_t length, size_t* count);

// Moves to origin + offset (origin 0 start, 1 current, 2 end). tErrRange for a
// target before the start or past the end, tErrIO on system failure.
tErr tFile_Seek(tFile* file, int64_t offset, int origin);

// Size in bytes with the position restored; tErrIO (size 0) on failure.
tErr tFile_GetSize(tFile* file, uint64_t* size);

// Current position; a position of 0 leaves *position untouched. tErrIO on
// failure.
tErr tFile_GetPosition(tFile* file, uint64_t* position);

// Reads one line including its line feed into buffer, zero-terminated; length
// gets the text length. tErrEOF at end of file, tErrIO on read failure,
// tErrOverrun when the line filled the buffer without ending in a line feed
// (the buffer then holds the first capacity - 1 characters).
tErr tFile_ReadLine(tFile* file, char* buffer, size_t capacity, size_t* length);

// Switches buffering off (mode write or append); tErrMode when that fails.
tErr tFile_SetUnbuffered(tFile* file);

// Formatted output (mode write or append); tErrIO when the output fails.
tErr tFile_Printf(tFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Removes the file at path. tErrParam for null, tErrFileNameLength for an
// over-long path, tErrNotFound, tErrPermission, else tErrIO.
tErr tFile_Delete(const char* path);
