// The link-sharing server's routing rules, apart from its sockets and threads:
// which client a device reply belongs to, which packets reach the device, how
// a client's multi-packet transfer is held back until it is complete, and who
// receives stream batches. The broker task of the server feeds it frames and
// carries out what it decides through two output functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "tPacket.h"

// A frame of exactly this size on the path from the sync worker is a command.
#define SERVER_CMD_SIZE 3
#define SERVER_CMD_DROPPED_PACKET 0x00   // 00 00 00: the oldest request gets no reply
#define SERVER_CMD_INCOMING_PACKETS 0x01 // 01 hi lo: that many reply frames follow

// A pool lives until its last packet arrives or this many later UEI packets
// (from any client) have passed.
#define SERVER_POOL_TTL 2000
// Requests waiting for their reply; more are dropped (the clients time out),
// except the request of a client that waits for nothing, so that a client
// flooding the server cannot shut the others out. Twice as many at the most.
#define SERVER_MAX_PENDING 1000
// Stream batches: a batch is sent once it holds more than this many bytes.
#define SERVER_BATCH_CAPACITY 4096
#define SERVER_BATCH_FLUSH 4065

// Turns a frame into a packet: 2 to 30 bytes whose size byte equals the length
// minus 2. False (packet untouched) for anything else.
bool tServer_FrameToPacket(const uint8_t* frame, size_t length, tPacket* packet);

// Whether more packets of the same bytes transfer follow this one: a full UEI
// packet with the continue bit.
bool tServer_MoreFollows(const tPacket* packet);

// Whether the device answers the packet: not for a route packet, and not for
// an intermediate packet of a bytes transfer (a full UEI packet with the
// continue bit).
bool tServer_ReplyDue(const tPacket* packet);

// True for the packet that subscribes a client to stream batches: 7 data
// bytes, command 0x5D, option byte 0x81.
bool tServer_IsStreamEnable(const tPacket* packet);

// Routing state of one server; used by the broker task only.
class tServerBroker {
  public:
    // Sends one packet frame towards the device; false when it cannot be queued.
    using SyncSend = std::function<bool(const uint8_t* frame, size_t length)>;
    // Sends one frame to a client; false when the client is gone for good.
    using ClientSend =
        std::function<bool(const std::string& identity, const uint8_t* frame, size_t length)>;

    tServerBroker(SyncSend toSync, ClientSend toClient);

    // A frame from a client. Malformed frames are dropped.
    void onClientFrame(const std::string& identity, const uint8_t* frame, size_t length);
    // A frame from the sync worker: a command or one reply packet.
    void onSyncFrame(const uint8_t* frame, size_t length);
    // A stream batch from the device: goes to every subscriber. Subscribers that
    // are gone for good are forgotten.
    void onStreamBatch(const uint8_t* frame, size_t length);
    // Drops every pending identity.
    void flush();

    size_t pendingCount() const { return pending_.size(); }
    // The client whose request the next reply or command answers; null when none waits.
    const std::string* oldestPending() const {
        return pending_.empty() ? nullptr : &pending_.front();
    }
    size_t poolCount() const { return pools_.size(); }
    size_t subscriberCount() const { return subscribers_.size(); }
    uint16_t expectedReplies() const { return expectedReplies_; }

  private:
    struct Pool {
        std::string identity;
        std::vector<tPacket> packets; // in order of arrival
        uint8_t count = 0;            // sequence number of the last packet taken
        uint32_t ttl = SERVER_POOL_TTL;
    };

    bool offerToPools(const std::string& identity, const tPacket& packet);
    void agePools();
    void startPool(const std::string& identity, const tPacket& packet);
    void sendPacket(const tPacket& packet);
    void addPending(const std::string& identity);
    // Whether a new request of the client may wait for its reply.
    bool admits(const std::string& identity) const;

    SyncSend toSync_;
    ClientSend toClient_;
    std::deque<std::string> pending_;                   // oldest first
    std::unordered_map<std::string, size_t> pendingBy_; // how many of pending_ each client has
    std::vector<std::string> subscribers_;
    std::list<Pool> pools_;
    uint16_t expectedReplies_ = 0;
};
