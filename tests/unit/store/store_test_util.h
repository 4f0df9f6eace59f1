// Helpers shared by the store tests: images made with the real birdtool, captured debug-log
// lines, and a small file system that runs full.
#pragma once

#include "Log.h"
#include "process.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace storetest {

// Runs the built birdtool with the arguments.
vctest::ProcessResult birdtool(const std::vector<std::string>& args);

// birdtool pack -o dir/name ARGS...; fails the current test when birdtool does. Returns the
// image's path.
std::string packImage(const vctest::TempDir& dir, const std::string& name,
                      const std::vector<std::string>& args);

// Writes bytes to a file (for firmware inputs and raw blocks).
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);

// Pseudo-random firmware bytes, the same for the same n and seed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0);

// True when text equals expected with every "@TIME@" of expected standing for a local time in
// the 24-character ctime form ("Mon Dec 14 12:31:42 2026").
bool matchesWithTimes(const std::string& text, const std::string& expected);

// Routes the debug log for the given packages into memory while it lives.
class LogCapture {
  public:
    explicit LogCapture(uint32_t packages);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text();

  private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* stream_ = nullptr;
    FILE* savedOutput_ = nullptr;
    uint32_t savedPackages_ = 0;
};

// Runs body in a child process inside a private mount namespace, with a fresh tmpfs of the
// given size mounted on mountPoint. body returns "" on success or a description of what went
// wrong, which this returns (or why the child could not be set up). skipped is set when the
// process may not create mount namespaces (not root).
std::string runOnSmallFileSystem(const std::string& mountPoint, size_t bytes,
                                 const std::function<std::string()>& body, bool& skipped);

// Fills the file system holding dir until a write fails with "no space"; returns the filler
// file's path.
std::string fillFileSystem(const std::string& dir);

} // namespace storetest
