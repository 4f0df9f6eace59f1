#include "tLinkManagerInternal.h"

#include <mutex>

#include "tStreamsocket.h"

namespace {

// The table: newest entry first. Every field of every entry is read and
// changed under gTableLock; references are never reused while the process
// runs.
linkEntry* gTable = nullptr;
tLinkRef gNextId = 1;
uint32_t gClientCount = 0;
tMutex* gTableLock = nullptr;
std::once_flag gTableLockMade;

tMutex* sTableLock() {
    std::call_once(gTableLockMade, [] { gTableLock = tMutex_Create("tLink_Managed"); });
    return gTableLock;
}

// Holds the table lock for one scope.
class TableHold {
  public:
    TableHold() { tMutex_Lock(sTableLock()); }
    ~TableHold() { tMutex_Unlock(sTableLock()); }
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;
};

// Entry of a reference; the caller holds the table lock.
linkEntry* sFind(tLinkRef link) {
    for (linkEntry* e = gTable; e != nullptr; e = e->next) {
        if (e->id == link) {
            return e;
        }
    }
    return nullptr;
}

// Takes the entry out of the table; the caller holds the table lock.
linkEntry* sUnlink(tLinkRef link) {
    for (linkEntry** at = &gTable; *at != nullptr; at = &(*at)->next) {
        if ((*at)->id == link) {
            linkEntry* e = *at;
            *at = e->next;
            e->next = nullptr;
            return e;
        }
    }
    return nullptr;
}

tStream* sReopenSocket(const linkEntryInfo* entry, tErr* error) {
    tStream* stream = nullptr;
    *error = tStream_CreateSocket(entry->ident1, static_cast<uint16_t>(entry->ident2), &stream);
    return stream;
}

} // namespace

tLinkRef tLinkManager_CreateEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2,
                                  linkType type) {
    auto* entry = new (std::nothrow) linkEntry{};
    if (entry == nullptr) {
        return 0;
    }
    try {
        entry->record = std::make_shared<linkRecord>();
    } catch (...) {
        delete entry;
        return 0;
    }
    entry->ident0 = ident0;
    entry->ident1 = ident1;
    entry->ident2 = ident2;
    entry->type = type;
    TableHold hold;
    entry->id = gNextId++;
    if (gNextId == 0) {
        gNextId = 1; // 0 means no link
    }
    entry->next = gTable;
    gTable = entry;
    return entry->id;
}

tLinkRef tLinkManager_FindByType(uint32_t ident0, linkType type) {
    TableHold hold;
    for (linkEntry* e = gTable; e != nullptr; e = e->next) {
        if (e->ident0 == ident0 && e->type == type) {
            return e->id;
        }
    }
    return 0;
}

tLinkRef tLinkManager_FindByIdents(uint32_t ident0, uint32_t ident1, uint32_t ident2) {
    TableHold hold;
    for (linkEntry* e = gTable; e != nullptr; e = e->next) {
        if (e->ident0 == ident0 && e->ident1 == ident1 && e->ident2 == ident2) {
            return e->id;
        }
    }
    return 0;
}

bool tLinkManager_GetInfo(tLinkRef link, linkEntryInfo* info) {
    TableHold hold;
    linkEntry* e = sFind(link);
    if (e == nullptr || info == nullptr) {
        return false;
    }
    *info = linkEntryInfo{e->id,     e->pairedLink, e->server != nullptr, e->ident0, e->ident1,
                          e->ident2, e->type,       e->useCount,          e->reopen};
    return true;
}

int tLinkManager_ChangeUseCount(tLinkRef link, int delta) {
    TableHold hold;
    linkEntry* e = sFind(link);
    if (e == nullptr) {
        return -1;
    }
    e->useCount = static_cast<int16_t>(e->useCount + delta);
    return e->useCount;
}

std::shared_ptr<linkRecord> tLinkManager_GetRecord(tLinkRef link) {
    TableHold hold;
    linkEntry* e = sFind(link);
    return e != nullptr ? e->record : nullptr;
}

tErr tLinkManager_SetReopen(tLinkRef link, tLinkReopenProc reopen) {
    TableHold hold;
    linkEntry* e = sFind(link);
    if (e == nullptr) {
        return tErrParam;
    }
    e->reopen = reopen;
    return tErrNone;
}

tErr tLinkManager_SetServer(tLinkRef link, tServer* server, tLinkServerDestroyProc destroy) {
    TableHold hold;
    linkEntry* e = sFind(link);
    if (e == nullptr) {
        return tErrParam;
    }
    e->server = server;
    e->serverDestroy = destroy;
    return tErrNone;
}

tErr tLinkManager_SetPairedLink(tLinkRef link, tLinkRef paired) {
    TableHold hold;
    linkEntry* e = sFind(link);
    if (e == nullptr) {
        return tErrParam;
    }
    e->pairedLink = paired;
    return tErrNone;
}

uint32_t tLinkManager_NextClientCount() {
    TableHold hold;
    return gClientCount++;
}

// --- creation and destruction ---

namespace {

// Adds a holder to an existing device link unless a server shares it.
// Returns the reference, 0 when there is none or it is refused; *found tells
// which.
tLinkRef sReuse(uint32_t serialNumber, linkType type, bool* found) {
    TableHold hold;
    *found = false;
    for (linkEntry* e = gTable; e != nullptr; e = e->next) {
        if (e->ident0 == serialNumber && e->type == type) {
            *found = true;
            if (e->server != nullptr) {
                return 0; // reach it as a client of its server instead
            }
            e->useCount++;
            return e->id;
        }
    }
    return 0;
}

} // namespace

tLinkRef tLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    bool found = false;
    tLinkRef existing = sReuse(serialNumber, TCPIP, &found);
    if (found) {
        return existing;
    }
    tLinkRef link = tLinkManager_CreateEntry(serialNumber, address, port, TCPIP);
    if (link == 0) {
        return 0;
    }
    tLinkManager_SetReopen(link, sReopenSocket);
    tStream* stream = nullptr;
    tErr err = tStream_CreateSocket(address, port, &stream);
    tLink_Init(link, stream);
    if (err == tErrNone) {
        tLinkManager_ChangeUseCount(link, 1);
        err = tLink_Start(link);
    }
    if (err != tErrNone) {
        tLink_Destroy(&link);
        return 0;
    }
    return link;
}

tLinkRef tLink_Create(tStream* stream) {
    tLinkRef link = tLinkManager_CreateEntry(0xFFFFFFFF, 0, 0, INVALID);
    if (link == 0) {
        tStream_Destroy(&stream);
        return 0;
    }
    tLink_Init(link, stream);
    if (tLink_Start(link) != tErrNone) {
        tLink_Destroy(&link);
        return 0;
    }
    tLinkManager_ChangeUseCount(link, 1);
    return link;
}

tErr tLink_Destroy(tLinkRef* link) {
    if (link == nullptr) {
        return tErrParam;
    }
    tLinkRef ref = *link;
    *link = 0;
    // take one holder off; the last one takes the entry out of the table
    linkEntry* entry = nullptr;
    {
        TableHold hold;
        linkEntry* e = sFind(ref);
        if (e == nullptr) {
            return tErrParam;
        }
        e->useCount--;
        if (e->useCount > 0) {
            return tErrNone;
        }
        entry = sUnlink(ref);
    }
    std::shared_ptr<linkRecord> rec = entry->record;
    entry->record.reset();
    if (!rec) {
        delete entry;
        return tErrUnknown;
    }
    // stop the threads first: the filter, the server and the paired link may
    // all be in use by them
    if (rec->filterLock != nullptr) {
        tMutex_Lock(rec->filterLock);
        rec->userFilter = nullptr;
        rec->filterReference = nullptr;
        tMutex_Unlock(rec->filterLock);
    }
    tErr err = tLink_StopRecord(rec.get());
    if (entry->server != nullptr && entry->serverDestroy != nullptr) {
        entry->serverDestroy(&entry->server);
    }
    if (entry->pairedLink != 0) {
        tLink_Destroy(&entry->pairedLink);
    }
    // waiters in the FIFOs return now; what callers still hold of the record
    // is released with their last reference
    tPacketFifoRef in = rec->inFifo.exchange(0);
    tPacketFifoRef out = rec->outFifo.exchange(0);
    if (in != 0) {
        tPacketFifo_Destroy(&in);
    }
    if (out != 0) {
        tPacketFifo_Destroy(&out);
    }
    if (rec->stream != nullptr) {
        tStream_Destroy(&rec->stream);
    }
    rec->check = 0;
    delete entry;
    return err;
}
