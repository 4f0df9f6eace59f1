/*
 * Makes input files for the store tests and gives them ways to observe log output and full-disk
 * behaviour. Images come from the real birdtool, run as a separate process, while raw bytes come
 * from a fixed generator. LogCapture swaps the global output and package mask of Log and puts them
 * back when destroyed, so nested captures must end in reverse order. runOnSmallFileSystem runs its
 * body in a forked child, where only the returned string reaches the test; a body can call
 * fillFileSystem to use up the space.
 */
#include "store_test_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace storetest {

vctest::ProcessResult birdtool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{vctest::binaryPath("tools/birdtool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return vctest::runProcess(argv);
}

std::string packImage(const vctest::TempDir& dir, const std::string& name,
                      const std::vector<std::string>& args) {
    const std::string path = dir.file(name);
    std::vector<std::string> all{"pack", "-o", path};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = birdtool(all);
    // A function that returns a value cannot use ASSERT, so the test is marked failed but goes on
    // with the returned path.
    EXPECT_EQ(r.exitStatus, 0) << "birdtool pack failed: " << r.err;
    return path;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    // xorshift: firmware-like bytes that do not compress, so images stay loadable
    std::vector<uint8_t> v(n);
    // Xorshift never leaves a state of zero. The seed changes only the low 8 bits of the constant,
    // so the start value cannot be zero.
    uint32_t x = 0x9E3779B9u ^ seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = uint8_t(x >> 24);
    }
    return v;
}

namespace {
// Checks the shape only, not the ranges: a 99th day would pass. 'D' is the tens digit of the day,
// blank in "Mon Dec  7 09:05:00 2026".
bool _is_ctime(const std::string& t) {
    // "Www Mmm dd hh:mm:ss yyyy": letters, digits (day may start with a blank), fixed blanks
    static const char* const shape = "Aaa Aaa Dd dd:dd:dd dddd";
    if (t.size() != 24)
        return false;
    for (size_t i = 0; i < 24; ++i) {
        // The cctype functions are undefined for negative values, which a plain char may hold.
        const unsigned char c = static_cast<unsigned char>(t[i]);
        switch (shape[i]) {
        case 'A':
            if (!std::isupper(c))
                return false;
            break;
        case 'a':
            if (!std::islower(c))
                return false;
            break;
        case 'D':
            if (c != ' ' && !std::isdigit(c))
                return false;
            break;
        case 'd':
            if (!std::isdigit(c))
                return false;
            break;
        default:
            if (c != static_cast<unsigned char>(shape[i]))
                return false;
        }
    }
    return true;
}
} // namespace

// Walks both strings in step, a literal and then a time. With expected "A=@TIME@\n", "A=" moves t
// to 2, the time to 26 and the newline to 27, which must be the end of text.
bool matchesWithTimes(const std::string& text, const std::string& expected) {
    static const std::string marker = "@TIME@";
    size_t t = 0, e = 0;
    for (;;) {
        const size_t next = expected.find(marker, e);
        const std::string literal =
            expected.substr(e, next == std::string::npos ? std::string::npos : next - e);
        // compare throws when t is past the end, but t only advances over characters already
        // matched, so it is at most text.size().
        if (text.compare(t, literal.size(), literal) != 0)
            return false;
        t += literal.size();
        if (next == std::string::npos)
            return t == text.size();
        if (t + 24 > text.size() || !_is_ctime(text.substr(t, 24)))
            return false;
        t += 24;
        e = next + marker.size();
    }
}

LogCapture::LogCapture(uint32_t packages)
    : savedOutput_(Log::fh), savedPackages_(Log::package_bitmask) {
    stream_ = open_memstream(&buffer_, &size_);
    Log::SetOutput(stream_);
    Log::package_bitmask = packages;
}

LogCapture::~LogCapture() {
    // Log must leave the stream before it is closed, and the buffer is freed last because fclose
    // may still write to it.
    Log::SetOutput(savedOutput_);
    Log::package_bitmask = savedPackages_;
    std::fclose(stream_);
    std::free(buffer_);
}

std::string LogCapture::text() {
    // open_memstream brings buffer_ and size_ up to date only on a flush or close. The text is
    // everything logged since construction.
    std::fflush(stream_);
    return std::string(buffer_, size_);
}

std::string runOnSmallFileSystem(const std::string& mountPoint, size_t bytes,
                                 const std::function<std::string()>& body, bool& skipped) {
    skipped = false;
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        if (unshare(CLONE_NEWNS) != 0) {
            // The byte \x01 tells the parent to skip; other failures travel as readable text.
            result = (errno == EPERM) ? "\x01" : std::string("unshare: ") + strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = std::string("make-rprivate: ") + strerror(errno);
        } else {
            // The mounts are private by now, so this tmpfs is not passed on to the host and goes
            // away with the child.
            const std::string options = "size=" + std::to_string(bytes);
            if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
                result = std::string("mount tmpfs: ") + strerror(errno);
            else {
                // the child must never return into the test runner
                try {
                    result = body();
                } catch (const std::exception& e) {
                    result = std::string("exception: ") + e.what();
                } catch (...) {
                    result = "unknown exception";
                }
            }
        }
        ssize_t ignored = write(fds[1], result.data(), result.size());
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers inherited from the test runner.
        _exit(0);
    }
    // While the parent holds a write end open, read would never report the end of the data.
    close(fds[1]);
    std::string result;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        result.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading, since a child with a result larger than the pipe holds blocks
    // until it is read.
    waitpid(pid, &status, 0);
    if (result == "\x01") {
        skipped = true;
        return "";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child crashed" + (result.empty() ? "" : ": " + result);
    return result;
}

std::string fillFileSystem(const std::string& dir) {
    const std::string filler = dir + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static const char block[1024] = {0};
    if (fd >= 0) {
        while (write(fd, block, sizeof block) > 0) {
        }
        // a last partial block may still fit
        while (write(fd, block, 1) > 0) {
        }
        close(fd);
    }
    return filler;
}

} // namespace storetest
