// What the link-sharing server and its client streams agree on about frames.
#pragma once

// The largest frame a peer may send: a whole batch of packets (a sending
// thread's pooled write, a server's stream batch). Larger frames end the
// connection before the library allocates them.
#define SHARING_MAX_FRAME 4096
