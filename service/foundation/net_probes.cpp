#include "service/foundation/net_probes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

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
    if (host.size() != text.size() || text.contains('\0')) return INADDR_NONE;
    return ::inet_addr(text.constData());
}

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
        return -1;
    }
}

bool PingHost(const QString& host) {
    try {
        icmpecho::EchoReply reply;
        std::int32_t status = IcmpPing(trimBlanks(host), QString::fromLatin1(kEchoPayload), reply);
        return IcmpStatusText(status).contains(QStringLiteral("success"));
    } catch (const std::exception&) {
        return false;
    }
}

bool TcpConnectTest(const QString& host, std::int32_t port) {
    std::uint32_t address = InetAddr(host);
    if (address == INADDR_NONE || port < 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = address;
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    return r == 0;
}

bool CanConnect(const QString& host, std::int32_t port) {
    if (!PingHost(host)) return false;
    return TcpConnectTest(host, port);
}

QString GetLocalIP() {
    // The PC's addresses in adapter order, the loopback adapter last: what
    // the local host-name lookup of the original platform lists.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        QString loopback;
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
            auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            QString text = dotted(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4);
            if (a->ifa_flags & IFF_LOOPBACK) {
                if (loopback.isEmpty()) loopback = text;
                continue;
            }
            ::freeifaddrs(list);
            return text;
        }
        ::freeifaddrs(list);
        if (!loopback.isEmpty()) return loopback;
    }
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
