#include "Link.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "LocklessQueue_SPSC.h"
#include "tLink.h"
#include "tLinkCreate.h"
#include "tLinkSharing.h"
#include "tLogger.h"
#include "tOwned.h"
#include "tPacketDebug.h"
#include "tStreamsocket.h"
#include "tUEI.h"
#include "unix_streamserial.h"
#include "unix_time.h"
#if __has_include("unix_streamusb.h")
#include "unix_streamusb.h"
#define VC_HAVE_USB_LINKS 1
#endif

namespace Tornvale::Vellicore {

namespace {

constexpr uint32_t kReplyMs = 1000;
constexpr uint32_t kLargeBytesReplyMs = 4000;
constexpr uint32_t kLargeBytesThreshold = 1000;
constexpr uint32_t kSlotOpenMs = 3000;
constexpr int kLinkUpPolls = 200;
constexpr uint32_t kLinkUpPollMs = 10;
constexpr size_t kNameMax = 1024;
constexpr uint16_t kAsyncSlots = 500;
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kSlotHandleNone = 255;
constexpr uint8_t kSlotChunk = 25;
constexpr uint8_t kFactoryChunk = 26;
constexpr uint8_t kFactoryOverhead = 2;
constexpr uint8_t kAnyElement = 0xFF;
// Cache entries the stream filter may add for keys that only a wildcard subscribed to.
constexpr size_t kMaxStreamEntries = 4096;

// Serialises link creation by all Link objects.
std::mutex linkCreateHelperSerializer;

bool sValidModule(uint8_t module) {
    return module != 0 && (module & 1) == 0;
}

// The device's code from a reply with its error flag set; one that carries none (code 0, or
// a reply too short for the code) is tErrUnknown, never success.
tErr sDeviceError(const tPacket& reply, uint8_t at) {
    return reply.dataSize > at && reply.data[at] != 0 ? static_cast<tErr>(reply.data[at])
                                                      : tErrUnknown;
}

// Packet without data from `address` (the device's answer to an address query).
bool sMatchMagic(const tPacket* packet, void*) {
    return packet->dataSize == 0;
}

struct CommandMatch {
    const uint8_t* bytes;
    uint8_t length;
};
bool sCommandFilter(const tPacket* packet, void* reference) {
    auto* m = static_cast<CommandMatch*>(reference);
    return packet->dataSize >= m->length && memcmp(packet->data, m->bytes, m->length) == 0;
}

struct SlotMatch {
    uint8_t sub;
    uint8_t store; // or the handle for sub-commands 5..8
    uint8_t slot;
};
bool sSlotFilter(const tPacket* packet, void* reference) {
    auto* m = static_cast<SlotMatch*>(reference);
    if (packet->dataSize <= 3 || packet->data[0] != UEI_CMD_STORE_SLOT ||
        (packet->data[1] & 0x7F) != m->sub) {
        return false;
    }
    if (m->sub <= 4) {
        return packet->data[2] == m->store && packet->data[3] == m->slot;
    }
    return packet->data[2] == m->store;
}

struct FactoryMatch {
    uint8_t selector;
};
bool sFactoryFilter(const tPacket* packet, void* reference) {
    uint8_t sel = static_cast<FactoryMatch*>(reference)->selector & 0x0F;
    return packet->dataSize >= 2 && packet->data[0] == UEI_CMD_FACTORY_DATA &&
           (packet->data[1] == sel || packet->data[1] == (sel | 0x80));
}

// Sample length of each kind, 0 for kinds that are no single sample.
constexpr uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

struct asyncPacket {
    StreamCallback callback;
    void* reference = nullptr;
    tPacket* packet = nullptr;
};

} // namespace

class Link::impl {
  public:
    Link* owner;
    tLinkRef linkId = 0;
    tLogger* logger = nullptr;
    tEtherConfig config;
    std::map<uint64_t, StreamEntry> streams;
    std::thread* asyncThread = nullptr;
    LocklessQueue_SPSC<asyncPacket> asyncQueue{kAsyncSlots};
    std::promise<void> asyncStop;
    std::mutex streamMutex;
    char* name = nullptr;
    LinkSpecPtr specifier;
    bool filterInstalled = false;

    explicit impl(Link* link, const char* text) : owner(link) {
        if (text != nullptr) {
            size_t n = strnlen(text, kNameMax);
            name = static_cast<char*>(malloc(n + 1));
            if (name != nullptr) {
                memcpy(name, text, n);
                name[n] = 0;
            }
        }
    }

    tErr linkCreateHelper();
    tErr waitForLink(int rounds);
    tErr connectHelper();
    tErr discoveryAndConnectHelper(uint32_t transport, uint32_t serialNumber, uint8_t model);
    tErr installStreamFilter(bool on);
    void queueAsyncCallback(const StreamEntry& entry, const tPacket* packet);
    static void asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::future<void> stop);
    static tErr readDebugBuffer(tFile* logFile, tLinkRef link);
    void removeStreams(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    tErr slotRequest(uint8_t module, uint8_t sub, uint8_t a, uint8_t b, const uint8_t* extra,
                     uint8_t extraLength, uint32_t timeoutMs, PacketPtr* reply);
    uint8_t slotOpen(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot);
    tErr slotClose(uint8_t module, uint8_t handle);
    tErr slotSizeQuery(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint32_t* size);
    tErr factoryClose(uint8_t module, uint8_t selector, uint32_t total);
};

// --- creation and connection ---

tErr Link::impl::linkCreateHelper() {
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
        char port[sizeof s.portName + 1] = {};
        memcpy(port, s.portName, sizeof s.portName);
        created = tLink_CreateSerial(s.serialNumber, port, s.baudRate);
        break;
    }
    case TETHER:
    case TETHER_USB:
    case TETHER_TCPIP:
    case TETHER_SERIAL:
        if (!config.enabled) {
            return tErrConfiguration;
        }
        // a non-zero identifier makes the table reuse that client entry
        linkId = tLink_CreateClient(s.ipAddress, uint16_t(s.ipPort), linkId);
        return tErrNone;
    default:
        return tErrMode;
    }
    linkId = created;
    if (created != 0 && config.enabled) {
        // sharing: the direct link goes behind a server and this link becomes its client
        linkId = tLink_CreateServer(created, &config.assignedPort, &config.networkInterface,
                                    config.localOnly != 0);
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
    return waitForLink(kLinkUpPolls);
}

namespace {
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
    if (serialNumber != 0) {
        found.reset(tDiscovery_FindModule(transport, serialNumber, config.networkInterface));
    } else {
        found.reset(tLinkSpec_Create(transport));
        if (found) {
            found->model = model;
            if (tDiscovery_EnumerateModules(transport, cbModelCallback, found.get(),
                                            config.networkInterface) == 0) {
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
    specifier = std::move(copy);
    return connectHelper();
}

Link::Link(const char* name) : pimpl(new impl(this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : pimpl(new impl(this, name)) {
    setLinkSpecifier(spec);
}

Link::~Link() {
    if (pimpl->filterInstalled || pimpl->asyncThread != nullptr) {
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
    LinkSpecPtr copy(tLinkSpec_Copy(&spec));
    if (!copy) {
        return tErrMemory;
    }
    pimpl->specifier = std::move(copy);
    return tErrNone;
}

tErr Link::discoverAndConnect(uint32_t transport, uint32_t serialNumber, uint8_t model) {
    if (pimpl->linkId != 0) {
        return tErrConnection;
    }
    tErr err = pimpl->discoveryAndConnectHelper(transport, serialNumber, model);
    // Fallback: once, with the other transport family.
    bool retryable = err == tErrNotFound || err == tErrInitialization || err == tErrConnection;
    if (retryable && pimpl->config.fallback &&
        (transport == USB || transport == TCPIP || isTETHER(transport))) {
        uint32_t other = isTETHER(transport) ? uint32_t(USB) : uint32_t(TETHER);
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
    pimpl->linkId = other->pimpl->linkId;
    return pimpl->connectHelper();
}

bool Link::isConnected() const {
    return pimpl->linkId != 0 && tLink_GetStatus(pimpl->linkId) == linkRunning;
}

uint32_t Link::getStatus() const {
    return pimpl->linkId == 0 ? uint32_t(linkReceiveError) : tLink_GetStatus(pimpl->linkId);
}

tErr Link::disconnect() {
    if (pimpl->filterInstalled || pimpl->asyncThread != nullptr) {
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
    if (!isConnected()) {
        return tErrNotReady;
    }
    tPacket query{};
    query.check = TPACKET_CHECK;
    query.address = TPACKET_ADDRESS_QUERY;
    tLink_PutPacket(pimpl->linkId, &query);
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
    switch (packet->dataSize) {
    case 3:
        r->type = UEI_TYPE_VOID;
        break;
    case 4:
        r->type = UEI_TYPE_BYTE;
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
    r->index = packet->data[2];
    r->value.u32 = 0;
    r->value.u8 = packet->dataSize > 3 ? packet->data[3] : 0;
    return true;
}
} // namespace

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
    if (sTakeError(packet, r)) {
        return true;
    }
    // Payload between the index byte and the sequence byte, taken only in order.
    if (packet->dataSize < 4 || tUEI_getBytesSequence(packet) != r->sequence) {
        return false;
    }
    uint32_t payload = packet->dataSize - 4u;
    uint32_t got = r->received != nullptr ? *r->received : 0;
    if (got + payload > r->byteCount || r->received == nullptr) {
        r->index |= UEI_INDEX_ERROR_FLAG;
        r->value.bytes = nullptr;
        r->value.u32 = 0;
        r->value.u8 = tErrMemory;
        return true;
    }
    memcpy(r->value.bytes, packet->data + 3, payload);
    r->value.bytes += payload;
    *r->received = got + payload;
    r->sequence = tUEI_getBytesSequence(packet);
    r->moreToCome = tUEI_getBytesContinue(packet) != 0;
    return true;
}

uint32_t sUEIBytesPacketLimit(uint32_t capacity) {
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
    if (taken >= sUEIBytesPacketLimit(record.byteCount)) {
        return tErrOverrun;
    }
    record.sequence = uint8_t((record.sequence + 1) & 0x7F);
    return tErrNone;
}

tErr Link::sendUEI(const uei& request) {
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(request.module)) {
        return tErrPacket;
    }
    tPacket p = sMakePacket(request.module);
    p.data[0] = request.command;
    p.data[1] = request.option;
    p.data[2] = request.index;
    p.dataSize = 3;
    if (request.type != UEI_TYPE_BYTES) {
        if (request.type != UEI_TYPE_VOID && request.type != UEI_TYPE_BYTE &&
            request.type != UEI_TYPE_SHORT && request.type != UEI_TYPE_INT) {
            p.dataSize = 0; // unknown types travel as an empty packet
        }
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
    do {
        uint32_t chunk = std::min<uint32_t>(UEI_BYTES_CHUNK, request.byteCount - offset);
        bool more = offset + chunk < request.byteCount;
        p.dataSize = 3;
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

tErr Link::sendUEI(const uei& request, uint8_t subindex) {
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(request.module)) {
        return tErrPacket;
    }
    tPacket p = sMakePacket(request.module);
    p.data[0] = request.command;
    p.data[1] = request.option;
    p.data[2] = request.index;
    p.data[3] = subindex;
    p.dataSize = 4;
    sAppendValue(p, request);
    return tLink_PutPacket(pimpl->linkId, &p);
}

tErr Link::receiveUEI(uint8_t, uint8_t, uint8_t, uint8_t, uei* record,
                      bool (*filter)(const tPacket*, void*)) {
    if (record == nullptr) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(record->module)) {
        return tErrPacket;
    }
    return receiveUEI(record, filter, replyTimeoutMs(*record));
}

uint32_t Link::replyTimeoutMs(const uei& record) {
    return record.type == UEI_TYPE_BYTES && record.byteCount > kLargeBytesThreshold
               ? kLargeBytesReplyMs
               : kReplyMs;
}

tErr Link::receiveUEI(uei* record, bool (*filter)(const tPacket*, void*), uint32_t timeoutMs) {
    if (record == nullptr) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(record->module)) {
        return tErrPacket;
    }
    PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, filter != nullptr ? filter : sUEIFilter, record,
                                     timeoutMs));
    return reply ? tErrNone : tErrTimeout;
}

tErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    uei key;
    key.module = module;
    key.command = command;
    key.option = option;
    key.index = index;
    tLink_DrainPackets(pimpl->linkId, sUEIFilter, &key);
    return tErrNone;
}

tErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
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
    if (length == nullptr || data == nullptr || (match == nullptr && *length != 0) ||
        *length > TPACKET_MAX_DATA) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    CommandMatch m{match, *length};
    PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, sCommandFilter, &m, kReplyMs));
    if (!reply) {
        return tErrTimeout;
    }
    *length = reply->dataSize;
    memcpy(data, reply->data, reply->dataSize);
    return tErrNone;
}

// --- store slots ---

tErr Link::impl::slotRequest(uint8_t module, uint8_t sub, uint8_t a, uint8_t b,
                             const uint8_t* extra, uint8_t extraLength, uint32_t timeoutMs,
                             PacketPtr* reply) {
    uint8_t data[TPACKET_MAX_DATA] = {sub, a, b};
    uint8_t length = sub <= 4 ? 3 : 2;
    if (extraLength != 0) {
        memcpy(data + length, extra, extraLength);
        length = static_cast<uint8_t>(length + extraLength);
    }
    tErr err = owner->sendPacket(module, UEI_CMD_STORE_SLOT, length, data);
    if (err != tErrNone) {
        return err;
    }
    SlotMatch m{sub, a, b};
    reply->reset(tLink_AwaitFirst(linkId, sSlotFilter, &m, timeoutMs));
    return tErrNone;
}

uint8_t Link::impl::slotOpen(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot) {
    PacketPtr reply;
    if (slotRequest(module, sub, store, slot, nullptr, 0, kSlotOpenMs, &reply) != tErrNone ||
        !reply || (reply->data[1] & 0x80) != 0 || reply->dataSize < 5) {
        return kSlotHandleNone;
    }
    return reply->data[4];
}

tErr Link::impl::slotClose(uint8_t module, uint8_t handle) {
    PacketPtr reply;
    tErr err = slotRequest(module, 8, handle, 0, nullptr, 0, kReplyMs, &reply);
    if (err != tErrNone || !reply) {
        return err; // a close without reply counts as done
    }
    if (reply->dataSize != 4) {
        return tErrIO;
    }
    return (reply->data[1] & 0x80) != 0 ? sDeviceError(*reply, 3) : tErrNone;
}

tErr Link::impl::slotSizeQuery(uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                               uint32_t* size) {
    if (size == nullptr) {
        return tErrParam;
    }
    PacketPtr reply;
    tErr err = slotRequest(module, sub, store, slot, nullptr, 0, kReplyMs, &reply);
    if (err != tErrNone) {
        return err;
    }
    if (!reply) {
        return tErrTimeout; // the size is unknown: success would hand out a stale value
    }
    if ((reply->data[1] & 0x80) != 0) {
        return sDeviceError(*reply, 4);
    }
    if (reply->dataSize != 6) {
        return tErrUnknown;
    }
    *size = tUEI_RetrieveShort(reply->data + 4);
    return tErrNone;
}

tErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint32_t* size) {
    return pimpl->slotSizeQuery(module, 1, store, slot, size);
}

tErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint32_t* size) {
    return pimpl->slotSizeQuery(module, 2, store, slot, size);
}

tErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         uint32_t length) {
    if (data == nullptr) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    uint8_t handle = pimpl->slotOpen(module, 4, store, slot);
    if (handle == kSlotHandleNone) {
        return tErrMedia;
    }
    tErr first = tErrNone;
    for (uint32_t offset = 0; offset < length && first == tErrNone;) {
        uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(kSlotChunk, length - offset));
        PacketPtr reply;
        first = pimpl->slotRequest(module, 7, handle, 0, data + offset, chunk, kReplyMs, &reply);
        if (first != tErrNone) {
            break;
        }
        if (!reply) {
            first = tErrTimeout;
        } else if ((reply->data[1] & 0x80) != 0) {
            first = sDeviceError(*reply, 3);
        } else {
            uint8_t sum = 0;
            for (uint8_t i = 0; i < chunk; i++) {
                sum = static_cast<uint8_t>(sum + data[offset + i]);
            }
            if (reply->dataSize != 4 || reply->data[3] != sum) {
                first = tErrIO;
            }
        }
        offset += chunk;
    }
    tErr closed = pimpl->slotClose(module, handle);
    return first != tErrNone ? first : closed;
}

tErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           uint32_t bufferLength, uint32_t* unloaded) {
    if (buffer == nullptr || unloaded == nullptr) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    uint32_t size = 0;
    tErr err = storeSlotSize(module, store, slot, &size);
    if (err != tErrNone) {
        return err;
    }
    uint8_t handle = pimpl->slotOpen(module, 3, store, slot);
    if (handle == kSlotHandleNone) {
        return tErrMedia;
    }
    uint32_t want = std::min(size, bufferLength);
    uint32_t got = 0;
    tErr first = tErrNone;
    while (got < want && first == tErrNone) {
        PacketPtr reply;
        first = pimpl->slotRequest(module, 6, handle, 0, nullptr, 0, kReplyMs, &reply);
        if (first != tErrNone) {
            break;
        }
        if (!reply) {
            first = tErrTimeout;
        } else if ((reply->data[1] & 0x80) != 0) {
            first = sDeviceError(*reply, 3);
        } else if (reply->dataSize <= 3) {
            first = tErrUnknown;
        } else {
            uint32_t n = std::min<uint32_t>(reply->dataSize - 3u, want - got);
            memcpy(buffer + got, reply->data + 3, n);
            got += n;
        }
    }
    tErr closed = pimpl->slotClose(module, handle);
    if (first != tErrNone) {
        return first;
    }
    if (closed != tErrNone) {
        return closed;
    }
    *unloaded = got;
    return bufferLength < size ? tErrOverrun : tErrNone;
}

// --- factory data ---

tErr Link::impl::factoryClose(uint8_t module, uint8_t selector, uint32_t total) {
    uint8_t data[3] = {0x20, uint8_t(total >> 8), uint8_t(total)};
    tErr err = owner->sendPacket(module, UEI_CMD_FACTORY_DATA, sizeof data, data);
    if (err != tErrNone) {
        return err;
    }
    FactoryMatch m{selector};
    PacketPtr reply(tLink_AwaitFirst(linkId, sFactoryFilter, &m, kReplyMs));
    if (!reply) {
        return tErrTimeout;
    }
    if (reply->dataSize == 3 && (reply->data[1] & 0x80) != 0) {
        return sDeviceError(*reply, 2);
    }
    return tErrNone;
}

tErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, uint32_t bufferLength,
                          uint32_t* received) {
    if (buffer == nullptr || received == nullptr) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    uint32_t total = 0;
    bool first = true;
    FactoryMatch m{selector};
    for (;;) {
        uint8_t request = first ? uint8_t(selector | 0x40) : selector;
        first = false;
        tErr err = sendPacket(module, UEI_CMD_FACTORY_DATA, 1, &request);
        if (err != tErrNone) {
            return err;
        }
        PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, sFactoryFilter, &m, kReplyMs));
        if (!reply) {
            return tErrTimeout;
        }
        if ((reply->data[1] & 0x80) != 0) {
            return sDeviceError(*reply, 2);
        }
        uint32_t n = reply->dataSize - kFactoryOverhead;
        if (total + n >= bufferLength && n != 0) {
            return tErrOverrun;
        }
        memcpy(buffer + total, reply->data + kFactoryOverhead, n);
        total += n;
        if (reply->dataSize < TPACKET_MAX_DATA) {
            break;
        }
    }
    tErr err = pimpl->factoryClose(module, selector, total);
    if (err == tErrNone) {
        *received = total;
    }
    return err;
}

tErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, uint32_t length) {
    if (data == nullptr && length != 0) {
        return tErrParam;
    }
    if (!isConnected()) {
        return tErrConnection;
    }
    if (!sValidModule(module)) {
        return tErrPacket;
    }
    FactoryMatch m{selector};
    uint32_t offset = 0;
    do {
        uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(kFactoryChunk, length - offset));
        uint8_t packet[TPACKET_MAX_DATA - 1] = {
            uint8_t((selector | 0x10) | (offset == 0 ? 0x40 : 0))};
        if (chunk != 0) {
            memcpy(packet + 1, data + offset, chunk);
        }
        tErr err = sendPacket(module, UEI_CMD_FACTORY_DATA, uint8_t(chunk + 1), packet);
        if (err != tErrNone) {
            return err;
        }
        PacketPtr reply(tLink_AwaitFirst(pimpl->linkId, sFactoryFilter, &m, kReplyMs));
        if (!reply) {
            return tErrTimeout;
        }
        if ((reply->data[1] & 0x80) != 0) {
            return sDeviceError(*reply, 2);
        }
        if (reply->dataSize != 2) {
            return tErrSize;
        }
        offset += chunk;
    } while (offset < length);
    return pimpl->factoryClose(module, selector, length);
}

// --- packet log and pooling ---

tErr Link::impl::readDebugBuffer(tFile* logFile, tLinkRef link) {
    uint8_t kind = 0;
    uint8_t body[64];
    uint32_t length = sizeof body;
    tErr err = tLink_PacketDebug_Read(link, &kind, &length, body);
    if (err == tErrNotFound) {
        tTime_MSSleep(5);
        return err;
    }
    if (err != tErrNone) {
        tTime_MSSleep(5);
        return err;
    }
    char line[64 * 5 + 32];
    int n = snprintf(line, sizeof line, "%d %s ", int(length), kind == TPACKETLOG_SENT ? ">" : "<");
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
    if (pimpl->logger == nullptr) {
        pimpl->logger = tLogger_Create(pimpl->linkId, impl::readDebugBuffer, fileName);
        if (pimpl->logger == nullptr) {
            return tErrResource;
        }
    }
    err = tLogger_Enable(pimpl->logger);
    static const uint8_t kStart[] = "START";
    tLink_PacketDebug_Write(pimpl->linkId, TPACKETLOG_TEXT, sizeof kStart, kStart);
    return err;
}

tErr Link::disablePacketLog() {
    if (pimpl->linkId == 0) {
        return tErrConfiguration;
    }
    tLink_PacketDebug_Disable(pimpl->linkId);
    return pimpl->logger != nullptr ? tLogger_Disable(pimpl->logger) : tErrNone;
}

tErr Link::enablePooledPackets(bool on) {
    return tLink_EnablePooledPackets(pimpl->linkId, on);
}

// --- streaming ---

bool Link::isStreamPacket(const tPacket* packet) {
    return tUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const tPacket* packet, uint8_t* kind) {
    if (kind == nullptr) {
        return false;
    }
    *kind = STREAM_PACKET_NONE;
    if (!isStreamPacket(packet)) {
        return false;
    }
    if (tUEI_getBytesSequence(packet) != 0 || tUEI_getBytesContinue(packet) != 0) {
        *kind = STREAM_PACKET_BYTES;
        return true;
    }
    uint8_t k = packet->data[3];
    if (k >= 1 && k <= 7) {
        *kind = k;
        return true;
    }
    return false;
}

bool Link::isSubindexType(uint8_t kind) {
    return kind >= 5 && kind <= 7;
}

bool Link::isStreamSample(const tPacket* packet) {
    uint8_t kind = 0;
    return getStreamPacketType(packet, &kind) && kind != STREAM_PACKET_BYTES &&
           packet->dataSize == kSampleLength[kind];
}

tErr Link::getStreamSample(const tPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    uint8_t kind = 0;
    if (!getStreamPacketType(packet, &kind)) {
        return tErrPacket;
    }
    if (kind == STREAM_PACKET_BYTES) {
        return tErrSize;
    }
    if (packet->dataSize != kSampleLength[kind]) {
        return tErrPacket;
    }
    const uint8_t* p = packet->data + (isSubindexType(kind) ? 5 : 4);
    if (timestamp != nullptr) {
        *timestamp = uint64_t(tUEI_RetrieveInt(p)) << 32 | tUEI_RetrieveInt(p + 4);
    }
    if (value != nullptr) {
        switch (kind) {
        case STREAM_PACKET_BYTE:
        case STREAM_PACKET_BYTE_SUBINDEX:
            *value = p[8];
            break;
        case STREAM_PACKET_SHORT:
        case STREAM_PACKET_SHORT_SUBINDEX:
            *value = tUEI_RetrieveShort(p + 8);
            break;
        default:
            *value = tUEI_RetrieveInt(p + 8);
            break;
        }
    }
    if (subindex != nullptr) {
        *subindex = isSubindexType(kind) ? packet->data[4] : 0;
    }
    return tErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high != nullptr) {
        *high = uint32_t(timestamp >> 32);
    }
    if (low != nullptr) {
        *low = uint32_t(timestamp);
    }
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 |
           uint64_t(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint32_t element) {
    static const uint8_t kShift[] = {24, 16, 8, 0, 32};
    return element < 5 ? uint8_t(key >> kShift[element]) : 0;
}

uint64_t Link::getGenericStreamKeyMask(uint32_t i) {
    if (i > 14) {
        return 0;
    }
    uint32_t bits = i + 1;
    uint64_t mask = 0;
    mask |= (bits & 1) ? 0xFFull : 0;
    mask |= (bits & 2) ? 0xFF00ull : 0;
    mask |= (bits & 4) ? 0xFF0000ull : 0;
    mask |= (bits & 8) ? 0xFF00000000ull : 0;
    return mask;
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const tPacket* packet) {
    if (!entry.callback) {
        return;
    }
    asyncPacket item;
    item.callback = entry.callback;
    item.reference = entry.reference;
    item.packet = tPacket_Copy(packet);
    if (item.packet == nullptr) {
        return;
    }
    if (!asyncQueue.push(item)) {
        tPacket_Destroy(&item.packet); // worker behind: the call is dropped
    }
}

void Link::impl::asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::future<void> stop) {
    for (;;) {
        if (stop.wait_for(std::chrono::nanoseconds(1)) == std::future_status::ready) {
            break;
        }
        asyncPacket item;
        bool any = false;
        while (queue->pop(item)) {
            any = true;
            item.callback(item.packet, item.reference);
            tPacket_Destroy(&item.packet);
        }
        if (!any) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Calls still queued at the stop are released without running.
    asyncPacket item;
    while (queue->pop(item)) {
        tPacket_Destroy(&item.packet);
    }
}

bool Link::linkStreamFilter(const tPacket* packet, void* reference) {
    if (!isStreamPacket(packet)) {
        return false;
    }
    auto* self = static_cast<impl*>(reference);
    uint8_t kind = 0;
    getStreamPacketType(packet, &kind);
    uint8_t subindex = isSubindexType(kind) ? packet->data[4] : 0;
    uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & 0x3F,
                                   packet->data[2] & 0x1F, subindex);
    uint32_t sample = 0;
    bool isSample = getStreamSample(packet, nullptr, &sample, nullptr) == tErrNone;

    std::lock_guard<std::mutex> guard(self->streamMutex);
    auto exact = self->streams.find(key);
    if (exact != self->streams.end()) {
        self->queueAsyncCallback(exact->second, packet);
        if (isSample) {
            exact->second.value = sample;
            exact->second.fresh = true;
        }
    }
    bool wildcardMatched = false;
    for (uint32_t i = 0; i < 15; i++) {
        auto it = self->streams.find(key | getGenericStreamKeyMask(i));
        if (it != self->streams.end() && it != exact) {
            wildcardMatched = true;
            self->queueAsyncCallback(it->second, packet);
        }
    }
    // a device answering a wildcard subscription with ever new keys gets no more
    // cache entries past the bound (callbacks still run)
    if (exact == self->streams.end() && wildcardMatched && isSample &&
        self->streams.size() < kMaxStreamEntries) {
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = sample;
        self->streams.emplace(key, entry);
    }
    return true;
}

tErr Link::impl::installStreamFilter(bool on) {
    if (linkId == 0) {
        return tErrConnection;
    }
    tErr err = tLink_InstallUserPacketFilter(linkId, on ? Link::linkStreamFilter : nullptr,
                                             on ? this : nullptr);
    if (err != tErrNone) {
        return err;
    }
    filterInstalled = on;
    if (!on) {
        {
            std::lock_guard<std::mutex> guard(streamMutex);
            streams.clear();
        }
        if (asyncThread != nullptr) {
            asyncStop.set_value();
            asyncThread->join();
            delete asyncThread;
            asyncThread = nullptr;
            asyncStop = std::promise<void>();
        }
    } else if (asyncThread == nullptr) {
        asyncThread = new std::thread(asyncWork, &asyncQueue, asyncStop.get_future());
    }
    return tErrNone;
}

void Link::impl::removeStreams(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    std::lock_guard<std::mutex> guard(streamMutex);
    for (uint64_t key :
         owner->filterActiveStreamKeys(module, command, option, index, kAnyElement, false)) {
        streams.erase(key);
    }
}

tErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* reference) {
    if ((module & 1) != 0 || module == kAnyElement) {
        return tErrParam;
    }
    uint64_t key = createStreamKey(module, command, option, index, kAnyElement);
    bool empty = false;
    if (enable) {
        std::lock_guard<std::mutex> guard(pimpl->streamMutex);
        StreamEntry& entry = pimpl->streams[key];
        entry.key = key;
        entry.callback = std::move(callback);
        entry.reference = reference;
        empty = pimpl->streams.empty();
    } else {
        pimpl->removeStreams(module, command, option, index);
        std::lock_guard<std::mutex> guard(pimpl->streamMutex);
        empty = pimpl->streams.empty();
    }
    tErr err = pimpl->installStreamFilter(!empty);
    if (err == tErrNone) {
        // Tell the device: stream command, option 1 on / 2 off, the key as value.
        uei request;
        request.module = module;
        request.command = kStreamCommand;
        request.option = uint8_t((enable ? 1 : 2) | UEI_OPTION_SET_FLAG);
        request.index = UEI_INDEX_REQUEST_FLAG;
        request.type = UEI_TYPE_INT;
        request.value.u32 = uint32_t(key);
        err = sendUEI(request);
        if (err == tErrNone) {
            uei reply;
            reply.module = module;
            reply.command = kStreamCommand;
            reply.option = uint8_t((enable ? 1 : 2) | 0xC0);
            reply.index = 0;
            err = receiveUEI(module, kStreamCommand, reply.option, 0, &reply);
            if (err == tErrNone && reply.isError()) {
                err = reply.error();
            }
        }
    }
    if (err != tErrNone) {
        pimpl->removeStreams(module, command, option, index);
    }
    return err;
}

tErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(),
                                  nullptr);
}

tErr Link::isLinkStreaming(uint8_t module, uint8_t* enabled) {
    if (enabled == nullptr) {
        return tErrParam;
    }
    uei request;
    request.module = module;
    request.command = kStreamCommand;
    request.option = 0x41;
    request.index = UEI_INDEX_REQUEST_FLAG;
    tErr err = sendUEI(request);
    if (err != tErrNone) {
        return err;
    }
    uei reply;
    reply.module = module;
    reply.command = kStreamCommand;
    reply.option = 1;
    err = receiveUEI(module, kStreamCommand, 1, 0, &reply);
    if (err != tErrNone) {
        return err;
    }
    if (reply.isError()) {
        return reply.error();
    }
    *enabled = reply.value.u8;
    return tErrNone;
}

tErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (value == nullptr) {
        return tErrParam;
    }
    std::lock_guard<std::mutex> guard(pimpl->streamMutex);
    auto it = pimpl->streams.find(createStreamKey(module, command, option, index, subindex));
    if (it == pimpl->streams.end()) {
        return tErrNotFound;
    }
    *value = it->second.value;
    if (it->second.fresh) {
        it->second.fresh = false;
        return tErrNone;
    }
    return tErrStreamStale;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    std::unique_lock<std::mutex> guard(pimpl->streamMutex, std::defer_lock);
    if (lock) {
        guard.lock();
    }
    const uint8_t want[5] = {module, command, option, index, subindex};
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : pimpl->streams) {
        bool match = true;
        for (uint32_t e = 0; e < 5 && match; e++) {
            match = want[e] == kAnyElement || getStreamKeyElement(key, e) == want[e];
        }
        if (match) {
            keys.push_back(key);
        }
    }
    return keys;
}

tErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, uint32_t capacity,
                           uint32_t* count) {
    if (!isConnected()) {
        return tErrConnection;
    }
    if (entries == nullptr || count == nullptr || capacity == 0) {
        return tErrParam;
    }
    *count = 0;
    std::vector<uint64_t> keys =
        filterActiveStreamKeys(module, command, option, index, subindex, true);
    std::lock_guard<std::mutex> guard(pimpl->streamMutex);
    for (uint64_t key : keys) {
        auto it = pimpl->streams.find(key);
        if (it == pimpl->streams.end()) {
            continue;
        }
        bool wildcard = false;
        for (uint32_t e = 0; e < 5; e++) {
            wildcard = wildcard || getStreamKeyElement(key, e) == kAnyElement;
        }
        if (wildcard) {
            continue;
        }
        if (*count == capacity) {
            return tErrSize;
        }
        entries[*count] = StreamStatusEntry{key, it->second.value};
        (*count)++;
    }
    return tErrNone;
}

} // namespace Tornvale::Vellicore
