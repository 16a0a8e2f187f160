// The ICMP echo service under the network probes and the pinger: what the
// Windows ICMP helper library gave (open a handle, send an echo,
// wait for its completion, read the reply record).
//
// On Linux the echo goes through an unprivileged datagram ICMP socket
// (net.ipv4.ping_group_range), else through a raw ICMP socket where the
// process may open one. Echoes complete with an answer, an ICMP error or
// their own time-out (status 11010), like the asynchronous echo on
// Windows.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace icmpecho {

// IP status numbers of an echo.
enum Status : std::uint32_t {
    IP_SUCCESS = 0,
    IP_BUF_TOO_SMALL = 11001,
    IP_DEST_NET_UNREACHABLE = 11002,
    IP_DEST_HOST_UNREACHABLE = 11003,
    IP_DEST_PROT_UNREACHABLE = 11004,
    IP_DEST_PORT_UNREACHABLE = 11005,
    IP_NO_RESOURCES = 11006,
    IP_BAD_OPTION = 11007,
    IP_HW_ERROR = 11008,
    IP_PACKET_TOO_BIG = 11009,
    IP_REQ_TIMED_OUT = 11010,
    IP_BAD_REQ = 11011,
    IP_BAD_ROUTE = 11012,
    IP_TTL_EXPIRED_TRANSIT = 11013,
    IP_TTL_EXPIRED_REASSEM = 11014,
    IP_PARAM_PROBLEM = 11015,
    IP_SOURCE_QUENCH = 11016,
    IP_GENERAL_FAILURE = 11050,
};

#pragma pack(push, 1)
// The echo reply record, 278 bytes.
struct EchoReply {
    std::uint32_t address = 0;        // replying address, network byte order
    std::uint32_t status = 0;
    std::uint32_t roundTripTime = 0;  // ms
    std::uint16_t dataSize = 0;
    std::uint16_t reserved = 0;
    std::uint32_t dataAddress = 0;    // no addresses cross here: always 0
    std::uint8_t ttl = 0;
    std::uint8_t tos = 0;
    std::uint8_t flags = 0;
    std::uint8_t optionsSize = 0;
    std::uint32_t optionsData = 0;
    std::uint8_t data[250] = {};
};
#pragma pack(pop)
static_assert(sizeof(EchoReply) == 278, "the reply record is 278 bytes");

// An ICMP echo service. One UI thread uses it.
class EchoService {
public:
    virtual ~EchoService() = default;
    // The millisecond clock the echo time-outs run on.
    virtual std::uint32_t NowMs() = 0;
    // Sends one echo request to `address` (network byte order). Returns a
    // ticket > 0, or 0 when no ICMP socket can be opened or the request
    // cannot be sent.
    virtual int Send(std::uint32_t address, const QByteArray& payload, std::uint32_t timeoutMs) = 0;
    // Waits up to `waitMs` for the echo to complete: 1 completed (answer,
    // ICMP error or time-out), 0 still open, -1 the wait failed.
    virtual int Wait(int ticket, std::uint32_t waitMs) = 0;
    // The reply record of a completed echo.
    virtual EchoReply Result(int ticket) = 0;
    // Forgets the ticket (a late answer is dropped).
    virtual void Close(int ticket) = 0;
};

// The service in use: the socket service unless a test set another.
EchoService& Echo();
void SetEchoServiceForTests(EchoService* service);

// Whether this process may send ICMP echoes at all (for tests to skip with
// a clear message).
bool EchoPermitted(QString* why = nullptr);

// One synchronous echo (send, wait up to the time-out, close). The reply's
// status, or -1 when the echo cannot be sent.
std::int32_t SendEcho(std::uint32_t address, const QByteArray& payload, EchoReply& reply,
                      std::uint32_t timeoutMs);

}  // namespace icmpecho
