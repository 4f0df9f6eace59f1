// The common part of the simulated ROM bootloaders: a pseudo-terminal, the faults applied to
// everything they answer, and the hooks each protocol fills in.
#pragma once

#include "SimRom.h"

#include <map>
#include <utility>

namespace vsim {

class Rom {
  public:
    using Clock = RomSet::Clock;
    Rom(const RomConfig& c, RomSet::Log log, void* logContext)
        : cfg(c), log_(log), logContext_(logContext) {}
    virtual ~Rom();

    // Opens the terminal (when one is configured) and whatever else the protocol listens
    // on; throws std::runtime_error.
    virtual void open();
    void closeTerminal();
    // Descriptors to poll, and serving one that poll reported (false: not ours).
    virtual void addFds(std::vector<pollfd>& fds) const;
    virtual bool handleFd(const pollfd& p);
    void readInput();
    virtual std::string statusLine() const;
    // True once after the chip started a loader.
    bool takeLoaderStarted() { return std::exchange(loaderStarted, false); }

    // Protocol hooks.
    virtual const char* kindName() const = 0;
    virtual void receive(const uint8_t* bytes, size_t n, Clock::time_point now) = 0;
    virtual Clock::time_point nextTimer() const { return Clock::time_point::max(); }
    virtual void runTimer(Clock::time_point) {}
    virtual std::string state() const = 0;
    virtual bool dump(const std::string& path) const = 0;
    virtual void reset() = 0;
    // A key of "rom NAME set"; "" or the reason.
    virtual std::string set(const std::string& key, const std::string& value);

    RomConfig cfg;

  protected:
    bool loaderStarted = false;
    // The configured fault applied to an answer: the bytes that go out (none when silent).
    std::string faulted(const std::string& bytes) const;
    // Sends an answer through the configured fault.
    void answer(const std::string& bytes);
    void answer(const std::vector<uint8_t>& bytes) {
        answer(std::string(bytes.begin(), bytes.end()));
    }
    // Echo is not an answer: it is sent as received unless the chip is silent.
    void echo(const uint8_t* bytes, size_t n);
    void log(const std::string& line) const {
        if (log_)
            log_(logContext_, cfg.name + " " + line);
    }

  private:
    void sendRaw(const std::string& bytes);
    RomSet::Log log_;
    void* logContext_;
    int masterFd = -1, slaveFd = -1;
    std::string ptyName, linkPath;
};

std::unique_ptr<Rom> makeLpcIsp(const RomConfig& c, RomSet::Log log, void* ctx);
std::unique_ptr<Rom> makeImxSdp(const RomConfig& c, RomSet::Log log, void* ctx);

// Writes bytes to path whole (temporary file and rename). False on failure.
bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace vsim
