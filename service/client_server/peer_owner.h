// Who is at the other end of a loopback connection: the user that owns the
// peer's socket, read from the kernel's socket table (sock_diag over
// netlink; /proc/net/tcp and tcp6 where netlink cannot be used). The client
// port takes only the connections of the user the service runs as.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>

#include "platform/winsock/winsock.h"

namespace PeerOwner {

// The uid owning the socket whose own address is `peer` and whose remote
// address is `local` (both IPv4, network order; an IPv6 socket connected
// through a v4-mapped address counts). Nothing when the table holds no such
// live socket (the peer has gone; what stays in TIME_WAIT owns nothing) or
// cannot be read.
std::optional<std::uint32_t> OfLoopbackPeer(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer);

// The two readings on their own.
enum class Lookup { Found, NotFound, Unavailable };
Lookup FromSockDiag(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer, std::uint32_t* uid);
Lookup FromProcTables(const plat::ws::SockAddrIn& local, const plat::ws::SockAddrIn& peer, std::uint32_t* uid);
// The uid in the text of one /proc/net/tcp (v6 false) or tcp6 table.
std::optional<std::uint32_t> InProcTable(const QByteArray& table, bool v6, const plat::ws::SockAddrIn& local,
                                         const plat::ws::SockAddrIn& peer);

}  // namespace PeerOwner
