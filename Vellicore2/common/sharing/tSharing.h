// What the link-sharing modules share about their use of ZeroMQ and CZMQ.
#pragma once

#include <czmq.h>
#include <string>

#include "tError.h"

// The largest frame a peer may send: a whole batch of packets (a sending
// thread's pooled write, a server's stream batch). Larger frames end the
// connection before the library allocates them.
#define SHARING_MAX_FRAME 4096

// Waits until a socket pair (a bound and a connected socket) carries frames
// both ways, so that the bound side's first send is not refused for want of a
// peer. False when that takes more than 5 s.
bool tSharing_AwaitPair(void* bound, void* connected);

// Waits up to timeoutMs until some of `count` (at most 8) sockets (CZMQ sockets
// or actors) are readable and returns them as a bit mask (bit i for socket i).
// 0 when the time ran out or a signal cut the wait short (the caller simply
// polls again), -1 when ZeroMQ is shutting down (the caller ends).
int tSharing_Poll(void* const* sockets, int count, int timeoutMs);

// A new in-process endpoint name, unique in the process: "inproc://vellicore-"
// owner "-" number "-" pair. Such endpoints cannot be reached from outside the
// process, unlike any port.
std::string tSharing_InprocEndpoint(const char* owner, const char* pair);

// Two DEALER sockets joined over a new in-process endpoint, for handing frames
// from one thread to another: `bound` is bound, `connected` connected to it,
// and a frame has gone through (tSharing_AwaitPair). Unlimited queues when
// `unbounded` (the caller bounds what it sends). tErrMemory when a socket
// cannot be made, tErrConnection when the pair does not join; the caller
// destroys whatever was made in either case.
tErr tSharing_InprocPair(const char* owner, const char* pair, bool unbounded, zsock_t** bound,
                         zsock_t** connected);
