// Buffered files over stdio with tErr results.
#include "unix_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Wraps stdio streams in records that carry their mode and a check value, and turns stdio and
// system failures into tErr codes. tFile_Open makes a record, the other record functions test it
// with sValid before touching the stream, and tFile_Close ends it. Reading and writing also depend
// on the mode, with append allowing both. tFile_Seek relies on tFile_GetSize to keep the position
// within the file. Nothing here locks a record, so threads sharing one must agree on who closes
// it.
bool sValid(const tFile* file) {
    return file != nullptr && file->check == TFILE_CHECK;
}

bool sCanRead(const tFile* file) {
    return file->mode == TFILE_MODE_READ || file->mode == TFILE_MODE_APPEND;
}

bool sCanWrite(const tFile* file) {
    return file->mode == TFILE_MODE_WRITE || file->mode == TFILE_MODE_APPEND;
}

// Looks at no more than 4097 characters: a path of 4096 passes, and a longer one is refused
// without being scanned to its end.
bool sPathTooLong(const char* path) {
    return strnlen(path, TFILE_MAX_PATH + 1) > TFILE_MAX_PATH;
}

} // namespace

bool tFile_Exists(const char* path) {
    if (path == nullptr || sPathTooLong(path)) {
        return false;
    }
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as not existing.
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

tFile* tFile_Open(const char* path, uint32_t mode) {
    // Indexed by the TFILE_MODE_* values 0, 1 and 2, so the order must match them; the mode check
    // below keeps the index in range.
    static const char* const kModes[] = {"rb", "wb", "ab+"};
    if (path == nullptr || path[0] == '\0' || sPathTooLong(path) || mode > TFILE_MODE_APPEND) {
        return nullptr;
    }
    auto* file = static_cast<tFile*>(std::calloc(1, sizeof(tFile)));
    if (file == nullptr) {
        return nullptr;
    }
    file->stream = std::fopen(path, kModes[mode]);
    if (file->stream == nullptr) {
        std::free(file);
        return nullptr;
    }
    // The C standard leaves the starting position of an append stream open, so it is set to the
    // end here. A read straight after opening finds nothing until tFile_Seek moves back.
    if (mode == TFILE_MODE_APPEND && std::fseek(file->stream, 0, SEEK_END) != 0) {
        std::fclose(file->stream);
        std::free(file);
        return nullptr;
    }
    file->mode = mode;
    // Set last, so only a fully opened record passes sValid.
    file->check = TFILE_CHECK;
    return file;
}

tErr tFile_Close(tFile** file) {
    if (file == nullptr) {
        return tErrParam;
    }
    tFile* f = *file;
    *file = nullptr;
    if (!sValid(f)) {
        return tErrParam;
    }
    // fclose writes out what is still buffered, so a full disk may first show up here as tErrIO.
    int rc = std::fclose(f->stream);
    f->check = 0;
    std::free(f);
    return rc == 0 ? tErrNone : tErrIO;
}

tErr tFile_Read(tFile* file, void* buffer, size_t length, size_t* count) {
    if (!sValid(file) || (buffer == nullptr && length > 0)) {
        return tErrParam;
    }
    if (!sCanRead(file)) {
        return tErrMode;
    }
    size_t got = length > 0 ? std::fread(buffer, 1, length, file->stream) : 0;
    if (count != nullptr) {
        *count = got;
    }
    // A short read is a success: asking for 100 bytes with 40 left gives tErrNone and a count of
    // 40, and the next call gives tErrEOF.
    return (got == 0 && length > 0) ? tErrEOF : tErrNone;
}

tErr tFile_Write(tFile* file, const void* data, size_t length, size_t* count) {
    if (!sValid(file) || (data == nullptr && length > 0)) {
        return tErrParam;
    }
    if (!sCanWrite(file)) {
        return tErrMode;
    }
    size_t put = length > 0 ? std::fwrite(data, 1, length, file->stream) : 0;
    if (count != nullptr) {
        *count = put;
    }
    // A partial write also returns tErrNone, so callers that need all bytes written compare count
    // with length.
    return (put == 0 && length > 0) ? tErrIO : tErrNone;
}

tErr tFile_GetSize(tFile* file, uint64_t* size) {
    if (!sValid(file) || size == nullptr) {
        return tErrParam;
    }
    *size = 0;
    off_t here = ftello(file->stream);
    // Seeking to the end also flushes buffered output, so bytes just written are included in the
    // size.
    if (here < 0 || fseeko(file->stream, 0, SEEK_END) != 0) {
        return tErrIO;
    }
    off_t end = ftello(file->stream);
    // The old position is put back before end is judged, so a failed ftello does not leave the
    // file at its end.
    if (fseeko(file->stream, here, SEEK_SET) != 0 || end < 0) {
        return tErrIO;
    }
    *size = static_cast<uint64_t>(end);
    return tErrNone;
}

tErr tFile_Seek(tFile* file, int64_t offset, int origin) {
    if (!sValid(file) || origin < 0 || origin > 2) {
        return tErrParam;
    }
    uint64_t size = 0;
    if (tFile_GetSize(file, &size) != tErrNone) {
        return tErrIO;
    }
    int64_t base = 0;
    if (origin == 1) {
        off_t here = ftello(file->stream);
        if (here < 0) {
            return tErrIO;
        }
        base = here;
    } else if (origin == 2) {
        base = static_cast<int64_t>(size);
    }
    // range check before moving, so a refused seek leaves the position alone
    if ((offset < 0 && base < -offset) || (offset > 0 && offset > INT64_MAX - base)) {
        return tErrRange;
    }
    int64_t target = base + offset;
    // The end itself is a valid target: in a 100-byte file 100 is accepted and 101 refused, so a
    // seek never opens a gap.
    if (target > static_cast<int64_t>(size)) {
        return tErrRange;
    }
    return fseeko(file->stream, static_cast<off_t>(target), SEEK_SET) == 0 ? tErrNone : tErrIO;
}

tErr tFile_GetPosition(tFile* file, uint64_t* position) {
    if (!sValid(file) || position == nullptr) {
        return tErrParam;
    }
    off_t here = ftello(file->stream);
    if (here < 0) {
        return tErrIO;
    }
    if (here > 0) {
        *position = static_cast<uint64_t>(here);
    }
    return tErrNone;
}

tErr tFile_ReadLine(tFile* file, char* buffer, size_t capacity, size_t* length) {
    // At least one character and the terminator must fit, and the upper limit keeps the cast to
    // int for fgets exact.
    if (!sValid(file) || buffer == nullptr || capacity < 2 || capacity > INT32_MAX ||
        length == nullptr) {
        return tErrParam;
    }
    if (!sCanRead(file)) {
        return tErrMode;
    }
    *length = 0;
    if (std::fgets(buffer, static_cast<int>(capacity), file->stream) == nullptr) {
        buffer[0] = '\0';
        return std::ferror(file->stream) ? tErrIO : tErrEOF;
    }
    *length = std::strlen(buffer);
    // With a capacity of 8, a line of ten letters gives the first 7 and tErrOverrun, and the next
    // call continues with the eighth. Six letters and a line feed also fill the buffer but end the
    // line, so that is tErrNone.
    if (*length == capacity - 1 && buffer[*length - 1] != '\n') {
        return tErrOverrun;
    }
    return tErrNone;
}

tErr tFile_SetUnbuffered(tFile* file) {
    if (!sValid(file)) {
        return tErrParam;
    }
    if (!sCanWrite(file) || std::setvbuf(file->stream, nullptr, _IONBF, 0) != 0) {
        return tErrMode;
    }
    return tErrNone;
}

tErr tFile_Printf(tFile* file, const char* format, ...) {
    if (!sValid(file) || format == nullptr) {
        return tErrParam;
    }
    if (!sCanWrite(file)) {
        return tErrMode;
    }
    va_list args;
    va_start(args, format);
    int rc = std::vfprintf(file->stream, format, args);
    va_end(args);
    return rc < 0 ? tErrIO : tErrNone;
}

tErr tFile_Delete(const char* path) {
    if (path == nullptr) {
        return tErrParam;
    }
    if (sPathTooLong(path)) {
        return tErrFileNameLength;
    }
    if (unlink(path) == 0) {
        return tErrNone;
    }
    // errno is read directly after unlink, before another call can change it.
    switch (errno) {
    case ENOENT:
        return tErrNotFound;
    case EACCES:
    case EPERM:
        return tErrPermission;
    default:
        return tErrIO;
    }
}
