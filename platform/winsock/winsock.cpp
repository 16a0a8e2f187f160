#include "platform/winsock/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/signal_stack.h"

namespace plat::ws {
namespace {

thread_local int t_lastError = 0;

// How long a listener that ran out of descriptors waits before it tries again.
constexpr long kAcceptRetryMs = 250;

int fail(int wsaError) {
    t_lastError = wsaError;
    return SOCKET_ERROR;
}

struct Sock {
    int fd = -1;
    std::uint64_t serial = 0;
    bool listening = false;
    bool connected = false;
    bool connecting = false;  // a non-blocking connect in progress
    bool shutWr = false;
    bool eofSeen = false;     // a recv has returned the end of the stream
    bool dead = false;        // reset or failed: nothing more to report
    bool parked = false;      // reported readiness without an event due
    bool nonBlocking = false;
    bool acceptPaused = false;  // listener: accept ran out of descriptors, FD_ACCEPT waits for one
    // What the socket's own calls tell of its readiness without looking:
    // writable since it was last seen writable and no send would block or
    // took only part; read empty since a recv took less than it asked for
    // and no readiness to read was seen after it.
    bool writable = false;
    bool readDrained = false;
    bool readSeen = false;  // readiness to read seen and no recv since
    plat::HWND hwnd = 0;
    std::uint32_t msg = 0;
    long mask = 0;
    long enabled = 0;  // selected events that may be posted now
    bool closePosted = false;
    bool connectPosted = false;
    std::uint32_t watched = 0;  // the epoll events registered for it (0: not in the set)
};

// Every socket that may have an event due sits in one epoll set with exactly
// the readiness worth looking at (level-triggered), so the set's descriptor
// is readable exactly when PollEvents has work. Calls that re-enable events
// look at their socket at once and post what is due themselves, as
// Winsock does; the set only covers readiness that comes later.
struct State {
    std::mutex mu;
    std::map<int, Sock> socks;
    std::uint64_t nextSerial = 1;
    int started = 0;
    enum class Mode { Watcher, Manual, Loop } mode = Mode::Watcher;
    int epollFd = -1;
    int wakeFd = -1;  // in the set: stops the watcher
    int retryFd = -1;  // in the set: a timer that resumes paused listeners
    bool retryArmed = false;
    std::thread watcher;
    bool stop = false;

    State() {
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = wakeFd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &e);
        // Made at the start, while descriptors are surely there: the timer
        // must not be one more descriptor wanted when they have run out.
        retryFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        e.data.fd = retryFd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, retryFd, &e);
    }
    ~State() { stopWatcher(); }

    void wake() {
        std::uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }
    void stopWatcher() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!watcher.joinable()) return;
            stop = true;
            t = std::move(watcher);
        }
        wake();
        t.join();
        std::lock_guard<std::mutex> lock(mu);
        stop = false;
    }
};

State& st() {
    static State s;
    return s;
}

// Keeps the handle values clear of 0, 1 and 2.
int lift(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

void setNonBlocking(Sock& s) {
    if (s.nonBlocking) return;
    int fl = ::fcntl(s.fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(s.fd, F_SETFL, fl | O_NONBLOCK);
    s.nonBlocking = true;
}

int pendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

plat::Record serialRecord(std::uint64_t serial) {
    plat::Record r(8);
    for (int i = 0; i < 8; ++i) r[i] = static_cast<std::uint8_t>(serial >> (8 * i));
    return r;
}

// The poll events worth watching for `s` (0: nothing can be posted now).
short watchEvents(const Sock& s) {
    if (s.dead || s.parked || s.mask == 0 || s.hwnd == 0) return 0;
    if (s.listening) return (s.enabled & FD_ACCEPT) ? POLLIN : 0;
    if (s.connecting) return POLLOUT;
    if (!s.connected) return 0;
    short ev = 0;
    if (s.enabled & FD_WRITE) ev |= POLLOUT;
    if ((s.enabled & FD_READ) && !s.eofSeen) ev |= POLLIN | POLLRDHUP;
    if ((s.mask & FD_CLOSE) && !s.closePosted) ev |= POLLRDHUP;
    return ev;
}

std::uint32_t toEpoll(short pe) {
    return ((pe & POLLIN) ? EPOLLIN : 0u) | ((pe & POLLOUT) ? EPOLLOUT : 0u) | ((pe & POLLRDHUP) ? EPOLLRDHUP : 0u);
}

short fromEpoll(std::uint32_t ev) {
    return static_cast<short>(((ev & EPOLLIN) ? POLLIN : 0) | ((ev & EPOLLOUT) ? POLLOUT : 0) |
                              ((ev & EPOLLRDHUP) ? POLLRDHUP : 0) | ((ev & EPOLLHUP) ? POLLHUP : 0) |
                              ((ev & EPOLLERR) ? POLLERR : 0));
}

// Brings the socket's entry in the epoll set in line with what it watches.
// Unless `exact`, an entry that watches more than needed is left as it is:
// the passes switch a socket's selection off and on again for every read and
// write, and the entry is narrowed only when it reports readiness that has
// nothing due. Called with the lock.
void sync(Sock& s, bool exact) {
    std::uint32_t ev = toEpoll(watchEvents(s));
    if (st().mode == State::Mode::Manual) exact = true;  // tests see the set as it is
    if (ev == s.watched || (!exact && (ev & ~s.watched) == 0)) return;
    State& S = st();
    epoll_event e{};
    e.events = ev;
    e.data.fd = s.fd;
    if (ev == 0) ::epoll_ctl(S.epollFd, EPOLL_CTL_DEL, s.fd, nullptr);
    else if (s.watched == 0) ::epoll_ctl(S.epollFd, EPOLL_CTL_ADD, s.fd, &e);
    else ::epoll_ctl(S.epollFd, EPOLL_CTL_MOD, s.fd, &e);
    s.watched = ev;
}

// Takes the socket out of the set before its descriptor is closed.
void unwatch(Sock& s) {
    if (s.watched != 0) ::epoll_ctl(st().epollFd, EPOLL_CTL_DEL, s.fd, nullptr);
    s.watched = 0;
}

// Accepting again after it ran out of descriptors: the listeners' FD_ACCEPT
// is watched again and posted once a connection waits. Called with the lock.
void resumeAccepting() {
    State& S = st();
    for (auto& [fd, k] : S.socks) {
        if (!k.acceptPaused) continue;
        k.acceptPaused = false;
        k.enabled |= (k.mask & FD_ACCEPT);
        k.parked = false;
        sync(k, false);
    }
}

// An accept that found no descriptor free pauses the listener instead of
// re-enabling FD_ACCEPT (the waiting connection would report it again at
// once, for ever). Closing any socket of the library resumes it, and so
// does this timer, for descriptors freed elsewhere in the process. Called
// with the lock.
void pauseAccepting(Sock& listener) {
    State& S = st();
    listener.acceptPaused = true;
    sync(listener, true);
    if (S.retryArmed || S.retryFd < 0) return;
    itimerspec t{};
    t.it_value.tv_nsec = kAcceptRetryMs * 1000000L;
    if (::timerfd_settime(S.retryFd, 0, &t, nullptr) == 0) S.retryArmed = true;
}

// The retry timer fired (or not): resumes paused listeners. Called with the lock.
void retryTimerReady() {
    State& S = st();
    std::uint64_t expirations = 0;
    if (::read(S.retryFd, &expirations, sizeof expirations) != sizeof expirations) return;
    S.retryArmed = false;
    resumeAccepting();
}

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The socket's present readiness in what it watches (0: nothing to look at).
// With `setReady`, the same look tells whether the set holds readiness not
// seen yet (its descriptor is readable exactly then).
short probe(const Sock& s, bool* setReady = nullptr) {
    pollfd p[2] = {{s.fd, watchEvents(s), 0}, {st().epollFd, POLLIN, 0}};
    if (p[0].events == 0) return 0;
    if (::poll(p, setReady ? 2 : 1, 0) <= 0) return 0;
    if (setReady) *setReady = (p[1].revents & POLLIN) != 0;
    return p[0].revents;
}

// Posts what is due for `s` from its readiness `rev`; readiness with nothing
// due parks the socket when `park`. Called with the lock.
int post(Sock& s, short rev, bool park = true) {
    if (rev == 0) return 0;
    int posted = 0;
    auto emit = [&](long ev, int err) {
        LPARAM lp = static_cast<LPARAM>((static_cast<std::uint32_t>(err & 0xFFFF) << 16) | (ev & 0xFFFF));
        plat::PostMessage(s.hwnd, s.msg, static_cast<WPARAM>(s.fd), lp, serialRecord(s.serial));
        ++posted;
    };

    if (s.listening) {
        if ((s.enabled & FD_ACCEPT) && (rev & POLLIN)) {
            s.enabled &= ~FD_ACCEPT;
            emit(FD_ACCEPT, 0);
        }
    } else {
        bool go = true;
        if (s.connecting) {
            int err = ErrorFromErrno(pendingError(s.fd));
            s.connecting = false;
            if (err == 0) s.connected = true; else s.dead = true;
            if ((s.mask & FD_CONNECT) && !s.connectPosted) {
                s.connectPosted = true;
                emit(FD_CONNECT, err);
            }
            go = err == 0;
        }
        if (go && (rev & POLLERR)) {
            int err = ErrorFromErrno(pendingError(s.fd));
            if (err != 0) {
                s.dead = true;
                go = false;
                if ((s.mask & FD_CLOSE) && !s.closePosted) {
                    s.closePosted = true;
                    emit(FD_CLOSE, err);
                }
            }
        }
        if (go) {
            if (rev & POLLOUT) s.writable = true;
            if (rev & POLLIN) {
                s.readDrained = false;
                s.readSeen = true;
            }
            if ((s.enabled & FD_WRITE) && (rev & POLLOUT)) {
                s.enabled &= ~FD_WRITE;
                emit(FD_WRITE, 0);
            }
            bool eof = rev & (POLLRDHUP | POLLHUP);
            int avail = 0;
            if (eof && ::ioctl(s.fd, FIONREAD, &avail) != 0) avail = 0;
            if (eof && avail == 0) {
                // The end of the stream is reported once as readable.
                if ((s.enabled & FD_READ) && !s.eofSeen && (rev & POLLIN)) {
                    s.enabled &= ~FD_READ;
                    emit(FD_READ, 0);
                }
            } else if ((s.enabled & FD_READ) && (rev & POLLIN)) {
                s.enabled &= ~FD_READ;
                emit(FD_READ, 0);
            }
            // The close follows once the receiver has read the end of the
            // stream, or at once when it reads nothing more here (FD_READ not
            // selected, or its own sending side already shut down).
            bool due = eof && (s.shutWr || !(s.mask & FD_READ) || (avail == 0 && s.eofSeen));
            if (due && (s.mask & FD_CLOSE) && !s.closePosted) {
                s.closePosted = true;
                emit(FD_CLOSE, 0);
            }
        }
    }
    if (posted == 0 && park) s.parked = true;
    return posted;
}

// Looks at a socket the set reported with `ev`: posts what is due and
// updates its watch (exactly, when the report had nothing due). A report
// that may be stale (the watcher thread waits without the lock) is checked
// against the socket's present readiness.
int refresh(Sock& s, std::uint32_t ev, bool fresh) {
    short want = watchEvents(s);
    short rev = !fresh ? probe(s) : want ? static_cast<short>(fromEpoll(ev) & (want | POLLERR | POLLHUP)) : 0;
    int posted = post(s, rev);
    sync(s, posted == 0);
    return posted;
}

// Posts what has become due on any socket and not been seen yet, without
// waiting: a call that posts for its own socket first lets what happened
// before it on others go ahead (a connection is accepted before the
// connector's write-ready). `skip`, the caller's own socket, is left to the
// caller, which posts all of its events in their order. Called with the lock,
// on the thread that uses the sockets.
void drainReady(const Sock* skip = nullptr) {
    State& S = st();
    epoll_event ready[64];
    int n = ::epoll_wait(S.epollFd, ready, 64, 0);
    for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == S.wakeFd) continue;  // the watcher's own
        if (fd == S.retryFd) {
            retryTimerReady();
            continue;
        }
        auto it = S.socks.find(fd);
        if (it != S.socks.end() && &it->second != skip) refresh(it->second, ready[i].events, true);
    }
}

// True when an established connection's own calls tell all that `want`
// asks of it: writable (or not asked) and nothing left to read (or not
// asked). Its end, a reset or a connect in progress are only seen by looking.
bool knownReadiness(const Sock& s, short want) {
    if (!s.connected || s.connecting || s.listening || s.dead || s.eofSeen || s.shutWr) return false;
    if ((want & POLLOUT) && !s.writable) return false;
    if ((want & POLLIN) && !s.readDrained) return false;
    return true;
}

// A call re-enabled events of `s`: what is due is posted at once (in manual
// polling only PollEvents posts).
void reenabled(Sock& s) {
    s.parked = false;
    if (st().mode == State::Mode::Manual) {
        sync(s, true);
        return;
    }
    short want = watchEvents(s);
    if (want == 0) return;  // its entry in the set is narrowed lazily
    if (knownReadiness(s, want)) {
        // Write-ready it is known to be; data to read would have come after
        // its last recv and is found by the set like any that comes later.
        post(s, static_cast<short>(want & POLLOUT), false);
        sync(s, false);
        return;
    }
    if ((toEpoll(want) & ~s.watched) == 0) {
        drainReady();  // reports `s` too when it is ready
        return;
    }
    bool othersReady = false;
    short rev = probe(s, &othersReady);
    if (rev != 0) {
        if (othersReady) drainReady(&s);
        post(s, rev, false);
    }
    sync(s, false);
}

// One round: wait for readiness (at most timeoutMs, -1 forever) and post.
// -1 when the watcher is asked to stop.
int pollRound(int timeoutMs, bool watcher) {
    State& S = st();
    if (watcher) {
        std::lock_guard<std::mutex> lock(S.mu);
        if (S.stop) return -1;
    }
    epoll_event ready[64];
    int n = ::epoll_wait(S.epollFd, ready, 64, timeoutMs);
    if (n <= 0) return 0;
    int posted = 0;
    std::lock_guard<std::mutex> lock(S.mu);
    for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == S.wakeFd) {
            std::uint64_t v;
            ssize_t r = ::read(S.wakeFd, &v, sizeof v);
            (void)r;
            continue;
        }
        if (fd == S.retryFd) {
            retryTimerReady();
            continue;
        }
        auto it = S.socks.find(fd);
        if (it == S.socks.end()) continue;
        posted += refresh(it->second, ready[i].events, !watcher);
    }
    if (watcher && S.stop) return -1;
    return posted;
}

void watcherMain() {
    plat::UseSignalStackOnThisThread();
    pthread_setname_np(pthread_self(), "sock-watcher");
    while (pollRound(-1, true) >= 0) {
    }
}

// Finds the socket; sets WSAENOTSOCK (or WSANOTINITIALISED) when absent.
Sock* find(SOCKET s) {
    State& S = st();
    if (S.started <= 0) {
        t_lastError = WSANOTINITIALISED;
        return nullptr;
    }
    auto it = S.socks.find(s);
    if (it == S.socks.end()) {
        t_lastError = WSAENOTSOCK;
        return nullptr;
    }
    return &it->second;
}

// Looks the socket up and returns (fd, serial); -1 when absent.
bool lookup(SOCKET s, int* fd, std::uint64_t* serial) {
    std::lock_guard<std::mutex> lock(st().mu);
    Sock* k = find(s);
    if (!k) return false;
    *fd = k->fd;
    *serial = k->serial;
    return true;
}

// Runs `fn` on the socket when it is still the one looked up, then posts
// what the change made due.
template <class F>
void update(SOCKET s, std::uint64_t serial, F fn) {
    State& S = st();
    std::lock_guard<std::mutex> lock(S.mu);
    auto it = S.socks.find(s);
    if (it == S.socks.end() || it->second.serial != serial) return;
    fn(it->second);
    reenabled(it->second);
}

sockaddr_in toNative(const SockAddrIn& a) {
    sockaddr_in n{};
    n.sin_family = AF_INET;
    n.sin_port = a.port;
    n.sin_addr.s_addr = a.address;
    return n;
}

SockAddrIn fromNative(const sockaddr_in& n) {
    SockAddrIn a;
    a.family = kAF_INET;
    a.port = n.sin_port;
    a.address = n.sin_addr.s_addr;
    return a;
}

bool mapOption(int level, int option, int* nlevel, int* noption) {
    if (level == kSOL_SOCKET) {
        *nlevel = SOL_SOCKET;
        switch (option) {
            case kSO_DEBUG: *noption = SO_DEBUG; return true;
            case kSO_ACCEPTCONN: *noption = SO_ACCEPTCONN; return true;
            case kSO_REUSEADDR: *noption = SO_REUSEADDR; return true;
            case kSO_KEEPALIVE: *noption = SO_KEEPALIVE; return true;
            case kSO_DONTROUTE: *noption = SO_DONTROUTE; return true;
            case kSO_BROADCAST: *noption = SO_BROADCAST; return true;
            case kSO_LINGER: *noption = SO_LINGER; return true;
            case kSO_OOBINLINE: *noption = SO_OOBINLINE; return true;
            case kSO_SNDBUF: *noption = SO_SNDBUF; return true;
            case kSO_RCVBUF: *noption = SO_RCVBUF; return true;
            case kSO_SNDLOWAT: *noption = SO_SNDLOWAT; return true;
            case kSO_RCVLOWAT: *noption = SO_RCVLOWAT; return true;
            case kSO_SNDTIMEO: *noption = SO_SNDTIMEO; return true;
            case kSO_RCVTIMEO: *noption = SO_RCVTIMEO; return true;
            case kSO_ERROR: *noption = SO_ERROR; return true;
            case kSO_TYPE: *noption = SO_TYPE; return true;
        }
        return false;
    }
    if (level == kIPPROTO_TCP && option == kTCP_NODELAY) {
        *nlevel = IPPROTO_TCP;
        *noption = TCP_NODELAY;
        return true;
    }
    return false;
}

}  // namespace

int ErrorFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return WSAEINTR;
        case EACCES: case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE: case ENFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect, as Winsock reports it
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: case EBADF: return WSAENOTSOCK;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: return WSAECONNRESET;
        case ENOBUFS: case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: case EPIPE: return WSAESHUTDOWN;
        case ETOOMANYREFS: return WSAETOOMANYREFS;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case ELOOP: return WSAELOOP;
        case ENAMETOOLONG: return WSAENAMETOOLONG;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        case ENOTEMPTY: return WSAENOTEMPTY;
        case EUSERS: return WSAEUSERS;
        case EDQUOT: return WSAEDQUOT;
        case ESTALE: return WSAESTALE;
        case EREMOTE: return WSAEREMOTE;
        default: return 10000 + 107;  // WSASYSCALLFAILURE
    }
}

int WSAStartup(std::uint16_t version, WSAData* data) {
    int major = version & 0xFF, minor = (version >> 8) & 0xFF;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    State& S = st();
    bool startWatcher = false;
    {
        std::lock_guard<std::mutex> lock(S.mu);
        if (S.started++ == 0 && S.mode == State::Mode::Watcher) startWatcher = true;
    }
    if (startWatcher) {
        std::lock_guard<std::mutex> lock(S.mu);
        if (!S.watcher.joinable()) S.watcher = std::thread(watcherMain);
    }
    if (data) {
        data->version = static_cast<std::uint16_t>(major > 2 ? 0x0202 : version);
        data->highVersion = 0x0202;
        data->description = "WinSock 2.0";
        data->systemStatus = "Running";
    }
    return 0;
}

int WSACleanup() {
    State& S = st();
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(S.mu);
        if (S.started <= 0) return fail(WSANOTINITIALISED);
        if (--S.started == 0) {
            last = true;
            for (auto& [fd, s] : S.socks) {
                unwatch(s);
                ::close(fd);
            }
            S.socks.clear();
            itimerspec off{};
            ::timerfd_settime(S.retryFd, 0, &off, nullptr);
            S.retryArmed = false;
        }
    }
    if (last) S.stopWatcher();
    return 0;
}

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int error) { t_lastError = error; }

SOCKET socket(int af, int type, int protocol) {
    State& S = st();
    {
        std::lock_guard<std::mutex> lock(S.mu);
        if (S.started <= 0) return fail(WSANOTINITIALISED);
    }
    if (af != kAF_INET) return fail(WSAEAFNOSUPPORT);
    if (type != kSOCK_STREAM) return fail(WSAESOCKTNOSUPPORT);
    if (protocol != 0 && protocol != kIPPROTO_TCP) return fail(WSAEPROTONOSUPPORT);
    int fd = lift(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0) return fail(ErrorFromErrno(errno));
    std::lock_guard<std::mutex> lock(S.mu);
    Sock s;
    s.fd = fd;
    s.serial = S.nextSerial++;
    S.socks[fd] = s;
    t_lastError = 0;
    return fd;
}

int bind(SOCKET s, const SockAddrIn& address) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    if (address.family != kAF_INET) return fail(WSAEAFNOSUPPORT);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in n = toNative(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&n), sizeof n) != 0) return fail(ErrorFromErrno(errno));
    t_lastError = 0;
    return 0;
}

int listen(SOCKET s, int backlog) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    if (::listen(fd, backlog) != 0) return fail(ErrorFromErrno(errno));
    update(s, serial, [](Sock& k) { k.listening = true; });
    t_lastError = 0;
    return 0;
}

SOCKET accept(SOCKET s, SockAddrIn* peer) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return INVALID_SOCKET;
    sockaddr_in n{};
    socklen_t len = sizeof n;
    int nfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&n), &len, SOCK_CLOEXEC);
    int err = errno;
    State& S = st();
    {
        std::lock_guard<std::mutex> lock(S.mu);
        auto it = S.socks.find(s);
        bool same = it != S.socks.end() && it->second.serial == serial;
        if (same && nfd < 0 && outOfDescriptors(err)) {
            pauseAccepting(it->second);
        } else if (same) {
            it->second.enabled |= (it->second.mask & FD_ACCEPT);
            reenabled(it->second);
        }
        if (nfd >= 0) {
            nfd = lift(nfd);
            Sock k;
            k.fd = nfd;
            k.serial = S.nextSerial++;
            k.connected = true;
            if (same) {
                k.hwnd = it->second.hwnd;
                k.msg = it->second.msg;
                k.mask = it->second.mask;
                k.enabled = k.mask & ~FD_CONNECT;
            }
            Sock& added = S.socks[nfd] = k;
            if (added.mask) {
                setNonBlocking(added);
                reenabled(added);  // write-ready at once
            }
        }
    }
    if (nfd < 0) return fail(ErrorFromErrno(err));
    if (peer) *peer = fromNative(n);
    t_lastError = 0;
    return nfd;
}

int connect(SOCKET s, const SockAddrIn& address) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    if (address.family != kAF_INET) return fail(WSAEAFNOSUPPORT);
    sockaddr_in n = toNative(address);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&n), sizeof n);
    } while (r != 0 && errno == EINTR);
    int err = errno;
    if (r == 0) {
        update(s, serial, [](Sock& k) { k.connected = true; });
        t_lastError = 0;
        return 0;
    }
    if (err == EINPROGRESS) update(s, serial, [](Sock& k) { k.connecting = true; });
    return fail(ErrorFromErrno(err));
}

int recv(SOCKET s, void* buffer, int length, int flags) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    if (length < 0 || (length > 0 && !buffer)) return fail(WSAEFAULT);
    int nflags = ((flags & kMSG_OOB) ? MSG_OOB : 0) | ((flags & kMSG_PEEK) ? MSG_PEEK : 0);
    ssize_t r;
    do {
        r = ::recv(fd, buffer, static_cast<std::size_t>(length), nflags);
    } while (r < 0 && errno == EINTR);
    int err = errno;
    bool peek = nflags & MSG_PEEK, oob = nflags & MSG_OOB;
    update(s, serial, [&](Sock& k) {
        k.enabled |= (k.mask & FD_READ);
        if (r == 0) k.eofSeen = true;
        // A stream recv takes all it can up to the length asked for: less
        // means it emptied what had arrived. A peek or urgent data tells nothing.
        k.readDrained = !oob && ((r < 0 && err == EAGAIN) || (!peek && r >= 0 && r < length));
        if (!peek) k.readSeen = false;
    });
    if (r < 0) return fail(ErrorFromErrno(err));
    t_lastError = 0;
    return static_cast<int>(r);
}

int send(SOCKET s, const void* buffer, int length, int flags) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    if (length < 0 || (length > 0 && !buffer)) return fail(WSAEFAULT);
    int nflags = MSG_NOSIGNAL | ((flags & kMSG_OOB) ? MSG_OOB : 0);
    ssize_t r;
    do {
        r = ::send(fd, buffer, static_cast<std::size_t>(length), nflags);
    } while (r < 0 && errno == EINTR);
    int err = errno;
    bool shutWr = false;
    update(s, serial, [&](Sock& k) {
        shutWr = k.shutWr;
        if (r < 0 && err == EAGAIN) k.enabled |= (k.mask & FD_WRITE);
        if ((r < 0 && err == EAGAIN) || (r >= 0 && r < length)) k.writable = false;
    });
    if (r < 0) {
        if (err == EPIPE) return fail(shutWr ? WSAESHUTDOWN : WSAECONNRESET);
        return fail(ErrorFromErrno(err));
    }
    t_lastError = 0;
    return static_cast<int>(r);
}

int shutdown(SOCKET s, int how) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    int nhow = how == kSD_RECEIVE ? SHUT_RD : how == kSD_SEND ? SHUT_WR : how == kSD_BOTH ? SHUT_RDWR : -1;
    if (nhow < 0) return fail(WSAEINVAL);
    if (::shutdown(fd, nhow) != 0) return fail(ErrorFromErrno(errno));
    update(s, serial, [how](Sock& k) {
        if (how != kSD_RECEIVE) k.shutWr = true;
    });
    t_lastError = 0;
    return 0;
}

int closesocket(SOCKET s) {
    State& S = st();
    {
        std::lock_guard<std::mutex> lock(S.mu);
        Sock* k = find(s);
        if (!k) return SOCKET_ERROR;
        int fd = k->fd;
        unwatch(*k);
        S.socks.erase(fd);
        ::close(fd);
        resumeAccepting();  // a descriptor is free again
    }
    t_lastError = 0;
    return 0;
}

int getsockopt(SOCKET s, int level, int option, std::int32_t* value) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    if (!value) return fail(WSAEFAULT);
    int nlevel, noption;
    if (!mapOption(level, option, &nlevel, &noption)) return fail(WSAENOPROTOOPT);
    if (noption == SO_LINGER && nlevel == SOL_SOCKET) {
        linger l{};
        socklen_t len = sizeof l;
        if (::getsockopt(fd, nlevel, noption, &l, &len) != 0) return fail(ErrorFromErrno(errno));
        *value = static_cast<std::int32_t>((l.l_onoff ? 1 : 0) | ((l.l_linger & 0xFFFF) << 16));
    } else if (nlevel == SOL_SOCKET && (noption == SO_SNDTIMEO || noption == SO_RCVTIMEO)) {
        timeval tv{};
        socklen_t len = sizeof tv;
        if (::getsockopt(fd, nlevel, noption, &tv, &len) != 0) return fail(ErrorFromErrno(errno));
        *value = static_cast<std::int32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    } else {
        int v = 0;
        socklen_t len = sizeof v;
        if (::getsockopt(fd, nlevel, noption, &v, &len) != 0) return fail(ErrorFromErrno(errno));
        if (nlevel == SOL_SOCKET && noption == SO_ERROR) v = ErrorFromErrno(v);
        *value = v;
    }
    t_lastError = 0;
    return 0;
}

int setsockopt(SOCKET s, int level, int option, std::int32_t value) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    int nlevel, noption;
    if (!mapOption(level, option, &nlevel, &noption)) return fail(WSAENOPROTOOPT);
    int r;
    if (noption == SO_LINGER && nlevel == SOL_SOCKET) {
        linger l{};
        l.l_onoff = (value & 0xFFFF) ? 1 : 0;
        l.l_linger = (value >> 16) & 0xFFFF;
        r = ::setsockopt(fd, nlevel, noption, &l, sizeof l);
    } else if (nlevel == SOL_SOCKET && (noption == SO_SNDTIMEO || noption == SO_RCVTIMEO)) {
        timeval tv{value / 1000, (value % 1000) * 1000};
        r = ::setsockopt(fd, nlevel, noption, &tv, sizeof tv);
    } else {
        int v = value;
        r = ::setsockopt(fd, nlevel, noption, &v, sizeof v);
    }
    if (r != 0) return fail(ErrorFromErrno(errno));
    t_lastError = 0;
    return 0;
}

int getsockname(SOCKET s, SockAddrIn* address) {
    int fd;
    std::uint64_t serial;
    if (!lookup(s, &fd, &serial)) return SOCKET_ERROR;
    if (!address) return fail(WSAEFAULT);
    sockaddr_in n{};
    socklen_t len = sizeof n;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&n), &len) != 0) return fail(ErrorFromErrno(errno));
    *address = fromNative(n);
    t_lastError = 0;
    return 0;
}

int WSAAsyncSelect(SOCKET s, plat::HWND hwnd, std::uint32_t message, long events) {
    State& S = st();
    {
        std::lock_guard<std::mutex> lock(S.mu);
        Sock* k = find(s);
        if (!k) return SOCKET_ERROR;
        if (events != 0 && (hwnd == 0 || !plat::IsWindow(hwnd))) return fail(WSAEINVAL);
        setNonBlocking(*k);
        k->hwnd = hwnd;
        k->msg = message;
        k->mask = events;
        // A listener that ran out of descriptors stays paused: selecting it
        // again does not re-arm its FD_ACCEPT before a descriptor is free.
        k->enabled = events & ~(k->connectPosted ? FD_CONNECT : 0) & ~(k->acceptPaused ? FD_ACCEPT : 0);
        reenabled(*k);  // what is due already is posted by the call itself
    }
    t_lastError = 0;
    return 0;
}

int WSAPoll(WSAPOLLFD* fds, unsigned count, int timeoutMs) {
    std::vector<pollfd> native(count);
    for (unsigned i = 0; i < count; ++i) {
        native[i].fd = fds[i].fd;
        native[i].events = static_cast<short>(((fds[i].events & POLLRDNORM_) ? POLLIN : 0) |
                                              ((fds[i].events & POLLWRNORM_) ? POLLOUT : 0));
    }
    int r;
    do {
        r = ::poll(native.data(), count, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(ErrorFromErrno(errno));
    for (unsigned i = 0; i < count; ++i) {
        const short n = native[i].revents;
        fds[i].revents = static_cast<short>(((n & POLLIN) ? POLLRDNORM_ : 0) | ((n & POLLOUT) ? POLLWRNORM_ : 0) |
                                            ((n & POLLERR) ? POLLERR_ : 0) | ((n & POLLHUP) ? POLLHUP_ : 0) |
                                            ((n & POLLNVAL) ? POLLNVAL_ : 0));
    }
    t_lastError = 0;
    return r;
}

int gethostname(char* name, int length) {
    {
        std::lock_guard<std::mutex> lock(st().mu);
        if (st().started <= 0) return fail(WSANOTINITIALISED);
    }
    if (!name || length <= 0) return fail(WSAEFAULT);
    if (::gethostname(name, static_cast<std::size_t>(length)) != 0) return fail(WSAEFAULT);
    name[length - 1] = '\0';
    t_lastError = 0;
    return 0;
}

std::uint32_t inet_addr(const char* text) {
    if (!text || !*text) return INADDR_NONE_;
    in_addr a{};
    if (::inet_aton(text, &a) == 0) return INADDR_NONE_;
    return a.s_addr;
}

std::string inet_ntoa(std::uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

std::uint16_t Htons(std::uint16_t v) { return htons(v); }
std::uint16_t Ntohs(std::uint16_t v) { return ntohs(v); }
std::uint32_t Htonl(std::uint32_t v) { return htonl(v); }
std::uint32_t Ntohl(std::uint32_t v) { return ntohl(v); }

bool IsStaleEvent(const plat::Msg& m) {
    if (m.record.size() != 8) return false;
    std::uint64_t serial = 0;
    for (int i = 0; i < 8; ++i) serial |= static_cast<std::uint64_t>(m.record[i]) << (8 * i);
    std::lock_guard<std::mutex> lock(st().mu);
    auto it = st().socks.find(static_cast<int>(m.wParam));
    return it == st().socks.end() || it->second.serial != serial;
}

// From the flags its own calls and the posted readiness keep (see Sock).
int KnownReadiness(SOCKET s) {
    std::lock_guard<std::mutex> lock(st().mu);
    auto it = st().socks.find(s);
    if (it == st().socks.end()) return 0;
    const Sock& k = it->second;
    if (!k.connected || k.connecting || k.listening || k.dead) return 0;
    return (k.readSeen ? kKnownReadable : 0) | (k.readDrained && !k.readSeen ? kKnownDrained : 0) |
           (k.writable ? kKnownWritable : 0);
}

void SetManualPolling(bool manual) {
    State& S = st();
    {
        std::lock_guard<std::mutex> lock(S.mu);
        S.mode = manual ? State::Mode::Manual : State::Mode::Watcher;
    }
    if (manual) {
        S.stopWatcher();
    } else {
        std::lock_guard<std::mutex> lock(S.mu);
        if (S.started > 0 && !S.watcher.joinable()) S.watcher = std::thread(watcherMain);
    }
}

void SetLoopPolling() {
    State& S = st();
    {
        std::lock_guard<std::mutex> lock(S.mu);
        S.mode = State::Mode::Loop;
    }
    S.stopWatcher();
}

int PollEvents(int timeoutMs) { return pollRound(timeoutMs, false); }

int ReadinessFd() { return st().epollFd; }

int OpenSockets() {
    std::lock_guard<std::mutex> lock(st().mu);
    return static_cast<int>(st().socks.size());
}

}  // namespace plat::ws
