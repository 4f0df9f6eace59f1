// Test helpers: run a program the way a user does and capture what it prints.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vctest {

struct ProcessResult {
    int exitStatus = -1;   // exit code, or 128 + signal number when killed
    bool timedOut = false; // killed because it ran past the time-out
    std::string out;       // everything written to standard output
    std::string err;       // everything written to standard error
};

struct ProcessOptions {
    std::map<std::string, std::string> env; // added to (or replacing in) the inherited environment
    std::vector<std::string> unsetEnv;      // removed from the inherited environment
    std::string workDir;                    // empty: the current directory
    std::string input;                      // written to standard input, then closed
    std::chrono::milliseconds timeout{30000}; // SIGKILL after this long
};

// Runs argv[0] (searched in PATH when it has no slash) with the arguments and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A background process (a simulator, a server) killed with SIGTERM, then SIGKILL, when
// the object goes away. Its output goes to the given log file (or /dev/null).
class BackgroundProcess {
  public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile = "",
                      const ProcessOptions& opts = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    int pid() const { return pid_; }
    bool running();
    // SIGTERM, then SIGKILL after the grace period; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  private:
    int pid_ = -1;
    int status_ = -1;
};

// A fresh directory under /tmp, removed with its contents when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);

// Waits until the file at PATH holds TEXT (true), or the time-out passed (false).
bool waitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Waits for the process to end by itself: its exit status, or -1 after the time-out.
int waitForExit(BackgroundProcess& p,
                std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Paths of the built programs.
std::string binaryPath(const std::string& relative); // e.g. "Updater", "sim/vellicore-sim"
std::string sourcePath(const std::string& relative);

// A TCP connection to 127.0.0.1:port: the descriptor (the caller closes it), or -1.
int connectLoopback(int port);

// Waits until something accepts TCP connections on 127.0.0.1:port, up to the time-out.
bool waitForTcpPort(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

} // namespace vctest
