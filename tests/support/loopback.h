// Loopback for tests: ports nothing holds, a listener and a plain blocking
// client connection on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testnet {

// The ports the system hands out for bind(0) and outgoing connections; a
// port a test picks lies outside them, so that no socket of another test or
// program is handed it between the pick and the test's own bind.
inline std::pair<int, int> EphemeralRange() {
    int lo = 32768, hi = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768, hi = 60999;
        std::fclose(f);
    }
    return {lo, hi};
}

// 127.0.0.1:port.
inline sockaddr_in LoopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline bool Bindable(int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = LoopbackAddress(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The lock file through which the test programs of one user share out the
// ports they pick: one byte per port, write-locked by the program that
// picked it for as long as it runs (the kernel drops the locks when it
// ends). -1 when it cannot be had; picks then rest on the bind check alone.
inline int PortReservations() {
    static const int fd = [] {
        const std::string path = "/tmp/vostrel-test-ports-" + std::to_string(::getuid());
        int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st {};
        if (f >= 0 && (::fstat(f, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode))) {
            ::close(f);
            f = -1;
        }
        return f;
    }();
    return fd;
}

// Reserves ports first..first+count-1 for this program, unless this or
// another test program holds one of them. A port found free can otherwise
// be bound by another test between the pick and the bind of the program,
// peer or service it was picked for; a reservation lasts the program's
// life, so a port is never handed out twice.
inline bool ReservePorts(int first, int count) {
    static std::set<int> mine;  // a program's own locks never refuse it
    for (int p = first; p < first + count; ++p)
        if (mine.count(p)) return false;
    if (int fd = PortReservations(); fd >= 0) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = first;
        lock.l_len = count;
        if (::fcntl(fd, F_SETLK, &lock) != 0) return false;
    }
    for (int p = first; p < first + count; ++p) mine.insert(p);
    return true;
}

// The first of `count` consecutive ports on 127.0.0.1 that are free for TCP
// and UDP at the moment, picked at random outside the ephemeral range, below
// 10000 (the SIP library's RTP ports) and the service's own search from
// 30358 (tests that need those hold a lock), and reserved for this program
// (ReservePorts). 0 when none is found.
inline int FreePorts(int count) {
    static std::mt19937 rng(std::random_device{}());
    auto [elo, ehi] = EphemeralRange();
    std::vector<std::pair<int, int>> spans;  // [from, to] of the ports to pick from
    auto add = [&](int from, int to) {
        for (auto [b, e] : {std::pair{from, std::min(to, elo - 1)}, std::pair{std::max(from, ehi + 1), to}})
            if (e - b + 1 >= count) spans.push_back({b, e - count + 1});
    };
    add(10000, 30299);
    add(30500, 65535);
    if (spans.empty()) return 0;
    for (int i = 0; i < 500; ++i) {
        auto [b, e] = spans[rng() % spans.size()];
        int first = b + static_cast<int>(rng() % static_cast<unsigned>(e - b + 1));
        bool all = true;
        for (int p = first; p < first + count && all; ++p)
            all = Bindable(SOCK_STREAM, p) && Bindable(SOCK_DGRAM, p);
        if (all && ReservePorts(first, count)) return first;
    }
    return 0;
}

// A port on 127.0.0.1 that is free for TCP and UDP at the moment.
inline int FreePort() { return FreePorts(1); }

// What a start on a picked port came to.
enum class PortStart { Started, Taken, Failed };

// Runs `start(port)`, a start of something that binds `port` (itself, or a
// program, peer or service it starts), and when `start` found the port taken
// starts it again on a fresh one, as the peers do: test programs share out
// their picks among themselves (ReservePorts), but a program that is not a
// test can still take a port between the pick and the bind. `port` is left
// at the last one tried. True when a start worked.
template <class Start>
bool StartOnFreshPortWhenTaken(int& port, Start&& start, int tries = 5) {
    for (int i = 0; i < tries; ++i) {
        switch (start(port)) {
            case PortStart::Started: return true;
            case PortStart::Failed: return false;
            case PortStart::Taken: break;
        }
        const int fresh = FreePort();
        if (fresh == 0) return false;
        port = fresh;
    }
    return false;
}

// A blocking TCP listener on 127.0.0.1:port (SO_REUSEADDR, so that a port
// whose last connections wait in TIME_WAIT is taken again); -1 when the port
// cannot be bound or listened on.
inline int ListenLoopback(int port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ListenLoopback on `port`, or on a fresh port when `port` is taken
// (StartOnFreshPortWhenTaken); -1 when no try could listen.
inline int ListenLoopbackOnFreshPortWhenTaken(int& port, int backlog) {
    int fd = -1;
    StartOnFreshPortWhenTaken(port, [&](int p) {
        fd = ListenLoopback(p, backlog);
        return fd >= 0 ? PortStart::Started : PortStart::Taken;
    });
    return fd;
}

// The local port a socket is bound to; 0 when it has none.
inline int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A UDP socket bound to 127.0.0.1 on a port of the system's choosing, which
// `port` is set to; -1 when none can be made.
inline int BindLoopbackUdp(int& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (port = LocalPort(fd)) == 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next datagram on `fd` that `want` takes, within `limitMs`; its sender
// goes to `from` when given. Empty when none came.
template <class Want>
std::string ReceiveDatagram(int fd, Want&& want, int limitMs, sockaddr_in* from = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[8192];
        sockaddr_in sender{};
        socklen_t l = sizeof sender;
        const ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &l);
        std::string m(buf, got > 0 ? static_cast<size_t>(got) : 0);
        if (!want(m)) continue;
        if (from) *from = sender;
        return m;
    }
    return std::string();
}

// A blocking connection to 127.0.0.1:port; -1 when nothing accepts it. A
// `receiveBuffer` (bytes, 0 for the system's) is set before the connection
// is made: set later, below the window already offered, it makes the kernel
// drop what arrives in that window, and a loopback connection then stalls in
// retransmission back-off for minutes.
inline int ConnectLoopback(int port, int receiveBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace testnet
