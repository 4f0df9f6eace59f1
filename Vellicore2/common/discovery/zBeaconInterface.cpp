// The lock around the interface setting that CZMQ beacons read.
#include "zBeaconInterface.h"

#include "tCzmq.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <mutex>

namespace {

// Guards every change of CZMQ's interface setting and _backupInterface.
std::mutex _interfaceLock;
// A single slot, overwritten by each backup. It stays valid until the restore because both happen
// within one hold of the lock.
std::string _backupInterface;

void _configureBackup() {
    if (_backupInterface.capacity() < 100) {
        _backupInterface.reserve(100);
    }
}

bool sAcceptable(const char* text) {
    if (text == nullptr) {
        return false;
    }
    if (text[0] == '\0' || std::string(text) == "*") {
        return true;
    }
    in_addr parsed{};
    return inet_pton(AF_INET, text, &parsed) == 1;
}

} // namespace

bool zBeaconInterface_setAndLock(const char* interfaceText) {
    if (!sAcceptable(interfaceText)) {
        return false;
    }
    // CZMQ is initialised before its setting is touched, and before the lock is taken, so the lock
    // covers only the setting.
    tCzmq_Init();
    _interfaceLock.lock();
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_unlock() {
    _interfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText) {
    if (!sAcceptable(interfaceText)) {
        return false;
    }
    tCzmq_Init();
    _interfaceLock.lock();
    _configureBackup();
    // Copied into our own string before the next call, because CZMQ returns a pointer to text that
    // setting a new interface replaces.
    _backupInterface = zsys_interface();
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_restoreAndUnlock() {
    // Restored before unlocking, so the next holder never backs up this caller's temporary
    // interface.
    zsys_set_interface(_backupInterface.c_str());
    _interfaceLock.unlock();
}

std::string zBeaconInterface_get() {
    tCzmq_Init();
    return zsys_interface();
}

std::string zBeaconInterface_getAndLock() {
    tCzmq_Init();
    _interfaceLock.lock();
    // The returned string is a copy, so it stays usable after the caller unlocks.
    return zsys_interface();
}

std::string zBeaconInterface_getBackup() {
    return _backupInterface;
}

std::string zBeaconInterface_getBackupAndLock() {
    _interfaceLock.lock();
    return _backupInterface;
}
