// --history: the device histories of the store, newest event first, as a table and as the
// JSON events of the run's document.
#pragma once

#include <cstdint>
#include <string>

#include "JsonReport.h"
#include "UpdaterDisplayInterface.h"

// Shows the history of the device (every stored device when serialNumber is 0) under the
// updater directory, newest first, and fills document["events"]. A damaged history file
// (a cut line, junk) is shown without its damaged lines after one warning line on standard
// error, which the document repeats under "warnings"; the file is left as it is. Returns the
// exit status: 1 only when a history file exists but cannot be read.
int History_Show(UpdaterDisplayInterface& display, const std::string& updaterDirectory,
                 uint32_t serialNumber, JsonDocument& document);
