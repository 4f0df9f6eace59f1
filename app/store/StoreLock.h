// Advisory locks between Updater runs that share one store. A lock is an flock on a lock file;
// the kernel drops it when its holder's process ends in any way (also when it is killed), so
// a lock file left behind never blocks a later run. The holder removes the file when it lets
// go (a taker checks that the file it locked is still the one at the path), so a store holds
// lock files only while runs use it or after a run was killed.
//
// Two locks per device, both hidden files in the store's base directory beside the device
// directories (never taken for a device or a build, and never left inside a device directory
// that a failed command would otherwise remove):
// - the store lock, base/.SSSSSSSS.lock: held while a run reads, changes and writes the
//   device's history, or replaces or removes files in the device directory. Holds are short
//   (one save, one image written); waiters wait.
// - the update lock, base/.SSSSSSSS.update.lock: held by a run for as long as it talks to the
//   device to change its firmware. A second update does not wait: the device is busy.
// Beside them, host-wide locks in /run/lock: one per device for its update (two runs with
// two stores must not update one device at once either) and one per serial port for a
// recovery. Lock files are opened without following symbolic links and must be regular files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class StoreLock {
  public:
    // Path of the store lock of the device directory `name` under base (base/.NAME.lock).
    static std::string DevicePath(const std::string& base, const std::string& name);
    // Path of the update lock of a device (base/.SSSSSSSS.update.lock).
    static std::string UpdatePath(const std::string& base, uint32_t serialNumber);
    // The directory of the host-wide locks: /run/lock, or /tmp where that is missing.
    static std::string HostDirectory();
    // Path of the host-wide update lock of a device, whichever store a run uses
    // (HOST/vellicore-update.SSSSSSSS.lock).
    static std::string HostUpdatePath(uint32_t serialNumber);
    // Path of the host-wide lock of a serial port, named after the terminal device's numbers so
    // that every path to one port names one lock (HOST/vellicore-port.MAJOR-MINOR.lock); ""
    // with the reason in `why` when port is not a character device.
    static std::string PortPath(const std::string& port, std::string& why);

    // A lock on the file at path, not taken yet. Nothing is opened before Acquire/TryAcquire.
    explicit StoreLock(std::string path);
    // Releases the lock when it is held.
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // Takes the lock without waiting. True when this object holds it afterwards; false when
    // another process (or another object of this process) holds it (Busy() is then true) or
    // when the lock file cannot be created or opened (Error() says why in the system's words).
    bool TryAcquire();
    // Takes the lock, waiting at most timeoutMs (polled every 50 ms). onWait, when given, is
    // called once, right before the first wait, so the user learns why nothing happens.
    // stopped, when given, is asked at every poll: once it says yes the wait goes on for at
    // most a second more (a record the stopping run still owes may get its turn), then gives
    // up with Stopped() true. True when held; false on a time-out or a stop (Busy() true) or
    // when the file cannot be opened.
    bool Acquire(uint32_t timeoutMs, const std::function<void()>& onWait = {},
                 const std::function<bool()>& stopped = {});
    // Removes the lock file and drops the lock. Does nothing when not held.
    void Release();

    bool Held() const { return fd >= 0; }
    bool Busy() const { return busy; }
    bool Stopped() const { return stoppedWaiting; }
    const std::string& Error() const { return error; }
    const std::string& Path() const { return lockFile; }

  private:
    // One attempt: 1 taken, 0 held elsewhere, -1 failure (error set).
    int attempt();

    std::string lockFile;
    int fd = -1;
    bool busy = false;
    bool stoppedWaiting = false;
    std::string error;
};
