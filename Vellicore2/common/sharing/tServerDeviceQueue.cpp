// The link-sharing server's device queue: requests put to the device one at a time, and
// the device's answers and stream batches routed back to the clients that wait for them.
#include <algorithm>

#include "tLink.h"
#include "tServer_private.h"
#include "tUEI.h"
#include "unix_time.h"

namespace sharing {

namespace {

constexpr uint32_t kReplyWaitMs = 2000;
// Device packets that came while no request waited, kept for the next request
// as the device link's receive queue kept them.
constexpr size_t kMaxUnclaimed = 1000;
// How long an answer the device still owes after its request's deadline is
// waited for, and how many such answers are remembered.
constexpr uint64_t kOverdueMs = 10000;
constexpr size_t kMaxOverdue = 64;

ReplyKey sKeyOf(const tPacket& packet) {
    ReplyKey key;
    key.keyed = packet.dataSize > 0 && packet.address != TPACKET_ADDRESS_QUERY;
    key.address = packet.address;
    key.command = key.keyed ? packet.data[0] : 0;
    return key;
}

void sSyncCommand(tServer* s, uint8_t command, uint16_t count) {
    const uint8_t frame[SERVER_CMD_SIZE] = {command, static_cast<uint8_t>(count >> 8),
                                            static_cast<uint8_t>(count & 0xFF)};
    s->broker->onSyncFrame(frame, sizeof frame);
}

void sFinishRequest(tServer* s) {
    DeviceQueue& q = s->queue;
    q.awaiting = false;
    if (q.replies.empty()) {
        sSyncCommand(s, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(q.replies.size(), 0xFFFF));
    sSyncCommand(s, SERVER_CMD_INCOMING_PACKETS, count);
    for (uint16_t i = 0; i < count; i++) {
        s->broker->onSyncFrame(reinterpret_cast<const uint8_t*>(q.replies[i].data()),
                               q.replies[i].size());
    }
    q.replies.clear();
}

// One packet of the waiting request's reply.
void sTakeReply(tServer* s, DevicePacket packet) {
    DeviceQueue& q = s->queue;
    q.replies.push_back(std::move(packet.frame));
    if (packet.more) {
        q.deadline = tTime_GetMSTicks() + kReplyWaitMs;
    } else {
        sFinishRequest(s);
    }
}

// Sends the packet to the client whose request it answers late; false when it
// is no such answer.
bool sDeliverLate(tServer* s, const DevicePacket& packet) {
    DeviceQueue& q = s->queue;
    uint64_t now = tTime_GetMSTicks();
    while (!q.overdue.empty() && q.overdue.front().until <= now) {
        q.overdue.pop_front();
    }
    if (q.awaiting && packet.key == q.askedKey) {
        return false; // the same question waits: the answer serves it
    }
    auto late = std::find_if(q.overdue.begin(), q.overdue.end(),
                             [&](const Overdue& o) { return o.key == packet.key; });
    if (late == q.overdue.end()) {
        return false;
    }
    sendToClient(s, late->identity, reinterpret_cast<const uint8_t*>(packet.frame.data()),
                 packet.frame.size());
    if (packet.more) {
        late->until = now + kReplyWaitMs; // the rest of a multi-packet answer follows
    } else {
        q.overdue.erase(late);
    }
    return true;
}

// A packet from the device that is not a stream packet or a heartbeat.
void sOnDevicePacket(tServer* s, Held& held, DevicePacket packet) {
    DeviceQueue& q = s->queue;
    if (sDeliverLate(s, packet)) {
        return;
    }
    if (q.awaiting) {
        sTakeReply(s, std::move(packet));
        putRequests(s, held);
    } else if (q.unclaimed.size() < kMaxUnclaimed) {
        q.unclaimed.push_back(std::move(packet));
    }
}

} // namespace

// The lock is let go for each put (a transport write may take a while, and the
// device's answer is routed on the link's receiving thread meanwhile); one
// thread puts at a time, so requests keep their order, and a thread that finds
// another putting leaves the new requests to it.
bool putRequests(tServer* s, Held& held) {
    DeviceQueue& q = s->queue;
    if (q.putting) {
        q.putAgain = true;
        return true;
    }
    tServerCore* core = s->core.get(); // outlives the server for a local port's caller
    q.putting = true;
    do {
        q.putAgain = false;
        while (!q.awaiting && !q.requests.empty()) {
            std::string frame = std::move(q.requests.front());
            q.requests.pop_front();
            tPacket packet;
            if (!tServer_FrameToPacket(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                                       &packet)) {
                continue; // bad packet
            }
            bool due = tServer_ReplyDue(&packet);
            uint64_t asked = 0;
            if (due) {
                q.awaiting = true;
                asked = ++q.asked;
                q.askedKey = sKeyOf(packet);
                q.deadline = tTime_GetMSTicks() + kReplyWaitMs;
                q.replies.clear();
                // what the device said unasked is taken first, as from its queue
                while (q.awaiting && !q.unclaimed.empty()) {
                    DevicePacket early = std::move(q.unclaimed.front());
                    q.unclaimed.pop_front();
                    sTakeReply(s, std::move(early));
                }
            }
            tLinkRef device = s->device;
            held.unlock();
            tErr err = tLink_PutPacket(device, &packet);
            held.lock();
            if (!core->server) {
                return false;
            }
            // only a request the routing waits for may be answered, or the
            // replies of later requests would go to the wrong clients
            if (err != tErrNone && due && q.awaiting && q.asked == asked) {
                q.awaiting = false;
                q.replies.clear();
                sSyncCommand(s, SERVER_CMD_DROPPED_PACKET, 0);
            }
        }
    } while (q.putAgain);
    q.putting = false;
    return true;
}

void checkDeadline(tServer* s, Held& held) {
    DeviceQueue& q = s->queue;
    if (q.awaiting && tTime_GetMSTicks() >= q.deadline) {
        const std::string* asker = s->broker->oldestPending();
        if (q.askedKey.keyed && asker != nullptr) {
            if (q.overdue.size() >= kMaxOverdue) {
                q.overdue.pop_front();
            }
            q.overdue.push_back({q.askedKey, *asker, tTime_GetMSTicks() + kOverdueMs});
        }
        sFinishRequest(s);
        putRequests(s, held);
    }
}

// A request that starts on another thread while the broker task sleeps has its
// deadline further off than the task's longest sleep.
int pollTimeout(const DeviceQueue& q) {
    if (!q.awaiting) {
        return kPollMs;
    }
    uint64_t now = tTime_GetMSTicks();
    return q.deadline <= now ? 0 : static_cast<int>(std::min<uint64_t>(q.deadline - now, kPollMs));
}

bool onClientFrame(tServer* s, Held& held, const std::string& identity, const uint8_t* frame,
                   size_t length) {
    s->broker->onClientFrame(identity, frame, length);
    return putRequests(s, held);
}

// Runs on the device link's receiving thread.
bool streamingFilter(const tPacket* packet, void* reference) {
    auto* s = static_cast<tServer*>(reference);
    bool consumed = false;
    bool stream = tUEI_isStreamPacket(packet);
    if (stream) {
        size_t length = 0;
        if (tPacket_GetBytes(packet, s->batch + s->batchLength, sizeof s->batch - s->batchLength,
                             &length) == tErrNone) {
            s->batchLength = static_cast<uint16_t>(s->batchLength + length);
        }
        consumed = true;
    }
    bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
    if ((heartbeat || s->batchLength > SERVER_BATCH_FLUSH) && s->batchLength > 0) {
        Held held(s->core->lock);
        if (s->core->server) {
            s->broker->onStreamBatch(s->batch, s->batchLength);
        }
        s->batchLength = 0;
    }
    if (!stream && !heartbeat) {
        uint8_t wire[TPACKET_MAX_WIRE];
        size_t length = 0;
        if (tPacket_GetBytes(packet, wire, sizeof wire, &length) == tErrNone) {
            DevicePacket read{std::string(reinterpret_cast<char*>(wire), length), sKeyOf(*packet),
                              tServer_MoreFollows(packet)};
            Held held(s->core->lock);
            if (s->core->server != nullptr) {
                sOnDevicePacket(s, held, std::move(read));
            }
        }
        consumed = true;
    }
    return consumed;
}

} // namespace sharing
