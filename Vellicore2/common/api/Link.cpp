// Link: creation and connection, the UEI and command-packet primitives, the packet log.
#include "Link.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Link_private.h"
#include "tLinkCreate.h"
#include "tLinkSharing.h"
#include "tPacketDebug.h"
#include "tStreamsocket.h"
#include "tUEI.h"
#include "unix_streamserial.h"
#include "unix_time.h"
#if __has_include("unix_streamusb.h")
#include "unix_streamusb.h"
// Without this macro a USB specifier creates no link, and connecting ends in tErrConnection.
#define VC_HAVE_USB_LINKS 1
#endif

namespace Tornvale::Vellicore {

namespace {

constexpr uint32_t kLargeBytesReplyMs = 4000;
constexpr uint32_t kLargeBytesThreshold = 1000;
// 200 polls of 10 ms give a link about two seconds to come up.
constexpr int kLinkUpPolls = 200;
constexpr uint32_t kLinkUpPollMs = 10;
constexpr size_t kNameMax = 1024;

// Module addresses are even and non-zero: 2 and 254 pass, 0 and 3 do not.
bool sValidModule(uint8_t module) {
    return module != 0 && (module & 1) == 0;
}

// Serialises link creation by all Link objects.
std::mutex linkCreateHelperSerializer;

// Packet without data from `address` (the device's answer to an address query).
bool sMatchMagic(const tPacket* packet, void*) {
    return packet->dataSize == 0;
}

// Borrows the caller's bytes, which must stay valid for as long as the wait runs.
struct CommandMatch {
    const uint8_t* bytes;
    uint8_t length;
};
// Compares only the start of the packet, so a reply may be longer than the match. The size test
// comes first to keep the comparison within the received data.
bool sCommandFilter(const tPacket* packet, void* reference) {
    auto* m = static_cast<CommandMatch*>(reference);
    return packet->dataSize >= m->length && memcmp(packet->data, m->bytes, m->length) == 0;
}

} // namespace

// Keeps its own copy of the name, cut at 1024 characters. The name stays null when none was given
// or the allocation failed.
Link::impl::impl(Link* link, const char* text) : owner(link) {
    if (text != nullptr) {
        size_t n = strnlen(text, kNameMax);
        name = static_cast<char*>(malloc(n + 1));
        if (name != nullptr) {
            memcpy(name, text, n);
            name[n] = 0;
        }
    }
}

// --- creation and connection ---

tErr Link::impl::linkCreateHelper() {
    // Held to the end of the function, so turning a direct link into a server and client pair is
    // covered by the same lock.
    std::lock_guard<std::mutex> guard(linkCreateHelperSerializer);
    const linkSpec& s = *specifier;
    tLinkRef created = 0;
    switch (s.type) {
    case USB:
#ifdef VC_HAVE_USB_LINKS
        created = tLink_CreateUSB(s.serialNumber);
#endif
        break;
    case TCPIP:
        created = tLink_CreateTCPIP(s.serialNumber, s.ipAddress, uint16_t(s.ipPort));
        break;
    case SERIAL: {
        // One byte longer than portName and zeroed, so the copy is terminated even when the name
        // fills its whole array.
        char port[sizeof s.portName + 1] = {};
        memcpy(port, s.portName, sizeof s.portName);
        created = tLink_CreateSerial(s.serialNumber, port, s.baudRate);
        break;
    }
    case TETHER:
    case TETHER_USB:
    case TETHER_TCPIP:
    case TETHER_SERIAL:
        // A tether link is a client of a sharing server, so it depends on sharing being enabled in
        // the configuration.
        if (!config.enabled) {
            return tErrConfiguration;
        }
        // a non-zero identifier makes the table reuse that client entry
        linkId = tLink_CreateClient(s.ipAddress, uint16_t(s.ipPort), linkId);
        // A client that could not be created shows up as linkId 0, which connectHelper checks; the
        // result here does not tell.
        return tErrNone;
    default:
        return tErrMode;
    }
    linkId = created;
    if (created != 0 && config.enabled) {
        // sharing: the direct link goes behind a server and this link becomes its client
        linkId = tLink_CreateServer(created, &config.assignedPort, &config.networkInterface,
                                    config.localOnly != 0);
        // If no server could be made, nothing else refers to the direct link any more, so it is
        // destroyed here. linkId stays 0 and the connection fails.
        if (linkId == 0) {
            tLink_Destroy(&created);
        }
    }
    return tErrNone;
}

// What a link status means to a caller waiting for the link: tErrNone when it runs,
// tErrAsyncReturn while it is still coming up, else the error the wait ends with.
tErr sLinkStatusResult(uint32_t status) {
    switch (status) {
    case linkRunning:
        return tErrNone;
    // A stopped link counts as still coming up, so a wait that begins before the link has started
    // does not fail at once.
    case linkStopped:
    case linkStarting:
    case linkSyncing:
        return tErrAsyncReturn;
    case linkStopping:
        return tErrBusy;
    case linkNoStream:
    case linkIOError:
    case linkReceiveError:
        return tErrConnection;
    default:
        return tErrDuplicate;
    }
}

tErr Link::impl::checkTarget(uint8_t module) const {
    // The connection is tested before the address, so a bad address on a link that is down gives
    // tErrConnection, not tErrPacket.
    if (!owner->isConnected()) {
        return tErrConnection;
    }
    return sValidModule(module) ? tErrNone : tErrPacket;
}

// Looks at the status before each sleep and once more after the last one: 200 rounds mean up to
// 201 checks and 200 sleeps. A link that is already running returns without sleeping.
tErr Link::impl::waitForLink(int rounds) {
    for (int i = 0;; i++) {
        tErr result = sLinkStatusResult(tLink_GetStatus(linkId));
        if (result != tErrAsyncReturn) {
            return result;
        }
        if (i >= rounds) {
            return tErrConnection;
        }
        tTime_MSSleep(kLinkUpPollMs);
    }
}

tErr Link::impl::connectHelper() {
    // linkCreateHelper dereferences the specifier without a test of its own, so this check has to
    // come first.
    if (!specifier) {
        return tErrConfiguration;
    }
    tErr err = linkCreateHelper();
    if (err != tErrNone) {
        return err;
    }
    if (linkId == 0) {
        return tErrConnection;
    }
    // linkId stays set when this wait fails, and connect and discoverAndConnect refuse to start
    // while it is non-zero.
    return waitForLink(kLinkUpPolls);
}

namespace {
// The reference record is both the wish and the result: its model is the filter, then the whole
// record is overwritten with the first match. A wanted model of 0 accepts any candidate. Returning
// true passes over a candidate, false comes with a hit.
bool cbModelCallback(const linkSpec* candidate, bool* found, void* reference) {
    auto* want = static_cast<linkSpec*>(reference);
    if (want->model != 0 && candidate->model != want->model) {
        return true;
    }
    memcpy(want, candidate, sizeof(linkSpec));
    *found = true;
    return false;
}
} // namespace

tErr Link::impl::discoveryAndConnectHelper(uint32_t transport, uint32_t serialNumber,
                                           uint8_t model) {
    LinkSpecPtr found;
    // A serial number decides alone and model is ignored. Without one, a blank specifier carries
    // the wanted model into the enumeration and comes back filled with the module found.
    if (serialNumber != 0) {
        found.reset(tDiscovery_FindModule(transport, serialNumber, config.networkInterface));
    } else {
        found.reset(tLinkSpec_Create(transport));
        if (found) {
            found->model = model;
            if (tDiscovery_EnumerateModules(transport, cbModelCallback, found.get(),
                                            config.networkInterface) == 0) {
                // Nothing matched, so the search record must not be mistaken for a discovered
                // module.
                found.reset();
            }
        }
    }
    if (!found) {
        return tErrNotFound;
    }
    LinkSpecPtr copy(tLinkSpec_Copy(found.get()));
    found.reset();
    if (!copy) {
        return tErrMemory;
    }
    // Replaced only after lookup and copy have both succeeded, so a failed discovery keeps the
    // previous specifier.
    specifier = std::move(copy);
    return connectHelper();
}

Link::Link(const char* name) : pimpl(new impl(this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : pimpl(new impl(this, name)) {
    // A constructor cannot return the result. If the copy fails, the specifier stays empty and
    // connect answers tErrConfiguration.
    setLinkSpecifier(spec);
}

// The order matters: the stream filter and the logger both work on the link, so they go before it
// is destroyed. The name came from malloc and is therefore released with free.
Link::~Link() {
    if (pimpl->streaming()) {
        pimpl->installStreamFilter(false);
    }
    if (pimpl->logger != nullptr) {
        tLogger_Destroy(&pimpl->logger);
    }
    if (pimpl->linkId != 0) {
        tLink_Destroy(&pimpl->linkId);
    }
    free(pimpl->name);
    delete pimpl;
}

const char* Link::getName() const {
    return pimpl->name;
}

tErr Link::getConfig(tEtherConfig* config) const {
    if (config == nullptr) {
        return tErrParam;
    }
    *config = pimpl->config;
    return tErrNone;
}

tErr Link::setConfig(const tEtherConfig& config) {
    // The configuration is read while a link is being created, so a change takes effect at the
    // next connection.
    if (isConnected()) {
        return tErrMode;
    }
    pimpl->config = config;
    return tErrNone;
}

tErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (spec == nullptr) {
        return tErrParam;
    }
    if (!pimpl->specifier) {
        return tErrNotFound;
    }
    memcpy(spec, pimpl->specifier.get(), sizeof(linkSpec));
    return tErrNone;
}

tErr Link::setLinkSpecifier(const linkSpec& spec) {
    if (isConnected()) {
        return tErrBusy;
    }
    // Copied before the old specifier is let go, so running out of memory leaves the earlier one
    // in use.
    LinkSpecPtr copy(tLinkSpec_Copy(&spec));
    if (!copy) {
        return tErrMemory;
    }
    pimpl->specifier = std::move(copy);
    return tErrNone;
}

tErr Link::discoverAndConnect(uint32_t transport, uint32_t serialNumber, uint8_t model) {
    // Tests the identifier, not isConnected, so a link that exists but is not running blocks a
    // second connection too.
    if (pimpl->linkId != 0) {
        return tErrConnection;
    }
    tErr err = pimpl->discoveryAndConnectHelper(transport, serialNumber, model);
    // Fallback: once, with the other transport family.
    bool retryable = err == tErrNotFound || err == tErrInitialization || err == tErrConnection;
    // Only failures to find or reach a module are retried. Others, such as tErrConfiguration or
    // tErrMemory, are returned as they are.
    if (retryable && pimpl->config.fallback &&
        (transport == USB || transport == TCPIP || isTETHER(transport))) {
        // USB and TCPIP fall back to TETHER, while any tether transport falls back to USB.
        uint32_t other = isTETHER(transport) ? uint32_t(USB) : uint32_t(TETHER);
        // The first attempt may have created a link that never came up. It has to be destroyed
        // before the second attempt overwrites linkId.
        if (pimpl->linkId != 0) {
            tLink_Destroy(&pimpl->linkId);
        }
        err = pimpl->discoveryAndConnectHelper(other, serialNumber, model);
    }
    return err;
}

tErr Link::connect() {
    if (pimpl->linkId != 0) {
        return tErrConnection;
    }
    return pimpl->connectHelper();
}

tErr Link::connectThroughLinkModule(Link* other) {
    if (other == nullptr || other->pimpl->linkId == 0) {
        return tErrInitialization;
    }
    // Lends the other link's identifier to linkCreateHelper, which hands it to the client table
    // for reuse. That happens only for tether types; a direct type overwrites it. This link still
    // needs its own specifier and an enabled configuration.
    pimpl->linkId = other->pimpl->linkId;
    return pimpl->connectHelper();
}

bool Link::isConnected() const {
    return pimpl->linkId != 0 && tLink_GetStatus(pimpl->linkId) == linkRunning;
}

uint32_t Link::getStatus() const {
    // Without a link the status reads as a receive error, so callers need no separate case for it.
    return pimpl->linkId == 0 ? uint32_t(linkReceiveError) : tLink_GetStatus(pimpl->linkId);
}

tErr Link::disconnect() {
    // The filter sits on the link, so it is removed while the link still exists.
    if (pimpl->streaming()) {
        pimpl->installStreamFilter(false);
    }
    if (pimpl->linkId != 0) {
        tLink_Destroy(&pimpl->linkId);
    }
    return tErrNone;
}

tErr Link::reset() {
    if (pimpl->linkId != 0) {
        tLink_Reset(pimpl->linkId);
    }
    return tErrNone;
}

tLinkRef Link::getLinkRef() const {
    return pimpl->linkId;
}

// Takes over an existing link without waiting for it or needing a specifier. From then on
// disconnect and the destructor destroy it like one created here.
tErr Link::adoptLinkRef(tLinkRef link) {
    if (pimpl->linkId != 0) {
        return tErrConnection;
    }
    pimpl->linkId = link;
    return tErrNone;
}

tErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) {
        return tErrParam;
    }
    *address = 0;
    // *address is already 0 at this point, so no failure from here on leaves an old address
    // behind.
    if (!isConnected()) {
        return tErrNotReady;
    }
    tPacket query{};
    query.check = TPACKET_CHECK;
    query.address = TPACKET_ADDRESS_QUERY;
    tLink_PutPacket(pimpl->linkId, &query);
    // The first packet without data counts as the answer, and the address is read from its header.
    // PacketPtr owns the packet until the function returns.
    PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, sMatchMagic, nullptr, kReplyMs));
    if (!reply) {
        return tErrNotReady;
    }
    *address = reply->address;
    return tErrNone;
}

// --- UEI and packets ---

namespace {
tPacket sMakePacket(uint8_t address) {
    tPacket p{};
    p.check = TPACKET_CHECK;
    p.address = address;
    return p;
}
// A request's packet up to its index byte.
tPacket sUEIPacket(const uei& request) {
    tPacket p = sMakePacket(request.module);
    p.data[0] = request.command;
    p.data[1] = request.option;
    p.data[2] = request.index;
    p.dataSize = 3;
    return p;
}
// Appends at the current end, so it works after the index as well as after a subindex: an int
// following a subindex ends at 3 + 1 + 4 = 8 bytes. Void and bytes records add nothing here.
void sAppendValue(tPacket& p, const uei& r) {
    switch (r.type) {
    case UEI_TYPE_BYTE:
        p.data[p.dataSize++] = r.value.u8;
        break;
    case UEI_TYPE_SHORT:
        tUEI_StoreShort(p.data + p.dataSize, r.value.u16);
        p.dataSize += 2;
        break;
    case UEI_TYPE_INT:
        tUEI_StoreInt(p.data + p.dataSize, r.value.u32);
        p.dataSize += 4;
        break;
    default:
        break;
    }
}
void sStoreReplyValue(const tPacket* packet, uei* r) {
    const uint8_t* v = packet->data + UEI_VALUE_BYTE;
    // The reply names no type, so the size decides: three header bytes plus 0, 1, 2 or 4 value
    // bytes. Other sizes leave the record's type and value as they were.
    switch (packet->dataSize) {
    case 3:
        r->type = UEI_TYPE_VOID;
        break;
    case 4:
        r->type = UEI_TYPE_BYTE;
        // Clears the upper bytes first, because the typed getters read u32 even when a narrower
        // value arrived.
        r->value.u32 = 0;
        r->value.u8 = v[0];
        break;
    case 5:
        r->type = UEI_TYPE_SHORT;
        r->value.u32 = 0;
        r->value.u16 = tUEI_RetrieveShort(v);
        break;
    case 7:
        r->type = UEI_TYPE_INT;
        r->value.u32 = tUEI_RetrieveInt(v);
        break;
    default:
        break;
    }
}
// The option must be equal in full, but the index is compared under its mask. The error flag in a
// reply therefore does not prevent a match.
bool sUEIKeyMatches(const tPacket* packet, const uei* r) {
    return packet->address == r->module && packet->dataSize >= 3 && packet->data[0] == r->command &&
           packet->data[1] == r->option &&
           (packet->data[2] & UEI_INDEX_MASK) == (r->index & UEI_INDEX_MASK);
}
// Error reply: the index byte with bit 7 and the device's code in the value's low byte.
bool sTakeError(const tPacket* packet, uei* r) {
    if ((packet->data[2] & UEI_INDEX_ERROR_FLAG) == 0) {
        return false;
    }
    // Copying the flagged index is what marks the record as an error for the waiting caller.
    r->index = packet->data[2];
    r->value.u32 = 0;
    r->value.u8 = packet->dataSize > 3 ? packet->data[3] : 0;
    return true;
}
} // namespace

// The record is key and result at once: fields are compared first, and a matching packet then
// writes its value or error into it. Non-matching packets leave it unchanged.
bool sUEIFilter(const tPacket* packet, void* reference) {
    auto* r = static_cast<uei*>(reference);
    if (!sUEIKeyMatches(packet, r)) {
        return false;
    }
    if (!sTakeError(packet, r)) {
        sStoreReplyValue(packet, r);
    }
    return true;
}

bool sUEIBytesFilter(const tPacket* packet, void* reference) {
    auto* r = static_cast<uei*>(reference);
    if (!sUEIKeyMatches(packet, r)) {
        return false;
    }
    // Errors are taken before the sequence test, since an error reply can arrive in place of any
    // expected chunk.
    if (sTakeError(packet, r)) {
        return true;
    }
    // Payload between the index byte and the sequence byte, taken only in order.
    if (packet->dataSize < 4 || tUEI_getBytesSequence(packet) != r->sequence) {
        return false;
    }
    // Three header bytes and the closing sequence byte are not payload: 28 data bytes carry 24.
    uint32_t payload = packet->dataSize - 4u;
    uint32_t got = r->received != nullptr ? *r->received : 0;
    // A chunk that does not fit is turned into an error reply with tErrMemory, with nothing
    // copied. Returning true ends the wait at once instead of letting it run into the time-out.
    if (got + payload > r->byteCount || r->received == nullptr) {
        r->index |= UEI_INDEX_ERROR_FLAG;
        r->value.bytes = nullptr;
        r->value.u32 = 0;
        r->value.u8 = tErrMemory;
        return true;
    }
    memcpy(r->value.bytes, packet->data + 3, payload);
    // The write position and the received total move together; the capacity test for the next
    // chunk relies on that.
    r->value.bytes += payload;
    *r->received = got + payload;
    r->sequence = tUEI_getBytesSequence(packet);
    r->moreToCome = tUEI_getBytesContinue(packet) != 0;
    return true;
}

uint32_t sUEIBytesPacketLimit(uint32_t capacity) {
    // Rounds up by looking at the remainder, so a capacity near the 32-bit limit does not
    // overflow. With 24-byte chunks, 100 bytes need 5, and the limit becomes 7; a capacity of 0
    // gives 3.
    uint32_t chunks = capacity / UEI_BYTES_CHUNK + (capacity % UEI_BYTES_CHUNK != 0 ? 1 : 0);
    return (chunks == 0 ? 1 : chunks) + 2;
}

tErr sUEIBytesAdvance(uei& record, uint32_t taken, bool* complete) {
    *complete = false;
    if (record.isError()) {
        // an error reply that carries no error would pass for a whole value
        return record.error();
    }
    if (!record.moreToCome) {
        *complete = true;
        return tErrNone;
    }
    // Reached only while the device announces more. For a 24-byte buffer the limit is 3, so a
    // third packet that still promises another ends the read.
    if (taken >= sUEIBytesPacketLimit(record.byteCount)) {
        return tErrOverrun;
    }
    // Sequence numbers have 7 bits, so 127 is followed by 0.
    record.sequence = uint8_t((record.sequence + 1) & 0x7F);
    return tErrNone;
}

tErr Link::sendUEI(const uei& request) {
    if (tErr err = pimpl->checkTarget(request.module); err != tErrNone) {
        return err;
    }
    tPacket p = sUEIPacket(request);
    if (request.type != UEI_TYPE_BYTES) {
        if (request.type != UEI_TYPE_VOID && request.type != UEI_TYPE_BYTE &&
            request.type != UEI_TYPE_SHORT && request.type != UEI_TYPE_INT) {
            p.dataSize = 0; // unknown types travel as an empty packet
        }
        // Adds nothing for void and unknown types, so the empty packet chosen above stays empty.
        sAppendValue(p, request);
        return tLink_PutPacket(pimpl->linkId, &p);
    }
    // Bytes: 24-byte chunks, each closed by its sequence byte.
    if (request.byteCount != 0 && request.value.bytes == nullptr) {
        return tErrParam;
    }
    uint32_t offset = 0;
    uint8_t sequence = 0;
    tErr err = tErrNone;
    // The body runs before the test, so an empty value still sends one packet, whose sequence byte
    // tells the receiver that it is complete.
    do {
        // 50 bytes go out as 24, 24 and 2, closed by 0x80, 0x81 and 0x02: bit 7 announces more,
        // the low bits count. The header in p is reused, and only the bytes from position 3 on
        // change.
        uint32_t chunk = std::min<uint32_t>(UEI_BYTES_CHUNK, request.byteCount - offset);
        bool more = offset + chunk < request.byteCount;
        if (chunk != 0) {
            memcpy(p.data + 3, request.value.bytes + offset, chunk);
        }
        p.dataSize = static_cast<uint8_t>(3 + chunk);
        p.data[p.dataSize++] = static_cast<uint8_t>((more ? 0x80 : 0) | (sequence & 0x7F));
        err = tLink_PutPacket(pimpl->linkId, &p);
        offset += chunk;
        sequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
    } while (err == tErrNone && offset < request.byteCount);
    return err;
}

// The subindex takes byte 3 and the value follows it, so the order of these two appends is part of
// the packet format.
tErr Link::sendUEI(const uei& request, uint8_t subindex) {
    if (tErr err = pimpl->checkTarget(request.module); err != tErrNone) {
        return err;
    }
    tPacket p = sUEIPacket(request);
    p.data[p.dataSize++] = subindex;
    sAppendValue(p, request);
    return tLink_PutPacket(pimpl->linkId, &p);
}

// The four address arguments are not used. The record's own fields are the key, so the caller must
// have set them to the reply's values.
tErr Link::receiveUEI(uint8_t, uint8_t, uint8_t, uint8_t, uei* record,
                      bool (*filter)(const tPacket*, void*)) {
    if (record == nullptr) {
        return tErrParam;
    }
    if (tErr err = pimpl->checkTarget(record->module); err != tErrNone) {
        return err;
    }
    return receiveUEI(record, filter, replyTimeoutMs(*record));
}

uint32_t Link::replyTimeoutMs(const uei& record) {
    // Only a bytes record above 1000 bytes gets the long time; exactly 1000 still gets kReplyMs.
    return record.type == UEI_TYPE_BYTES && record.byteCount > kLargeBytesThreshold
               ? kLargeBytesReplyMs
               : kReplyMs;
}

tErr Link::receiveUEI(uei* record, bool (*filter)(const tPacket*, void*), uint32_t timeoutMs) {
    if (record == nullptr) {
        return tErrParam;
    }
    if (tErr err = pimpl->checkTarget(record->module); err != tErrNone) {
        return err;
    }
    // The filter writes the value into the record during the wait, so the packet itself can be
    // released on return. No packet means a time-out; device errors are left in the record for the
    // caller to test.
    PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, filter != nullptr ? filter : sUEIFilter, record,
                                     timeoutMs));
    return reply ? tErrNone : tErrTimeout;
}

tErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    // A scratch key, because sUEIFilter writes to its record. An error reply changes key.index,
    // but later packets still match since the flag lies outside the compared bits.
    uei key;
    key.module = module;
    key.command = command;
    key.option = option;
    key.index = index;
    tLink_DrainPackets(pimpl->linkId, sUEIFilter, &key);
    return tErrNone;
}

uint32_t Link::dropQueuedPackets(bool (*filter)(const tPacket*, void*), void* reference) {
    return tLink_DrainPackets(pimpl->linkId, filter, reference);
}

tErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    if (tErr err = pimpl->checkTarget(module); err != tErrNone) {
        return err;
    }
    // The command takes the first data byte, which leaves one less than TPACKET_MAX_DATA for the
    // caller.
    if (length > TPACKET_MAX_DATA - 1 || (length != 0 && data == nullptr)) {
        return tErrParam;
    }
    tPacket p = sMakePacket(module);
    p.data[0] = command;
    if (length != 0) {
        memcpy(p.data + 1, data, length);
    }
    p.dataSize = static_cast<uint8_t>(length + 1);
    tLink_PutPacket(pimpl->linkId, &p);
    return tErrNone;
}

tErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
    // A null match is allowed only with length 0. *length is tested before use because it also
    // sets how many bytes are compared.
    if (length == nullptr || data == nullptr || (match == nullptr && *length != 0) ||
        *length > TPACKET_MAX_DATA) {
        return tErrParam;
    }
    if (tErr err = pimpl->checkTarget(module); err != tErrNone) {
        return err;
    }
    CommandMatch m{match, *length};
    PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, sCommandFilter, &m, kReplyMs));
    if (!reply) {
        return tErrTimeout;
    }
    *length = reply->dataSize;
    // Copies the whole reply including the matched bytes, so offsets in data count from the
    // command byte.
    memcpy(data, reply->data, reply->dataSize);
    return tErrNone;
}

// --- packet log and pooling ---

tErr Link::impl::readDebugBuffer(tFile* logFile, tLinkRef link) {
    uint8_t kind = 0;
    uint8_t body[64];
    // Goes in as the room in body and comes back as the number of bytes logged.
    uint32_t length = sizeof body;
    tErr err = tLink_PacketDebug_Read(link, &kind, &length, body);
    if (err != tErrNone) { // nothing logged yet (tErrNotFound) or no log
        // Pauses briefly so that a logger calling this repeatedly does not spin while there is
        // nothing to read.
        tTime_MSSleep(5);
        return err;
    }
    // A byte prints as at most five characters, as in "0xFF ", and the extra 32 hold the length,
    // the direction and the line end.
    char line[64 * 5 + 32];
    int n = snprintf(line, sizeof line, "%d %s ", int(length), kind == TPACKETLOG_SENT ? ">" : "<");
    // Stops with 8 characters to spare, enough for one more byte or the line end. Sent bytes 2 and
    // 0x1A give "2 > 0x2 0x1A ".
    for (uint32_t i = 0; i < length && n < int(sizeof line) - 8; i++) {
        n += kind == TPACKETLOG_TEXT ? snprintf(line + n, sizeof line - n, "%c", body[i])
                                     : snprintf(line + n, sizeof line - n, "0x%X ", body[i]);
    }
    n += snprintf(line + n, sizeof line - n, "\r\n");
    return tFile_Write(logFile, line, size_t(n), nullptr);
}

tErr Link::enablePacketLog(const char* fileName) {
    if (pimpl->linkId == 0) {
        return tErrConfiguration;
    }
    tErr err = tLink_PacketDebug_Enable(pimpl->linkId);
    if (err != tErrNone) {
        return err;
    }
    // The logger is created once and kept across disabling, so a later call with another fileName
    // goes on with the first file.
    if (pimpl->logger == nullptr) {
        pimpl->logger = tLogger_Create(pimpl->linkId, impl::readDebugBuffer, fileName);
        if (pimpl->logger == nullptr) {
            return tErrResource;
        }
    }
    err = tLogger_Enable(pimpl->logger);
    static const uint8_t kStart[] = "START";
    // Puts a text marker into the packet log; sizeof counts the terminating zero, so six bytes are
    // recorded.
    tLink_PacketDebug_Write(pimpl->linkId, TPACKETLOG_TEXT, sizeof kStart, kStart);
    return err;
}

tErr Link::disablePacketLog() {
    if (pimpl->linkId == 0) {
        return tErrConfiguration;
    }
    tLink_PacketDebug_Disable(pimpl->linkId);
    // The logger is only paused here and is destroyed with the Link. Without a logger, switching
    // off the packet log is already complete.
    return pimpl->logger != nullptr ? tLogger_Disable(pimpl->logger) : tErrNone;
}

tErr Link::enablePooledPackets(bool on) {
    return tLink_EnablePooledPackets(pimpl->linkId, on);
}
} // namespace Tornvale::Vellicore
