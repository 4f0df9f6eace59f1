// What a discovering host and a link-sharing server agree on: the ports, the
// multicast group and the texts by which servers are found.
#pragma once

// Beacon discovery: the UDP port and the text a discovering host publishes.
#define DISCOVERY_BEACON_PORT 8585
#define DISCOVERY_BEACON_FILTER "Vellicore2-Discovery"
#define DISCOVERY_BEACON_FILTER_SIZE 20
// Local discovery: the group on the loopback interface, the first request and
// reply ports (server number k uses REQUEST + k and REPLY + k) and the request.
#define DISCOVERY_GROUP "224.0.0.7"
#define DISCOVERY_REQUEST_PORT 9850
#define DISCOVERY_REPLY_PORT 9950
#define DISCOVERY_PORT_COUNT 50
#define DISCOVERY_MAGIC 0xABCDDCBAu
