// What the link-sharing modules share about their use of ZeroMQ and CZMQ.
#pragma once

// Prepares CZMQ for use by the device library: its own signal handling is
// switched off before the first socket is made, so that Ctrl+C and other
// signals reach the program exactly as they would without the library. Safe
// from any thread, any number of times.
void tSharing_InitCzmq();

// Waits until a loopback pair (a bound and a connected socket) carries frames
// both ways, so that the bound side's first send is not refused for want of a
// peer. False when that takes more than 5 s.
bool tSharing_AwaitPair(void* bound, void* connected);

// Waits up to timeoutMs until some of `count` (at most 8) sockets (CZMQ sockets
// or actors) are readable and returns them as a bit mask (bit i for socket i).
// 0 when the time ran out or a signal cut the wait short (the caller simply
// polls again), -1 when ZeroMQ is shutting down (the caller ends).
int tSharing_Poll(void* const* sockets, int count, int timeoutMs);
