// The link table: entries by reference, their holders, and lookups by identifier.
#include "tLinkManagerInternal.h"

#include <mutex>
#include <new>

#include "unix_mutex.h"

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
class TableHold : public tMutexHold {
  public:
    TableHold() : tMutexHold(sTableLock()) {}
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

// Inserts a new entry with one holder, marked opening; the caller holds the
// table lock. 0 when memory runs out.
tLinkRef sInsert(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type,
                 std::shared_ptr<linkRecord> record) {
    auto* entry = new (std::nothrow) linkEntry{};
    if (entry == nullptr || !record) {
        delete entry;
        return 0;
    }
    entry->record = std::move(record);
    entry->ident0 = ident0;
    entry->ident1 = ident1;
    entry->ident2 = ident2;
    entry->type = type;
    entry->useCount = 1;
    entry->opening = true;
    entry->id = gNextId++;
    if (gNextId == 0) {
        gNextId = 1; // 0 means no link
    }
    entry->next = gTable;
    gTable = entry;
    return entry->id;
}

// Another holder for an open entry unless a server shares it; the caller holds
// the table lock.
tLinkClaim sClaim(linkEntry* e) {
    if (e->opening) {
        return tLinkClaim::Busy;
    }
    if (e->server != nullptr) {
        return tLinkClaim::Refused; // reach it as a client of its server instead
    }
    e->useCount++;
    return tLinkClaim::Reused;
}

} // namespace

tLinkRef tLinkManager_CreateEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type,
                                  std::shared_ptr<linkRecord> record) {
    TableHold hold;
    return sInsert(ident0, ident1, ident2, type, std::move(record));
}

tLinkClaim tLinkManager_Claim(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type,
                              const std::shared_ptr<linkRecord>& record, tLinkRef* link) {
    TableHold hold;
    *link = 0;
    for (linkEntry* e = gTable; e != nullptr; e = e->next) {
        if (e->ident0 == ident0 && e->type == type) {
            tLinkClaim claim = sClaim(e);
            if (claim == tLinkClaim::Reused) {
                *link = e->id;
            }
            return claim;
        }
    }
    *link = sInsert(ident0, ident1, ident2, type, record);
    return *link != 0 ? tLinkClaim::Created : tLinkClaim::Refused;
}

tLinkClaim tLinkManager_ClaimExisting(tLinkRef link) {
    TableHold hold;
    linkEntry* e = sFind(link);
    return e != nullptr ? sClaim(e) : tLinkClaim::Refused;
}

void tLinkManager_SetOpened(tLinkRef link) {
    TableHold hold;
    linkEntry* e = sFind(link);
    if (e != nullptr) {
        e->opening = false;
    }
}

int tLinkManager_Release(tLinkRef link, linkEntry** removed) {
    TableHold hold;
    *removed = nullptr;
    linkEntry* e = sFind(link);
    if (e == nullptr) {
        return -1;
    }
    e->useCount--;
    if (e->useCount > 0) {
        return e->useCount;
    }
    *removed = sUnlink(link);
    return 0;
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
