// modIpMac: network probes for the SIP adapter: can a server be reached (an
// ICMP echo, then a TCP connection) and which IPv4 address this PC has.
#pragma once

#include <QString>
#include <cstdint>

#include "service/foundation/net_icmp.h"

namespace modIpMac {

// The payload of the probes' echo.
inline constexpr char kEchoPayload[] = "probes";
// How long an echo of the probes waits for its answer.
inline constexpr std::uint32_t kEchoTimeoutMs = 50;

// How long a TCP connection test waits for the connection.
inline constexpr int kConnectTimeoutMs = 3000;

// True when the host answers one ICMP echo and a TCP connection to host and
// port can then be made. An echo that cannot be sent at all (no permission
// for ICMP sockets) is traced and counts as answered.
bool CanConnect(const QString& host, std::int32_t port);
// The PC's first IPv4 address as dotted decimal text; the empty text when
// there is none.
QString GetLocalIP();
// True when one ICMP echo to the host (dotted IPv4 text) succeeds.
bool PingHost(const QString& host);
// The IP status of one echo; -1 when the host text is no IPv4 address or the
// echo cannot be sent.
std::int32_t IcmpPing(const QString& host, const QString& payload, icmpecho::EchoReply& reply);
QString IcmpStatusText(std::int32_t status);
// True when a TCP connection to host and port succeeds within
// kConnectTimeoutMs.
bool TcpConnectTest(const QString& host, std::int32_t port);

// The dotted-address conversion: the address in network byte order, or
// all bits set for a text that is no address.
std::uint32_t InetAddr(const QString& host);

}  // namespace modIpMac
