// The devices' side of TCP/IP discovery: requests to the multicast group 232.2.2.2, UDP
// port 9888, answered by every TCP device with one 16-byte datagram to the requester's
// address, UDP port 9889:
//   0      2 (a reply)
//   1      module address
//   2..3   TCP port, little-endian
//   4..7   serial number, little-endian (the placeholder while a loader runs under it)
//   8..11  firmware version word, little-endian
//   12     model code (low byte)
//   13..15 0
// A reply leaves from the address the device's TCP listener is bound to, so the requester
// connects to that address.
//
// Which requests a device hears. A host sends one request through each of its interfaces,
// and on one machine (the test namespace: two ends of a veth pair) every request reaches
// every interface, so a device would answer each request once per interface. A device
// therefore takes the network of the address it listens on for its own: it answers the
// requests sent from that address. A device that listens on a loopback address or on
// every address answers the requests sent from the first interface address that is up
// and not a loopback address, in the system's interface order (the order in which a host
// walks its interfaces). A request from another machine is answered by every device. The
// copies of one request that arrive through several interfaces are answered once.
//
// Devices that are restarting (SimUpgrade.h), silent or not running do not answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace vsim {

class Device;

class Discovery {
  public:
    using Log = void (*)(void* context, const std::string& line);
    Discovery(Log log, void* context) : log_(log), logContext_(context) {}
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // A device reached over TCP at `address` (the listener's address) and `port`.
    void add(Device* dev, const std::string& address, uint16_t port);
    // Tells whether a device runs at all now (a chip still in its ROM bootloader does
    // not); without it every device runs.
    void setPresence(std::function<bool(const Device&)> present) { present_ = std::move(present); }
    // Opens the request socket and joins the group on every multicast interface that is
    // up. Throws std::runtime_error when the socket cannot be bound; an interface that
    // cannot join is logged and left out.
    void open();
    // The request socket (poll it for input), -1 before open().
    int fd() const { return fd_; }
    // Reads and answers every waiting request. Never blocks.
    void handle();
    // "key=value" words: requests, copies ignored, replies sent.
    std::string format() const;

  private:
    struct Responder {
        Device* dev;
        in_addr address;
        uint16_t port;
    };
    using Clock = std::chrono::steady_clock;

    void answer(const sockaddr_in& from);
    bool hears(const Responder& r, in_addr source, bool localSource, in_addr firstInterface) const;
    int replySocket(in_addr address);
    void log(const std::string& line) const { log_(logContext_, line); }

    Log log_;
    void* logContext_;
    int fd_ = -1;
    std::vector<Responder> responders_;
    std::function<bool(const Device&)> present_;
    std::map<uint32_t, int> replySockets_;                      // by source address (network order)
    std::deque<std::pair<Clock::time_point, uint64_t>> recent_; // requests seen (address, port)
    uint64_t requests_ = 0, copies_ = 0, replies_ = 0;
};

} // namespace vsim
