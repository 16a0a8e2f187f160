/*
 * Sends ICMP echo requests and matches what comes back to the request that caused it. Send puts
 * each request under a ticket and a sequence number; Wait drains the shared socket, which may
 * finish other tickets too, and Result and Close then collect and release one. The socket opens
 * with the first Send and closes with the last ticket, so each ticket needs its Close. SendEcho
 * runs that whole sequence for one blocking request, through the service that Echo picks.
 */
#include "service/foundation/net_icmp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>

namespace icmpecho {

namespace {

// The Internet checksum: 16-bit big-endian words are added, the carries folded back in and the
// result inverted. The header 08 00 00 00 00 01 00 01 sums to 0x0802 and gives 0xF7FD.
std::uint16_t checksum(const std::uint8_t* p, size_t n) {
    std::uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The status of an ICMP error message, by type and code.
std::uint32_t errorStatus(int type, int code) {
    switch (type) {
        case ICMP_DEST_UNREACH:
            switch (code) {
                case ICMP_NET_UNREACH: case ICMP_NET_UNKNOWN: case ICMP_NET_ANO: case ICMP_NET_UNR_TOS:
                    return IP_DEST_NET_UNREACHABLE;
                case ICMP_PROT_UNREACH: return IP_DEST_PROT_UNREACHABLE;
                case ICMP_PORT_UNREACH: return IP_DEST_PORT_UNREACHABLE;
                case ICMP_FRAG_NEEDED: return IP_PACKET_TOO_BIG;
                case ICMP_SR_FAILED: return IP_BAD_ROUTE;
                // Other unreachable codes, such as those for a host or a filter, all count as the
                // host being unreachable.
                default: return IP_DEST_HOST_UNREACHABLE;
            }
        case ICMP_TIME_EXCEEDED:
            return code == ICMP_EXC_FRAGTIME ? IP_TTL_EXPIRED_REASSEM : IP_TTL_EXPIRED_TRANSIT;
        case ICMP_PARAMETERPROB: return IP_PARAM_PROBLEM;
        case ICMP_SOURCE_QUENCH: return IP_SOURCE_QUENCH;
        default: return IP_GENERAL_FAILURE;
    }
}

// A datagram socket is tried first because it needs no raw-socket right. The two kinds deliver
// different data, so `raw` decides how packets are read; if both fail, errno is that of the raw
// attempt.
int openIcmpSocket(bool& raw) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    raw = false;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        raw = true;
    }
    return fd;
}

class SocketEchoService : public EchoService {
public:
    ~SocketEchoService() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // The count wraps after about 49.7 days. Unsigned differences stay right across the wrap: from
    // 0xFFFFFFF0 to 0x10 is 32 ms.
    std::uint32_t NowMs() override {
        using namespace std::chrono;
        return static_cast<std::uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    int Send(std::uint32_t address, const QByteArray& payload, std::uint32_t timeoutMs) override {
        if (fd_ < 0 && !open()) return 0;
        // After 65535 the sequence starts again at 0, so numbers still held by an open ticket are
        // passed over.
        std::uint16_t seq = nextSeq_++;
        while (bySeq_.count(seq)) seq = nextSeq_++;
        // The vector starts zeroed, which the checksum needs: its own two bytes must count as 0
        // while it is computed.
        std::vector<std::uint8_t> packet(8 + static_cast<size_t>(payload.size()));
        packet[0] = ICMP_ECHO;
        packet[1] = 0;
        // On a datagram socket Linux puts its own identifier in place of this one, so there
        // replies are matched by sequence alone.
        packet[4] = static_cast<std::uint8_t>(id_ >> 8);
        packet[5] = static_cast<std::uint8_t>(id_);
        packet[6] = static_cast<std::uint8_t>(seq >> 8);
        packet[7] = static_cast<std::uint8_t>(seq);
        if (!payload.isEmpty()) std::memcpy(packet.data() + 8, payload.constData(), static_cast<size_t>(payload.size()));
        std::uint16_t sum = checksum(packet.data(), packet.size());
        packet[2] = static_cast<std::uint8_t>(sum >> 8);
        packet[3] = static_cast<std::uint8_t>(sum);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        ssize_t n = ::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                             sizeof to);
        if (n != static_cast<ssize_t>(packet.size())) {
            // With no ticket waiting the socket is dropped, and the next Send opens a new one;
            // otherwise the other tickets still need it.
            if (tickets_.empty()) closeSocket();
            return 0;
        }
        int ticket = nextTicket_++;
        Pending& p = tickets_[ticket];
        p.seq = seq;
        p.sentAt = NowMs();
        p.timeout = timeoutMs;
        bySeq_[seq] = ticket;
        return ticket;
    }

    // Returns 1 when the ticket is finished, also by error or timeout, 0 when waitMs ran out
    // first, and -1 for an unknown ticket or a failed socket.
    int Wait(int ticket, std::uint32_t waitMs) override {
        auto it = tickets_.find(ticket);
        if (it == tickets_.end()) return -1;
        std::uint32_t start = NowMs();
        for (;;) {
            if (it->second.done) return 1;
            // Reading comes before the timeout test, so a reply already in the socket still
            // counts.
            if (!drain()) return -1;
            Pending& p = it->second;
            if (p.done) return 1;
            std::uint32_t now = NowMs();
            std::uint32_t age = now - p.sentAt;
            if (age >= p.timeout) {
                finish(p, IP_REQ_TIMED_OUT);
                return 1;
            }
            std::uint32_t waited = now - start;
            if (waited >= waitMs) return 0;
            // Sleeps to the nearer limit: with 800 ms of waiting and 200 ms of timeout left it
            // polls for 200. Neither difference can go below zero after the two tests above.
            std::uint32_t slice = std::min(waitMs - waited, p.timeout - age);
            pollfd pfd{fd_, POLLIN, 0};
            int r = ::poll(&pfd, 1, static_cast<int>(slice));
            if (r < 0 && errno != EINTR) return -1;
        }
    }

    EchoReply Result(int ticket) override {
        auto it = tickets_.find(ticket);
        return it == tickets_.end() ? EchoReply{} : it->second.reply;
    }

    void Close(int ticket) override {
        auto it = tickets_.find(ticket);
        if (it == tickets_.end()) return;
        auto s = bySeq_.find(it->second.seq);
        // Once the sequence is forgotten, a late reply finds no ticket and is ignored.
        if (s != bySeq_.end() && s->second == ticket) bySeq_.erase(s);
        tickets_.erase(it);
        if (tickets_.empty()) closeSocket();
    }

private:
    struct Pending {
        std::uint16_t seq = 0;
        std::uint32_t sentAt = 0;
        std::uint32_t timeout = 0;
        bool done = false;
        EchoReply reply;
    };

    bool open() {
        fd_ = openIcmpSocket(raw_);
        if (fd_ < 0) return false;
        int on = 1;
        // A datagram socket delivers no IP header, so TTL and TOS are requested as control
        // messages, and IP_RECVERR makes ICMP errors readable from the error queue.
        if (!raw_) {
            ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
            ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
            ::setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
        }
        std::random_device rd;
        // A raw socket also sees the replies to other programs; the random identifier tells ours
        // apart.
        id_ = static_cast<std::uint16_t>(rd());
        return true;
    }

    void closeSocket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void finish(Pending& p, std::uint32_t status) {
        p.done = true;
        p.reply.status = status;
        p.reply.roundTripTime = NowMs() - p.sentAt;
    }

    Pending* bySequence(std::uint16_t seq) {
        auto s = bySeq_.find(seq);
        if (s == bySeq_.end()) return nullptr;
        // Send and Close keep both maps in step, so this lookup does not create an entry. A
        // finished ticket gives null, so a duplicate reply cannot change its result.
        Pending& p = tickets_[s->second];
        return p.done ? nullptr : &p;
    }

    void answered(Pending& p, std::uint32_t from, const std::uint8_t* data, size_t size, int ttl, int tos) {
        finish(p, IP_SUCCESS);
        p.reply.address = from;
        size_t n = std::min(size, sizeof p.reply.data);
        if (n) std::memcpy(p.reply.data, data, n);
        // The full size is recorded even when the copy was cut to the room in reply.data, so a
        // reader must limit itself to that room.
        p.reply.dataSize = static_cast<std::uint16_t>(size);
        p.reply.ttl = static_cast<std::uint8_t>(ttl);
        p.reply.tos = static_cast<std::uint8_t>(tos);
    }

    // Reads everything the socket holds; false when reading failed.
    bool drain() {
        if (fd_ < 0) return false;
        std::uint8_t buf[2048];
        char control[512];
        // The first round empties the normal queue, the second the error queue, which is used for
        // datagram sockets only.
        for (int round = 0; round < 2; ++round) {
            int flags = MSG_DONTWAIT | (round == 1 ? MSG_ERRQUEUE : 0);
            if (round == 1 && raw_) break;
            for (;;) {
                sockaddr_in from{};
                iovec iov{buf, sizeof buf};
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                ssize_t n = ::recvmsg(fd_, &msg, flags);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    if (errno == EINTR) continue;
                    // A pending socket error surfaced on the normal queue:
                    // the error queue holds its details.
                    if (round == 0) break;
                    return false;
                }
                if (raw_) readRaw(buf, static_cast<size_t>(n), from.sin_addr.s_addr);
                else if (round == 0) readDgram(buf, static_cast<size_t>(n), msg, from.sin_addr.s_addr);
                else readError(buf, static_cast<size_t>(n), msg);
            }
        }
        return true;
    }

    void readDgram(const std::uint8_t* b, size_t n, msghdr& msg, std::uint32_t from) {
        // The data begins at the ICMP header here, with the sequence in bytes 6 and 7.
        if (n < 8 || b[0] != ICMP_ECHOREPLY) return;
        Pending* p = bySequence(static_cast<std::uint16_t>(b[6] << 8 | b[7]));
        if (!p) return;
        int ttl = 0, tos = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP) continue;
            // Linux delivers the TTL as an int but the TOS as a single byte, hence the two ways of
            // reading.
            if (c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            if (c->cmsg_type == IP_TOS) tos = *CMSG_DATA(c);
        }
        answered(*p, from, b + 8, n - 8, ttl, tos);
    }

    void readError(const std::uint8_t* b, size_t n, msghdr& msg) {
        // The error queue gives back the request that failed.
        if (n < 8) return;
        Pending* p = bySequence(static_cast<std::uint16_t>(b[6] << 8 | b[7]));
        if (!p) return;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err ee;
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            std::uint32_t status = IP_GENERAL_FAILURE;
            // Type and code have a meaning only when an ICMP message caused the error; local
            // failures are judged by their errno.
            if (ee.ee_origin == SO_EE_ORIGIN_ICMP) status = errorStatus(ee.ee_type, ee.ee_code);
            else if (ee.ee_errno == ENETUNREACH) status = IP_DEST_NET_UNREACHABLE;
            else if (ee.ee_errno == EHOSTUNREACH) status = IP_DEST_HOST_UNREACHABLE;
            finish(*p, status);
            auto* offender = reinterpret_cast<sockaddr_in*>(SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))));
            // The family is AF_INET only when a reporting host is known; otherwise the address
            // stays as it was.
            if (offender->sin_family == AF_INET) p->reply.address = offender->sin_addr.s_addr;
            return;
        }
    }

    void readRaw(const std::uint8_t* b, size_t n, std::uint32_t from) {
        if (n < 20) return;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, the shortest valid
        // header.
        size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
        if (ihl < 20 || n < ihl + 8) return;
        int ttl = b[8], tos = b[1];
        const std::uint8_t* m = b + ihl;
        size_t mn = n - ihl;
        std::uint16_t id = static_cast<std::uint16_t>(m[4] << 8 | m[5]);
        if (m[0] == ICMP_ECHOREPLY) {
            if (id != id_) return;
            Pending* p = bySequence(static_cast<std::uint16_t>(m[6] << 8 | m[7]));
            if (p) answered(*p, from, m + 8, mn - 8, ttl, tos);
            return;
        }
        if (m[0] == ICMP_ECHO) return;  // our own request seen on the loopback
        // An error carries the failed datagram's IP header and first 8 bytes.
        if (mn < 8 + 20) return;
        const std::uint8_t* inner = m + 8;
        size_t innerIhl = static_cast<size_t>(inner[0] & 0x0F) * 4;
        // The length is tested again with the real inner header, which options can make longer
        // than 20 bytes, so that the 8 bytes read from `req` exist.
        if (innerIhl < 20 || mn < 8 + innerIhl + 8 || inner[9] != IPPROTO_ICMP) return;
        const std::uint8_t* req = inner + innerIhl;
        if (req[0] != ICMP_ECHO || static_cast<std::uint16_t>(req[4] << 8 | req[5]) != id_) return;
        Pending* p = bySequence(static_cast<std::uint16_t>(req[6] << 8 | req[7]));
        if (!p) return;
        finish(*p, errorStatus(m[0], m[1]));
        // This is the host that reported the error, often a router on the way and not the target.
        p->reply.address = from;
    }

    int fd_ = -1;
    bool raw_ = false;
    std::uint16_t id_ = 0;
    std::uint16_t nextSeq_ = 1;
    int nextTicket_ = 1;
    std::map<int, Pending> tickets_;
    std::unordered_map<std::uint16_t, int> bySeq_;
};

EchoService* testService = nullptr;

}  // namespace

EchoService& Echo() {
    static SocketEchoService socketService;
    return testService ? *testService : socketService;
}

void SetEchoServiceForTests(EchoService* service) { testService = service; }

bool EchoPermitted(QString* why) {
    bool raw = false;
    int fd = openIcmpSocket(raw);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // errno still holds the failure of the last socket call, as nothing between changes it.
    if (why) {
        *why = QStringLiteral("no ICMP socket may be opened here (%1): neither a datagram ICMP socket "
                              "(net.ipv4.ping_group_range) nor a raw one (CAP_NET_RAW)")
                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    return false;
}

// Returns the reply's status, or -1 when the request could not be sent or waited for; `reply` is
// then left unchanged.
std::int32_t SendEcho(std::uint32_t address, const QByteArray& payload, EchoReply& reply, std::uint32_t timeoutMs) {
    EchoService& s = Echo();
    int ticket = s.Send(address, payload, timeoutMs);
    if (ticket == 0) return -1;
    int r = 0;
    // A 0 means the ticket is still open, so waiting goes on until a reply, its timeout or a
    // failure.
    while ((r = s.Wait(ticket, timeoutMs)) == 0) {
    }
    if (r < 0) {
        s.Close(ticket);
        return -1;
    }
    reply = s.Result(ticket);
    s.Close(ticket);
    return static_cast<std::int32_t>(reply.status);
}

}  // namespace icmpecho
