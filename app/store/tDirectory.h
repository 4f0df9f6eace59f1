// Directory helpers of the tool: home directory, creating directory trees, listing, and
// joining paths into caller buffers. Plain functions with tErr results, no global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "tError.h"

// One entry handed to a listing callback.
struct tDirectoryListData {
    const char* entryPath; // directory path joined with the entry name; valid during the call only
    uint32_t fileSize;     // low 32 bits of the entry's size
    uint32_t isDirectory;  // 1 for a directory, else 0
};

// Listing callback: return true to go on, false to stop the listing.
typedef bool (*tDirectoryListCallback)(const tDirectoryListData* entry, void* context);

// Copies the current user's home directory into buffer (at most size bytes, terminator
// included): the password database entry, else a non-empty HOME. Returns tErrNone;
// tErrParam for a null buffer or size 0; tErrNotFound when neither source names a home
// (buffer left empty); tErrOverrun when the home does not fit (buffer left empty).
tErr tDirectory_GetHomeDirectory(char* buffer, size_t size);

// Makes sure path names a directory, creating it and every missing parent with mode.
// Returns tErrNone when the directory exists afterwards; tErrParam for a null or empty
// path; tErrPermission when a directory cannot be created or the path (or one of its
// parents) exists as something other than a directory.
tErr tDirectory_Ensure(const char* path, mode_t mode);

// True when path is non-null and names an existing directory (symbolic links followed).
bool tDirectory_Exists(const char* path);

// Calls callback for each entry of the directory, "." and ".." included, in the order the
// system returns them, until it returns false. Entries whose status cannot be read, or
// whose joined path exceeds 2047 characters, are skipped. Returns tErrNone; tErrParam for
// a null path or callback; tErrNotFound when the directory cannot be opened. Blocks on
// the file system only.
tErr tDirectory_List(const char* path, tDirectoryListCallback callback, void* context);

// tDirectory_BuildPath with exactly two components.
tErr tDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);

// Joins first and the further components (the list ends with a null pointer) into buffer,
// with one "/" between two components unless the text so far ends with "/" or the next
// component begins with "/". Returns tErrNone; tErrParam for a null buffer or first
// component, more than ten components, or a component that lies inside the buffer;
// tErrOverrun when the text plus its terminator would leave no spare byte in the buffer.
// On tErrOverrun the buffer holds the empty string; on tErrParam it is left untouched.
tErr tDirectory_BuildPath(char* buffer, size_t size, const char* first, ...)
    __attribute__((sentinel));
