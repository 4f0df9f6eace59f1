// Link creation: the one sequence by which every transport's creation function
// makes a link (or reuses one) and puts it in the table, and the destruction
// that takes it out again.
#pragma once

#include <cstdint>

#include "tDefs.h"
#include "tError.h"
#include "tLinkManagerInternal.h"

struct tStream;

// Opens the stream of a new link; *stream is null on failure.
typedef tErr (*tLinkOpenProc)(void* reference, tStream** stream);

// What a creation function asks for.
struct tLinkBlueprint {
    uint32_t ident0 = 0; // serial number, or server address for client links
    uint32_t ident1 = 0;
    uint32_t ident2 = 0;
    linkType type = INVALID;
    // A device link: an existing link with ident0 and type gets another holder
    // (unless a server shares it, then creation fails) instead of a second one.
    bool reuse = false;
    // A link the caller names (not 0): it gets another holder, under the same
    // rule; nothing is opened.
    tLinkRef existing = 0;
    tLinkReopenProc reopen = nullptr; // how reset makes a new stream; null: it cannot
    tLinkOpenProc open = nullptr;     // how the stream is made
    void* openReference = nullptr;
    bool sync = false; // synchronise with the device once started
};

// Makes the link the blueprint describes: a table entry with one holder, the
// stream opened, the engine initialised and started (and synchronised when
// asked). Returns the reference, or 0 on failure with nothing left behind.
// A concurrent creation of the same device link is waited for, and then reused.
tLinkRef tLink_CreateFrom(const tLinkBlueprint& blueprint);

// Link over the caller's stream; the link owns the stream from now on, also
// when creation fails (it is then destroyed). Returns the reference or 0.
tLinkRef tLink_Create(tStream* stream);

// Drops one holder; the last one stops the link (its threads are joined, a
// final route-off packet is written) and releases everything it owns, with an
// attached server and a paired link. Sets *link to 0 in every case. tErrParam
// for an unknown reference (so a double destroy is harmless), tErrUnknown for
// an entry without record.
tErr tLink_Destroy(tLinkRef* link);
