// UDP multicast endpoints on one IPv4 interface: a receiving endpoint bound to
// a group's port, or a sending endpoint that writes to the group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>

#define MULTICAST_MODE_RECEIVE 0
#define MULTICAST_MODE_SEND 1

// One resolved address: what socket() and sendto() need.
struct MulticastAddress {
    int family;
    int socketType;
    int protocol;
    sockaddr_storage address;
    socklen_t length;
};

struct MulticastEndpoint {
    MulticastAddress group;
    MulticastAddress bindAddress;
    MulticastAddress interfaceAddress;
    int socket; // -1 once closed
    int mode;   // MULTICAST_MODE_RECEIVE or MULTICAST_MODE_SEND
};

// Endpoint on the interface (network order; 0 and 127.0.0.1 both mean the
// loopback interface) for the group (network order) and port. Receive mode
// binds the port on every address without address reuse, so a port another
// socket holds fails; send mode binds the interface with a system port. The
// endpoint has joined the group, TTL 1, loop-back on and a 1 s receive
// time-out. Null on any failure (nothing is left open). The caller owns it.
MulticastEndpoint* tMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress,
                                     uint16_t port, int mode);

// One datagram to the group. Byte count, -1 on a socket error, -2 for a null
// endpoint or data, -3 for a receiving endpoint.
int tMulticast_Send(MulticastEndpoint* endpoint, const void* data, size_t length);

// One datagram, waiting up to the receive time-out. Byte count (a longer
// datagram is cut to size), -1 on a socket error or time-out, -2 for a null
// endpoint or buffer, -3 for a sending endpoint.
int tMulticast_Receive(MulticastEndpoint* endpoint, void* buffer, size_t size);

// Closes and frees *endpoint and nulls the pointer: 0, or -2 when there is none.
int tMulticast_Destroy(MulticastEndpoint** endpoint);
