// Helpers of the download operations that the other orchestration operations share.
#pragma once

#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

#include <cstdint>
#include <memory>
#include <string>

// A new store on the updater directory, or null after showing "Failed to Create UpdaterStore
// in: <operation> - Exception: <why>" when the directory cannot be made.
std::unique_ptr<UpdaterStore> Download_CreateStore(UpdaterDisplayInterface& display,
                                                   const std::string& updaterDirectory,
                                                   const char* operation);

// True when the server at serverUrl lists that build for the device (one build-list request,
// bounded by the HTTP time-outs); false when it does not or the list cannot be fetched.
bool Download_ValidBuild(uint32_t serialNumber, uint32_t build, const std::string& serverUrl);

// Shows "Cannot read history file <path>: <why>" when the item's history exists but could not
// be read, and returns false; the command then goes on without it (the file is never saved
// over). True when the history was read whole (or newly created).
bool Download_HistoryReadable(UpdaterDisplayInterface& display, const UpdaterStoreItem& item);
