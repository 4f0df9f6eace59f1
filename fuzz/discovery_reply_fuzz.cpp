// Discovery datagrams as any host on the network may send them: TCP/IP device replies
// (UDP port 9889) and link-sharing offers (local replies and beacons). Input: a source
// address (4 bytes), then the datagram. Only a reply of 12 to 16 bytes with a serial number,
// or a whole offer of a shared link with one, may become a specifier, and it carries that
// number.
#include "discover.h"
#include "tNetworkDiscovery.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    uint32_t source = 0;
    std::memcpy(&source, data, 4);
    const uint8_t* datagram = data + 4;
    const size_t length = size - 4;

    linkSpec spec{};
    if (tDiscovery_ParseTCPIPReply(datagram, length, source, &spec)) {
        if (length < 12 || length > 16 || spec.serialNumber == 0 || spec.type != TCPIP ||
            spec.ipAddress != source || spec.ipPort > 0xFFFF || spec.model > 0xFF ||
            (length < 13 && spec.model != 0xFF))
            abort();
    }
    linkSpec offer{};
    if (tDiscovery_ParseOffer(datagram, length, &offer)) {
        if (length != sizeof(linkSpec) || offer.serialNumber == 0 || !isTETHER(offer.type) ||
            std::memcmp(&offer, datagram, sizeof offer) != 0)
            abort();
    }
    return 0;
}
