// Device enumeration over every transport, and what it hands to the caller.
#include "discover.h"

#include "tNetworkDiscovery.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "unix_time.h"

namespace {

constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr const char* kRequestGroup = "232.2.2.2";
constexpr size_t kDatagramSize = 16;
constexpr uint8_t kNoModel = 0xFF;
// Replies are 16 bytes; older devices send 12, without the model code.
constexpr size_t kShortReplySize = 12;
constexpr uint64_t kReplyWindowMs = 2000;
constexpr int kReplyBufferBytes = 2 * 1024 * 1024;
// A network of a few racks has hundreds of devices; a host sending ever new serial numbers
// is not listed beyond this many. The count returned is 8 bits and stays at its maximum past
// 255.
constexpr size_t kMaxDevices = 4096;

// How long a search waits for another one on the host to end before it goes ahead anyway.
constexpr uint64_t kSearchLockWaitMs = 10000;

// Replies come to one fixed port, and the system hands each datagram addressed to one host to
// only one of the sockets bound to that port: two searches at once (two programs, or two
// threads of one) would take each other's replies. A search holds this lock while its reply
// socket is open. It is an flock on a file named after the network namespace (where the
// port lives), so it dies with its holder and searches in other namespaces never wait. A
// search that cannot get it within kSearchLockWaitMs, or cannot open the file, goes ahead
// without it.
class SearchLock {
  public:
    SearchLock() {
        struct stat ns {};
        const unsigned long long space =
            stat("/proc/self/ns/net", &ns) == 0 ? static_cast<unsigned long long>(ns.st_ino) : 0;
        for (const char* dir : {"/run/lock", "/tmp"}) {
            char path[96];
            std::snprintf(path, sizeof path, "%s/vellicore-discovery.%llu.lock", dir, space);
            fd_ = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd_ >= 0) {
                break;
            }
        }
        if (fd_ < 0) {
            return;
        }
        const uint64_t start = tTime_GetMSTicks();
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                tTime_GetMSTicks() - start >= kSearchLockWaitMs) {
                close(fd_);
                fd_ = -1;
                return;
            }
            tTime_MSSleep(10);
        }
    }
    ~SearchLock() {
        if (fd_ >= 0) {
            close(fd_); // drops the lock
        }
    }
    SearchLock(const SearchLock&) = delete;
    SearchLock& operator=(const SearchLock&) = delete;

  private:
    int fd_ = -1;
};

// Reply socket: bound to the reply port on the interface (any when 0), with the
// receive time-out that ends the enumeration. -1 on failure.
int sTCPIPSetupListener(uint32_t interfaceHost) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    timeval tv{2, 0};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kReplyPort);
    addr.sin_addr.s_addr = htonl(interfaceHost);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Every device of a network replies to the one request at once: room for a few
    // thousand replies, so that a burst from hundreds of devices is not cut by the default
    // buffer (the system may grant less; the search goes on with what it has).
    int room = kReplyBufferBytes;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return fd;
}

// One request datagram through the interface (host order; 0 lets the system choose).
bool sTCPIPMultiCast(uint32_t interfaceHost) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int on = 1;
    in_addr ifAddr{};
    ifAddr.s_addr = htonl(interfaceHost);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kRequestPort);
    inet_pton(AF_INET, kRequestGroup, &group.sin_addr);
    uint8_t request[kDatagramSize] = {1};
    bool sent = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) == 0 &&
                sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                       sizeof group) == ssize_t(sizeof request);
    close(fd);
    return sent;
}

// Sends through the given interface, or through every IPv4 interface except the
// loopback address when none is given.
bool sSendRequest(uint32_t interfaceHost) {
    ifaddrs* list = nullptr;
    if (interfaceHost != 0 || getifaddrs(&list) != 0) {
        return sTCPIPMultiCast(interfaceHost);
    }
    bool anySent = false;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        uint32_t host = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (host == 0 || host == INADDR_LOOPBACK) {
            continue;
        }
        anySent = sTCPIPMultiCast(host) || anySent;
    }
    freeifaddrs(list);
    return anySent;
}

uint32_t sLoad32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool sTakeCandidate(const linkSpec* candidate, bool* found, void* reference) {
    memcpy(reference, candidate, sizeof(linkSpec));
    *found = true;
    return false;
}

linkSpec* sFind(uint32_t transport, uint32_t serialNumber, uint32_t networkInterface,
                ModuleFoundCallback callback) {
    LinkSpecPtr spec(tLinkSpec_Create(transport));
    if (!spec) {
        return nullptr;
    }
    spec->serialNumber = serialNumber;
    if (tDiscovery_EnumerateModules(transport, callback, spec.get(), networkInterface) == 0) {
        return nullptr;
    }
    return spec.release();
}

} // namespace

uint8_t tDiscovery_EnumerateTCPIPModules(ModuleFoundCallback callback, void* reference,
                                         uint32_t networkInterface) {
    // Interface in host order; the loopback address means any interface.
    uint32_t host = ntohl(networkInterface);
    if (host == INADDR_LOOPBACK) {
        host = 0;
    }
    SearchLock searching;
    int listener = sTCPIPSetupListener(host);
    if (listener < 0) {
        return 0;
    }
    if (!sSendRequest(host)) {
        close(listener);
        return 0;
    }
    // Replies until the window that began with the request ends or the callback stops. The
    // window does not restart with each datagram: a host sending one every second cannot
    // keep the enumeration open. Each device is offered once, however often it answers.
    const uint64_t start = tTime_GetMSTicks();
    uint8_t count = 0;
    bool goOn = true;
    std::vector<uint32_t> seen;
    while (goOn && seen.size() < kMaxDevices) {
        uint64_t spent = tTime_GetMSTicks() - start;
        if (spent >= kReplyWindowMs) {
            break;
        }
        pollfd p{listener, POLLIN, 0};
        int ready = poll(&p, 1, int(kReplyWindowMs - spent));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        // one byte more than a reply tells a longer datagram apart
        uint8_t reply[kDatagramSize + 1] = {};
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t got = recvfrom(listener, reply, sizeof reply, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            break;
        }
        linkSpec spec{};
        if (!tDiscovery_ParseTCPIPReply(reply, size_t(got), from.sin_addr.s_addr, &spec) ||
            std::find(seen.begin(), seen.end(), spec.serialNumber) != seen.end()) {
            continue;
        }
        seen.push_back(spec.serialNumber);
        bool found = false;
        goOn = callback(&spec, &found, reference);
        if (found && count < UINT8_MAX) {
            count++;
        }
    }
    close(listener);
    return count;
}

bool tDiscovery_ParseTCPIPReply(const uint8_t* bytes, size_t length, uint32_t sourceAddress,
                                linkSpec* spec) {
    if (bytes == nullptr || spec == nullptr || length < kShortReplySize || length > kDatagramSize) {
        return false;
    }
    uint32_t serial = sLoad32(bytes + 4);
    if (serial == 0) {
        return false;
    }
    memset(spec, 0, sizeof *spec);
    spec->type = TCPIP;
    spec->module = bytes[1];
    spec->router = bytes[1];
    spec->ipPort = uint32_t(bytes[2]) | uint32_t(bytes[3]) << 8;
    spec->serialNumber = serial;
    spec->routerSerialNumber = serial;
    spec->model = length > 12 ? bytes[12] : kNoModel;
    spec->ipAddress = sourceAddress;
    return true;
}

uint8_t tDiscovery_EnumerateModules(uint32_t transport, ModuleFoundCallback callback,
                                    void* reference, uint32_t networkInterface) {
    if (callback == nullptr) {
        return 0;
    }
    switch (transport) {
    case USB:
        return tDiscovery_EnumerateUSBModules(callback, reference);
    case TCPIP:
        return tDiscovery_EnumerateTCPIPModules(callback, reference, networkInterface);
    case TETHER:
    case TETHER_USB:
    case TETHER_TCPIP:
    case TETHER_SERIAL:
        return tDiscovery_Enumerate_tEtherModules(callback, reference, networkInterface);
    default:
        return 0; // INVALID and SERIAL find nothing
    }
}

bool cbSNCallback(const linkSpec* candidate, bool* found, void* reference) {
    if (candidate->serialNumber != static_cast<linkSpec*>(reference)->serialNumber) {
        return true;
    }
    return sTakeCandidate(candidate, found, reference);
}

bool cbFirstCallback(const linkSpec* candidate, bool* found, void* reference) {
    if (candidate->serialNumber == 0) {
        return true;
    }
    return sTakeCandidate(candidate, found, reference);
}

namespace {

// Threads of one process that look for single TCP/IP devices at the same time (a fleet's
// workers finding their devices again after a reboot) share searches: every device answers
// every search, and one search at a time may listen on the host, so one search per device
// would line them all up behind each other. A thread that asks while no search runs starts
// one for itself and for everyone who asked before it began; those who ask while it runs
// wait for the next one, since a reply to a search sent before they asked may be a device's
// last words before a reboot. Each caller returns as soon as its device answered; the thread
// that runs a search listens until every device it serves answered, or the window ends.
class SharedTCPIPFinder {
  public:
    bool find(uint32_t serialNumber, uint32_t networkInterface, linkSpec* out) {
        Wanted me{serialNumber, networkInterface};
        std::unique_lock<std::mutex> hold(lock_);
        waiting_.push_back(&me);
        while (!me.done) {
            if (running_) {
                changed_.wait(hold);
                continue;
            }
            running_ = true;
            const uint64_t search = ++searches_;
            for (Wanted* w : waiting_) {
                if (w->networkInterface == networkInterface && w->search == 0) {
                    w->search = search;
                }
            }
            hold.unlock();
            Round round{this, search};
            tDiscovery_EnumerateTCPIPModules(sOffer, &round, networkInterface);
            hold.lock();
            running_ = false;
            for (Wanted* w : waiting_) {
                if (w->search == search) {
                    w->done = true; // not found by the search made for it
                }
            }
            changed_.notify_all();
        }
        waiting_.remove(&me);
        if (me.found) {
            memcpy(out, &me.spec, sizeof me.spec);
        }
        return me.found;
    }

  private:
    struct Wanted {
        uint32_t serialNumber;
        uint32_t networkInterface;
        uint64_t search = 0; // the search that serves it, 0 until one begins
        bool done = false;
        bool found = false;
        linkSpec spec{};
    };
    struct Round {
        SharedTCPIPFinder* finder;
        uint64_t search;
    };

    // Hands a reply to whoever the search serves and waits for it; ends the search once
    // nobody it serves is left waiting.
    static bool sOffer(const linkSpec* candidate, bool* found, void* reference) {
        const Round* round = static_cast<const Round*>(reference);
        SharedTCPIPFinder* self = round->finder;
        std::lock_guard<std::mutex> hold(self->lock_);
        bool open = false;
        for (Wanted* w : self->waiting_) {
            if (w->search != round->search || w->done) {
                continue;
            }
            if (w->serialNumber == candidate->serialNumber) {
                memcpy(&w->spec, candidate, sizeof w->spec);
                w->found = true;
                w->done = true;
                *found = true;
                self->changed_.notify_all();
            } else {
                open = true;
            }
        }
        return open;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::list<Wanted*> waiting_;
    bool running_ = false;
    uint64_t searches_ = 0;
};

SharedTCPIPFinder sTCPIPFinder;

} // namespace

linkSpec* tDiscovery_FindModule(uint32_t transport, uint32_t serialNumber,
                                uint32_t networkInterface) {
    if (transport != TCPIP || serialNumber == 0) {
        return sFind(transport, serialNumber, networkInterface, cbSNCallback);
    }
    LinkSpecPtr spec(tLinkSpec_Create(transport));
    if (!spec || !sTCPIPFinder.find(serialNumber, networkInterface, spec.get())) {
        return nullptr;
    }
    return spec.release();
}

linkSpec* tDiscovery_FindFirstModule(uint32_t transport, uint32_t networkInterface) {
    return sFind(transport, 0, networkInterface, cbFirstCallback);
}
