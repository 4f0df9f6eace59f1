// The simulator's event loop: sockets, pseudo-terminals, timers and the control channel,
// served from one thread.
#include "SimServer.h"

#include "SimDevice.h"
#include "SimDiscovery.h"
#include "SimRom.h"
#include "SimWire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace vsim {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// Marks a timer that is off. A test of now >= kNever fails and std::min passes over it, so no
// separate flag is needed. Don't add a duration to it, as that would overflow.
constexpr TimePoint kNever = TimePoint::max();
// Paces endless replies at no more than about 50 packets a second on each port.
constexpr auto kEndlessInterval = std::chrono::milliseconds(20);

// Bytes that no host can take for the start of a packet or a valid frame: an odd address,
// a size byte above 28, and a delimiter that ends a frame whose code byte overruns it.
const std::vector<uint8_t> kGarbage{0x05, 0xFF, 0x3C, 0x01, 0x00};

int gStopPipe = -1; // write end of the running server's stop pipe, for the signal handler

// Limited to write(), which may be called in a signal handler. The byte wakes poll() in
// Impl::loop, and the loop does the actual stopping. The pipe is non-blocking, so the handler
// can't hang on a full one.
void onSignal(int) {
    if (gStopPipe >= 0) {
        char c = 's';
        [[maybe_unused]] ssize_t n = write(gStopPipe, &c, 1);
    }
}

std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Reads errno, so call it straight after the call that failed, before anything else can change the
// value.
std::string sysError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Reads the current flags first so that the others stay set.
void setNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Setting -1 makes a second call harmless and is what Port::live() looks at.
void closeFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// One way a device is reached.
struct Port {
    enum class Kind { Tcp, Pty };
    Port(Kind k, Device* d) : kind(k), dev(d) {}
    Kind kind;
    // Not owned. A device with both a TCP port and a terminal has two Port objects pointing at it,
    // so whatever lives in the device is shared by both.
    Device* dev;

    // The listener stays open across connections. connFd is -1 while no host is connected, and
    // there is at most one host at a time.
    int listenFd = -1, connFd = -1; // TCP
    // The port the system reports after bind, which differs from the configured one when that is
    // 0.
    uint16_t boundPort = 0;
    int masterFd = -1, slaveFd = -1; // pseudo-terminal
    // linkPath is empty when the configuration says "auto", and then there is no link to remove at
    // the end.
    std::string ptyName, linkPath;

    // Only one of the two parsers sees input: raw for TCP bytes, frames for the framed bytes of a
    // terminal.
    RawAssembler raw;
    FrameReceiver frames;
    Session session;
    // armTimers sets these three when a connection starts, and kNever turns one off.
    TimePoint nextBeat = kNever, nextGarbage = kNever, dropAt = kNever;
    TimePoint nextEndless = kNever; // next packet of an endless reply (uei_endless)

    // A terminal counts as live as soon as it is open, whether or not a host has it open.
    bool live() const { return kind == Kind::Tcp ? connFd >= 0 : masterFd >= 0; }
    int ioFd() const { return kind == Kind::Tcp ? connFd : masterFd; }
    std::string label() const {
        return hex8(dev->config().serial) + (kind == Kind::Tcp ? " tcp" : " pty");
    }
};

// Holds what has arrived from one control connection and not yet formed a whole line.
struct ControlClient {
    int fd = -1;
    std::string in;
};

} // namespace

// Everything the server works on. Server::open fills it, then loop() alternates between runTimers
// and poll() and hands each ready descriptor to its method. All of this happens on one thread, so
// there are no locks, and a method that waits holds up every device.
struct Server::Impl {
    SimConfig cfg;
    bool verbose = false;
    // Held by pointer so that a device's address stays the same as the vector grows; ports, off
    // and the routers keep plain pointers to them.
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<Port>> ports;
    // loop() polls the first end; stop() and the signal handler write to the second.
    int stopPipe[2] = {-1, -1};
    int controlFd = -1;
    std::vector<ControlClient> clients;
    // Set by loop() when the stop pipe becomes readable, and tested once per round.
    bool stopping = false;
    std::unique_ptr<RomSet> roms;         // ROM bootloaders (SimRom.h)
    std::set<const Device*> off;          // chips still in their ROM bootloader
    std::unique_ptr<Discovery> discovery; // answers for the TCP devices (SimDiscovery.h)

    // A plain function with a context pointer, the form in which RomSet and Discovery take their
    // log callback.
    static void romLog(void* self, const std::string& line) { static_cast<Impl*>(self)->log(line); }

    void log(const std::string& line) const {
        if (verbose)
            std::fprintf(stderr, "vellicore-sim: %s\n", line.c_str());
    }

    // ---- transports ----

    void openTcp(Port& p) {
        const DeviceConfig& d = p.dev->config();
        p.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (p.listenFd < 0)
            throw std::runtime_error(sysError("socket"));
        // Lets a restarted simulator bind the same port while connections of the previous run are
        // still in TIME_WAIT.
        int one = 1;
        setsockopt(p.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(*d.tcpPort);
        // Takes a numeric IPv4 address only; a host name is refused here.
        if (inet_pton(AF_INET, d.tcpAddress.c_str(), &a.sin_addr) != 1)
            throw std::runtime_error("bad tcp_address " + d.tcpAddress);
        if (bind(p.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(
                sysError("bind " + d.tcpAddress + ":" + std::to_string(*d.tcpPort)));
        if (listen(p.listenFd, 8) != 0)
            throw std::runtime_error(sysError("listen"));
        // With port 0 the system picks a free port. Asking for it back gives the number that the
        // status text and discovery announce.
        socklen_t len = sizeof a;
        getsockname(p.listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        p.boundPort = ntohs(a.sin_port);
        // A client may give up between poll() and accept4(). On a blocking listener that accept
        // would stall the whole loop.
        setNonBlocking(p.listenFd);
        log(p.label() + " listening on " + d.tcpAddress + ":" + std::to_string(p.boundPort));
    }

    // Runs at start and again from endConnection, each time with a new terminal. No event tells
    // that a host has opened a terminal, so the connection is counted and started here, where TCP
    // does it in acceptTcp.
    void openPty(Port& p) {
        p.masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (p.masterFd < 0)
            throw std::runtime_error(sysError("posix_openpt"));
        // Both calls must succeed before the slave side can be opened.
        if (grantpt(p.masterFd) != 0 || unlockpt(p.masterFd) != 0)
            throw std::runtime_error(sysError("unlockpt"));
        const char* name = ptsname(p.masterFd);
        if (!name)
            throw std::runtime_error(sysError("ptsname"));
        // Copied because ptsname returns a static buffer that a later call overwrites.
        p.ptyName = name;
        // Holding the terminal open keeps the master readable while no host has it open,
        // and raw settings keep the line discipline from echoing the device's own bytes.
        p.slaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (p.slaveFd < 0)
            throw std::runtime_error(sysError(std::string("open ") + name));
        termios t{};
        tcgetattr(p.slaveFd, &t);
        cfmakeraw(&t);
        tcsetattr(p.slaveFd, TCSANOW, &t);

        const std::string& want = *p.dev->config().pty;
        if (want != "auto") {
            struct stat st;
            // lstat looks at the link itself, so a leftover link to a vanished terminal is found
            // and replaced. Anything that is not a link is left alone and stops the start.
            if (lstat(want.c_str(), &st) == 0) {
                if (!S_ISLNK(st.st_mode))
                    throw std::runtime_error(want + ": exists and is not a link");
                unlink(want.c_str());
            }
            // symlink fails when the path exists, which is why an old link is removed first.
            if (symlink(name, want.c_str()) != 0)
                throw std::runtime_error(sysError("symlink " + want));
            p.linkPath = want;
        }
        p.frames.reset();
        ++p.dev->counters().connections;
        startConnection(p, Clock::now());
        log(p.label() + " on " + p.ptyName);
    }

    // Resets the port's parsers and session as well as state in the device. Streams, store and the
    // endless reply belong to the device, so a connection starting on one port clears them for its
    // other port too.
    void startConnection(Port& p, TimePoint now) {
        p.dev->streams().clear(); // a new host has asked for nothing yet
        p.dev->store().closeAll();
        p.raw.reset();
        p.frames.reset();
        p.session = Session{};
        p.dev->system().endless.on = false;
        armTimers(p, now);
    }

    void armTimers(Port& p, TimePoint now) {
        const Behaviour& b = p.dev->behaviour();
        // A setting of 0 means off: 500 gives now plus 500 ms, 0 gives kNever.
        auto after = [&](unsigned ms) { return ms ? now + std::chrono::milliseconds(ms) : kNever; };
        p.nextBeat = after(b.heartbeatMs);
        p.nextGarbage = after(b.garbageMs);
        p.dropAt = after(b.dropAfterMs);
    }

    void acceptTcp(Port& p) {
        int fd = accept4(p.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The client has gone again, or the accept failed for another reason; the listener stays
        // in the poll set.
        if (fd < 0)
            return;
        // The connection is accepted and then closed at once. Left in the backlog, it would keep
        // the listener readable and poll() would return without pause.
        if (p.dev->upgrade().away(Clock::now()) || off.count(p.dev)) { // nobody listens yet
            close(fd);
            log(p.label() + " connection refused while restarting or off");
            return;
        }
        // The newest host wins. The old connection must end before connFd is overwritten, or its
        // descriptor would be lost and the disconnect not counted.
        if (p.connFd >= 0) {
            log(p.label() + " new connection replaces the old one");
            endConnection(p);
        }
        // Sends small packets at once, where the default could hold them back to join them with
        // later ones.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        p.connFd = fd;
        ++p.dev->counters().connections;
        startConnection(p, Clock::now());
        log(p.label() + " connection accepted");
    }

    // Ends the current connection: a TCP client is closed (the listener stays), a
    // pseudo-terminal is closed and a fresh one opened in its place.
    void endConnection(Port& p, bool abort = false) {
        // Makes the call harmless on a port without a connection, so callers such as powerCycle
        // and ctlDrop need no check, and the disconnect count stays right.
        if (!p.live())
            return;
        ++p.dev->counters().disconnects;
        if (p.kind == Port::Kind::Tcp) {
            if (abort) { // the host sees a reset instead of an orderly end
                // Lingering switched on with a time of 0 makes close() send a reset and discard
                // unsent data.
                linger l{1, 0};
                setsockopt(p.connFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            closeFd(p.connFd);
            p.nextBeat = p.nextGarbage = p.dropAt = kNever;
            p.dev->system().endless.on = false;
            log(p.label() + " connection closed");
            return;
        }
        // Closing both sides ends the terminal for the host. openPty then moves the link to the
        // new one, and the status file is rewritten because the terminal's name may have changed.
        closeFd(p.masterFd);
        closeFd(p.slaveFd);
        log(p.label() + " terminal closed");
        openPty(p);
        writeStatus();
    }

    // Makes a single attempt and does not send again what the transport did not take; sendAll is
    // the one that retries. It applies no framing and does not look at the silent setting. A
    // failed TCP send ends the connection, so p may no longer be live afterwards.
    void sendRaw(Port& p, const std::vector<uint8_t>& bytes) {
        if (!p.live() || bytes.empty())
            return;
        ssize_t n = p.kind == Port::Kind::Tcp
                        ? send(p.connFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                        : write(p.masterFd, bytes.data(), bytes.size());
        // A full TCP send buffer is not a failure, so the connection survives it.
        if (n < 0 && p.kind == Port::Kind::Tcp && errno != EAGAIN && errno != EWOULDBLOCK) {
            log(p.label() + " " + sysError("send"));
            endConnection(p);
        }
        // A full terminal buffer (no host reading) drops the bytes, as a wire would.
    }

    // Sends all of `bytes`, waiting up to 2 s for room on the transport (a flood must not
    // lose the tail of a packet, which would leave the host out of step).
    void sendAll(Port& p, const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        // The limit covers the whole call, not each write. The loop serves nothing else in the
        // meantime.
        const TimePoint until = Clock::now() + std::chrono::seconds(2);
        while (p.live() && sent < bytes.size() && Clock::now() < until) {
            ssize_t n = p.kind == Port::Kind::Tcp
                            ? send(p.connFd, bytes.data() + sent, bytes.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT)
                            : write(p.masterFd, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            // Only a full buffer or an interrupted call is worth another try.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                log(p.label() + " " + sysError("send"));
                if (p.kind == Port::Kind::Tcp)
                    endConnection(p);
                return;
            }
            // Waits for room in steps of at most 50 ms, so the 2 s limit is checked again even if
            // no room ever appears.
            pollfd w{p.ioFd(), POLLOUT, 0};
            poll(&w, 1, 50);
        }
    }

    void sendPacket(Port& p, const Packet& pk) {
        // The one place where silence is applied to packets on a port. Garbage and the "send"
        // command go through sendRaw and are still sent.
        if (p.dev->behaviour().silent)
            return;
        if (verbose)
            log(p.label() + " tx " + pk.hex()); // formatting every packet costs
        sendRaw(p, p.kind == Port::Kind::Tcp ? pk.bytes() : serialFrame(pk));
    }

    // Reads at most 4096 bytes per call. What is left keeps the descriptor readable, so the next
    // round of the loop goes on with it and other ports get their turn.
    void readInput(Port& p) {
        uint8_t buf[4096];
        ssize_t n = read(p.ioFd(), buf, sizeof buf);
        // An end of file or a real error ends a TCP connection. A terminal is kept open in both
        // cases.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
            if (p.kind == Port::Kind::Tcp)
                endConnection(p);
            return;
        }
        // Tested after the read on purpose: the bytes are consumed and thrown away, so they can't
        // keep poll() returning at once or reach a loader that starts later.
        if (n < 0 || off.count(p.dev))
            return; // a chip without a running loader hears nothing
        std::vector<Packet> replies;
        // Compared after the input is handled, to notice that one of its packets reset the device.
        const uint64_t resetsBefore = p.dev->system().resets;
        for (ssize_t i = 0; i < n; ++i) {
            Packet pk;
            // The two parsers have separate result types. Casting both to int allows one set of
            // tests, which needs Bad and Complete to have the same values in both.
            auto r = p.kind == Port::Kind::Tcp ? static_cast<int>(p.raw.feed(buf[i], pk))
                                               : static_cast<int>(p.frames.feed(buf[i], pk));
            if (r == static_cast<int>(RawAssembler::Result::Bad)) {
                ++p.dev->counters().badInput;
                log(p.label() + " bad input byte or frame");
            } else if (r == static_cast<int>(RawAssembler::Result::Complete)) {
                if (verbose)
                    log(p.label() + " rx " + pk.hex());
                p.dev->handle(pk, p.session, replies);
            }
        }
        // Replies go out before the restart checks below, because those end the connection and the
        // host would miss the answer to its own request.
        for (const Packet& r : replies)
            sendPacket(p, r);
        // A loader running from RAM does not survive a reset: the chip is back in its ROM.
        if (p.dev->system().resets != resetsBefore && !p.dev->config().rom.empty() &&
            p.dev->serial() == kPlaceholderSerial) {
            powerCycle(*p.dev, false);
            return;
        }
        // The pace belongs to the device, so each of its live ports gets a new next beat. The
        // garbage and drop timers keep running as they were.
        if (p.dev->takeHeartbeatChange()) // the host set a new pace
            for (auto& q : ports)
                if (q->dev == p.dev && q->live()) {
                    unsigned ms = p.dev->behaviour().heartbeatMs;
                    q->nextBeat = ms ? Clock::now() + std::chrono::milliseconds(ms) : kNever;
                }
        if (p.dev->upgrade().takeDropRequest()) { // restart into the loader, or reboot
            log(p.label() + " restarting");
            endConnection(p);
        }
    }

    // The named ROM bootloader started a loader: its chip's device runs that loader now.
    void powerOn(const std::string& romName) {
        // Matches by ROM name. Taking the device out of off is what lets acceptTcp, readInput and
        // runTimers serve it again.
        for (auto& d : devices) {
            if (d->config().rom != romName)
                continue;
            off.erase(d.get());
            d->upgrade().startFromRom();
            log(hex8(d->config().serial) + " loader started by " + romName);
        }
    }

    // The device's chip is power cycled: its connections end and, when its firmware is
    // only a loader in RAM (or always, for a forced cycle of a chip with a ROM bootloader),
    // it is back in its ROM bootloader.
    void powerCycle(Device& dev, bool forceRom) {
        // A terminal port comes out of this live again, since endConnection opens a new one. The
        // off entry below keeps that terminal quiet until the loader starts.
        for (auto& p : ports)
            if (p->dev == &dev)
                endConnection(*p);
        // For a device without a ROM bootloader, a power cycle is only the end of its connections.
        if (!dev.config().rom.empty() && (forceRom || dev.serial() == kPlaceholderSerial)) {
            off.insert(&dev);
            roms->resetRom(dev.config().rom);
            log(hex8(dev.config().serial) + " back in bootloader " + dev.config().rom);
        }
    }

    // ---- timers ----

    void runTimers(TimePoint now) {
        if (roms)
            roms->runTimers(now);
        for (auto& d : devices) {
            // Samples are taken once per device and then copied to each live port, so two hosts
            // see the same ones. A tick per port would split them between the ports. This runs for
            // devices on a router's bus too, though they have no port here.
            std::vector<Packet> samples;
            d->streams().tick(d->config().address, d->behaviour().streams, now, samples);
            for (auto& p : ports)
                if (p->dev == d.get() && p->live())
                    for (const Packet& pk : samples)
                        sendPacket(*p, pk);
        }
        for (auto& pp : ports) {
            Port& p = *pp;
            if (!p.live() || off.count(p.dev))
                continue;
            const Behaviour& b = p.dev->behaviour();
            if (now >= p.nextBeat) {
                // Counts from now and not from the missed time, so a stall leads to one late beat
                // and no burst: with 1000 ms, a beat due at 1000 but served at 3500 is followed by
                // one at 4500. It is set before the send because a failed send ends the connection
                // and sets the timers to kNever, which has to stand.
                p.nextBeat = now + std::chrono::milliseconds(b.heartbeatMs);
                // The timer advances even when the device is silent; otherwise it would stay
                // overdue and poll() would never wait.
                if (!b.silent)
                    sendPacket(p, p.dev->nextHeartbeat(p.session.hb));
            }
            if (now >= p.nextGarbage) {
                p.nextGarbage = now + std::chrono::milliseconds(b.garbageMs);
                sendGarbage(p);
            }
            // For TCP this happens once per connection. A terminal is reopened at once with its
            // timers armed again, so it drops over and over.
            if (now >= p.dropAt) {
                log(p.label() + " dropping the connection (drop_after_ms)");
                endConnection(p);
            }
            // The steps above may have ended the connection; sendEndless checks for that itself.
            sendEndless(p, now);
        }
    }

    // The next packet of an endless reply: an empty chunk that announces more.
    void sendEndless(Port& p, TimePoint now) {
        auto& e = p.dev->system().endless;
        if (!p.live() || !e.on) {
            // Forgets the old pace, so the next endless reply starts without delay.
            p.nextEndless = kNever;
            return;
        }
        // kNever means here that no packet of this reply has gone out yet, so the first one is
        // sent immediately.
        if (p.nextEndless != kNever && now < p.nextEndless)
            return;
        p.nextEndless = now + kEndlessInterval;
        // The last byte carries the sequence in its low seven bits and has the top bit set:
        // sequence 5 goes out as 0x85.
        sendPacket(p, Packet{p.dev->address(),
                             {e.command, e.option, e.index, uint8_t(0x80 | e.sequence)}});
        // Wraps within seven bits, so 0x7F is followed by 0 and the top bit stays free for the
        // flag.
        e.sequence = uint8_t((e.sequence + 1) & 0x7F);
        ++p.dev->counters().endlessPackets;
    }

    // Sends the bytes as they are, without framing on a terminal and also when the device is
    // silent.
    void sendGarbage(Port& p) {
        ++p.dev->counters().garbageBursts;
        log(p.label() + " garbage burst");
        sendRaw(p, kGarbage);
    }

    int pollTimeoutMs(TimePoint now) const {
        // An upper limit, so the loop comes round about once a second even with no timer set.
        TimePoint next = now + std::chrono::seconds(1);
        for (const auto& p : ports)
            if (p->live()) {
                next = std::min({next, p->nextBeat, p->nextGarbage, p->dropAt});
                // An endless reply that has just been switched on has no time yet and is treated
                // as due now.
                if (p->dev->system().endless.on)
                    next = std::min(next, p->nextEndless == kNever ? now : p->nextEndless);
            }
        if (roms)
            next = std::min(next, roms->nextTimer());
        for (const auto& d : devices)
            next = std::min(next, d->streams().nextDue(d->behaviour().streams));
        // Something is overdue, so poll() only looks and does not wait.
        if (next <= now)
            return 0;
        // The cast cuts off fractions, and the extra 1 makes up for it: 2.7 ms becomes 3, so the
        // timer is due on waking. Without it, the last fraction of a millisecond would be spent in
        // rounds with a timeout of 0.
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
    }

    // ---- control channel ----

    void openControl() {
        if (cfg.control.empty())
            return;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Equality is refused as well, because strcpy below also writes the terminating zero.
        if (cfg.control.size() >= sizeof a.sun_path)
            throw std::runtime_error(cfg.control + ": path too long for a socket");
        std::strcpy(a.sun_path, cfg.control.c_str());
        struct stat st;
        // bind fails on an existing path, so a socket left by an earlier run is removed. A file of
        // another kind is kept and stops the start.
        if (lstat(cfg.control.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                throw std::runtime_error(cfg.control + ": exists and is not a socket");
            unlink(cfg.control.c_str());
        }
        controlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The tests stop at the first call that fails, so errno still belongs to that call when
        // the message is built.
        if (controlFd < 0 || bind(controlFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(controlFd, 8) != 0)
            throw std::runtime_error(sysError("control socket " + cfg.control));
    }

    // Takes a hexadecimal serial with or without 0x, and returns null for bad text as well as for
    // an unknown serial.
    Device* findDevice(const std::string& serialText) {
        std::string s = serialText;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
            s = s.substr(2);
        char* end = nullptr;
        unsigned long v = std::strtoul(s.c_str(), &end, 16);
        // Empty text needs its own test, because strtoul then stops at the terminating zero as if
        // all had been read. Any other text has to be used up completely, so "12G" is refused.
        if (s.empty() || *end)
            return nullptr;
        for (auto& d : devices)
            if (d->config().serial == v)
                return d.get();
        return nullptr;
    }

    // ---- control commands: "VERB" for the simulator, "VERB SERIAL [ARGUMENTS]" for a device

    // Answers one command; dev is the named device for a device verb, else null.
    using ControlHandler = std::string (Impl::*)(Device* dev, const std::string& verb,
                                                 const std::string& rest);
    struct ControlVerb {
        const char* verb;
        bool onDevice; // the second word names the device it acts on
        // A member function pointer; command() calls it on this object.
        ControlHandler run;
    };

    // Every control verb, once.
    static std::span<const ControlVerb> controlVerbs() {
        // "drop" and "reset" share a handler, as do "slot" and "factory". The handler tells them
        // apart by the verb it is given.
        static const ControlVerb verbs[] = {
            {"ping", false, &Impl::ctlPing},      {"discovery", false, &Impl::ctlDiscovery},
            {"list", false, &Impl::ctlList},      {"counters", true, &Impl::ctlCounters},
            {"info", true, &Impl::ctlInfo},       {"set", true, &Impl::ctlSet},
            {"drop", true, &Impl::ctlDrop},       {"reset", true, &Impl::ctlDrop},
            {"send", true, &Impl::ctlSend},       {"garbage", true, &Impl::ctlGarbage},
            {"upgrade", true, &Impl::ctlUpgrade}, {"flash", true, &Impl::ctlFlash},
            {"streams", true, &Impl::ctlStreams}, {"flood", true, &Impl::ctlFlood},
            {"slot", true, &Impl::ctlSlot},       {"factory", true, &Impl::ctlSlot},
            {"store", true, &Impl::ctlStore},     {"system", true, &Impl::ctlSystem},
            {"i2c", true, &Impl::ctlI2c},         {"router", true, &Impl::ctlRouter},
            {"present", true, &Impl::ctlPresent}, {"powercycle", true, &Impl::ctlPowercycle},
        };
        // The span stays valid after the return because the table is static.
        return verbs;
    }

    // Turns one line into one reply without a line end. Replies begin with "ok" or "error", apart
    // from those of the ROM bootloaders, which are passed on as they come.
    std::string command(const std::string& line) {
        std::istringstream in(line);
        std::string verb, serial;
        in >> verb;
        // The ROM bootloaders see the whole line first, so a line they answer never reaches the
        // table.
        if (roms)
            if (auto reply = roms->command(line))
                return *reply;
        const auto verbs = controlVerbs();
        const auto entry = std::find_if(verbs.begin(), verbs.end(),
                                        [&](const ControlVerb& v) { return verb == v.verb; });
        if (entry == verbs.end())
            return verb.empty() ? "error empty command" : "error unknown command " + verb;
        // Words after a simulator verb are ignored.
        if (!entry->onDevice)
            return (this->*entry->run)(nullptr, verb, "");
        in >> serial;
        Device* dev = findDevice(serial);
        if (!dev)
            return "error unknown device " + serial;
        // Keeps the space in front of the arguments: "set SERIAL drop_after_ms 500" leaves "
        // drop_after_ms 500". The handlers skip it by reading with >>.
        std::string rest;
        std::getline(in, rest);
        return (this->*entry->run)(dev, verb, rest);
    }

    std::string ctlPing(Device*, const std::string&, const std::string&) { return "ok"; }

    std::string ctlDiscovery(Device*, const std::string&, const std::string&) {
        // Discovery exists only when it is configured and at least one device has a TCP port.
        return discovery ? "ok " + discovery->format() : "error discovery is off";
    }

    std::string ctlList(Device*, const std::string&, const std::string&) {
        std::string out = "ok";
        // Includes devices on a router's bus, which have no port and so no line in the status
        // text.
        for (auto& d : devices)
            out += " " + hex8(d->config().serial);
        return out;
    }

    std::string ctlCounters(Device* dev, const std::string&, const std::string&) {
        return "ok " + dev->counters().format();
    }

    std::string ctlInfo(Device* dev, const std::string&, const std::string&) {
        const DeviceConfig& c = dev->config();
        std::ostringstream o;
        o << "ok serial=" << hex8(c.serial) << " address=" << int(c.address) << " model=" << c.model
          << " firmware=" << int(c.fwMajor) << "." << int(c.fwMinor) << "." << int(c.fwPatch)
          << " build=" << c.build << " name=" << dev->name();
        return o.str();
    }

    std::string ctlSet(Device* dev, const std::string&, const std::string& rest) {
        std::istringstream r(rest);
        std::string key, value;
        r >> key;
        // The value is the rest of the line, so it may contain spaces. Only those in front are
        // removed, and a value of nothing but spaces becomes empty.
        std::getline(r, value);
        value.erase(0, value.find_first_not_of(' '));
        std::string why = applyBehaviour(dev->behaviour(), key, value);
        if (!why.empty())
            return "error " + key + ": " + why;
        // All three timers start again from now, whichever setting changed. A drop_after_ms of 500
        // therefore counts from this command and not from the start of the connection.
        for (auto& p : ports)
            if (p->dev == dev && p->live())
                armTimers(*p, Clock::now());
        return "ok";
    }

    // "drop" ends the device's connections; "reset" resets them.
    std::string ctlDrop(Device* dev, const std::string& verb, const std::string&) {
        // The reset applies to TCP only; a terminal is closed and reopened the same way for both
        // verbs.
        for (auto& p : ports)
            if (p->dev == dev)
                endConnection(*p, verb == "reset");
        return "ok";
    }

    std::string ctlSend(Device* dev, const std::string&, const std::string& rest) {
        // The bytes go out exactly as given, so on a terminal the caller has to supply the framing
        // as well.
        auto bytes = parseHex(rest);
        if (!bytes)
            return "error expected hexadecimal bytes";
        for (auto& p : ports)
            if (p->dev == dev)
                sendRaw(*p, *bytes);
        return "ok";
    }

    std::string ctlPresent(Device* dev, const std::string&, const std::string&) {
        // Present means that the chip is neither in its ROM bootloader nor away for a restart, the
        // same two tests as in acceptTcp.
        bool on = !off.count(dev) && !dev->upgrade().away(Clock::now());
        return std::string("ok ") + (on ? "yes" : "no") +
               " serial=" + hex8(dev->upgrade().serial(dev->config().serial));
    }

    std::string ctlPowercycle(Device* dev, const std::string&, const std::string&) {
        // Forced, so a chip with a ROM bootloader goes back to it whatever firmware it was
        // running.
        powerCycle(*dev, true);
        return "ok";
    }

    std::string ctlUpgrade(Device* dev, const std::string&, const std::string&) {
        return "ok serial=" + hex8(dev->upgrade().serial(dev->config().serial)) + " " +
               dev->upgrade().format();
    }

    static std::string hexReply(const std::vector<uint8_t>& bytes) {
        std::string out = "ok";
        // Room for a space, two digits and the terminating zero. The bytes 10 and 255 give "ok 0a
        // ff".
        char hb[4];
        for (uint8_t b : bytes) {
            std::snprintf(hb, sizeof hb, " %02x", b);
            out += hb;
        }
        return out;
    }

    std::string ctlFlash(Device* dev, const std::string&, const std::string& rest) {
        std::istringstream r(rest);
        std::string a, l;
        r >> a >> l;
        char* e1 = nullptr;
        char* e2 = nullptr;
        // Base 0 lets the caller write 256 or 0x100; a leading 0 alone means octal.
        unsigned long addr = std::strtoul(a.c_str(), &e1, 0);
        unsigned long len = std::strtoul(l.c_str(), &e2, 0);
        // The range is checked before the casts to 32 bits below, which would cut a larger address
        // down silently.
        if (a.empty() || l.empty() || *e1 || *e2 || addr > 0xFFFFFFFFul || len > 4096)
            return "error expected ADDRESS LENGTH (at most 4096)";
        return hexReply(dev->upgrade().readFlash(uint32_t(addr), uint32_t(len)));
    }

    std::string ctlStreams(Device* dev, const std::string&, const std::string&) {
        return "ok " + dev->streams().format();
    }

    std::string ctlStore(Device* dev, const std::string&, const std::string&) {
        return "ok " + dev->store().format();
    }

    std::string ctlFlood(Device* dev, const std::string&, const std::string& rest) {
        std::istringstream r(rest);
        std::string c;
        r >> c;
        char* end = nullptr;
        unsigned long count = std::strtoul(c.c_str(), &end, 10);
        // 0 is refused along with anything above the limit, which bounds the memory used for the
        // samples.
        if (c.empty() || *end || count == 0 || count > 100000)
            return "error expected COUNT (1 to 100000)";
        std::vector<Packet> samples;
        dev->streams().flood(dev->config().address, dev->behaviour().streams, Clock::now(),
                             unsigned(count), samples);
        // Both forms are built once and sent as one block, so two ports of a device get the same
        // samples in their own encoding.
        std::vector<uint8_t> raw, framed;
        for (const Packet& pk : samples) {
            auto b = pk.bytes();
            raw.insert(raw.end(), b.begin(), b.end());
            auto f = serialFrame(pk);
            framed.insert(framed.end(), f.begin(), f.end());
        }
        // Uses sendAll, so the reply to this command can wait up to 2 s for each port.
        for (auto& p : ports)
            if (p->dev == dev && p->live() && !dev->behaviour().silent)
                sendAll(*p, p->kind == Port::Kind::Tcp ? raw : framed);
        // Counts the samples produced, whether or not a port was live to take them.
        return "ok sent=" + std::to_string(samples.size());
    }

    // "slot STORE SLOT" or "factory SELECTOR": the bytes the device's store holds there.
    std::string ctlSlot(Device* dev, const std::string& verb, const std::string& rest) {
        std::istringstream r(rest);
        std::string a, b;
        r >> a >> b;
        char* e1 = nullptr;
        char* e2 = nullptr;
        // The second word is parsed for "factory" too, where it is empty and gives 0; the verb
        // decides below which results are checked.
        unsigned long x = std::strtoul(a.c_str(), &e1, 0), y = std::strtoul(b.c_str(), &e2, 0);
        std::optional<std::vector<uint8_t>> bytes;
        if (verb == "slot") {
            if (a.empty() || b.empty() || *e1 || *e2 || x > 254 || y > 254)
                return "error expected STORE SLOT";
            bytes = dev->store().slot(uint8_t(x), uint8_t(y));
            if (!bytes)
                return "error no such slot";
        } else {
            // "factory" takes exactly one word, so a second one is an error.
            if (a.empty() || *e1 || x > 15 || !b.empty())
                return "error expected SELECTOR (0 to 15)";
            bytes = dev->store().factory(uint8_t(x));
        }
        return hexReply(*bytes);
    }

    std::string ctlSystem(Device* dev, const std::string&, const std::string&) {
        return "ok " + dev->system().format();
    }

    std::string ctlI2c(Device* dev, const std::string&, const std::string&) {
        return "ok " + dev->i2c().format();
    }

    std::string ctlRouter(Device* dev, const std::string&, const std::string&) {
        return "ok route_to_me=" + std::to_string(dev->system().routeToMe) +
               " routed_links=" + std::to_string(routedLinks(dev)) + " " + dev->router().format();
    }

    std::string ctlGarbage(Device* dev, const std::string&, const std::string&) {
        for (auto& p : ports)
            if (p->dev == dev && p->live())
                sendGarbage(*p);
        return "ok";
    }

    // Connections of the device whose host switched routing on.
    int routedLinks(Device* dev) const {
        int n = 0;
        // A connection without a host, or one whose host has not switched routing on, is not
        // counted.
        for (const auto& p : ports)
            if (p->dev == dev && p->live() && p->session.routeOn)
                ++n;
        return n;
    }

    void acceptControl() {
        // The descriptor stays blocking, unlike those of the TCP ports. It is read only after
        // poll() reports it, and a long reply can be written whole.
        int fd = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            clients.push_back(ControlClient{fd, {}});
    }

    // Returns false when the client has gone.
    bool serveControl(ControlClient& c) {
        char buf[1024];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        // A read can end in the middle of a line or hold several: after "ping" with its line end
        // and then "li", ping is answered and "li" waits for the rest.
        c.in.append(buf, n);
        size_t nl;
        while ((nl = c.in.find('\n')) != std::string::npos) {
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            // Accepts clients that end their lines with CR LF.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string reply = command(line) + "\n";
            // A reply that can't be written in full counts as a lost client.
            if (write(c.fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                return false;
        }
        // Tested once the whole lines are gone, so only an unfinished line counts. On false,
        // loop() closes the connection.
        return c.in.size() < 65536; // a line without end this long is not a command
    }

    // ---- status ----

    std::string statusText() const {
        // One line per port, so a device with both kinds has two and a device on a router's bus
        // has none. "ready" comes last and shows that the text is complete.
        std::ostringstream o;
        if (!cfg.control.empty())
            o << "control " << cfg.control << "\n";
        for (auto& p : ports) {
            const DeviceConfig& d = p->dev->config();
            if (p->kind == Port::Kind::Tcp)
                o << "device " << hex8(d.serial) << " tcp " << d.tcpAddress << " " << p->boundPort
                  << "\n";
            else
                o << "device " << hex8(d.serial) << " pty " << p->ptyName
                  << (p->linkPath.empty() ? "" : " " + p->linkPath) << "\n";
        }
        if (roms)
            o << roms->statusText();
        o << "ready\n";
        return o.str();
    }

    void writeStatus() {
        // Without a status path nothing is written.
        if (cfg.status.empty())
            return;
        // Written whole and renamed, so a reader never sees half a file.
        std::string tmp = cfg.status + ".tmp";
        {
            // The inner block closes the file before the rename, and the flush brings a write
            // error to light while the old status file is still in place.
            std::ofstream f(tmp, std::ios::trunc);
            f << statusText();
            if (!f.flush())
                throw std::runtime_error(cfg.status + ": cannot write");
        }
        // The temporary file lies in the same directory, so the rename replaces the old file in
        // one step.
        if (rename(tmp.c_str(), cfg.status.c_str()) != 0)
            throw std::runtime_error(sysError("rename " + cfg.status));
    }

    // ---- loop ----

    void loop() {
        enum class Tag { Stop, Control, Client, Listen, Io, Rom, Discovery };
        // fds and tags run in parallel: tags[k] says what fds[k] is and which client or port it
        // belongs to. Whatever adds to one must add to the other.
        std::vector<pollfd> fds;
        std::vector<std::pair<Tag, size_t>> tags;
        while (!stopping) {
            TimePoint now = Clock::now();
            // Runs before the descriptors are collected, because a timer can close a connection or
            // replace a terminal.
            runTimers(now);
            fds.clear();
            tags.clear();
            auto add = [&](int fd, Tag t, size_t i) {
                fds.push_back(pollfd{fd, POLLIN, 0});
                tags.emplace_back(t, i);
            };
            add(stopPipe[0], Tag::Stop, 0);
            if (controlFd >= 0)
                add(controlFd, Tag::Control, 0);
            if (discovery)
                add(discovery->fd(), Tag::Discovery, 0);
            for (size_t i = 0; i < clients.size(); ++i)
                add(clients[i].fd, Tag::Client, i);
            for (size_t i = 0; i < ports.size(); ++i) {
                // The listener is polled during a connection too, which is how a new host can
                // replace the old one.
                if (ports[i]->listenFd >= 0)
                    add(ports[i]->listenFd, Tag::Listen, i);
                if (ports[i]->live())
                    add(ports[i]->ioFd(), Tag::Io, i);
            }
            // RomSet appends its descriptors itself and returns how many, so that number of tags
            // follows. Their index is unused.
            if (roms)
                for (size_t k = roms->addPollFds(fds); k > 0; --k)
                    tags.emplace_back(Tag::Rom, 0);
            // Takes the time afresh, since the timers may have used some of it.
            int n = poll(fds.data(), fds.size(), pollTimeoutMs(Clock::now()));
            if (n < 0 && errno != EINTR)
                throw std::runtime_error(sysError("poll"));
            // After a timeout or an interruption by a signal, the revents are not looked at and
            // the next round starts.
            if (n <= 0)
                continue;

            // Clients are removed after the pass, because the tags hold indexes into the vector. A
            // client accepted during the pass goes to the end and shifts none of them.
            std::vector<size_t> goneClients;
            for (size_t k = 0; k < fds.size(); ++k) {
                // Tests for any event, not only input, so a hangup or error also reaches the
                // handler, whose read then finds out.
                if (!fds[k].revents)
                    continue;
                auto [tag, i] = tags[k];
                switch (tag) {
                case Tag::Stop:
                    // The pass is still finished, so other events of this round are served before
                    // the loop ends.
                    stopping = true;
                    break;
                case Tag::Control:
                    acceptControl();
                    break;
                case Tag::Client:
                    if (!serveControl(clients[i]))
                        goneClients.push_back(i);
                    break;
                case Tag::Listen:
                    acceptTcp(*ports[i]);
                    break;
                case Tag::Rom:
                    roms->handle(fds[k]);
                    // Handling ROM input may have started a loader, so the names are collected
                    // right away and their devices switched on.
                    for (const std::string& name : roms->takeStartedLoaders())
                        powerOn(name);
                    break;
                case Tag::Discovery:
                    discovery->handle();
                    break;
                case Tag::Io:
                    // The descriptor may have been replaced by a drop earlier in this round.
                    if (ports[i]->live() && ports[i]->ioFd() == fds[k].fd)
                        readInput(*ports[i]);
                    break;
                }
            }
            // Goes from the highest index down so that the remaining ones stay correct: with 1 and
            // 3 gone, removing 1 first would move client 3 to place 2.
            for (auto it = goneClients.rbegin(); it != goneClients.rend(); ++it) {
                close(clients[*it].fd);
                clients.erase(clients.begin() + *it);
            }
        }
    }

    void closeAll() {
        roms.reset(); // writes the configured flash dumps
        for (auto& p : ports) {
            closeFd(p->connFd);
            closeFd(p->listenFd);
            closeFd(p->masterFd);
            closeFd(p->slaveFd);
            // Links exist only for terminals with a configured path. The status file is not
            // removed.
            if (!p->linkPath.empty())
                unlink(p->linkPath.c_str());
        }
        for (auto& c : clients)
            close(c.fd);
        clients.clear();
        // The socket file does not vanish with its descriptor, so it is unlinked as well.
        if (controlFd >= 0) {
            closeFd(controlFd);
            unlink(cfg.control.c_str());
        }
    }
};

Server::Server(SimConfig cfg, bool verbose) : impl_(std::make_unique<Impl>()) {
    impl_->cfg = std::move(cfg);
    impl_->verbose = verbose;
    // Made in the constructor, so stop() and the signal handlers work before run(). A byte written
    // early waits in the pipe and ends the loop in its first round.
    if (pipe2(impl_->stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(sysError("pipe"));
}

Server::~Server() {
    impl_->closeAll();
    // Cleared before the pipe is closed, so a late signal can't write to a closed or reused
    // descriptor. Another server's pipe is left alone.
    if (gStopPipe == impl_->stopPipe[1])
        gStopPipe = -1;
    close(impl_->stopPipe[0]);
    close(impl_->stopPipe[1]);
}

void Server::open() {
    // Writes to control clients are plain write() calls, and without this one that has hung up
    // would end the process. They fail with an error instead.
    signal(SIGPIPE, SIG_IGN);
    for (const DeviceConfig& dc : impl_->cfg.devices) {
        impl_->devices.push_back(std::make_unique<Device>(dc));
        Device* dev = impl_->devices.back().get();
        if (dc.router)
            continue; // reached through its router only
        if (dc.tcpPort) {
            impl_->ports.push_back(std::make_unique<Port>(Port::Kind::Tcp, dev));
            impl_->openTcp(*impl_->ports.back());
        }
        if (dc.pty) {
            impl_->ports.push_back(std::make_unique<Port>(Port::Kind::Pty, dev));
            impl_->openPty(*impl_->ports.back());
        }
    }
    // A second pass, because a router may be listed after the devices on its bus.
    for (auto& bus : impl_->devices)
        if (bus->config().router)
            for (auto& r : impl_->devices)
                if (r->config().serial == *bus->config().router)
                    r->attachBusDevice(bus.get());
    // A chip with a ROM bootloader starts in it and stays off until powerOn.
    for (auto& d : impl_->devices)
        if (!d->config().rom.empty())
            impl_->off.insert(d.get());
    auto tcp = [](const std::unique_ptr<Port>& p) { return p->kind == Port::Kind::Tcp; };
    if (impl_->cfg.discovery && std::any_of(impl_->ports.begin(), impl_->ports.end(), tcp)) {
        impl_->discovery = std::make_unique<Discovery>(&Impl::romLog, impl_.get());
        // Has to come after openTcp, which sets the port number announced here.
        for (auto& p : impl_->ports)
            if (tcp(p))
                impl_->discovery->add(p->dev, p->dev->config().tcpAddress, p->boundPort);
        Impl* impl = impl_.get();
        // The plain pointer stays good because the Discovery object is itself owned by Impl.
        // Presence is looked up in off each time the function is called, so power changes show
        // without any further notice.
        impl_->discovery->setPresence([impl](const Device& d) { return !impl->off.count(&d); });
        impl_->discovery->open();
    }
    impl_->roms = std::make_unique<RomSet>(impl_->cfg.roms, &Impl::romLog, impl_.get());
    impl_->roms->open();
    impl_->openControl();
    // Written when all sockets and terminals are open, so whoever reads "ready" can connect.
    impl_->writeStatus();
    std::fputs(impl_->statusText().c_str(), stdout);
    // Output to a pipe or file is buffered, and a waiting parent would otherwise not see the text
    // while the server runs.
    std::fflush(stdout);
}

// Returns after a stop, or throws when poll() fails. Call open() first, as it creates what the
// loop serves.
void Server::run() {
    impl_->loop();
}

void Server::stop() {
    char c = 's';
    // The result can be ignored: if the pipe is full, bytes are already waiting and the loop will
    // stop anyway.
    [[maybe_unused]] ssize_t n = write(impl_->stopPipe[1], &c, 1);
}

void Server::installSignalHandlers() {
    // Set before the handlers are installed, so the first signal finds the pipe. There is one such
    // variable for the process, so the last server to call this receives the signals.
    gStopPipe = impl_->stopPipe[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace vsim
