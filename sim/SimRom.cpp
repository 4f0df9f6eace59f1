// The ROM bootloaders' common part: their configuration keys, the pseudo-terminal each is
// served on, and the faults applied to what they answer.
#include "SimRomInternal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vsim {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can change the
// value.
std::string sysError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8. A
// leading minus is refused up front because strtoull would wrap it into a large positive value.
// Trailing characters or a value above 32 bits give nullopt.
std::optional<uint32_t> number(const std::string& text) {
    if (text.empty() || text[0] == '-')
        return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::optional<bool> yesNo(const std::string& text) {
    if (text == "yes" || text == "on" || text == "1" || text == "true")
        return true;
    if (text == "no" || text == "off" || text == "0" || text == "false")
        return false;
    return std::nullopt;
}

// Whitespace-separated words, each a number.
bool words(const std::string& text, uint32_t* out, size_t n) {
    // Values are stored as they are parsed, so a failure can leave out partly overwritten: "1 2 x"
    // has already replaced the first two entries. Rom::set parses into a copy of its configuration
    // for this reason.
    std::istringstream in(text);
    std::string w;
    size_t i = 0;
    while (in >> w) {
        auto v = number(w);
        // Testing i == n before the store refuses a surplus word instead of writing past the end
        // of out.
        if (!v || i == n)
            return false;
        out[i++] = *v;
    }
    return i == n;
}

// Bytes that answer nothing in either protocol.
const std::string kGarbage = "\x7f#@\x01zq\xfe";

} // namespace

// ---- configuration ----

bool isRomSection(const std::string& section) {
    return section == "lpc_isp" || section == "imx_sdp";
}

// A key that belongs to the other kind of bootloader falls through to "unknown key". Only the
// single value is judged here; rules that span several keys wait for checkRom, since keys may come
// in any order.
std::string applyRomKey(RomConfig& c, const std::string& key, const std::string& value) {
    bool lpc = c.kind == RomConfig::Kind::LpcIsp;
    if (key == "name") {
        // Control commands and status lines are split at blanks, so a name containing one could
        // not be addressed.
        if (value.empty() || value.find_first_of(" \t") != std::string::npos)
            return "name must be one word";
        c.name = value;
    } else if (key == "pty") {
        if (value.empty())
            return "pty must be a path or auto";
        c.pty = value;
    } else if (key == "dump") {
        // An empty value is accepted and means no dump file; RomSet's destructor then writes
        // nothing.
        c.dump = value;
    } else if (!lpc && key == "hid") {
        if (value.empty())
            return "hid must be a socket path";
        c.hid = value;
    } else if (key == "fault") {
        if (value != "none" && value != "silent" && value != "garbage" && value != "drop" &&
            !(lpc && value == "refuse") && !(!lpc && value == "report_ids"))
            return lpc ? "fault must be none, silent, garbage, drop or refuse"
                       : "fault must be none, silent, garbage, drop or report_ids";
        c.fault = value;
    } else if (lpc && key == "uid") {
        if (!words(value, c.uid, 4))
            return "uid must be four numbers";
    } else if (lpc && key == "part") {
        auto v = number(value);
        if (!v)
            return "part must be a number";
        c.part = *v;
    } else if (lpc && key == "echo") {
        // "line" counts as echo switched on. Both fields are set each time, so a later "yes" also
        // returns from whole lines to single characters.
        auto v = value == "line" ? std::optional<bool>(true) : yesNo(value);
        if (!v)
            return "expected yes, no or line";
        c.echo = *v;
        c.echoLines = value == "line";
    } else if (lpc && key == "refuse") {
        if (value.size() != 1 || value[0] < 'A' || value[0] > 'Z')
            return "refuse must be a command letter";
        c.refuse = value[0];
    } else if (lpc && key == "refuse_code") {
        auto v = number(value);
        if (!v || *v == 0 || *v > 255)
            return "refuse_code must be 1 to 255";
        c.refuseCode = static_cast<int>(*v);
    } else if (!lpc && key == "fuse") {
        if (!words(value, c.fuse, 2))
            return "fuse must be two numbers";
    } else {
        return "unknown key";
    }
    return "";
}

std::string checkRom(const RomConfig& c) {
    if (c.name.empty())
        return "bootloader lacks name";
    if (c.pty.empty() && c.hid.empty())
        return c.kind == RomConfig::Kind::ImxSdp ? "bootloader lacks pty or hid"
                                                 : "bootloader lacks pty";
    // A refuse value of 0 means no letter was given; applyRomKey accepts only A to Z, so 0 cannot
    // come from a key.
    if (c.fault == "refuse" && c.refuse == 0)
        return "fault refuse needs refuse = LETTER";
    return "";
}

// The data goes to a temporary file beside the target and is renamed over it, so a reader of path
// finds the old contents or the complete new ones. An empty vector produces an empty file and
// counts as success.
bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that it runs even after a short write. Its result matters too, since
    // buffered data may fail to reach the disk only at this point.
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// ---- the terminal and the faults ----

Rom::~Rom() {
    closeTerminal();
}

// Each descriptor is stored in its member as soon as it exists, so when a later step throws, the
// destructor still closes what was opened.
void Rom::open() {
    if (cfg.pty.empty())
        return;
    // Non-blocking, so that neither a read without data nor a write to a full terminal stalls the
    // poll loop shared by all bootloaders.
    masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (masterFd < 0)
        throw std::runtime_error(sysError("posix_openpt"));
    if (grantpt(masterFd) != 0 || unlockpt(masterFd) != 0)
        throw std::runtime_error(sysError("unlockpt"));
    const char* name = ptsname(masterFd);
    if (!name)
        throw std::runtime_error(sysError("ptsname"));
    // ptsname returns storage that a later call may overwrite, so the status line needs its own
    // copy.
    ptyName = name;
    // Holding the terminal open keeps the master usable while no host has it; raw settings
    // applied now (not flushed) so that a host's first byte is never thrown away.
    slaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveFd < 0)
        throw std::runtime_error(sysError(std::string("open ") + name));
    termios t{};
    tcgetattr(slaveFd, &t);
    cfmakeraw(&t);
    tcsetattr(slaveFd, TCSANOW, &t);
    if (cfg.pty != "auto") {
        struct stat st;
        // lstat looks at the link itself, so a dangling link left by an earlier run is found and
        // replaced. Anything other than a link is left alone and stops the start.
        if (lstat(cfg.pty.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                throw std::runtime_error(cfg.pty + ": exists and is not a link");
            unlink(cfg.pty.c_str());
        }
        if (symlink(name, cfg.pty.c_str()) != 0)
            throw std::runtime_error(sysError("symlink " + cfg.pty));
        // Recorded only after symlink succeeded, so closeTerminal removes only a link made here.
        linkPath = cfg.pty;
    }
    log(std::string(kindName()) + " on " + ptyName);
}

void Rom::closeTerminal() {
    if (masterFd >= 0)
        close(masterFd);
    if (slaveFd >= 0)
        close(slaveFd);
    // Resetting the descriptors and the link path makes a second call do nothing.
    masterFd = slaveFd = -1;
    if (!linkPath.empty())
        unlink(linkPath.c_str());
    linkPath.clear();
}

std::string Rom::statusLine() const {
    if (masterFd < 0)
        return "";
    return "rom " + cfg.name + " " + kindName() + " pty " + ptyName +
           (linkPath.empty() ? "" : " " + linkPath) + "\n";
}

void Rom::addFds(std::vector<pollfd>& fds) const {
    if (masterFd >= 0)
        fds.push_back(pollfd{masterFd, POLLIN, 0});
}

bool Rom::handleFd(const pollfd& p) {
    if (masterFd < 0 || p.fd != masterFd)
        return false;
    // Other events, such as a hang-up, are not acted on, but the descriptor still counts as served
    // so that RomSet::handle stops searching.
    if (p.revents & POLLIN)
        readInput();
    return true;
}

void Rom::readInput() {
    uint8_t buf[4096];
    // One read for each report from poll; anything beyond the buffer stays queued and is reported
    // again. The chunks therefore need not match lines or packets, and receive must join them.
    ssize_t n = read(masterFd, buf, sizeof buf);
    if (n <= 0)
        return; // EAGAIN, or EIO while no host holds the terminal
    receive(buf, static_cast<size_t>(n), Clock::now());
}

void Rom::sendRaw(const std::string& bytes) {
    if (masterFd < 0 || bytes.empty())
        return;
    // A full terminal buffer (no host reading) loses the bytes, as a wire would.
    [[maybe_unused]] ssize_t n = write(masterFd, bytes.data(), bytes.size());
}

void Rom::answer(const std::string& bytes) {
    sendRaw(faulted(bytes));
}

// Faults not named here, "none", "refuse" and "report_ids", pass the bytes through unchanged.
std::string Rom::faulted(const std::string& bytes) const {
    if (cfg.fault == "silent")
        return "";
    if (cfg.fault == "garbage")
        return kGarbage;
    if (cfg.fault == "drop" && bytes.size() >= 2) {
        // lose one byte in the middle of every line of the answer
        std::string out;
        size_t start = 0;
        while (start < bytes.size()) {
            size_t end = bytes.find('\n', start);
            // A line includes its newline; a last piece without one counts as a line as well.
            // "0\r\nOK\r\n" is cut into "0\r\n" and "OK\r\n", each loses its '\r' (index 1 of 3,
            // index 2 of 4), and "0\nOK\n" goes out.
            end = end == std::string::npos ? bytes.size() : end + 1;
            std::string line = bytes.substr(start, end - start);
            if (line.size() >= 2)
                line.erase(line.size() / 2, 1);
            out += line;
            start = end;
        }
        return out;
    }
    return bytes;
}

void Rom::echo(const uint8_t* bytes, size_t n) {
    if (cfg.fault == "silent" || n == 0)
        return;
    sendRaw(std::string(reinterpret_cast<const char*>(bytes), n));
}

// Changes are tried on a copy and stored only when both checks pass, so a refused command leaves
// the running configuration as it was. Order matters for the caller: "fault refuse" is rejected
// until a refuse letter has been set.
std::string Rom::set(const std::string& key, const std::string& value) {
    // These keys are settled at start: open() has already used the terminal path, and commands
    // find the bootloader by its name.
    if (key == "name" || key == "pty" || key == "dump" || key == "hid")
        return "cannot change " + key;
    RomConfig c = cfg;
    std::string why = applyRomKey(c, key, value);
    if (!why.empty())
        return why;
    why = checkRom(c);
    if (!why.empty())
        return why;
    cfg = c;
    return "";
}

// ---- the set ----

RomSet::RomSet(const std::vector<RomConfig>& configs, Log log, void* logContext) {
    for (const RomConfig& c : configs)
        roms_.push_back(c.kind == RomConfig::Kind::LpcIsp ? makeLpcIsp(c, log, logContext)
                                                          : makeImxSdp(c, log, logContext));
}

RomSet::~RomSet() {
    // The dumps are written in the destructor body while the bootloaders still exist; their
    // terminals close afterwards, when roms_ is destroyed.
    for (auto& r : roms_)
        if (!r->cfg.dump.empty())
            r->dump(r->cfg.dump);
}

void RomSet::open() {
    for (auto& r : roms_)
        r->open();
}

size_t RomSet::addPollFds(std::vector<pollfd>& fds) const {
    size_t before = fds.size();
    for (auto& r : roms_)
        r->addFds(fds);
    // Counted by difference because addFds is virtual and a bootloader without a terminal may
    // append nothing.
    return fds.size() - before;
}

bool RomSet::handle(const pollfd& p) {
    for (auto& r : roms_)
        if (r->handleFd(p))
            return true;
    return false;
}

std::vector<std::string> RomSet::takeStartedLoaders() {
    std::vector<std::string> names;
    // takeLoaderStarted clears the flag as it reads it, so each start is reported once.
    for (auto& r : roms_)
        if (r->takeLoaderStarted())
            names.push_back(r->cfg.name);
    return names;
}

bool RomSet::resetRom(const std::string& name) {
    for (auto& r : roms_)
        if (r->cfg.name == name) {
            r->reset();
            return true;
        }
    return false;
}

RomSet::Clock::time_point RomSet::nextTimer() const {
    auto t = Clock::time_point::max();
    for (auto& r : roms_)
        t = std::min(t, r->nextTimer());
    return t;
}

void RomSet::runTimers(Clock::time_point now) {
    // A bootloader with no timer reports time_point::max(), which now does not reach.
    for (auto& r : roms_)
        if (now >= r->nextTimer())
            r->runTimer(now);
}

// nullopt means the line is not meant for a bootloader, while an "error" reply means it was but
// failed. Replies carry no line end.
std::optional<std::string> RomSet::command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, name, op;
    in >> verb;
    if (verb != "rom")
        return std::nullopt;
    in >> name >> op;
    Rom* rom = nullptr;
    for (auto& r : roms_)
        if (r->cfg.name == name)
            rom = r.get();
    if (!rom)
        return "error unknown bootloader " + name;
    if (op == "state")
        return "ok " + rom->state();
    if (op == "dump") {
        std::string path;
        in >> path;
        if (path.empty())
            path = rom->cfg.dump;
        if (path.empty())
            return std::string("error no dump file");
        return rom->dump(path) ? std::string("ok") : "error cannot write " + path;
    }
    if (op == "set") {
        std::string key, value;
        in >> key;
        // The value is the whole rest of the line, so "set uid 1 2 3 4" delivers all four numbers;
        // reading with >> would stop after the first.
        std::getline(in, value);
        // Without a value find_first_not_of returns npos, and erase then simply leaves the string
        // empty.
        value.erase(0, value.find_first_not_of(' '));
        std::string why = rom->set(key, value);
        return why.empty() ? std::string("ok") : "error " + key + ": " + why;
    }
    if (op == "reset") {
        rom->reset();
        return std::string("ok");
    }
    return "error unknown bootloader command " + op;
}

std::string RomSet::statusText() const {
    std::string s;
    for (auto& r : roms_)
        s += r->statusLine();
    return s;
}

} // namespace vsim
