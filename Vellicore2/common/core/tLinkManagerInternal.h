// The link table: the links of the process by reference, with their
// identifiers, holders and the records of their state. Not for callers outside
// the library.
#pragma once

#include <cstdint>
#include <memory>

#include "tDefs.h"
#include "tError.h"

struct linkRecord;
struct linkEntryInfo;
struct tServer;
struct tStream;

// Makes a new stream for an entry whose link is being reset; *error gets the
// reason when it returns null.
typedef tStream* (*tLinkReopenProc)(const linkEntryInfo* entry, tErr* error);
// Releases a link-sharing server attached to an entry.
typedef void (*tLinkServerDestroyProc)(tServer** server);

// One link in the table. Fields are changed only under the table lock; the
// identifiers and the type are fixed at creation.
struct linkEntry {
    tLinkRef id;         // never 0
    tLinkRef pairedLink; // device link destroyed together with this client link, or 0
    tServer* server;     // link-sharing server of this device link, or null
    uint32_t ident0;     // serial number, or server address for client links
    uint32_t ident1;     // IPv4 address (TCP/IP) or server port (client links)
    uint32_t ident2;     // TCP port (TCP/IP) or client counter (client links)
    linkType type;       // INVALID for a link over a caller's stream
    int16_t useCount;    // holders
    bool opening;        // made by a creation function that has not finished yet
    std::shared_ptr<linkRecord> record;
    linkEntry* next;
    tLinkReopenProc reopen;               // how reset makes a new stream; null: it cannot
    tLinkServerDestroyProc serverDestroy; // how `server` is released
};

// Copy of an entry's fixed description, safe to use after the table lock.
struct linkEntryInfo {
    tLinkRef id;
    tLinkRef pairedLink;
    bool hasServer;
    uint32_t ident0, ident1, ident2;
    linkType type;
    int16_t useCount;
    tLinkReopenProc reopen;
};

// Table operations. Each takes the table lock for its own duration only.

// New entry for `record` with one holder (the caller), marked opening;
// returns its reference (0 when memory runs out).
tLinkRef tLinkManager_CreateEntry(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type,
                                  std::shared_ptr<linkRecord> record);

// What tLinkManager_Claim found.
enum class tLinkClaim {
    Created, // no entry had the identifiers: a new one, the caller's to open
    Reused,  // an open entry: it has one holder more
    Refused, // the entry is shared by a server, or memory ran out
    Busy,    // the entry is still being opened by another caller
};
// The one rule by which device links are reused, in one hold of the table
// lock: the entry with ident0 and type gets another holder unless a server
// shares it; without one, a new entry (as tLinkManager_CreateEntry) is made.
// *link receives the reference for Created and Reused, 0 otherwise.
tLinkClaim tLinkManager_Claim(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type,
                              const std::shared_ptr<linkRecord>& record, tLinkRef* link);
// As Claim for an entry the caller names: another holder unless a server shares
// it or it is unknown.
tLinkClaim tLinkManager_ClaimExisting(tLinkRef link);
// The creation function of the entry has finished opening it.
void tLinkManager_SetOpened(tLinkRef link);
// Takes one holder off. The last one takes the entry out of the table and hands
// it to the caller in *removed (who deletes it). Returns the holders left, or -1
// for an unknown reference.
int tLinkManager_Release(tLinkRef link, linkEntry** removed);
// Reference of the newest entry with these identifiers, or 0.
tLinkRef tLinkManager_FindByType(uint32_t ident0, linkType type);
tLinkRef tLinkManager_FindByIdents(uint32_t ident0, uint32_t ident1, uint32_t ident2);
// Copies the entry's description; false for an unknown reference.
bool tLinkManager_GetInfo(tLinkRef link, linkEntryInfo* info);
// Adds delta holders; returns the new count, or -1 for an unknown reference.
int tLinkManager_ChangeUseCount(tLinkRef link, int delta);
// The entry's record (kept alive while the caller holds it), or null.
std::shared_ptr<linkRecord> tLinkManager_GetRecord(tLinkRef link);
// Setters used by the creation functions; tErrParam for an unknown reference.
tErr tLinkManager_SetReopen(tLinkRef link, tLinkReopenProc reopen);
tErr tLinkManager_SetServer(tLinkRef link, tServer* server, tLinkServerDestroyProc destroy);
tErr tLinkManager_SetPairedLink(tLinkRef link, tLinkRef paired);
// Process-wide counter stored in ident2 of each client link; returns the
// current value and advances it.
uint32_t tLinkManager_NextClientCount();
