// A device store's lock, history merge and clean-up of temporaries, shared by every command.
#include "DeviceStore.h"

#include "KeyValueStore.h"
#include "Log.h"
#include "path.h"
#include "tDirectory.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Level = UpdaterDisplayInterface::Level;

// When this process started, in seconds since the epoch: the boot time (btime of /proc/stat)
// plus the start time in clock ticks (field 22 of /proc/self/stat). The current time when
// either cannot be read, which only makes the clean-up more careful.
time_t read_process_start_time() {
    // -1 marks a boot time that was not found, as the scan may end without a btime line.
    long long btime = -1;
    if (FILE* f = std::fopen("/proc/stat", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "btime %lld", &btime) == 1)
                break;
        std::fclose(f);
    }
    unsigned long long ticks = 0;
    bool haveTicks = false;
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
        char text[1024] = "";
        const size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = '\0';
        // the command name (field 2) may hold blanks: count fields after its closing ")"
        if (const char* p = std::strrchr(text, ')'))
            haveTicks = std::sscanf(p + 1,
                                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d "
                                    "%*d %*d %*d %*d %llu",
                                    &ticks) == 1;
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (btime < 0 || !haveTicks || hz <= 0)
        return std::time(nullptr);
    // Ticks become whole seconds: 12345 ticks at 100 per second add 123. Cutting the fraction can
    // only move the start earlier, so remove_if_stale keeps a borderline file rather than deleting
    // it.
    return time_t(btime + (long long)(ticks / (unsigned long long)hz));
}

time_t process_start_time() {
    // Read once and kept, so each clean-up in this run compares against the same moment.
    static const time_t start = read_process_start_time();
    return start;
}

// Matches ".a.download" and ".settings.tmp.17", but not ".settings" or ".a.tmp", since the second
// pattern needs its closing dot. A name without a leading dot never matches, whatever else it
// contains.
bool is_temporary_name(const std::string& name) {
    return name.size() > 1 && name[0] == '.' &&
           (name.find(".download") != std::string::npos || name.find(".tmp.") != std::string::npos);
}

// Carried through the untyped context pointer of tDirectory_List: the time limit goes in, the
// count of removed files comes out.
struct StaleContext {
    time_t before;
    int removed = 0;
};

// Called for the entries of the device directory. It returns true on every path, whether the entry
// was removed, kept or could not be deleted; only a successful unlink is counted and logged.
bool remove_if_stale(const tDirectoryListData* entry, void* context) {
    auto* ctx = static_cast<StaleContext*>(context);
    const char* slash = std::strrchr(entry->entryPath, '/');
    const std::string name = slash ? slash + 1 : entry->entryPath;
    if (entry->isDirectory || !is_temporary_name(name))
        return true;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is not a regular file here and stays. A
    // file changed in the very second the process started stays too: with a limit of 1000, a time
    // of 999 is removed and 1000 is kept.
    if (::lstat(entry->entryPath, &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= ctx->before)
        return true;
    if (::unlink(entry->entryPath) == 0) {
        ++ctx->removed;
        Log::log(DEBUG_Updater, "UpdaterStore: Removed stale temporary file [%s].\n",
                 entry->entryPath);
    }
    return true;
}

} // namespace

std::string DeviceStore_Directory(const UpdaterStoreItem& device) {
    return BuildPath(device.basePath.c_str(), device.entryName.c_str(), nullptr);
}

bool DeviceStore_Lock(UpdaterDisplayInterface& display, const UpdaterStoreItem& device,
                      StoreLock& lock, const std::function<bool()>& stopped,
                      const std::function<const char*()>& stopName) {
    // The first callback reports the wait and the second lets the caller end it. When Acquire
    // fails, the lock object tells which of the three reasons below applies.
    const bool held = lock.Acquire(
        STORE_LOCK_TIMEOUT_MS,
        [&] {
            display.message(Level::Info,
                            "Waiting for lock %s (another Updater run is changing the store of %s)",
                            lock.Path().c_str(), device.entryName.c_str());
        },
        stopped);
    if (held)
        return true;
    // Stopped is asked before Busy so that an interrupted wait is reported as such; whatever is
    // neither is shown as a failure to create the lock file. An empty stopName falls back to "a
    // signal".
    if (lock.Stopped())
        display.message(Level::Error, "Stopped by %s while waiting for lock %s",
                        stopName ? stopName() : "a signal", lock.Path().c_str());
    else if (lock.Busy())
        display.message(Level::Error, "Gave up waiting for lock %s after %u seconds",
                        lock.Path().c_str(), unsigned(STORE_LOCK_TIMEOUT_MS / 1000));
    else
        display.message(Level::Error, "Cannot create lock file %s: %s", lock.Path().c_str(),
                        lock.Error().c_str());
    return false;
}

bool DeviceStore_SaveHistory(UpdaterStoreItem& device,
                             const std::vector<std::pair<std::string, std::string>>& changes,
                             std::string& why) {
    const std::string path =
        BuildPath(DeviceStore_Directory(device).c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    // Loaded afresh from disk instead of saving device.settings, whose other keys may be older
    // than what another run has written since.
    KeyValueStore current(path.c_str());
    if (current.LoadFailed()) {
        // saving what could be read would lose the rest
        why = path + ": " + current.LoadError();
        return false;
    }
    for (const auto& [key, value] : changes) {
        current.Add(key, value);
        // The in-memory copy is changed before the save is tried, so it keeps the new values even
        // when this function returns false.
        device.settings.Add(key, value);
    }
    if (current.Save(path.c_str())) {
        why.clear();
        return true;
    }
    why = path + ": " + current.SaveError();
    return false;
}

int DeviceStore_RemoveStaleTemporaries(const UpdaterStoreItem& device) {
    // Only the limit is given; removed starts at 0 from its default.
    StaleContext ctx{process_start_time()};
    tDirectory_List(DeviceStore_Directory(device).c_str(), remove_if_stale, &ctx);
    return ctx.removed;
}
