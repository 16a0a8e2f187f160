// Loopback for tests: ports nothing holds, a listener and a plain blocking
// client connection on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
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

// The first of `count` consecutive ports on 127.0.0.1 that are free for TCP
// and UDP at the moment, picked at random outside the ephemeral range, below
// 10000 (the SIP library's RTP ports) and the service's own search from
// 30358 (tests that need those hold a lock). 0 when none is found.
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
        if (all) return first;
    }
    return 0;
}

// A port on 127.0.0.1 that is free for TCP and UDP at the moment.
inline int FreePort() { return FreePorts(1); }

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

// The local port a socket is bound to; 0 when it has none.
inline int LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A blocking connection to 127.0.0.1:port; -1 when nothing accepts it.
inline int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace testnet
