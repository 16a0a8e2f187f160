/*
 * Tests whether an IPv4 host can be reached and finds an IPv4 address of this PC. Host text goes
 * through InetAddr first, and a text it refuses ends the probe before a socket is opened.
 * CanConnect sends one echo through IcmpPing, judges the status by its text from IcmpStatusText
 * and then tries a TCP connection. The functions keep no state between calls, but they block their
 * caller: CanConnect for up to about 50 ms of echo plus 3000 ms of connecting.
 */
#include "service/foundation/net_probes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "service/host/trace.h"

namespace modIpMac {

namespace {

// Blanks off both ends, as the runtime's Trim (tabs stay).
QString trimBlanks(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    return s.mid(b, e - b);
}

QString dotted(const std::uint8_t* bytes, int length) {
    QString out;
    for (int i = 0; i < length; ++i) out += QString::number(bytes[i]) + '.';
    if (!out.isEmpty()) out.chop(1);
    return out;
}

}  // namespace

std::uint32_t InetAddr(const QString& host) {
    QByteArray text = host.toLatin1();
    // A null character would end the C string early and hide the rest of the text from inet_addr,
    // so such a text is refused here.
    if (host.size() != text.size() || text.contains('\0')) return INADDR_NONE;
    return ::inet_addr(text.constData());
}

// PingHost and CanConnect search this text for "success" to decide whether a host answered. The
// word must stay in the text of status 0 and out of the others.
QString IcmpStatusText(std::int32_t status) {
    switch (status) {
        case 0: return QStringLiteral("ip success");
        case 50: return QStringLiteral("ping timeout");
        case 11001: return QStringLiteral("ip buf too_small");
        case 11002: return QStringLiteral("ip dest net unreachable");
        case 11003: return QStringLiteral("ip dest host unreachable");
        case 11004:
        case 11005: return QStringLiteral("ip dest port unreachable");
        case 11006: return QStringLiteral("ip no resources");
        case 11007: return QStringLiteral("ip bad option");
        case 11008: return QStringLiteral("ip hw_error");
        case 11009: return QStringLiteral("ip packet too_big");
        case 11010: return QStringLiteral("ip req timed out");
        case 11011: return QStringLiteral("ip bad req");
        case 11012: return QStringLiteral("ip bad route");
        case 11013: return QStringLiteral("ip ttl expired transit");
        case 11014: return QStringLiteral("ip ttl expired reassem");
        case 11015: return QStringLiteral("ip param_problem");
        case 11016: return QStringLiteral("ip source quench");
        case 11017: return QStringLiteral("ip option too_big");
        case 11018: return QStringLiteral("ip bad destination");
        case 11019: return QStringLiteral("ip addr deleted");
        case 11020: return QStringLiteral("ip spec mtu change");
        case 11021: return QStringLiteral("ip mtu_change");
        case 11022: return QStringLiteral("ip unload");
        case 11023: return QStringLiteral("ip addr added");
        case 11050: return QStringLiteral("ip general failure");
        case 11255: return QStringLiteral("ip pending");
        case -1: return QStringLiteral("inet_addr: bad IP format");
        default: return QStringLiteral("unknown msg returned");
    }
}

std::int32_t IcmpPing(const QString& host, const QString& payload, icmpecho::EchoReply& reply) {
    try {
        std::uint32_t address = InetAddr(host);
        if (address == INADDR_NONE) return -1;
        return icmpecho::SendEcho(address, payload.toLatin1(), reply, kEchoTimeoutMs);
    } catch (const std::exception&) {
        // An exception ends as the same -1 that stands for a refused address or an unsent echo.
        return -1;
    }
}

bool PingHost(const QString& host) {
    try {
        icmpecho::EchoReply reply;
        std::int32_t status = IcmpPing(trimBlanks(host), QString::fromLatin1(kEchoPayload), reply);
        // A status of -1 counts as no answer here, while CanConnect goes on to its TCP test in
        // that case.
        return IcmpStatusText(status).contains(QStringLiteral("success"));
    } catch (const std::exception&) {
        return false;
    }
}

bool TcpConnectTest(const QString& host, std::int32_t port) {
    std::uint32_t address = InetAddr(host);
    // The range is checked before the cast to 16 bits below, which would turn 65536 into port 0.
    if (address == INADDR_NONE || port < 0 || port > 65535) return false;
    // The socket is non-blocking, so connect returns at once with EINPROGRESS and poll can bound
    // the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = address;
    // Not the kernel's own connect time-out (two minutes and more against a
    // host that drops the request): the probe runs on the UI thread.
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!connected && errno == EINPROGRESS) {
        using clock = std::chrono::steady_clock;
        // The end is fixed once on a clock that does not follow changes of the wall time. A poll
        // interrupted by a signal after 1200 ms is repeated with the remaining 1800 ms, not with
        // the full 3000.
        const clock::time_point end = clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) {
                // poll also wakes for a connection that was refused. SO_ERROR holds the outcome,
                // and 0 means connected.
                int err = 0;
                socklen_t len = sizeof err;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    ::close(fd);
    return connected;
}

bool CanConnect(const QString& host, std::int32_t port) {
    QString h = trimBlanks(host);
    // IcmpPing returns -1 for a bad address as well. Refusing that here leaves -1 below to mean
    // that no echo could be sent.
    if (InetAddr(h) == INADDR_NONE) return false;
    icmpecho::EchoReply reply;
    std::int32_t status = IcmpPing(h, QString::fromLatin1(kEchoPayload), reply);
    if (status == -1) {
        // No echo could be made at all (no ping socket permission, no raw
        // socket privilege): that says nothing about the server.
        modTrace::Trace("CanConnect: no ICMP echo could be sent to " + h +
                        ", the server is taken as answering; TCP test of port " + QString::number(port));
    } else if (!IcmpStatusText(status).contains(QStringLiteral("success"))) {
        return false;
    }
    return TcpConnectTest(host, port);
}

QString GetLocalIP() {
    // The PC's addresses in adapter order, the loopback adapter last: what
    // the local host-name lookup lists on Windows.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        QString loopback;
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test must come before
            // the family is read.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
            auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            QString text = dotted(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4);
            if (a->ifa_flags & IFF_LOOPBACK) {
                // The first loopback address is kept back and returned if no other interface that
                // is up has an IPv4 address.
                if (loopback.isEmpty()) loopback = text;
                continue;
            }
            ::freeifaddrs(list);
            return text;
        }
        ::freeifaddrs(list);
        if (!loopback.isEmpty()) return loopback;
    }
    // Reached when getifaddrs fails or lists no usable IPv4 address. The zeroed buffer is one byte
    // longer than the length passed, so the name is terminated even when it is cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return {};
    auto* in = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    QString text = dotted(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4);
    ::freeaddrinfo(res);
    return text;
}

}  // namespace modIpMac
