// TCP/IP discovery's device side: the multicast socket and one datagram for each device.
#include "SimDiscovery.h"

#include "SimDevice.h"
#include "SimEntities.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vsim {

namespace {

constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr char kGroup[] = "232.2.2.2";
constexpr size_t kDatagram = 16;
// Copies of one request arrive within microseconds of each other; a host's next request
// comes from a new socket, so a repeated (address, port) this soon is a copy.
constexpr auto kCopyWindow = std::chrono::milliseconds(1000);

bool isLoopback(in_addr a) {
    return (ntohl(a.s_addr) >> 24) == 127;
}

// Stores v byte by byte, so the layout does not depend on this machine's own byte order:
// 0x12345678 becomes 78 56 34 12.
void put32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The interface addresses of this machine that are up, in the system's order.
std::vector<in_addr> localAddresses() {
    std::vector<in_addr> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty; answer() then finds no local source and treats the request as
    // coming from another machine, which hears() accepts for every device.
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP))
            out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    freeifaddrs(list);
    return out;
}

} // namespace

Discovery::~Discovery() {
    if (fd_ >= 0)
        close(fd_);
    // replySocket() leaves its sockets open for reuse, so they must be closed here.
    for (auto& [address, fd] : replySockets_)
        close(fd);
}

// Keeps the pointer without owning it. answer() dereferences it for each request, so the device
// has to outlive this object.
void Discovery::add(Device* dev, const std::string& address, uint16_t port) {
    Responder r{dev, {}, port};
    inet_pton(AF_INET, address.c_str(), &r.address);
    responders_.push_back(r);
}

void Discovery::open() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("discovery socket: ") + std::strerror(errno));
    int on = 1, off = 0;
    // Lets other sockets on this machine bind the same port. It has to be set before bind() to
    // take effect.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // only the groups this socket joined, not those of other programs
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kRequestPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("discovery bind: ") + std::strerror(errno));

    // join on every multicast interface
    ifaddrs* list = nullptr;
    int joined = 0;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
                (i->ifa_flags & IFF_LOOPBACK))
                continue;
            ip_mreq m{};
            inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
            // A membership holds for one interface only. Naming the interface by its address keeps
            // the system from choosing one itself.
            m.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
            if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
                ++joined;
            else
                log(std::string("discovery: cannot join on ") + i->ifa_name + ": " +
                    std::strerror(errno));
        }
        freeifaddrs(list);
    }
    log("discovery: listening on " + std::to_string(joined) + " interface(s)");
}

void Discovery::handle() {
    for (;;) {
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The socket does not block: once the queue is empty recvfrom() fails with EAGAIN, which
        // ends the loop. Any other receive error ends it as well.
        if (n < 0)
            return;
        if (n < 1 || buf[0] != 1)
            continue; // not a request
        ++requests_;

        // a copy of a request already answered
        auto now = Clock::now();
        // Entries are appended in the order of a steady clock, so the expired ones are all at the
        // front. A copy adds no entry and therefore does not extend the window.
        while (!recent_.empty() && now - recent_.front().first > kCopyWindow)
            recent_.pop_front();
        // The address fills bits 16 to 47 and the port the low 16, so different senders cannot
        // share a key. Both stay in network order, since keys are only compared.
        uint64_t key = uint64_t(from.sin_addr.s_addr) << 16 | from.sin_port;
        bool copy = false;
        for (const auto& r : recent_)
            copy = copy || r.second == key;
        if (copy) {
            ++copies_;
            continue;
        }
        recent_.emplace_back(now, key);
        answer(from);
    }
}

bool Discovery::hears(const Responder& r, in_addr source, bool localSource,
                      in_addr firstInterface) const {
    if (!localSource)
        return true;
    if (r.address.s_addr == htonl(INADDR_ANY) || isLoopback(r.address))
        return source.s_addr == firstInterface.s_addr;
    return source.s_addr == r.address.s_addr;
}

void Discovery::answer(const sockaddr_in& from) {
    // Read anew for each request, so an address that changed after open() is seen here. The group
    // memberships are not renewed with it.
    std::vector<in_addr> local = localAddresses();
    bool localSource = false;
    in_addr first{};
    bool haveFirst = false;
    for (in_addr a : local) {
        localSource = localSource || a.s_addr == from.sin_addr.s_addr;
        if (!haveFirst && !isLoopback(a) && a.s_addr != htonl(INADDR_ANY)) {
            first = a;
            haveFirst = true;
        }
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);

    sockaddr_in to = from;
    to.sin_port = htons(kReplyPort);
    for (const Responder& r : responders_) {
        Device& dev = *r.dev;
        // These checks skip one device, not the request: the devices after it still get their
        // turn.
        if (dev.behaviour().silent || dev.upgrade().away(Upgrade::Clock::now()))
            continue;
        if (present_ && !present_(dev))
            continue;
        if (!hears(r, from.sin_addr, localSource, first))
            continue;
        uint8_t reply[kDatagram] = {};
        reply[0] = 2;
        reply[1] = dev.address();
        // Low byte first: port 10000 is 0x2710 and goes out as 0x10, 0x27.
        reply[2] = static_cast<uint8_t>(r.port);
        reply[3] = static_cast<uint8_t>(r.port >> 8);
        put32le(reply + 4, dev.serial());
        const DeviceConfig& c = dev.config();
        put32le(reply + 8, packVersion(c.fwMajor, c.fwMinor, c.fwPatch));
        reply[12] = static_cast<uint8_t>(c.model);
        int fd = replySocket(r.address);
        if (fd >= 0 && sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to),
                              sizeof to) == ssize_t(sizeof reply)) {
            ++replies_;
        } else {
            log(std::string("discovery: reply to ") + text + " failed: " + std::strerror(errno));
        }
    }
    log(std::string("discovery: request from ") + text + ":" +
        std::to_string(ntohs(from.sin_port)));
}

// Opens a socket for the address on first use and keeps it, so devices on the same address share
// one. The port stays 0, which lets the system pick a free source port. A failure returns -1 and
// is not stored, so the next call tries again.
int Discovery::replySocket(in_addr address) {
    auto it = replySockets_.find(address.s_addr);
    if (it != replySockets_.end())
        return it->second;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = address; // any address: the system picks the source
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    replySockets_[address.s_addr] = fd;
    return fd;
}

std::string Discovery::format() const {
    std::ostringstream o;
    o << "requests=" << requests_ << " copies=" << copies_ << " replies=" << replies_
      << " devices=" << responders_.size();
    return o.str();
}

} // namespace vsim
