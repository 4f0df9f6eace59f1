// Scoped owners of the library's heap records: a unique_ptr for each record that a
// create/destroy pair hands out, so that every return path releases it. The link
// specifier's owner (LinkSpecPtr) stands beside its type in tLinkSpec.h.
#pragma once

#include <memory>

#include "tPacket.h"
#include "tStream.h"
#include "unix_file.h"

// Releases with tPacket_Destroy.
struct tPacketDeleter {
    void operator()(tPacket* packet) const { tPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<tPacket, tPacketDeleter>;

// Releases with tStream_Destroy (the transport goes with the stream).
struct tStreamDeleter {
    void operator()(tStream* stream) const { tStream_Destroy(&stream); }
};
using StreamPtr = std::unique_ptr<tStream, tStreamDeleter>;

// Closes with tFile_Close; a caller that needs the close's result releases the
// pointer and closes it itself.
struct tFileDeleter {
    void operator()(tFile* file) const { tFile_Close(&file); }
};
using FilePtr = std::unique_ptr<tFile, tFileDeleter>;
