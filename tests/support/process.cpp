/*
 * Runs programs for tests, either to completion with captured output or in the background with a
 * log file, and supplies the temporary directories, file access and polling waits used around
 * them. Both ways of starting prepare an ExecPlan before the fork; the child then only redirects
 * its descriptors, enters its own process group and execs. The parent signals that whole group
 * when it has to end the program. Exit codes and deaths by signal are folded into one number by
 * decodeStatus.
 */
#include "process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vctest {

namespace {

std::vector<std::string> buildEnv(const ProcessOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // Splits at the first '=', so "A=b=c" keeps the value "b=c". Entries without '=' are
        // dropped.
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Removals come before additions, so a name in both lists ends up set to the value from
    // opts.env.
    for (const auto& name : opts.unsetEnv)
        env.erase(name);
    for (const auto& [k, v] : opts.env)
        env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// Everything the child needs to start the program, made before the fork. A test forks while
// other threads run (servers, readers); between fork and exec the child may only make
// async-signal-safe calls: a lock another thread held at the fork (the allocator's, for one)
// stays held in the child for ever, and a child that allocated would hang until its time-out.
struct ExecPlan {
    std::string path; // argv[0], or where the child's PATH finds it
    std::vector<std::string> argStrings, envStrings;
    // These point into argStrings and envStrings, which must not change once planExec has run. A
    // copied plan would still point at the strings of the one it was copied from.
    std::vector<char*> args, envp;
    std::string workDir;
};

// argv[0] as execvp would find it in the PATH of env; argv[0] itself when it has a slash or
// is not found (exec then fails with the system's reason).
std::string findProgram(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos)
        return name;
    // Used only when the child's environment has no PATH.
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& kv : env)
        if (kv.rfind("PATH=", 0) == 0)
            path = kv.substr(5);
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry means the current directory: with "/a::/b" the second candidate is "./"
        // plus the name.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// The plan lives until the child has exec'd or ended: its pointers go into the child.
void planExec(ExecPlan& p, const std::vector<std::string>& argv, const ProcessOptions& opts) {
    p.envStrings = buildEnv(opts);
    p.argStrings = argv;
    p.path = findProgram(argv[0], p.envStrings);
    p.workDir = opts.workDir;
    // Iterates by reference, since data() of a loop copy would dangle. Each array must end with a
    // null pointer, which is how execve finds its end.
    for (auto& s : p.envStrings)
        p.envp.push_back(s.data());
    p.envp.push_back(nullptr);
    for (auto& s : p.argStrings)
        p.args.push_back(s.data());
    p.args.push_back(nullptr);
}

// In the child: async-signal-safe calls only.
[[noreturn]] void execChild(const ExecPlan& p) {
    // Changing directory first makes a relative program path resolve against workDir. A failure
    // here shows up as exit status 126, and a failed exec as 127.
    if (!p.workDir.empty() && chdir(p.workDir.c_str()) != 0)
        _exit(126);
    execve(p.path.c_str(), p.args.data(), p.envp.data());
    _exit(127);
}

// An exit with code 3 gives 3, and death by SIGKILL (9) gives 137. A program that itself exits
// with 137 looks the same.
int decodeStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    if (argv.empty())
        throw std::invalid_argument("runProcess: empty argv");
    int inPipe[2], outPipe[2], errPipe[2];
    ExecPlan plan;
    planExec(plan, argv, opts);
    // dup2 clears close-on-exec on descriptors 0 to 2, so the program keeps just those three. If
    // it also inherited the write end of its own input pipe, it would never see end of input.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("runProcess: pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("runProcess: fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // A group of its own lets the time-out kill reach the program's descendants without
        // touching the test process.
        setpgid(0, 0);
        execChild(plan);
    }
    // The parent must drop the child's ends; while it held a write end itself, reading the output
    // pipes would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    size_t inputOff = 0;
    int inFd = inPipe[1];
    if (opts.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of a large input could stall the parent while the child is itself stuck
        // on a full output pipe, and neither would move again.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    // Writing to a child that has closed its input then fails with an error instead of killing the
    // test process. The setting is process-wide and stays after the call.
    signal(SIGPIPE, SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    bool outOpen = true, errOpen = true;
    // Ends when both output pipes are closed, not when the child exits: a descendant that still
    // holds one keeps the loop going until the time-out.
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timedOut = true;
            kill(-pid, SIGKILL);
            // Covers a child that has not reached setpgid yet, for which the group does not exist.
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) {
            fds[n] = {outPipe[0], POLLIN, 0};
            outIdx = n++;
        }
        if (errOpen) {
            fds[n] = {errPipe[0], POLLIN, 0};
            errIdx = n++;
        }
        if (inFd >= 0) {
            fds[n] = {inFd, POLLOUT, 0};
            inIdx = n++;
        }
        // Waits at most 100 ms at a time, or less near the deadline. After EINTR the revents
        // fields are still 0, so nothing is read or written and the loop goes round again.
        int r = poll(fds, n, static_cast<int>(std::min<long long>(left, 100)));
        if (r < 0 && errno != EINTR)
            break;
        char buf[65536];
        auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
            // A closed pipe with no data left can report POLLHUP alone; the read must still
            // happen, because its 0 result is what marks the stream as finished.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0)
                sink.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                open = false;
        };
        drain(outIdx, outPipe[0], result.out, outOpen);
        drain(errIdx, errPipe[0], result.err, errOpen);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A write may take only part of the data: if 65536 of 100000 bytes go through, the
            // next round sends the other 34464. Closing after the last byte gives the child its
            // end of input.
            ssize_t put = write(inFd, opts.input.data() + inputOff, opts.input.size() - inputOff);
            if (put > 0)
                inputOff += static_cast<size_t>(put);
            if (put < 0 || inputOff >= opts.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    // Reaps the child so no zombie remains, and retries when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = decodeStatus(status);
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& logFile, const ProcessOptions& opts) {
    if (argv.empty())
        throw std::invalid_argument("BackgroundProcess: empty argv");
    ExecPlan plan;
    planExec(plan, argv, opts);
    // Built before the fork, because making a string in the child could allocate.
    const std::string log = logFile.empty() ? "/dev/null" : logFile;
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("BackgroundProcess: fork failed");
    if (pid_ == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int nul = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            // Both streams share one open file and so one offset, which keeps them from
            // overwriting each other's lines in the log.
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (nul >= 0)
            dup2(nul, 0);
        setpgid(0, 0);
        execChild(plan);
    }
}

BackgroundProcess::~BackgroundProcess() {
    stop();
}

// Also reaps: the system hands out an exit status only once, so it is stored in status_ here.
// Setting pid_ to -1 keeps later calls from waiting for or signalling a number that may by then
// belong to another process.
bool BackgroundProcess::running() {
    if (pid_ <= 0)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = decodeStatus(status);
        pid_ = -1;
        return false;
    }
    return true;
}

// Asks with SIGTERM, checks every 10 ms during the grace period, then uses SIGKILL. Once the
// process has been reaped, further calls send nothing and return the stored status, so the
// destructor can follow an explicit stop.
int BackgroundProcess::stop(std::chrono::milliseconds grace) {
    if (!running())
        return status_;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running())
            return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    // Can block, but SIGKILL cannot be caught or ignored, so the child does end.
    waitpid(pid_, &status, 0);
    status_ = decodeStatus(status);
    pid_ = -1;
    return status_;
}

TempDir::TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vctest.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("TempDir: mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Collects file system errors that would otherwise be thrown out of the destructor.
    std::error_code ec;
    // Restore write permission on anything a test locked down, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Done before the iterator advances, since advancing is what opens a subdirectory; a
        // locked one is therefore readable by the time it is entered.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("readFile: cannot open " + path);
    std::ostringstream ss;
    // For an empty file this sets the failure bit on ss, but str() still returns an empty string.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("writeFile: cannot open " + path);
    out << data;
}

bool fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string binaryPath(const std::string& relative) {
    return std::string(VC_BINARY_DIR) + "/" + relative;
}

std::string sourcePath(const std::string& relative) {
    return std::string(VC_SOURCE_DIR) + "/" + relative;
}

// Makes one attempt. The caller owns the returned descriptor and must close it; -1 means no
// connection.
int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The probe is a real connection, closed at once, so the server under test sees one extra client
// that sends nothing.
bool waitForTcpPort(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = connectLoopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool waitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // readFile throws for a missing file, hence the check first. The whole file is read again
        // each time, so text that was half written at one poll is found at a later one.
        if (fileExists(path) && readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int waitForExit(BackgroundProcess& p, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // running() has already reaped the process and stored its status, so stop() only returns
        // it. On time-out the process is left running and the result is -1.
        if (!p.running())
            return p.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

} // namespace vctest
