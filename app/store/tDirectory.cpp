// Directory helpers: home directory, directory trees, listing and joining into buffers.
#include "tDirectory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const size_t sMaxComponents = 10;
const size_t sListPathSize = 2048;

bool sIsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Home directory from the password database; empty when the user has no entry.
std::string sPasswordHome() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> work(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, work.data(), work.size(), &found);
        if (rc == ERANGE && work.size() < (1u << 20)) {
            work.resize(work.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr)
            return std::string();
        return std::string(found->pw_dir);
    }
}

bool sInside(const char* part, const char* buffer, size_t size) {
    return part >= buffer && part < buffer + size;
}

} // namespace

tErr tDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return tErrParam;
    buffer[0] = '\0';

    // password database first, HOME only for users without an entry
    std::string home = sPasswordHome();
    if (home.empty()) {
        const char* env = getenv("HOME");
        if (env != nullptr)
            home = env;
    }
    // No home at all: an empty result would place the store at the file-system root.
    if (home.empty())
        return tErrNotFound;
    // A cut path would name some other directory.
    if (home.size() + 1 > size)
        return tErrOverrun;
    memcpy(buffer, home.c_str(), home.size() + 1);
    return tErrNone;
}

tErr tDirectory_Ensure(const char* path, mode_t mode) {
    if (path == nullptr || path[0] == '\0')
        return tErrParam;
    std::string full(path);
    if (sIsDirectory(full))
        return tErrNone;

    // prefixes ending before each "/" that follows a name, shallowest first, then the path
    std::vector<std::string> levels;
    for (size_t i = 1; i < full.size(); ++i) {
        if (full[i] == '/' && full[i - 1] != '/')
            levels.push_back(full.substr(0, i));
    }
    levels.push_back(full);

    // deepest existing ancestor, searched from the right
    size_t next = 0;
    for (size_t i = levels.size(); i > 0; --i) {
        if (sExists(levels[i - 1])) {
            next = i;
            break;
        }
    }

    // create every missing level below it, the path itself last
    for (size_t i = next; i < levels.size(); ++i) {
        if (mkdir(levels[i].c_str(), mode) != 0 && errno != EEXIST)
            return tErrPermission;
    }
    // EEXIST also covers a regular file of that name, which is no directory.
    return sIsDirectory(full) ? tErrNone : tErrPermission;
}

bool tDirectory_Exists(const char* path) {
    return path != nullptr && sIsDirectory(std::string(path));
}

tErr tDirectory_List(const char* path, tDirectoryListCallback callback, void* context) {
    if (path == nullptr || callback == nullptr)
        return tErrParam;
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return tErrNotFound;

    char entryPath[sListPathSize];
    for (struct dirent* ent = readdir(dir); ent != nullptr; ent = readdir(dir)) {
        if (tDirectory_JoinPath(entryPath, sizeof entryPath, path, ent->d_name) != tErrNone) {
            continue;
        }
        struct stat st;
        if (stat(entryPath, &st) != 0)
            continue;
        tDirectoryListData data;
        data.entryPath = entryPath;
        data.fileSize = static_cast<uint32_t>(st.st_size);
        data.isDirectory = S_ISDIR(st.st_mode) ? 1u : 0u;
        if (!callback(&data, context))
            break;
    }
    closedir(dir);
    return tErrNone;
}

tErr tDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    return tDirectory_BuildPath(buffer, size, first, second, nullptr);
}

tErr tDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    if (buffer == nullptr)
        return tErrParam;

    // gather the components and check them before the buffer is touched
    const char* parts[sMaxComponents];
    size_t count = 0;
    tErr result = tErrNone;
    va_list args;
    va_start(args, first);
    for (const char* part = first; part != nullptr; part = va_arg(args, const char*)) {
        if (count == sMaxComponents || sInside(part, buffer, size)) {
            result = tErrParam;
            break;
        }
        parts[count++] = part;
    }
    va_end(args);
    if (count == 0)
        result = tErrParam;
    // a component may live in the buffer, so it stays untouched
    if (result != tErrNone)
        return result;

    std::string joined(parts[0]);
    for (size_t i = 1; i < count; ++i) {
        bool joint = (!joined.empty() && joined.back() == '/') || parts[i][0] == '/';
        if (!joint)
            joined += '/';
        joined += parts[i];
    }
    // the text, its terminator and at least one spare byte
    if (joined.size() + 2 > size) {
        if (size > 0)
            buffer[0] = '\0';
        return tErrOverrun;
    }
    memcpy(buffer, joined.c_str(), joined.size() + 1);
    return tErrNone;
}
