// Helpers of the download operations that the other orchestration operations share.
#pragma once

#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

#include <cstdint>
#include <memory>
#include <string>

// A new store on the updater directory, or null after showing "Failed to Create UpdaterStore
// in: <operation> - Exception: <why>" when the directory cannot be made.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& updaterDirectory,
                                                  const char* operation);

// True when the server at serverUrl lists that build for the device (one build-list request,
// bounded by the HTTP time-outs); false when it does not or the list cannot be fetched.
bool _valid_build(uint32_t serialNumber, uint32_t build, const std::string& serverUrl);
