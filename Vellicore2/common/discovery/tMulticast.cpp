// UDP multicast endpoints: sockets joined to a group on one interface, sends and receives.
#include "tMulticast.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Opens IPv4 UDP sockets tied to one multicast group and one interface, each for either sending or
// receiving. tMulticast_Create resolves the addresses, opens the socket, binds it if it receives
// and then sets the multicast options; a failure at any step undoes the earlier ones and gives
// null. The mode stored in the endpoint decides later whether tMulticast_Send or
// tMulticast_Receive accepts it. Both report errors as negative numbers, and tMulticast_Destroy
// ends the endpoint.
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1 in network order
constexpr unsigned char kTtl = 1;
constexpr unsigned char kLoopOn = 1;

// Resolves a numeric host and port as a UDP datagram address.
bool sResolve(const char* host, const char* port, bool passive, MulticastAddress* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // Numeric flags rule out name lookups, so this never waits for a name server. Passive with a
    // null host yields the wildcard address for bind.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    out->family = found->ai_family;
    out->socketType = found->ai_socktype;
    out->protocol = found->ai_protocol;
    out->length = found->ai_addrlen;
    // The address belongs to the result list, so it is copied out before freeaddrinfo.
    std::memcpy(&out->address, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return true;
}

// Socket options of a ready endpoint: membership, sending interface, TTL,
// receive time-out and loop-back.
bool sConfigure(int fd, uint32_t group, uint32_t iface) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    membership.imr_interface.s_addr = iface;
    in_addr out{};
    out.s_addr = iface;
    timeval timeout{1, 0};
    // The chain stops at the first option that fails. TTL 1 keeps datagrams on the local network,
    // loop-back lets members on this same host hear them, and the time-out limits each recv to one
    // second.
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &kTtl, sizeof kTtl) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &kLoopOn, sizeof kLoopOn) == 0;
}

} // namespace

MulticastEndpoint* tMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress,
                                     uint16_t port, int mode) {
    if (mode != MULTICAST_MODE_RECEIVE && mode != MULTICAST_MODE_SEND) {
        return nullptr;
    }
    // Zero selects loopback here, not "any interface".
    if (interfaceAddress == 0) {
        interfaceAddress = kLoopback;
    }
    // text forms
    char groupText[INET_ADDRSTRLEN] = {};
    char ifaceText[INET_ADDRSTRLEN] = {};
    // Five digits for 65535 plus the terminator.
    char portText[6] = {};
    in_addr g{groupAddress};
    in_addr i{interfaceAddress};
    if (inet_ntop(AF_INET, &g, groupText, sizeof groupText) == nullptr ||
        inet_ntop(AF_INET, &i, ifaceText, sizeof ifaceText) == nullptr) {
        return nullptr;
    }
    std::snprintf(portText, sizeof portText, "%u", unsigned(port));

    auto* ep = new (std::nothrow) MulticastEndpoint{};
    if (ep == nullptr) {
        return nullptr;
    }
    // 0 would be a valid descriptor number, while tMulticast_Destroy skips closing a negative one.
    ep->socket = -1;
    ep->mode = mode;
    bool receive = mode == MULTICAST_MODE_RECEIVE;
    bool resolved = sResolve(groupText, portText, false, &ep->group) &&
                    (receive ? sResolve(nullptr, portText, true, &ep->bindAddress)
                             : sResolve(ifaceText, "0", false, &ep->bindAddress)) &&
                    sResolve(ifaceText, "0", false, &ep->interfaceAddress);
    // The options set later are IPv4 ones. No socket exists yet, so deleting the record is enough.
    if (!resolved || ep->group.family != AF_INET) {
        delete ep;
        return nullptr;
    }
    // socket: no address reuse, so a receiving port held elsewhere fails here
    ep->socket =
        ::socket(ep->group.family, ep->group.socketType | SOCK_CLOEXEC, ep->group.protocol);
    int off = 0;
    bool ok =
        ep->socket >= 0 && setsockopt(ep->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) == 0;
    // Only a receiver needs the fixed port; a sender gets a free one from the system when it first
    // sends.
    if (ok && receive) {
        ok = bind(ep->socket, reinterpret_cast<sockaddr*>(&ep->bindAddress.address),
                  ep->bindAddress.length) == 0;
    }
    if (ok) {
        ok = sConfigure(ep->socket, groupAddress, interfaceAddress);
    }
    if (!ok) {
        // Also closes the socket if it was opened.
        tMulticast_Destroy(&ep);
        return nullptr;
    }
    return ep;
}

int tMulticast_Send(MulticastEndpoint* endpoint, const void* data, size_t length) {
    if (endpoint == nullptr || data == nullptr) {
        return -2;
    }
    if (endpoint->mode != MULTICAST_MODE_SEND) {
        return -3;
    }
    ssize_t sent =
        sendto(endpoint->socket, data, length, 0,
               reinterpret_cast<sockaddr*>(&endpoint->group.address), endpoint->group.length);
    // -1 is a system error, apart from -2 for a null argument and -3 for the wrong mode.
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int tMulticast_Receive(MulticastEndpoint* endpoint, void* buffer, size_t size) {
    if (endpoint == nullptr || buffer == nullptr) {
        return -2;
    }
    if (endpoint->mode != MULTICAST_MODE_RECEIVE) {
        return -3;
    }
    // Takes one datagram per call; what exceeds size is lost. A second without data also ends as
    // -1, so a caller that polls must expect it, and 0 means an empty datagram.
    ssize_t got = recv(endpoint->socket, buffer, size, 0);
    return got < 0 ? -1 : static_cast<int>(got);
}

// The caller's pointer becomes null, so a repeated call through it returns -2 instead of freeing
// twice.
int tMulticast_Destroy(MulticastEndpoint** endpoint) {
    if (endpoint == nullptr || *endpoint == nullptr) {
        return -2;
    }
    if ((*endpoint)->socket >= 0) {
        close((*endpoint)->socket);
    }
    delete *endpoint;
    *endpoint = nullptr;
    return 0;
}
