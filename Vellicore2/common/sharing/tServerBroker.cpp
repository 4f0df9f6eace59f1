// The link-sharing server's routing rules: requests, replies, transfers and subscribers.
#include "tServerBroker.h"

#include <algorithm>
#include <cstring>

#include "tUEI.h"

namespace {

constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamEnableSize = 7;
constexpr uint8_t kSequenceMask = 0x7F;

bool sFullWithContinue(const tPacket* packet) {
    return tUEI_getBytesFullPacket(packet) && tUEI_getBytesContinue(packet) != 0;
}

} // namespace

bool tServer_FrameToPacket(const uint8_t* frame, size_t length, tPacket* packet) {
    if (frame == nullptr || packet == nullptr || length < 2 || length > TPACKET_MAX_WIRE ||
        frame[1] != length - 2) {
        return false;
    }
    std::memset(packet, 0, sizeof *packet);
    packet->check = TPACKET_CHECK;
    packet->address = frame[0];
    packet->dataSize = frame[1];
    packet->index = static_cast<uint8_t>(length);
    std::memcpy(packet->data, frame + 2, length - 2);
    return true;
}

bool tServer_MoreFollows(const tPacket* packet) {
    return tUEI_isUEIPayload(packet) && sFullWithContinue(packet);
}

bool tServer_ReplyDue(const tPacket* packet) {
    return packet->address != TPACKET_ADDRESS_ROUTE && !tServer_MoreFollows(packet);
}

bool tServer_IsStreamEnable(const tPacket* packet) {
    return packet->dataSize == kStreamEnableSize && packet->data[0] == kStreamCommand &&
           packet->data[1] == kStreamEnableOption;
}

tServerBroker::tServerBroker(SyncSend toSync, ClientSend toClient)
    : toSync_(std::move(toSync)), toClient_(std::move(toClient)) {}

void tServerBroker::sendPacket(const tPacket& packet) {
    uint8_t wire[TPACKET_MAX_WIRE];
    size_t length = 0;
    if (tPacket_GetBytes(&packet, wire, sizeof wire, &length) == tErrNone) {
        toSync_(wire, length);
    }
}

void tServerBroker::addPending(const std::string& identity) {
    pending_.push_back(identity);
    pendingBy_[identity]++;
}

bool tServerBroker::admits(const std::string& identity) const {
    if (pending_.size() < SERVER_MAX_PENDING) {
        return true;
    }
    return pending_.size() < 2 * SERVER_MAX_PENDING && pendingBy_.count(identity) == 0;
}

void tServerBroker::onClientFrame(const std::string& identity, const uint8_t* frame,
                                  size_t length) {
    tPacket packet;
    if (!tServer_FrameToPacket(frame, length, &packet)) {
        return;
    }
    // stream subscription: the request still goes to the device
    if (tServer_IsStreamEnable(&packet) &&
        std::find(subscribers_.begin(), subscribers_.end(), identity) == subscribers_.end()) {
        subscribers_.push_back(identity);
    }
    if (offerToPools(identity, packet)) {
        return;
    }
    if (packet.address == TPACKET_ADDRESS_ROUTE && packet.dataSize == 1) {
        return; // routing belongs to the server's own link, never to a client
    }
    // Only packets the device answers wait for a reply: a stray intermediate
    // packet of a transfer would otherwise hold a place that a later reply of
    // another client fills.
    bool due = tServer_ReplyDue(&packet);
    if (due && !admits(identity)) {
        return; // flooded: this request is lost, its client times out
    }
    if (due) {
        addPending(identity);
    }
    sendPacket(packet);
}

void tServerBroker::agePools() {
    for (auto it = pools_.begin(); it != pools_.end();) {
        if (it->ttl == 0) {
            it = pools_.erase(it);
        } else {
            it->ttl--;
            ++it;
        }
    }
}

void tServerBroker::startPool(const std::string& identity, const tPacket& packet) {
    Pool pool;
    pool.identity = identity;
    pool.packets.push_back(packet);
    pools_.push_back(std::move(pool));
}

bool tServerBroker::offerToPools(const std::string& identity, const tPacket& packet) {
    if (!tUEI_isUEIPayload(&packet)) {
        return false;
    }
    agePools();
    auto pool = std::find_if(pools_.begin(), pools_.end(),
                             [&](const Pool& p) { return p.identity == identity; });
    bool starts = packet.dataSize == TPACKET_MAX_DATA && sFullWithContinue(&packet) &&
                  tUEI_getBytesSequence(&packet) == 0;
    if (pool == pools_.end()) {
        if (!starts) {
            return false;
        }
        startPool(identity, packet);
        return true;
    }
    // sequence numbers run modulo 128 in long transfers
    uint8_t next = static_cast<uint8_t>((pool->count + 1) & kSequenceMask);
    if (tUEI_getBytesSequence(&packet) == next) {
        pool->packets.push_back(packet);
        if (sFullWithContinue(&packet)) {
            pool->count = next;
            return true;
        }
        // last packet: the whole transfer goes out at once, answered once
        if (admits(identity)) {
            addPending(identity);
            for (const tPacket& p : pool->packets) {
                sendPacket(p);
            }
        }
        pools_.erase(pool);
        return true;
    }
    if (starts) {
        // the client began again after a broken transfer: the old one is void
        pools_.erase(pool);
        startPool(identity, packet);
    }
    return true; // out of order: dropped; the pool ages away
}

void tServerBroker::onSyncFrame(const uint8_t* frame, size_t length) {
    if (pending_.empty()) {
        return;
    }
    std::string identity = std::move(pending_.front());
    pending_.pop_front();
    auto held = pendingBy_.find(identity);
    if (held != pendingBy_.end() && --held->second == 0) {
        pendingBy_.erase(held);
    }
    if (length == SERVER_CMD_SIZE) {
        if (frame[0] == SERVER_CMD_INCOMING_PACKETS) {
            uint16_t n = static_cast<uint16_t>(frame[1] << 8 | frame[2]);
            for (uint16_t i = 0; i < n; i++) {
                pending_.push_front(identity);
            }
            if (n > 0) {
                pendingBy_[identity] += n;
            }
            expectedReplies_ = n;
        }
        return; // dropped request, or a command (or 1-byte reply) nobody knows
    }
    toClient_(identity, frame, length);
    if (expectedReplies_ > 0) {
        expectedReplies_--;
    }
}

void tServerBroker::onStreamBatch(const uint8_t* frame, size_t length) {
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        if (toClient_(*it, frame, length)) {
            ++it;
        } else {
            it = subscribers_.erase(it);
        }
    }
}

void tServerBroker::flush() {
    pending_.clear();
    pendingBy_.clear();
}
