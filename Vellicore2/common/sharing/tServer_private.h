// What the units of the link-sharing server share: the server record, the core it shares
// with the local ports, the device queue, and the calls one unit makes of another.
//   tServer_ZeroMQ.cpp      the server's life: create, start, destroy, its settings
//   tServerDeviceQueue.cpp  requests to the device one at a time, the answers routed back
//   tServerBrokerTask.cpp   the broker task: the frontend socket and the time-outs
//   tServerRegistry.cpp     the started servers of this process, for local ports to find
//   tSharingLocalPort.cpp   a client stream of this process attached by call
//   tServerAnnouncer.cpp    the beacon or the multicast responder (a unit of its own)
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <czmq.h>

#include "discover.h"
#include "tDefs.h"
#include "tPacket.h"
#include "tServerAnnouncer.h"
#include "tServerBroker.h"
#include "tSharing.h"

struct tServer;
struct tServerCore;
class tSharingLocalPort;

namespace sharing {

inline constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order
// The broker task's longest sleep.
inline constexpr int kPollMs = 1000;
// The routing knows each client by a name that says which kind it is: a peer on
// the frontend (its ZeroMQ routing identity follows) or a local port.
inline constexpr char kRemoteClient = 'R';
inline constexpr char kLocalClient = 'L';

using Held = std::unique_lock<std::mutex>;

// What a reply has in common with its request: the module address and the
// command byte. Address queries and empty packets have no key.
struct ReplyKey {
    bool keyed = false;
    uint8_t address = 0;
    uint8_t command = 0;
    bool operator==(const ReplyKey& o) const {
        return keyed && o.keyed && address == o.address && command == o.command;
    }
};

// An answer the device still owes: its request ended at the deadline. A packet
// of its key that comes while no request of that key waits is the late answer,
// and goes to the client that asked instead of to whoever asks next.
struct Overdue {
    ReplyKey key;
    std::string identity;
    uint64_t until = 0; // ms ticks after which the answer is given up
};

// A packet from the device as the routing needs it, read once.
struct DevicePacket {
    std::string frame; // wire bytes
    ReplyKey key;
    bool more = false; // more packets of the same answer follow
};

// Requests reach the device one at a time, in the order the routing passed
// them on. A request the device answers holds the ones behind it until its
// reply is complete (a multi-packet reply may pause up to 2000 ms between
// packets) or 2000 ms passed without one; the outcome goes back to the routing
// as the commands and reply frames of the sync path. Under the core's lock.
struct DeviceQueue {
    std::deque<std::string> requests;   // packet frames not yet put to the device
    std::deque<DevicePacket> unclaimed; // device packets that came while nothing was asked
    bool awaiting = false;              // a request waits for its reply
    uint64_t asked = 0;                 // number of the request that waits
    ReplyKey askedKey;                  // and its key
    uint64_t deadline = 0;              // ms ticks at which it stops waiting
    std::vector<std::string> replies;   // its reply packets so far
    bool putting = false;               // a thread puts requests to the device
    bool putAgain = false;              // new requests came while it did
    std::deque<Overdue> overdue;        // oldest first
};

// --- tServerDeviceQueue.cpp ---

// A client's frame: routed, and put to the device when it is its turn. False
// when the server closed meanwhile. Under the lock.
bool onClientFrame(tServer* s, Held& held, const std::string& identity, const uint8_t* frame,
                   size_t length);
// Puts requests to the device until one waits for its reply. The lock is let
// go for each put; false when the server closed meanwhile, after which nothing
// of it may be touched. Under the lock.
bool putRequests(tServer* s, Held& held);
// Ends the waiting request when its time is up. Under the lock.
void checkDeadline(tServer* s, Held& held);
// How long the broker task may sleep: until the waiting request's deadline at
// most. Under the lock.
int pollTimeout(const DeviceQueue& q);
// The device link's user filter (`reference` is the server): stream packets go
// to the subscribers in batches, heartbeats stay with the link engine, and
// every other packet is routed at once.
bool streamingFilter(const tPacket* packet, void* reference);

// --- tServerBrokerTask.cpp ---

// One frame to a client. False only when the client is gone for good; a
// client that does not read loses the frame. Under the lock.
bool sendToClient(tServer* s, const std::string& identity, const uint8_t* frame, size_t length);
// The broker task (a CZMQ actor, `args` is the server): serves the frontend,
// the time-outs and the beacon until it is told to stop.
void brokerTask(zsock_t* pipe, void* args);

// --- tServerRegistry.cpp ---

// Where a started server's frontend listens: IPv4 address (network order) and port.
using ListenAt = std::pair<uint32_t, uint16_t>;
void registerServer(ListenAt at, std::shared_ptr<tServerCore> core);
void unregisterServer(ListenAt at);
// The core of the started server listening there; null when none does.
std::shared_ptr<tServerCore> findServer(ListenAt at);

} // namespace sharing

// What the server shares with the local ports attached to it: the lock of all
// routing state and of every use of the frontend socket, and the server while
// it takes frames (null once it closed). A port keeps it alive, so that it can
// find the server gone.
struct tServerCore {
    std::mutex lock;
    tServer* server = nullptr; // under lock
};

struct tServer {
    uint16_t check = 0;
    tLinkRef device = 0; // the device link being shared
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    linkType advertisedType = INVALID;
    bool localOnly = true;
    uint32_t interfaceAddress = sharing::kLoopback;
    uint32_t serialNumber = 0;
    std::shared_ptr<tServerCore> core = std::make_shared<tServerCore>();
    // under core->lock
    std::unique_ptr<tServerBroker> broker;
    sharing::DeviceQueue queue;
    std::map<std::string, tSharingLocalPort*> localPorts; // attached ports by identity
    uint64_t localCount = 0;
    zsock_t* frontend = nullptr;
    // broker task only
    zactor_t* task = nullptr;
    std::unique_ptr<tServerAnnouncer> announcer; // made before the task, gone after it
    bool announcerIsBeacon = false;
    uint16_t frontendPort = 0;
    // Written when the frontend may have frames that its descriptor no longer
    // shows: another thread's send took the socket's notice.
    int wakeFd = -1;
    uint8_t batch[SERVER_BATCH_CAPACITY] = {}; // filter only
    uint16_t batchLength = 0;                  // filter only
    uint32_t hostAddress = sharing::kLoopback;
    // set by the broker task as it ends, so that what it did is seen to come
    // before the record is freed
    std::atomic<bool> brokerDone{false};
    bool filterInstalled = false;
    bool registered = false; // listed for this process's client streams
};
