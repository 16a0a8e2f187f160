// The owner of a loopback connection's other end, from the kernel's socket
// table: both readings against live connections, and the text of the
// /proc tables.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/client_server/peer_owner.h"
#include "service/client_server/peer_refusals.h"
#include "tests/support/loopback.h"

namespace {

plat::ws::SockAddrIn End(const char* address, int port) {
    plat::ws::SockAddrIn a;
    a.address = ::inet_addr(address);
    a.port = htons(static_cast<std::uint16_t>(port));
    return a;
}

plat::ws::SockAddrIn Native(const sockaddr_in& n) {
    plat::ws::SockAddrIn a;
    a.address = n.sin_addr.s_addr;
    a.port = n.sin_port;
    return a;
}

// The service's end 127.0.0.1:30358 (hex 7696) and a client at
// 127.0.0.1:40000 (hex 9C40): only the line whose own end is the client and
// whose remote end is the service tells the owner; the service's own line
// (the ends swapped) and broken lines do not. A line of those ends in
// TIME_WAIT, or without an inode (its process closed it), is an owner gone.
TEST(PeerOwnerProcTable, TheLineOfTheExactEndsNamesTheOwner) {
    using PeerOwner::Lookup;
    const auto service = End("127.0.0.1", 30358), client = End("127.0.0.1", 40000);
    const QByteArray head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const QByteArray v4 = head +
        "   0: 0100007F:7696 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     7        0 11 1\n"
        "   2: 0100007F:9C40 0100007F:7696 01 00000000:00000000 00:00000000 00000000  1000        0 12 1\n"
        "   3: 0100007F:9C4 garbage\n";
    const struct {
        const char* name;
        QByteArray table;
        bool v6;
        plat::ws::SockAddrIn local, peer;
        Lookup want;
        std::uint32_t uid;
    } cases[] = {
        {"the client's line", v4, false, service, client, Lookup::Found, 1000},
        {"the service's line", v4, false, client, service, Lookup::Found, 7},
        {"no line of those ends", v4, false, service, End("127.0.0.1", 40001), Lookup::NotFound, 0},
        {"TIME_WAIT", head + "   1: 0100007F:9C40 0100007F:7696 06 0:0 0:0 0 0 0 0 3\n", false, service, client,
         Lookup::Gone, 0},
        {"closed by its process: uid 0, no inode",
         head + "   1: 0100007F:9C40 0100007F:7696 05 00000000:00000000 00:00000000 00000000 0 0 0 1\n", false,
         service, client, Lookup::Gone, 0},
        {"an IPv6 socket on the v4-mapped addresses",
         head + "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:7696 01 "
                "00000000:00000000 00:00000000 00000000 65534        0 13 1\n",
         true, service, client, Lookup::Found, 65534},
        {"an IPv6 line read as IPv4",
         head + "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:7696 01 "
                "00000000:00000000 00:00000000 00000000 65534        0 13 1\n",
         false, service, client, Lookup::NotFound, 0},
        {"a line without its inode", head + "   2: 0100007F:9C40 0100007F:7696 01 0:0 0:0 0 1000 0\n", false,
         service, client, Lookup::NotFound, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t uid = 4242;
        EXPECT_EQ(PeerOwner::InProcTable(c.table, c.v6, c.local, c.peer, &uid), c.want);
        if (c.want == Lookup::Found) {
            EXPECT_EQ(uid, c.uid);
        }
    }
}

// A live connection on 127.0.0.1: netlink and the /proc tables both name
// this process's user as the owner of the client's end, over IPv4 and from
// an IPv6 socket on the v4-mapped address; an end nobody holds has no owner.
TEST(PeerOwnerLive, BothReadingsNameTheOwnerOfTheClientsEnd) {
    int port = testnet::FreePort();
    int listener = testnet::ListenLoopbackOnFreshPortWhenTaken(port, 8);
    ASSERT_GE(listener, 0);
    sockaddr_in at = testnet::LoopbackAddress(port);
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6 socket" : "IPv4 socket");
        int client = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = at.sin_port;
            a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xFF;
            a.sin6_addr.s6_addr[12] = 127;
            a.sin6_addr.s6_addr[15] = 1;
            ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        } else {
            ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        }
        sockaddr_in peer{}, local{};
        socklen_t len = sizeof peer;
        int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        ASSERT_GE(accepted, 0);
        len = sizeof local;
        ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &len);
        std::uint32_t uid = 12345;
        EXPECT_EQ(PeerOwner::FromSockDiag(Native(local), Native(peer), &uid), PeerOwner::Lookup::Found);
        EXPECT_EQ(uid, ::geteuid());
        uid = 12345;
        EXPECT_EQ(PeerOwner::FromProcTables(Native(local), Native(peer), &uid), PeerOwner::Lookup::Found);
        EXPECT_EQ(uid, ::geteuid());
        const PeerOwner::Owner owner = PeerOwner::OfLoopbackPeer(Native(local), Native(peer));
        EXPECT_EQ(owner.kind, PeerOwner::Owner::Found);
        EXPECT_EQ(owner.uid, ::geteuid());
        // The service's own end is not the client's.
        sockaddr_in nobody = peer;
        nobody.sin_port = htons(static_cast<std::uint16_t>(ntohs(peer.sin_port) ^ 1));
        EXPECT_EQ(PeerOwner::FromSockDiag(Native(local), Native(nobody), &uid), PeerOwner::Lookup::NotFound);
        EXPECT_EQ(PeerOwner::FromProcTables(Native(local), Native(nobody), &uid), PeerOwner::Lookup::NotFound);
        // Once the client has closed its end, nobody owns it (the kernel
        // reports it with uid 0 and no inode, then in TIME_WAIT).
        ::close(client);
        EXPECT_EQ(PeerOwner::FromSockDiag(Native(local), Native(peer), &uid), PeerOwner::Lookup::Gone);
        EXPECT_EQ(PeerOwner::FromProcTables(Native(local), Native(peer), &uid), PeerOwner::Lookup::Gone);
        EXPECT_EQ(PeerOwner::OfLoopbackPeer(Native(local), Native(peer)).kind, PeerOwner::Owner::Gone);
        ::close(accepted);
    }
    ::close(listener);
}

// The first refusal of each owner is traced; later ones are counted, and
// the count goes out at most once a minute.
TEST(PeerRefusalsTrace, FirstOfEachOwnerThenACountAMinute) {
    PeerRefusals r;
    EXPECT_EQ(r.Refused("65534", "line 65534", 1000), "line 65534");
    EXPECT_EQ(r.Refused("gone", "line gone", 1001), "line gone");
    EXPECT_EQ(r.Refused("65534", "again", 1002), "");
    for (std::uint32_t t = 1003; t < 61002; t += 7) EXPECT_EQ(r.Refused("gone", "again", t), "");
    const QString count = r.Refused("65534", "again", 61002);
    EXPECT_TRUE(count.startsWith("Sox: 8574 more connections refused in the last 60 s")) << count.toStdString();
    EXPECT_EQ(r.Refused("65534", "again", 61003), "");
    EXPECT_EQ(r.Refused("1000", "line 1000", 61004), "line 1000");
    EXPECT_EQ(r.Refused("65534", "again", 121002), "");
    EXPECT_FALSE(r.Refused("65534", "again", 121004).isEmpty());
}

}  // namespace
