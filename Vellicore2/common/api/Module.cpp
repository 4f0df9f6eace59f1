// Module connection (by link specifier, discovery or another link) and module-level queries.
#include "Module.h"

#include <cstring>

#include "tLink.h"
#include "tUEI.h"
#include "unix_time.h"

namespace Tornvale::Vellicore {

namespace {
// Ties one device address to one owned Link and offers connecting and module-level queries on top
// of it. The connect paths bring the link up and then let autoNetwork ask the device for its
// address; connectThroughLinkModule instead borrows the router's specifier and configuration and
// keeps the caller's address. The information queries go through query, which sends to
// moduleAddress and waits for a reply that starts like the request. The address must therefore be
// right before a query is made.
constexpr int kAddressTries = 4;
constexpr uint64_t kAddressRetryMs = 5;
} // namespace

// Networking mode is on here, so the address given is only a starting value that a connection may
// replace.
Module::Module(uint8_t address, uint8_t modelCode)
    : link(new Link("Link")), moduleAddress(address), networkingMode(true), model(modelCode) {}

Module::Module(uint8_t address, bool networking, uint8_t modelCode)
    : link(new Link("Link")), moduleAddress(address), networkingMode(networking), model(modelCode) {
}

Module::~Module() {
    delete link;
}

// Learns the module address after a connection (networking mode only).
tErr Module::autoNetwork() {
    // Without networking mode the caller's address stands, and this counts as success.
    if (!networkingMode || link == nullptr) {
        return tErrNone;
    }
    tErr err = tErrNotReady;
    uint8_t address = 0;
    // Only tErrNotReady leads to another try; any other result ends the loop. Each failed try is
    // followed by the 5 ms pause, so four of them sleep 20 ms in total.
    for (int i = 0; i < kAddressTries && err == tErrNotReady; i++) {
        err = link->getModuleAddress(&address);
        if (err != tErrNone) {
            tTime_MSSleep(kAddressRetryMs);
        }
    }
    // An answer of 0 is not taken over: the old address stays and the call still succeeds.
    if (err == tErrNone && address != 0 && address != moduleAddress) {
        moduleAddress = address;
    }
    return err;
}

tErr Module::connect(uint32_t transport, uint32_t serialNumber) {
    if (serialNumber == 0) {
        return tErrParam;
    }
    return discoverAndConnect(transport, serialNumber);
}

tErr Module::discoverAndConnect(uint32_t transport, uint32_t serialNumber) {
    if (link == nullptr) {
        return tErrInitialization;
    }
    tErr err = link->discoverAndConnect(transport, serialNumber, model);
    // A failed address query does not take the link down, so an error returned here can go with
    // isConnected() being true.
    return err == tErrNone ? autoNetwork() : err;
}

tErr Module::connectFromSpec(const linkSpec& spec) {
    if (link == nullptr) {
        return tErrInitialization;
    }
    // Checked before the specifier is touched, so the one a live link was opened with is not
    // replaced.
    if (link->isConnected()) {
        return tErrBusy;
    }
    tErr err = link->setLinkSpecifier(spec);
    if (err == tErrNone) {
        err = link->connect();
    }
    return err == tErrNone ? autoNetwork() : err;
}

tErr Module::reconnect() {
    if (link == nullptr) {
        return tErrInitialization;
    }
    tErr err = link->connect();
    return err == tErrNone ? autoNetwork() : err;
}

tErr Module::connectThroughLinkModule(Module* router) {
    if (link == nullptr) {
        return tErrInitialization;
    }
    // An existing connection is success whatever the router is, which is why this comes before the
    // null check.
    if (isConnected()) {
        return tErrNone;
    }
    if (router == nullptr) {
        return tErrInitialization;
    }
    linkSpec spec{};
    tErr err = router->getLinkSpecifier(&spec);
    if (err != tErrNone) {
        return err;
    }
    Link* routerLink = router->getLink();
    if (routerLink == nullptr) {
        return tErrInitialization;
    }
    tEtherConfig config;
    routerLink->getConfig(&config);
    link->setConfig(config);
    if (config.enabled) {
        // Reach the device as a client of the router's link-sharing server.
        linkSpec client{};
        // Starts from the router's whole specifier, so the fields not set below, such as the
        // serial number, carry over. Only type, address and port are redirected to the server.
        memcpy(&client, &spec, sizeof spec);
        client.type = TETHER;
        client.ipAddress = config.networkInterface;
        client.ipPort = config.assignedPort;
        spec = client;
    }
    err = link->setLinkSpecifier(spec);
    if (err == tErrNone) {
        err = link->connectThroughLinkModule(routerLink);
    }
    if (err == tErrNone) {
        // Switched off only after success. A later reconnect then skips the address query and
        // cannot overwrite the address the caller chose.
        networkingMode = false;
    }
    return err;
}

bool Module::isConnected() const {
    return link != nullptr && link->isConnected();
}

uint32_t Module::getStatus() const {
    return link != nullptr ? link->getStatus() : uint32_t(linkReceiveError);
}

tErr Module::disconnect() {
    return link == nullptr ? tErrInitialization : link->disconnect();
}

uint8_t Module::getModuleAddress() const {
    return moduleAddress;
}

// Changes only where this object sends its requests; nothing is sent to the device.
void Module::setModuleAddress(uint8_t address) {
    moduleAddress = address;
}

// Without a link the accessors for specifier and configuration give tErrNotReady, while the
// connect calls give tErrInitialization and the packet log calls tErrConfiguration.
tErr Module::getLinkSpecifier(linkSpec* spec) const {
    return link == nullptr ? tErrNotReady : link->getLinkSpecifier(spec);
}

tErr Module::getConfig(tEtherConfig* config) const {
    if (link == nullptr) {
        return tErrNotReady;
    }
    return link->getConfig(config);
}

tErr Module::setConfig(const tEtherConfig& config) {
    return link == nullptr ? tErrNotReady : link->setConfig(config);
}

Link* Module::getLink() const {
    return link;
}

void Module::setNetworkingMode(bool on) {
    networkingMode = on;
}

tErr Module::enablePacketLog(const char* fileName) {
    return link == nullptr ? tErrConfiguration : link->enablePacketLog(fileName);
}

tErr Module::disablePacketLog() {
    return link == nullptr ? tErrConfiguration : link->disablePacketLog();
}

// Sends `request` (command byte first) and waits for a reply starting with its first
// matchLength bytes.
tErr Module::query(const uint8_t* request, uint8_t requestLength, uint8_t matchLength,
                   uint8_t* reply, uint8_t* replyLength) {
    if (!isConnected()) {
        return tErrConnection;
    }
    // The command byte travels as its own argument, so a six-byte request goes out as the command
    // and five data bytes.
    tErr err = link->sendPacket(moduleAddress, request[0], uint8_t(requestLength - 1), request + 1);
    if (err != tErrNone) {
        return err;
    }
    *replyLength = matchLength;
    // replyLength works both ways: it goes in as the number of leading bytes to match and comes
    // back as the length of the reply. The callers pass a buffer of TPACKET_MAX_DATA bytes.
    err = link->receivePacket(moduleAddress, request, replyLength, reply);
    // A device that does not answer is reported like one that answers with the wrong shape.
    return err == tErrTimeout ? tErrUnknown : err;
}

tErr Module::getBuild(uint32_t* build) {
    if (build == nullptr) {
        return tErrParam;
    }
    if (link == nullptr) {
        return tErrInitialization;
    }
    const uint8_t request[] = {UEI_CMD_MODULE_INFO, 0xFF};
    uint8_t reply[TPACKET_MAX_DATA];
    uint8_t length = 0;
    // Matching two bytes makes the 0xFF part of the match; the other queries match the command
    // alone and check reply[1] afterwards.
    tErr err = query(request, sizeof request, 2, reply, &length);
    if (err != tErrNone) {
        return err;
    }
    // Two echoed bytes and the four of the build number.
    if (length != 6) {
        return tErrSize;
    }
    *build = tUEI_RetrieveInt(reply + 2);
    return tErrNone;
}

tErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags,
                    uint8_t* status) {
    // Any of the low six bits, or both access bits together, is refused, which leaves 0, 0x40 and
    // 0x80.
    if (status == nullptr || (flags & 0x3F) != 0 || flags == 0xC0) {
        return tErrParam;
    }
    const uint8_t request[] = {UEI_CMD_MODULE_INFO, 1, command, option, index, flags};
    uint8_t reply[TPACKET_MAX_DATA];
    uint8_t length = 0;
    tErr err = query(request, sizeof request, 1, reply, &length);
    if (err != tErrNone) {
        return err;
    }
    if (length != 6 || reply[1] != 1) {
        return tErrUnknown;
    }
    *status = reply[5];
    return tErrNone;
}

tErr Module::queryInfoByte(const uint8_t* request, uint8_t requestLength, uint8_t replyLength,
                           uint8_t* value) {
    uint8_t reply[TPACKET_MAX_DATA];
    uint8_t length = 0;
    tErr err = query(request, requestLength, 1, reply, &length);
    if (err != tErrNone) {
        return err;
    }
    // For classQuantity the length must be 4 and the count is reply[3]; the two subclass queries
    // expect 5 and read reply[4].
    if (length != replyLength || reply[1] != request[1]) {
        return tErrUnknown;
    }
    *value = reply[replyLength - 1];
    return tErrNone;
}

tErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
    if (count == nullptr) {
        return tErrParam;
    }
    *count = 0;
    // The count was cleared first, so it reads 0 when the query fails.
    const uint8_t request[] = {UEI_CMD_MODULE_INFO, 4, entityClass};
    return queryInfoByte(request, sizeof request, 4, count);
}

tErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count) {
    if (count == nullptr) {
        return tErrParam;
    }
    *count = 0;
    const uint8_t request[] = {UEI_CMD_MODULE_INFO, 5, entityClass, subClass};
    return queryInfoByte(request, sizeof request, 5, count);
}

tErr Module::entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group) {
    if (group == nullptr) {
        return tErrParam;
    }
    *group = 0;
    const uint8_t request[] = {UEI_CMD_MODULE_INFO, 6, entityClass, subClass};
    return queryInfoByte(request, sizeof request, 5, group);
}

tErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!isConnected()) {
        return tErrConnection;
    }
    // One byte of the packet is kept for the command. Null data is accepted when the length is 0,
    // a bare echo.
    if ((data == nullptr && length != 0) || length > TPACKET_MAX_DATA - 1) {
        return tErrParam;
    }
    tErr err = link->sendPacket(moduleAddress, UEI_CMD_ECHO, length, data);
    if (err != tErrNone) {
        return err;
    }
    const uint8_t match[] = {UEI_CMD_ECHO};
    uint8_t reply[TPACKET_MAX_DATA];
    uint8_t replyLength = 1;
    err = link->receivePacket(moduleAddress, match, &replyLength, reply);
    // Every failure of the wait, a timeout included, becomes tErrIO, whereas errors from sending
    // are passed on as they are.
    if (err != tErrNone) {
        return tErrIO;
    }
    // The reply has the command byte in front, so 3 bytes sent must come back as 4. With length 0
    // the comparison is skipped, as data may be null.
    if (replyLength != length + 1 || (length != 0 && memcmp(reply + 1, data, length) != 0)) {
        return tErrIO;
    }
    return tErrNone;
}

} // namespace Tornvale::Vellicore
