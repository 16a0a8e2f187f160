// Who is at the other end of a loopback connection: the user that owns the
// peer's socket, read from the kernel's socket table (sock_diag over
// netlink; /proc/net/tcp and tcp6 where netlink cannot be used). The client
// port takes only the connections of the user the service runs as; a
// socket whose process has closed it is owned by nobody.
#pragma once

#include <QByteArray>
#include <cstdint>

#include "platform/winsock/winsock.h"

namespace PeerOwner {

// What the kernel's table says of the socket whose own address is `peer`
// and whose remote address is `local` (both IPv4, network order; an IPv6
// socket connected through a v4-mapped address counts).
struct Owner {
    enum Kind {
        Found,    // a live socket of a process: `uid` owns it
        Gone,     // its process has closed it (no inode, or what stays in TIME_WAIT)
        Unknown,  // no such socket in the table, or the table cannot be read
    } kind = Unknown;
    std::uint32_t uid = 0;
};
Owner OfLoopbackPeer(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer);

// The two readings on their own (Unavailable: this reading cannot be made).
enum class Lookup { Found, Gone, NotFound, Unavailable };
Lookup FromSockDiag(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer, std::uint32_t* uid);
Lookup FromProcTables(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer, std::uint32_t* uid);
// The entry of one /proc/net/tcp (v6 false) or tcp6 table: Found with its
// uid, Gone, or NotFound.
Lookup InProcTable(const QByteArray& table, bool v6, const plat::ws::SockAddrIn& local,
                   const plat::ws::SockAddrIn& peer, std::uint32_t* uid);

}  // namespace PeerOwner
