// Client side of link sharing: a byte stream whose bytes travel in ZeroMQ
// frames to and from a link-sharing server. The link's sending thread writes
// and its receiving thread reads one socket to the server, in turn; a server of
// the same process is reached through a local port (frames handed over by
// call, no socket), any other over TCP.
#pragma once

#include <cstdint>

#include "tError.h"
#include "tStream.h"

#define TCLIENTSTREAM_CHECK 0x7C1E

// New stream to the server at address (IPv4, network order) and TCP port. The
// connection is made in the background, so creation succeeds even when nothing
// listens there yet. tErrParam for a null output, tErrMemory when a record,
// socket or poller cannot be made, tErrConnection when a connect is refused,
// tErrResource when the stream cannot be made; on failure nothing is left.
//
// The stream: get is non-blocking (tErrNotReady when no frame waits,
// tErrIndexRange for an empty frame, tErrIO when receiving fails) with a
// readiness wait; put is tErrUnimplemented (single bytes are not packets);
// write sends the block as one frame and returns tErrNone even when it could
// not be queued within about 100 ms; wake ends a wait at once; delete closes
// the socket.
tErr tStream_CreateClient(uint32_t address, uint16_t port, tStream** stream);
