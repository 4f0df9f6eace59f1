// The started link-sharing servers of this process, by the address and port their
// frontend listens at, for the client streams of this process to attach to.
#include "tServer_private.h"

namespace sharing {

namespace {

// Guards the registry alone: it is taken with no other lock held and lets go
// before any other is taken.
std::mutex gStartedServersLock;
std::map<ListenAt, std::shared_ptr<tServerCore>> gStartedServers; // under gStartedServersLock

} // namespace

void registerServer(ListenAt at, std::shared_ptr<tServerCore> core) {
    std::lock_guard<std::mutex> hold(gStartedServersLock);
    gStartedServers[at] = std::move(core);
}

void unregisterServer(ListenAt at) {
    std::lock_guard<std::mutex> hold(gStartedServersLock);
    gStartedServers.erase(at);
}

std::shared_ptr<tServerCore> findServer(ListenAt at) {
    std::lock_guard<std::mutex> hold(gStartedServersLock);
    auto found = gStartedServers.find(at);
    return found == gStartedServers.end() ? nullptr : found->second;
}

} // namespace sharing
