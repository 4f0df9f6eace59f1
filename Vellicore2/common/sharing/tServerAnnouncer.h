// How clients find a link-sharing server: its announcer. A server open to the network
// announces itself with a UDP beacon (CZMQ's zbeacon) on its interface, published for
// 2 s after each discovery request the beacon hears; a local-only server, or one on a
// host without an IPv4 interface, runs a multicast responder on the loopback interface
// that answers each discovery request with the announcement. Either runs as a CZMQ
// actor of its own; the beacon's requests are handled by the thread that polls its
// socket (the server's broker task).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <czmq.h>

#include "discover.h"

class tServerAnnouncer {
  public:
    // Writes the announcement; false while there is nothing to announce yet.
    // Called on the responder's thread or the beacon's poller.
    using Announcement = std::function<bool(linkSpec*)>;

    // Whether a server announces by beacon: one open to the network on a host
    // with an IPv4 interface. Such a server on no interface (0) or on the
    // loopback address is moved to the host's first interface.
    static bool choosesBeacon(bool localOnly, uint32_t* interfaceAddress);

    // Starts the beacon on interfaceAddress (network order), whose own address
    // it writes to *hostAddress, or else the multicast responder. Null when it
    // cannot be made. Waits for the actor to report ready.
    static std::unique_ptr<tServerAnnouncer>
    start(bool beacon, uint32_t interfaceAddress, Announcement announcement, uint32_t* hostAddress);
    // Stops the actor, within about 100 ms.
    ~tServerAnnouncer();
    tServerAnnouncer(const tServerAnnouncer&) = delete;
    tServerAnnouncer& operator=(const tServerAnnouncer&) = delete;

    // The beacon's socket, to poll for heard requests (null for the responder).
    void* beaconSocket() const;
    // A heard request (beaconSocket() readable): publishes the announcement.
    void onBeacon();
    // Silences the beacon once it published for long enough; call it often.
    void tick();
    // The multicast responder's port offset (-1 in beacon mode or when no
    // request port was free).
    int responderOffset() const { return responderOffset_.load(); }

  private:
    explicit tServerAnnouncer(Announcement announcement);
    static void responder(zsock_t* pipe, void* args);

    Announcement announcement_;
    zactor_t* actor_ = nullptr;
    bool beacon_ = false;
    bool publishing_ = false; // beacon's poller only
    uint64_t publishTime_ = 0;
    std::atomic<int> responderOffset_{-1};
    // set by the responder as it ends, so that what it did is seen to come
    // before the announcer is freed
    std::atomic<bool> responderDone_{false};
};
