// The Winsock calls the service's socket engine makes, over BSD sockets.
//
// Handles are descriptors (never 0, 1 or 2). Every call sets the thread's last
// error to the Winsock number of what went wrong (WSAGetLastError). Option
// levels and numbers are the Winsock ones and are mapped at the call.
//
// Asynchronous selection: WSAAsyncSelect(s, hwnd, msg, events) makes the
// library post `msg` to `hwnd` with wParam = the handle and lParam = event in
// the low word, Winsock error in the high word. As on Windows an
// event is posted once and then again only after the call that re-enables it:
//   FD_READ   re-enabled by recv
//   FD_WRITE  posted when the connection is made (or selected while it is
//             writable), re-enabled by a send that would block
//   FD_ACCEPT re-enabled by accept; an accept that finds no descriptor free
//             (EMFILE and the like) pauses it instead, until a socket of the
//             library is closed or a quarter of a second has passed
//   FD_READ   also reports the end of the stream, once (recv then gives 0)
//   FD_CLOSE  posted once: after the end of the stream has been read, or at
//             once when the socket's own sending side is shut down or FD_READ
//             is not selected; at once with the error in the high word for a
//             reset connection
//   FD_CONNECT once, when a non-blocking connect ends
// Calling WSAAsyncSelect again re-enables every selected event and posts what
// is due at once. Selecting puts the socket into non-blocking mode. Accepted
// sockets take the listener's window, message and events.
//
// Calls that re-enable an event (WSAAsyncSelect, recv, send, accept) look at
// the socket at once and post what is due themselves, after what was due on
// other sockets before. An established connection whose own calls already
// tell its readiness is not looked at: writable since it was last seen so
// and no send would block or took only part, nothing left to read since a
// recv took less than it asked for. Its write-ready is posted by the call;
// data that arrived after that recv is reported by the watch below, as any
// that comes later. Readiness that comes later is watched by a thread of
// the library, or by the UI thread's own loop (SetLoopPolling), which needs
// no hop through another thread. Deterministic tests poll by hand instead
// (SetManualPolling): then nothing is posted but by PollEvents. Each posted
// event carries the socket's serial number in the message record; IsStaleEvent
// tells a receiver that the event belongs to a socket that has been closed
// since (its handle may already be in use again).
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/winmsg.h"

namespace plat::ws {

using SOCKET = std::int32_t;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;
constexpr std::uint32_t INADDR_NONE_ = 0xFFFFFFFFu;

constexpr int kAF_INET = 2;
constexpr int kSOCK_STREAM = 1;
constexpr int kIPPROTO_TCP = 6;

// Option levels and numbers (Winsock values).
constexpr int kSOL_SOCKET = 0xFFFF;
constexpr int kSO_DEBUG = 0x0001;
constexpr int kSO_ACCEPTCONN = 0x0002;
constexpr int kSO_REUSEADDR = 0x0004;
constexpr int kSO_KEEPALIVE = 0x0008;
constexpr int kSO_DONTROUTE = 0x0010;
constexpr int kSO_BROADCAST = 0x0020;
constexpr int kSO_LINGER = 0x0080;
constexpr int kSO_OOBINLINE = 0x0100;
constexpr int kSO_SNDBUF = 0x1001;
constexpr int kSO_RCVBUF = 0x1002;
constexpr int kSO_SNDLOWAT = 0x1003;
constexpr int kSO_RCVLOWAT = 0x1004;
constexpr int kSO_SNDTIMEO = 0x1005;
constexpr int kSO_RCVTIMEO = 0x1006;
constexpr int kSO_ERROR = 0x1007;
constexpr int kSO_TYPE = 0x1008;
constexpr int kTCP_NODELAY = 0x0001;

// The listen backlog that asks for the system's largest (the kernel takes
// net.core.somaxconn).
constexpr int SOMAXCONN_ = 0x7fffffff;

constexpr int kSD_RECEIVE = 0;
constexpr int kSD_SEND = 1;
constexpr int kSD_BOTH = 2;

constexpr int kMSG_OOB = 1;
constexpr int kMSG_PEEK = 2;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

// Winsock error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;

// The IPv4 socket address as Windows lays it out (16 bytes).
struct SockAddrIn {
    std::int16_t family = kAF_INET;
    std::uint16_t port = 0;     // network order
    std::uint32_t address = 0;  // network order
    std::uint8_t zero[8] = {};
};
static_assert(sizeof(SockAddrIn) == 16);

struct WSAData {
    std::uint16_t version = 0;
    std::uint16_t highVersion = 0;
    std::string description;
    std::string systemStatus;
};

// Version: low byte major, high byte minor. Returns 0 or the error number.
int WSAStartup(std::uint16_t version, WSAData* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const SockAddrIn& address);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, SockAddrIn* peer);
int connect(SOCKET s, const SockAddrIn& address);
int recv(SOCKET s, void* buffer, int length, int flags);
int send(SOCKET s, const void* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
// Options travel as one 32-bit value; SO_LINGER packs on/off in the low and
// the seconds in the high 16 bits, SO_ERROR reads a Winsock number.
int getsockopt(SOCKET s, int level, int option, std::int32_t* value);
int setsockopt(SOCKET s, int level, int option, std::int32_t value);
int getsockname(SOCKET s, SockAddrIn* address);
int WSAAsyncSelect(SOCKET s, plat::HWND hwnd, std::uint32_t message, long events);
// WSAPoll: waits at most `timeoutMs` (0: not at all, -1: for ever) until one
// of the sockets is ready for what it asks; the number ready, 0 at the
// limit, SOCKET_ERROR on failure. A recv would not block once POLLRDNORM_
// (data or the end of the stream), POLLHUP_ or POLLERR_ is reported.
constexpr short POLLRDNORM_ = 0x0100;
constexpr short POLLWRNORM_ = 0x0010;
constexpr short POLLERR_ = 0x0001;
constexpr short POLLHUP_ = 0x0002;
constexpr short POLLNVAL_ = 0x0004;
struct WSAPOLLFD {
    SOCKET fd = INVALID_SOCKET;
    short events = 0;
    short revents = 0;
};
int WSAPoll(WSAPOLLFD* fds, unsigned count, int timeoutMs);
int gethostname(char* name, int length);

// Dotted IPv4 text (also the short forms a.b.c, a.b, a and octal or hex
// parts) to an address in network order; INADDR_NONE_ when it does not parse.
std::uint32_t inet_addr(const char* text);
std::string inet_ntoa(std::uint32_t address);
// Byte order (htons, ntohs, htonl, ntohl).
std::uint16_t Htons(std::uint16_t v);
std::uint16_t Ntohs(std::uint16_t v);
std::uint32_t Htonl(std::uint32_t v);
std::uint32_t Ntohl(std::uint32_t v);

// The Winsock number of a POSIX errno value.
int ErrorFromErrno(int err);

// True for an event message of a socket that has been closed since it was
// posted. Messages not posted by this library are never stale.
bool IsStaleEvent(const plat::Msg& m);

// What the library knows of a socket's readiness from its own calls and the
// readiness it has seen, without looking at it (bits; 0 when unknown or not
// a socket of the library):
//   kKnownReadable  readiness to read seen and no recv since (a recv would
//                   not block, unless someone else reads the descriptor)
//   kKnownDrained   the last recv took less than it asked for and no
//                   readiness to read was seen since
//   kKnownWritable  seen writable and no send since would block or took only part
constexpr int kKnownReadable = 1;
constexpr int kKnownDrained = 2;
constexpr int kKnownWritable = 4;
int KnownReadiness(SOCKET s);

// Manual polling (tests): no watcher thread; PollEvents waits at most
// `timeoutMs` for events and posts what is due. Returns the number posted.
// SetManualPolling(false) goes back to the watcher thread.
void SetManualPolling(bool manual);
int PollEvents(int timeoutMs);
// Loop polling (the programs' UI loop): no watcher thread; the loop watches
// ReadinessFd and calls PollEvents(0) whenever it is readable.
void SetLoopPolling();
// A descriptor that is readable exactly while PollEvents has something to
// post (or to look at).
int ReadinessFd();

// Number of sockets open in the library.
int OpenSockets();

}  // namespace plat::ws
