// Logger thread: drains a link's packet debug ring into a text file.
#pragma once

#include "tDefs.h"
#include "tError.h"
#include "unix_file.h"

// Reads one entry of the link's ring and writes it to the log file. Called over and over by
// the logger thread; it paces the thread itself (sleeping briefly when the ring is empty).
typedef tErr (*tLoggerReader)(tFile* logFile, tLinkRef link);

struct tLogger;

// Opens (or creates) the file for appending, unbuffered, and returns a stopped logger the
// caller releases with tLogger_Destroy. Null when memory runs out, the arguments are null or
// the file cannot be opened.
tLogger* tLogger_Create(tLinkRef link, tLoggerReader reader, const char* fileName);

// Starts the logger thread. tErrNone when it runs (also when it already ran); tErrParam for
// an invalid logger; tErrResource when the thread cannot be started.
tErr tLogger_Enable(tLogger* logger);

// Stops the logger thread and waits for it to finish its current reader call. tErrNone when
// stopped or not running, and also when called on the logger thread itself, where nothing is
// done (a thread cannot wait for itself). tErrParam for an invalid logger; tErrUnknown when
// the thread cannot be joined.
tErr tLogger_Disable(tLogger* logger);

// Stops a running logger, closes the file, frees the record and nulls *logger; returns the
// result of stopping. When stopping fails nothing is released, since the thread may still
// use the file. tErrBusy (nothing done) when called on the logger thread itself. An invalid
// logger gives tErrNone and nothing happens.
tErr tLogger_Destroy(tLogger** logger);

// True for a non-null logger that carries its validity mark.
bool tVALIDLOGGER(const tLogger* logger);
