// One stored copy per build: shared image paths, their locks and the links to them.
#include "SharedImages.h"
#include "path.h"

#include "AtomicFile.h"
#include "tDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The identifier becomes a directory name, so slashes are refused, and the ban on a leading dot
// also rules out "." and "..".
bool _fit_for_a_name(const std::string& text) {
    if (text.empty() || text.size() > 64 || text[0] == '.')
        return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Build 0 gives "" too. Firmware "abc" with build 12 gives base/.images/abc/12.bird.
std::string SharedImage_Path(const std::string& base, const std::string& firmware, uint32_t build) {
    if (!_fit_for_a_name(firmware) || build == 0)
        return "";
    return BuildPath(base.c_str(), ".images", firmware.c_str(),
                     (std::to_string(build) + ".bird").c_str(), nullptr);
}

// Expects an identifier that SharedImage_Path accepted, as the check is not repeated here. "abc"
// and 12 give .abc-12.image.lock.
std::string SharedImage_LockPath(const std::string& base, const std::string& firmware,
                                 uint32_t build) {
    return BuildPath(base.c_str(),
                     ("." + firmware + "-" + std::to_string(build) + ".image.lock").c_str(),
                     nullptr);
}

bool SharedImage_Link(const std::string& source, const std::string& destination, std::string& why) {
    // destination must contain a slash: the part before the last one is created as the directory,
    // the rest is the file name.
    const size_t slash = destination.rfind('/');
    const std::string dir = destination.substr(0, slash);
    if (tDirectory_Ensure(dir.c_str(), 0755) != tErrNone) {
        why = dir + ": " + std::strerror(errno);
        return false;
    }
    // The temporary sits in the destination's own directory because rename() cannot cross file
    // systems; the process id keeps concurrent runs apart.
    const std::string temp = BuildPath(
        dir.c_str(),
        ("." + destination.substr(slash + 1) + ".tmp." + std::to_string(long(::getpid()))).c_str(),
        nullptr);
    ::unlink(temp.c_str());
    // link() refuses a name that exists, hence the detour over a temporary. Any failure leads to
    // the copy, so a missing source is reported by the read below.
    if (::link(source.c_str(), temp.c_str()) != 0) {
        // another file system: a copy of its own
        std::ifstream in(source, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in) {
            why = source + ": " + std::strerror(errno);
            return false;
        }
        const std::string data = bytes.str();
        // The failed link() made no temporary, so this path has none to remove. The whole image is
        // held in memory meanwhile.
        if (AtomicFile_Replace(destination.c_str(), data.data(), data.size()) != tErrNone) {
            why = destination + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (std::rename(temp.c_str(), destination.c_str()) != 0) {
        // The reason is taken before the unlink, which may overwrite errno.
        why = destination + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // rename() does nothing when the destination is already a link to the same file (another
    // run linked it first), which leaves the temporary behind
    ::unlink(temp.c_str());
    return true;
}
