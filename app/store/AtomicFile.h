// Whole files: replacing one so that a crash or a full disk never leaves it truncated (the
// new content goes to a hidden temporary file in the same directory (.NAME.tmp.PID.N), is flushed
// to disk, and then renamed over the old name; rename within one file system is atomic), and
// reading one.
#pragma once

#include "tError.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The whole content of the file at path, or nothing with the reason in the system's words in
// `why`: a directory is refused ("Is a directory"), and so is anything that holds or gives
// more than maxBytes ("File too large"; a device such as /dev/zero ends there too).
std::optional<std::string> WholeFile_Read(const std::string& path, std::string& why,
                                          uint64_t maxBytes = 64u * 1024u * 1024u);
// The same for a regular file only: the file is opened without blocking (a FIFO put where a
// file is expected cannot hang the run) and anything else is refused ("not a regular file").
std::optional<std::string> RegularFile_Read(const std::string& path, std::string& why,
                                            uint64_t maxBytes = 64u * 1024u * 1024u);

// Replaces (or creates) path with the length bytes at data. The new file gets mode 0666 less
// the umask, as a freshly created file would. Returns tErrNone on success; tErrNotFound when
// the temporary file cannot be created (missing directory, no permission); tErrIO when
// writing, flushing or renaming fails. On any failure the old file is untouched and the
// temporary file is removed. Blocks until the data is on disk (fsync).
tErr AtomicFile_Replace(const char* path, const void* data, uint64_t length);
