// The one creation sequence (create or reuse, start, list) and destruction of links.
#include "tLinkCreate.h"

#include <memory>
#include <new>

#include "tLink.h"
#include "tLinkRecord.h"
#include "unix_time.h"

namespace {

// How often a creation looks again at a link that another caller is still opening.
constexpr uint64_t kBusyPollMs = 1;

// The entry for the blueprint: reused, or new and the caller's to open (*made).
tLinkRef sClaim(const tLinkBlueprint& bp, bool* made) {
    *made = false;
    if (bp.existing != 0) {
        return tLinkManager_ClaimExisting(bp.existing) == tLinkClaim::Reused ? bp.existing : 0;
    }
    std::shared_ptr<linkRecord> record;
    try {
        record = std::make_shared<linkRecord>();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (!bp.reuse) {
        tLinkRef link = tLinkManager_CreateEntry(bp.ident0, bp.ident1, bp.ident2, bp.type, record);
        *made = link != 0;
        return link;
    }
    for (;;) {
        tLinkRef link = 0;
        switch (tLinkManager_Claim(bp.ident0, bp.ident1, bp.ident2, bp.type, record, &link)) {
        case tLinkClaim::Created:
            *made = true;
            return link;
        case tLinkClaim::Reused:
            return link;
        case tLinkClaim::Refused:
            return 0;
        case tLinkClaim::Busy:
            // its creator either finishes (reused then) or gives up (made anew then)
            tTime_MSSleep(kBusyPollMs);
            break;
        }
    }
}

} // namespace

tLinkRef tLink_CreateFrom(const tLinkBlueprint& bp) {
    bool made = false;
    tLinkRef link = sClaim(bp, &made);
    if (!made) {
        return link;
    }
    tLinkManager_SetReopen(link, bp.reopen);
    tStream* stream = nullptr;
    tErr err = bp.open != nullptr ? bp.open(bp.openReference, &stream) : tErrParam;
    tLink_Init(link, stream);
    if (err == tErrNone) {
        err = tLink_Start(link);
    }
    if (err == tErrNone && bp.sync) {
        err = tLink_Sync(link);
    }
    if (err != tErrNone) {
        tLink_Destroy(&link);
        return 0;
    }
    tLinkManager_SetOpened(link);
    return link;
}

namespace {

// Hands over the caller's stream, once.
tErr sTakeStream(void* reference, tStream** stream) {
    auto** given = static_cast<tStream**>(reference);
    *stream = *given;
    *given = nullptr;
    return *stream != nullptr ? tErrNone : tErrParam;
}

} // namespace

tLinkRef tLink_Create(tStream* stream) {
    tLinkBlueprint bp;
    bp.ident0 = 0xFFFFFFFF;
    bp.open = sTakeStream;
    bp.openReference = &stream;
    tLinkRef link = tLink_CreateFrom(bp);
    if (stream != nullptr) {
        tStream_Destroy(&stream); // no entry could be made for it
    }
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
    if (tLinkManager_Release(ref, &entry) < 0) {
        return tErrParam;
    }
    if (entry == nullptr) {
        return tErrNone;
    }
    std::shared_ptr<linkRecord> rec = std::move(entry->record);
    if (!rec) {
        delete entry;
        return tErrUnknown;
    }
    // stop the threads first: the filter, the server and the paired link may
    // all be in use by them
    {
        tMutexHold hold(rec->filterLock); // none when the record was never initialised
        rec->userFilter = nullptr;
        rec->filterReference = nullptr;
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
    tLink_ReleaseRecord(rec.get());
    rec->check = 0;
    delete entry;
    return err;
}
