// A client stream of this process attached to a link-sharing server of this process:
// frames in by call, replies and stream batches left in the port's inbox.
#include "tSharingLocalPort.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "tServer_private.h"

using sharing::Held;

namespace {

// Frames a local port keeps for a client that does not read.
constexpr size_t kLocalInbox = 1000;

} // namespace

// Finds the server's core and enters a new port in the server's table; the port then shares
// ownership of the core.
std::shared_ptr<tSharingLocalPort> tServer_AttachLocal(uint32_t address, uint16_t port) {
    std::shared_ptr<tServerCore> core = sharing::findServer({address, port});
    if (!core) {
        return nullptr;
    }
    auto local = std::make_shared<tSharingLocalPort>();
    if (!local->valid()) {
        return nullptr;
    }
    Held held(core->lock);
    // The server can go between the lookup and the lock, so it is checked under the lock.
    if (!core->server) {
        return nullptr;
    }
    tServer* s = core->server;
    local->identity_ = sharing::kLocalClient + std::to_string(++s->localCount);
    local->core_ = core;
    // The table holds a raw pointer and does not own the port; the port's destructor removes the
    // entry.
    s->localPorts[local->identity_] = local.get();
    return local;
}

tSharingLocalPort::tSharingLocalPort() : notice_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

tSharingLocalPort::~tSharingLocalPort() {
    if (core_) {
        // Deliveries run under this same lock, so none can reach the port once its entry is
        // erased.
        Held held(core_->lock);
        if (core_->server != nullptr) {
            core_->server->localPorts.erase(identity_);
        }
    }
    if (notice_ >= 0) {
        close(notice_);
    }
}

bool tSharingLocalPort::send(const uint8_t* frame, size_t length) {
    if (!core_ || length > SHARING_MAX_FRAME) {
        return false;
    }
    Held held(core_->lock);
    return core_->server != nullptr &&
           sharing::onClientFrame(core_->server, held, identity_, frame, length);
}

void tSharingLocalPort::deliver(const uint8_t* frame, size_t length) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A full inbox drops the new frame, keeps the older ones and raises no notice.
        if (inbox_.size() >= kLocalInbox) {
            return;
        }
        inbox_.emplace_back(reinterpret_cast<const char*>(frame), length);
    }
    // Written after the frame is queued, so a reader woken by it finds the frame.
    uint64_t one = 1;
    (void)!write(notice_, &one, sizeof one);
}

bool tSharingLocalPort::take(std::string* frame) {
    std::lock_guard<std::mutex> hold(lock_);
    if (inbox_.empty()) {
        return false;
    }
    *frame = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

bool tSharingLocalPort::waiting() {
    std::lock_guard<std::mutex> hold(lock_);
    return !inbox_.empty();
}

// One read resets the counter: after three deliveries it returns 3 and leaves 0. Frames stay
// queued, so check the inbox again afterwards. With no notice pending, the non-blocking read
// returns at once.
void tSharingLocalPort::clearNotice() {
    uint64_t notices = 0;
    (void)!read(notice_, &notices, sizeof notices);
}
