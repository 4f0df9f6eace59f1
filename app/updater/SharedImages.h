// One copy of an image per build in the store: base/.images/FIRMWARE/BUILD.bird (and its
// .minisig), which every device directory that holds the build links to. A fleet download of
// one build for many devices fetches it once; the next devices link the copy in. A hidden
// directory, never taken for a device or a build.
#pragma once

#include <cstdint>
#include <string>

// The shared copy's path for the firmware identifier the server named and the build; "" when
// the identifier is empty or holds characters unfit for a file name (it is then not shared).
std::string SharedImage_Path(const std::string& base, const std::string& firmware, uint32_t build);

// The lock that one run holds while it looks for, downloads and shares a build
// (base/.FIRMWARE-BUILD.image.lock, beside the devices' store locks).
std::string SharedImage_LockPath(const std::string& base, const std::string& firmware,
                                 uint32_t build);

// Makes destination the same file as source: a hard link made under a temporary name and
// renamed into place (a copy when the two cannot be linked, another file system say), so
// destination is either the old file or the new one. False with why (path and the system's
// words) on failure.
bool SharedImage_Link(const std::string& source, const std::string& destination, std::string& why);
