#include "service/client_server/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QList>
#include <cerrno>
#include <cstring>

namespace PeerOwner {
namespace {

constexpr int kTimeWait = 6;  // the kernel's TCP_TIME_WAIT

// The four 32-bit words of an address as the kernel keeps them: an IPv4
// address in the first (AF_INET) or v4-mapped in the last (AF_INET6).
void words(std::uint32_t address, bool v6, std::uint32_t out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    if (!v6) {
        out[0] = address;
        return;
    }
    out[2] = htonl(0xFFFF);
    out[3] = address;
}

// The netlink socket of the lookups, made at the first and kept: a lookup
// needs no descriptor of its own, so it works when they have run out (the
// accepted connection may have taken the last one).
int diagSocket() {
    static const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd;
}

// The kernel's answer about the socket asked for: only an entry of exactly
// that connection, in the family asked, tells anything. A socket without an
// inode has no file in any process (its owner closed it; the kernel reports
// uid 0 for it), and one in TIME_WAIT is what stays of a closed one.
Lookup ownerOf(const inet_diag_msg& m, const inet_diag_req_v2& asked, std::uint32_t* uid) {
    if (m.idiag_family != asked.sdiag_family || m.id.idiag_sport != asked.id.idiag_sport ||
        m.id.idiag_dport != asked.id.idiag_dport ||
        std::memcmp(m.id.idiag_src, asked.id.idiag_src, sizeof m.id.idiag_src) != 0 ||
        std::memcmp(m.id.idiag_dst, asked.id.idiag_dst, sizeof m.id.idiag_dst) != 0)
        return Lookup::NotFound;
    if (m.idiag_state == kTimeWait || m.idiag_inode == 0) return Lookup::Gone;
    *uid = m.idiag_uid;
    return Lookup::Found;
}

// Asks the kernel for the one socket (exact lookup, not a dump).
Lookup askSockDiag(int family, const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer,
                   std::uint32_t* uid) {
    const int fd = diagSocket();
    if (fd < 0) return Lookup::Unavailable;
    static std::uint32_t sequence = 0;
    const std::uint32_t seq = ++sequence;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = seq;
    ask.req.sdiag_family = static_cast<std::uint8_t>(family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    // The peer's socket: its own end is the peer's address, its remote end ours.
    ask.req.id.idiag_sport = peer.port;
    ask.req.id.idiag_dport = local.port;
    words(peer.address, family == AF_INET6, ask.req.id.idiag_src);
    words(local.address, family == AF_INET6, ask.req.id.idiag_dst);
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::Unavailable;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
        alignas(nlmsghdr) char reply[8192];
        // The kernel answers an exact lookup before sendto returns; an
        // answer to an earlier question is passed over.
        bool answered = false;
        for (int tries = 0; tries < 4 && !answered; ++tries) {
            ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
            if (n <= 0) break;
            auto* h = reinterpret_cast<nlmsghdr*>(reply);
            int left = static_cast<int>(n);
            for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != seq) continue;
                answered = true;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    result = e->error == -ENOENT ? Lookup::NotFound : Lookup::Unavailable;
                    break;
                }
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    result = ownerOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)), ask.req, uid);
                    break;
                }
            }
        }
    }
    return result;
}

// "0100007F:8A2E": the address words as the kernel prints them (each 32-bit
// word in the machine's order) and the port in host order.
bool parseEnd(const QByteArray& text, int wordCount, std::uint32_t out[4], std::uint16_t* port) {
    int colon = text.indexOf(':');
    if (colon != wordCount * 8) return false;
    bool ok = true;
    for (int w = 0; w < wordCount && ok; ++w) out[w] = text.mid(w * 8, 8).toUInt(&ok, 16);
    if (!ok) return false;
    unsigned p = text.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || p > 0xFFFF) return false;
    *port = static_cast<std::uint16_t>(p);
    return true;
}

}  // namespace

Lookup FromSockDiag(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer, std::uint32_t* uid) {
    Lookup r = askSockDiag(AF_INET, local, peer, uid);
    if (r != Lookup::NotFound) return r;
    return askSockDiag(AF_INET6, local, peer, uid);
}

Lookup InProcTable(const QByteArray& table, bool v6, const plat::ws::SockAddrIn& local,
                   const plat::ws::SockAddrIn& peer, std::uint32_t* uid) {
    const int n = v6 ? 4 : 1;
    std::uint32_t wantOwn[4], wantRemote[4];
    words(peer.address, v6, wantOwn);
    words(local.address, v6, wantRemote);
    const std::uint16_t ownPort = ntohs(peer.port), remotePort = ntohs(local.port);
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype k = 1; k < lines.size(); ++k) {  // the first line names the columns
        const QList<QByteArray> f = lines[k].simplified().split(' ');
        if (f.size() < 10) continue;
        std::uint32_t own[4] = {}, remote[4] = {};
        std::uint16_t op = 0, rp = 0;
        if (!parseEnd(f[1], n, own, &op) || !parseEnd(f[2], n, remote, &rp)) continue;
        if (op != ownPort || rp != remotePort || std::memcmp(own, wantOwn, sizeof own) != 0 ||
            std::memcmp(remote, wantRemote, sizeof remote) != 0)
            continue;
        bool stateOk = false, uidOk = false, inodeOk = false;
        const int state = f[3].toInt(&stateOk, 16);
        const std::uint32_t owner = f[7].toUInt(&uidOk);
        const qulonglong inode = f[9].toULongLong(&inodeOk);
        if (!stateOk || !uidOk || !inodeOk) continue;
        if (state == kTimeWait || inode == 0) return Lookup::Gone;
        *uid = owner;
        return Lookup::Found;
    }
    return Lookup::NotFound;
}

Lookup FromProcTables(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer, std::uint32_t* uid) {
    bool read = false;
    for (bool v6 : {false, true}) {
        QFile f(v6 ? QStringLiteral("/proc/net/tcp6") : QStringLiteral("/proc/net/tcp"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        read = true;
        const Lookup r = InProcTable(f.readAll(), v6, local, peer, uid);
        if (r != Lookup::NotFound) return r;
    }
    return read ? Lookup::NotFound : Lookup::Unavailable;
}

Owner OfLoopbackPeer(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer) {
    Owner o;
    Lookup r = FromSockDiag(local, peer, &o.uid);
    if (r == Lookup::Unavailable) r = FromProcTables(local, peer, &o.uid);
    o.kind = r == Lookup::Found ? Owner::Found : r == Lookup::Gone ? Owner::Gone : Owner::Unknown;
    return o;
}

}  // namespace PeerOwner
