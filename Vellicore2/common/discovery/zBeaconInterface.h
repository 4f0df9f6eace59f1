// Lock-protected access to the process-wide interface setting that every CZMQ
// beacon reads when it is configured. Whoever creates a beacon sets the
// interface under the lock first, so that two beacons made at once by different
// threads each get the interface they asked for.
#pragma once

#include <string>

// Accepts a dotted IPv4 address, "" (CZMQ picks) or "*" (every interface).
// Locks and sets the interface: true, the caller creates its beacon and then
// calls zBeaconInterface_unlock. Any other text: false, nothing is locked.
bool zBeaconInterface_setAndLock(const char* interfaceText);
void zBeaconInterface_unlock();

// As setAndLock, first saving the current interface text; the caller ends with
// zBeaconInterface_restoreAndUnlock, which sets the saved text back.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
void zBeaconInterface_restoreAndUnlock();

// The current interface text (without and with taking the lock; the locking
// form leaves the lock held for the caller to release with unlock).
std::string zBeaconInterface_get();
std::string zBeaconInterface_getAndLock();
// The text saved by the last backupSetAndLock.
std::string zBeaconInterface_getBackup();
std::string zBeaconInterface_getBackupAndLock();
