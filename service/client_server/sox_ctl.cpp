#include "service/client_server/sox_ctl.h"

#include <QCoreApplication>
#include <QVarLengthArray>
#include <QThread>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "platform/core/codec.h"
#include "platform/core/prompter.h"
#include "platform/core/qt_loop.h"
#include "service/client_server/peer_owner.h"
#include "service/client_server/sox.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"

namespace ws = plat::ws;

namespace {

constexpr long kMaskAll = 59;   // FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE
constexpr long kMaskIo = 35;    // FD_READ | FD_WRITE | FD_CLOSE
constexpr int kChunk = 8192;

QString num(long long v) { return QString::number(v); }

// A 16-bit port as the engine takes it (a signed 16-bit view
// of 65535 is -1). False for values that are no port at all.
bool toPort(std::int32_t port, std::uint16_t* out) {
    if (port < -32768 || port > 65535) return false;
    *out = static_cast<std::uint16_t>(port & 0xFFFF);
    return true;
}

}  // namespace

QString SoxErrorText(std::int32_t number) {
    switch (number) {
        case 10000: return "General WinSock subsystem failure";
        case 10004: return "Interrupted function call";
        case 10013: return "Permission Denied";
        case 10014: return "Bad address";
        case 10022: return "Invalid argument";
        case 10024: return "Too many open files";
        case 10035: return "Resource temporarily unavailable";
        case 10036: return "Operation now in progress";
        case 10037: return "Operation already in progress";
        case 10038: return "Socket operation on non-socket";
        case 10039: return "Destination address required";
        case 10040: return "Message too long";
        case 10041: return "Protocol wrong type for socket";
        case 10042: return "Bad protocol option";
        case 10043: return "Protocol not supported";
        case 10044: return "Socket type not supported";
        case 10045: return "Operation not supported";
        case 10046: return "Protocol family not supported";
        case 10047: return "Address family not supported by protocol family";
        case 10048: return "Address already in use";
        case 10049: return "Cannot assign requested address";
        case 10050: return "Network is down";
        case 10051: return "Network is unreachable";
        case 10052: return "Network dropped connection on reset";
        case 10053: return "Software caused connection abort";
        case 10054: return "Connection reset by peer";
        case 10055: return "No buffer space available";
        case 10056: return "Socket is already connected";
        case 10057: return "Socket is not connected";
        case 10058: return "Cannot send after socket shutdown";
        case 10059: return "Too many references: can't splice";
        case 10060: return "Connection timed out";
        case 10061: return "Connection refused";
        case 10062: return "Too many levels of symbolic links";
        case 10063: return "File name too long";
        case 10064: return "Host is down";
        case 10065: return "No route to host";
        case 10066: return "Directory not empty";
        case 10067: return "Too many processes";
        case 10068: return "Too many users";
        case 10069: return "Disk quota exceeded";
        case 10070: return "Stale NFS file handle";
        case 10071: return "Too many levels of remote in path";
        case 10091: return "Network subsystem is unavailable";
        case 10092: return "WinSock.DLL version out of range";
        case 10093: return "Successful WSAStartup not yet performed";
        case 10094:
        case 10101: return "Graceful shutdown in progress";
        case 10107: return "System call failure";
        case 10109: return "Class type not found";
        case 11001: return "Host not found";
        case 11002: return "Non-authoritative host not found";
        case 11003: return "This is a non-recoverable error";
        case 11004: return "Valid name, no data record of requested type";
        case 10009:
        case 10102: case 10103: case 10104: case 10105: case 10106:
        case 10108:
        case 10110: case 10111: case 10112: return "Unknown";
        default: return "Unrecognized WinSock error";
    }
}

QByteArray SoxAnsiBytes(const QString& text) {
    // The code page keeps the ASCII range as it is: most texts need no converter.
    for (QChar c : text)
        if (c.unicode() >= 0x80) return plat::ToAnsi(text);
    return text.toLatin1();
}

QString SoxAnsiText(const QByteArray& bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return plat::FromAnsi(bytes);
    return QString::fromLatin1(bytes);
}

// ---- creation, hook --------------------------------------------------------------

cSoxCtl::cSoxCtl() {
    if (!modSox::CreationGuard) throw std::runtime_error("Can not Create this object except cSox!");
}

cSoxCtl::~cSoxCtl() {
    if (watchingLoop_ && watchingLoop_ == dynamic_cast<plat::QtLoop*>(&plat::Loop())) watchingLoop_->WatchReadiness(-1, {});
    UnHook();
    // The sockets of the table go with the engine.
    for (const SoxEntry& e : table_)
        if (e.Socket != 0 && e.State != SoxClosed) ws::closesocket(e.Socket);
}

void cSoxCtl::AddListener(SoxCtlEvents* listener) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void cSoxCtl::RemoveListener(SoxCtlEvents* listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void cSoxCtl::Init() {
    modSox::Engine = shared_from_this();
    // On Qt's loop the UI thread watches the sockets' readiness itself, so a
    // network event reaches the window without a hop through a thread of the
    // socket library.
    QCoreApplication* app = QCoreApplication::instance();
    auto* qtLoop = dynamic_cast<plat::QtLoop*>(&plat::Loop());
    bool ownLoop = app && QThread::currentThread() == app->thread() && qtLoop;
    if (ownLoop && !watchingLoop_) {
        ws::SetLoopPolling();
        qtLoop->WatchReadiness(ws::ReadinessFd(), [] { return ws::PollEvents(0); });
        watchingLoop_ = qtLoop;
    }
    int rc = ws::WSAStartup(0x0101, &startup_);
    if (rc != 0) {
        plat::Prompt p;
        p.title = "Critical Error";
        p.icon = plat::MB_ICONERROR;
        p.text = "WinSock failed to initialize properly - Error#: " + num(rc);
        plat::MessageBox(p);
        return;
    }
    Hook();
    table_.clear();
    recv_.clear();
    send_.clear();
}

bool cSoxCtl::InIDE() const { return MMain::InIDE(); }

void cSoxCtl::Hook() {
    if (hookToken_ != 0) return;
    plat::Hook h = plat::InstallWndProc(hWnd, [](const plat::Msg& m) { return modSox::SoxWndProc(m); });
    hookToken_ = h.token;
    previous_ = h.token ? std::move(h.previous) : plat::WndProc{};
    RaiseStatus(-1, "Hook", "Message hook enabled, Sox Control Hooked");
}

void cSoxCtl::UnHook() {
    if (hookToken_ != 0) plat::RemoveWndProc(hWnd, hookToken_);
    hookToken_ = 0;
    previous_ = {};
    RaiseStatus(-1, "UnHook", "Message hook disabled, Sox Control UnHooked");
}

void cSoxCtl::ISubClass_Proc(bool bBefore, bool& bHandled, plat::LRESULT& lReturn, plat::HWND hwnd,
                             std::uint32_t msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (!bBefore) return;
    bHandled = true;
    lReturn = WndProc(hwnd, msg, wParam, lParam);
}

// ---- the table ---------------------------------------------------------------------

std::int32_t cSoxCtl::IndexOfSocket(ws::SOCKET s) const {
    for (std::size_t i = 0; i < table_.size(); ++i)
        if (table_[i].Socket == s) return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t cSoxCtl::AddEntry(ws::SOCKET s) {
    std::int32_t i = IndexOfSocket(s);
    if (i < 0) i = IndexOfSocket(0);
    if (i < 0) {
        table_.emplace_back();
        recv_.emplace_back();
        send_.emplace_back();
        i = static_cast<std::int32_t>(table_.size()) - 1;
    }
    table_[i].Socket = s;
    table_[i].generation++;
    table_[i].acceptFailure = 0;
    table_[i].readHeld = false;
    table_[i].heldData = false;
    return i;
}

void cSoxCtl::SetState(std::int32_t inSox, std::int32_t state) {
    table_[inSox].State = state;
    RaiseState(inSox, state);
}

// ---- events ----------------------------------------------------------------------------

// Raised to the listeners as they were when the event came: one that a
// listener adds or removes meanwhile does not change who hears this one.
#define SOX_RAISE(call)                                                             \
    do {                                                                            \
        QVarLengthArray<SoxCtlEvents*, 4> ls(listeners_.begin(), listeners_.end()); \
        for (SoxCtlEvents* l : ls) l->call;                                         \
    } while (0)

void cSoxCtl::RaiseClose(std::int32_t inSox) { SOX_RAISE(OnClose(inSox)); }
void cSoxCtl::RaiseConnect(std::int32_t inSox) { SOX_RAISE(OnConnect(inSox)); }
void cSoxCtl::RaiseConnection(std::int32_t inSox) { SOX_RAISE(OnConnection(inSox)); }
void cSoxCtl::RaiseDataArrival(std::int32_t inSox, const QByteArray& data) { SOX_RAISE(OnDataArrival(inSox, data)); }
void cSoxCtl::RaiseError(std::int32_t inSox, std::int32_t number, const QString& source, const QString& snippet) {
    QString description = SoxErrorText(number);
    SOX_RAISE(OnError(inSox, number, description, source, snippet));
}
void cSoxCtl::RaiseRecvProgress(std::int32_t inSox, std::int32_t r, std::int32_t rem) {
    SOX_RAISE(OnRecvProgress(inSox, r, rem));
}
void cSoxCtl::RaiseSendComplete(std::int32_t inSox) { SOX_RAISE(OnSendComplete(inSox)); }
void cSoxCtl::RaiseSendProgress(std::int32_t inSox, std::int32_t s, std::int32_t rem) {
    SOX_RAISE(OnSendProgress(inSox, s, rem));
}
void cSoxCtl::RaiseState(std::int32_t inSox, std::int32_t state) { SOX_RAISE(OnState(inSox, state)); }
void cSoxCtl::RaiseStatus(std::int32_t inSox, const QString& source, const QString& status) {
    SOX_RAISE(OnStatus(inSox, source, status));
}

#undef SOX_RAISE

// ---- opening ---------------------------------------------------------------------------

void cSoxCtl::closeFailed(ws::SOCKET s, const QString& source) {
    if (ws::closesocket(s) != 0) RaiseError(-1, ws::WSAGetLastError(), source, "On Close");
}

std::int32_t cSoxCtl::Listen(const QString& inAddress, std::int32_t inPort) {
    std::uint16_t port;
    if (!toPort(inPort, &port)) {
        RaiseError(-1, ws::WSAGetLastError(), "Listen", "Invalid Port: " + num(inPort));
        return -1;
    }
    std::uint16_t netPort = ws::Htons(port);
    if (netPort == 0xFFFF) {
        RaiseError(-1, ws::WSAGetLastError(), "Listen", "Invalid Port: -1");
        return -1;
    }
    std::uint32_t addr = ws::inet_addr(plat::ToAnsi(inAddress).constData());
    if (addr == ws::INADDR_NONE_) {
        RaiseError(-1, ws::WSAGetLastError(), "Listen", "Invalid NL Address: -1");
        return -1;
    }
    ws::SOCKET s = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    if (s == ws::INVALID_SOCKET) {
        RaiseError(-1, ws::WSAGetLastError(), "Listen", "On Creation");
        return -1;
    }
    ws::SockAddrIn sa;
    sa.port = netPort;
    sa.address = addr;
    const char* snippet = nullptr;
    if (ws::bind(s, sa) != 0) snippet = "On Bind";
    else if (ws::listen(s, ws::SOMAXCONN_) != 0) snippet = "On Listen";
    else if (ws::WSAAsyncSelect(s, hWnd, SoxServerMsg, kMaskAll) != 0) snippet = "On AsyncSelect";
    if (snippet) {
        RaiseError(-1, ws::WSAGetLastError(), "Listen", snippet);
        closeFailed(s, "Listen");
        return -1;
    }
    std::int32_t i = AddEntry(s);
    table_[i].SockAddr = sa;
    table_[i].uMsg = SoxServerMsg;
    recv_[i].Reset();
    send_[i].Reset();
    SetState(i, SoxListening);
    RaiseStatus(i, "Listen", "Listening");
    return i;
}

std::int32_t cSoxCtl::Connect(const QString& RemoteHost, std::int32_t RemotePort) {
    std::uint16_t port;
    if (!toPort(RemotePort, &port)) {
        RaiseError(-1, ws::WSAGetLastError(), "Connect", "Port: " + num(RemotePort));
        return -1;
    }
    std::uint16_t netPort = ws::Htons(port);
    if (netPort == 0xFFFF) {
        RaiseError(-1, ws::WSAGetLastError(), "Connect", "Port: -1");
        return -1;
    }
    std::uint32_t addr = ws::inet_addr(plat::ToAnsi(RemoteHost).constData());
    if (addr == ws::INADDR_NONE_) {
        RaiseError(-1, ws::WSAGetLastError(), "Connect", "NL Address: -1");
        return -1;
    }
    ws::SOCKET s = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    if (s == ws::INVALID_SOCKET) {
        RaiseError(-1, ws::WSAGetLastError(), "Connect", "On Socket Creation");
        return -1;
    }
    ws::SockAddrIn sa;
    sa.port = netPort;
    sa.address = addr;
    const char* snippet = nullptr;
    if (ws::connect(s, sa) != 0) snippet = "On Connect";  // blocking: returns once made or refused
    else if (ws::WSAAsyncSelect(s, hWnd, SoxClientMsg, kMaskAll) != 0) snippet = "On AsyncSelect";
    if (snippet) {
        RaiseError(-1, ws::WSAGetLastError(), "Connect", snippet);
        closeFailed(s, "Connect");
        return -1;
    }
    std::int32_t i = AddEntry(s);
    table_[i].SockAddr = sa;
    table_[i].uMsg = SoxClientMsg;
    recv_[i].Reset();
    send_[i].Reset();
    SetState(i, SoxConnecting);
    RaiseStatus(i, "Connect", "Connecting");
    return i;
}

std::int32_t cSoxCtl::Bind(const QString& LocalIP, std::int32_t LocalPort) {
    if (LocalPort == 0 || LocalIP.isEmpty()) {
        RaiseError(-1, 0, "Bind", "Invalid Port or IP address");
        return -1;
    }
    std::uint16_t port;
    if (!toPort(LocalPort, &port)) {
        RaiseError(-1, ws::WSAGetLastError(), "Bind", "Invalid Port: " + num(LocalPort));
        return -1;
    }
    std::uint16_t netPort = ws::Htons(port);
    if (netPort == 0xFFFF) {
        RaiseError(-1, ws::WSAGetLastError(), "Bind", "Invalid Port: -1");
        return -1;
    }
    std::uint32_t addr = ws::inet_addr(plat::ToAnsi(LocalIP).constData());
    if (addr == ws::INADDR_NONE_) {
        RaiseError(-1, ws::WSAGetLastError(), "Bind", "Invalid NL Address: -1");
        return -1;
    }
    ws::SOCKET s = ws::socket(ws::kAF_INET, ws::kSOCK_STREAM, 0);
    if (s == ws::INVALID_SOCKET) {
        RaiseError(-1, ws::WSAGetLastError(), "Bind", "On Creation");
        return -1;
    }
    ws::SockAddrIn sa;
    sa.port = netPort;
    sa.address = addr;
    if (ws::bind(s, sa) != 0) {
        RaiseError(-1, ws::WSAGetLastError(), "Bind", "On Bind");
        closeFailed(s, "Bind");
        return -1;
    }
    std::int32_t i = AddEntry(s);
    table_[i].SockAddr = sa;
    table_[i].uMsg = 0;
    SetState(i, SoxBound);
    RaiseStatus(i, "Bind", "Bound");
    return i;
}

std::int32_t cSoxCtl::Accept(ws::SOCKET listener, bool more) {
    ws::SockAddrIn peer;
    ws::SOCKET s = ws::accept(listener, &peer);
    std::int32_t li = IndexOfSocket(listener);
    if (s == ws::INVALID_SOCKET) {
        // While descriptors have run out the socket library retries the
        // accept by itself; the failure is reported once, not at every try.
        int err = ws::WSAGetLastError();
        if (more) return -1;  // the queue is empty, or the next event reports why not
        bool repeated = li >= 0 && table_[li].acceptFailure == err;
        if (li >= 0) table_[li].acceptFailure = err;
        if (!repeated) RaiseError(-1, err, "Accept", "On Accept");
        return -1;
    }
    if (li >= 0) table_[li].acceptFailure = 0;
    if (!PeerIsOwnUser(s, peer)) return -2;
    // The listener's selection is off while its batch runs: the connection
    // is selected for itself.
    if (ws::WSAAsyncSelect(s, hWnd, SoxServerMsg, kMaskAll) != 0) {
        RaiseError(-1, ws::WSAGetLastError(), "Accept", "On apiWSAAsyncSelect");
        ws::closesocket(s);
        return -2;
    }
    // Replies go out at once: each is one send of a whole packet, and a
    // reply must not wait for the acknowledgement of the one before it.
    ws::setsockopt(s, ws::kIPPROTO_TCP, ws::kTCP_NODELAY, 1);
    std::int32_t i = AddEntry(s);
    table_[i].SockAddr = peer;
    table_[i].uMsg = SoxServerMsg;
    recv_[i].Reset();
    send_[i].Reset();
    std::uint32_t gen = table_[i].generation;
    SetState(i, SoxConnecting);
    if (!same(i, gen)) return i;
    RaiseStatus(i, "Accept", "New Connection");
    if (!same(i, gen)) return i;
    RaiseConnection(i);
    return i;
}

bool cSoxCtl::PeerIsOwnUser(ws::SOCKET s, const ws::SockAddrIn& peer) {
    const std::uint32_t self = ::geteuid();
    ws::SockAddrIn local;
    PeerOwner::Owner owner;
    if (ws::getsockname(s, &local) == 0) owner = PeerOwner::OfLoopbackPeer(local, peer);
    if (owner.kind == PeerOwner::Owner::Found && owner.uid == self) return true;
    ws::closesocket(s);
    const QString from = QString::fromStdString(ws::inet_ntoa(peer.address)) + ":" + num(ws::Ntohs(peer.port));
    const QString only = "only the service's own user (uid " + num(self) + ") may connect";
    QString key, line;
    switch (owner.kind) {
        case PeerOwner::Owner::Found:
            key = num(owner.uid);
            line = "Sox: connection from " + from + " of uid " + key + " closed: " + only;
            break;
        case PeerOwner::Owner::Gone:
            key = QStringLiteral("gone");
            line = "Sox: connection from " + from + " closed: owner gone (its socket was closed before the accept), " + only;
            break;
        case PeerOwner::Owner::Unknown:
            key = QStringLiteral("unknown");
            line = "Sox: connection from " + from + " of an owner not found closed: " + only;
            break;
    }
    const QString traced = refusals_.Refused(key, line, plat::GetTickCount());
    if (!traced.isEmpty()) modTrace::Trace(traced);
    return false;
}

// ---- the window procedure ------------------------------------------------------------------

// An I/O pass on the stack.
class cSoxCtl::PassScope {
public:
    explicit PassScope(cSoxCtl& engine) : engine_(engine) {
        SoxPassStats& st = engine_.passStats_;
        st.deepest = std::max(st.deepest, ++st.onStack);
    }
    ~PassScope() { --engine_.passStats_.onStack; }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

private:
    cSoxCtl& engine_;
};

namespace {

// The status texts of the events the window receives, made once.
enum ReceivedEvent { kReceivedRead, kReceivedWrite, kReceivedAccept, kReceivedConnect, kReceivedClose };

const QString& receivedStatus(bool server, ReceivedEvent event) {
    static const QString texts[2][5] = {
        {"Client received: FD_READ", "Client received: FD_WRITE", "Client received: FD_ACCEPT",
         "Client received: FD_CONNECT", "Client received: FD_CLOSE"},
        {"Server received: FD_READ", "Server received: FD_WRITE", "Server received: FD_ACCEPT",
         "Server received: FD_CONNECT", "Server received: FD_CLOSE"}};
    return texts[server ? 1 : 0][event];
}

}  // namespace

plat::LRESULT cSoxCtl::WndProc(const plat::Msg& m) {
    if (m.message == SoxServerMsg || m.message == SoxClientMsg) return SocketEvent(m);
    if (m.message == SoxWaitingMsg && m.hwnd == hWnd) {
        ServeWaiting();
        return 0;
    }
    return previous_ ? previous_(m) : 0;
}

plat::LRESULT cSoxCtl::WndProc(plat::HWND hwnd, std::uint32_t msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    return WndProc(plat::Msg{hwnd, msg, wParam, lParam, {}});
}

namespace {

// The kind of a socket event, as the waiting list tells them apart (0: one
// that never waits).
int eventKind(const plat::Msg& m) {
    switch (m.lParam & 0xFFFF) {
        case ws::FD_READ: return 1;
        case ws::FD_WRITE: return 2;
        case ws::FD_CLOSE: return 3;
        case ws::FD_ACCEPT: return 4;
        default: return 0;
    }
}

std::uint64_t waitingKey(const plat::Msg& m) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(m.wParam)) << 8) |
           static_cast<std::uint64_t>(eventKind(m));
}

int eventError(const plat::Msg& m) { return static_cast<int>((static_cast<std::uint32_t>(m.lParam) >> 16) & 0xFFFF); }

}  // namespace

// A socket-event handling on the stack. Pumping inside it is a handler's
// until the engine pumps for a pass of its own.
class cSoxCtl::Handling {
public:
    explicit Handling(cSoxCtl& engine) : engine_(engine), ownPump_(engine.ownPump_) {
        ++engine_.depth_;
        engine_.ownPump_ = false;
    }
    ~Handling() {
        --engine_.depth_;
        engine_.ownPump_ = ownPump_;
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    cSoxCtl& engine_;
    bool ownPump_;
};

plat::LRESULT cSoxCtl::SocketEvent(const plat::Msg& m) {
    std::shared_ptr<cSoxCtl> keep = weak_from_this().lock();  // a handler may drop the engine
    // A socket's events run in the order they came: one whose earlier event
    // waits waits behind it, and is judged when it comes up.
    if (eventKind(m) != 0 && waitingPer_.count(static_cast<ws::SOCKET>(m.wParam)) != 0 && !ws::IsStaleEvent(m)) {
        Wait(m);
        return 0;
    }
    if (Moot(m)) return 0;
    if (MayRunNow(m)) {
        Run(m);
    } else {
        Wait(m);
    }
    return 0;
}

// Moot: the event of a socket closed since (its handle may be another's
// now), an accept of a listener that has no connection waiting, a read of a
// connected socket that has nothing to read, a write-ready
// of a socket with nothing to send or no room to send it, and reads and
// write-readies of a socket whose state takes none (a pass of its own runs,
// or it is closed or closing: the selection re-armed at the end of every
// pass reports what is due again). A write-ready of a connected socket whose
// room has gone meanwhile re-arms its selection, so that it is reported
// again once there is room.
bool cSoxCtl::Moot(const plat::Msg& m) {
    bool moot = ws::IsStaleEvent(m);
    const int event = static_cast<int>(m.lParam & 0xFFFF);
    const std::int32_t i = moot ? -1 : IndexOfSocket(static_cast<ws::SOCKET>(m.wParam));
    if (i >= 0 && eventError(m) == 0 && (event == ws::FD_READ || event == ws::FD_WRITE)) {
        const std::int32_t state = table_[i].State;
        if (event == ws::FD_READ) {
            if (state != SoxConnected) {
                moot = true;
                // A connection whose connect has not run yet: its selection is
                // armed again once it has, and what came is reported then.
                if (state == SoxConnecting) table_[i].readHeld = true;
            } else if (!table_[i].heldData) {
                // What the socket layer reported tells, unless its own calls
                // since left it unknown (a receive that filled the buffer).
                const int known = ws::KnownReadiness(table_[i].Socket);
                if (known & ws::kKnownDrained) {
                    moot = true;
                } else if (!(known & ws::kKnownReadable)) {
                    ws::WSAPOLLFD p{table_[i].Socket, ws::POLLRDNORM_, 0};
                    moot = ws::WSAPoll(&p, 1, 0) == 0;
                }
            }
        } else if (state == SoxConnected) {
            const SoxBuffer& b = send_[i];
            if (b.lastSent + 1 >= b.Held()) {
                moot = true;
            } else if (!(ws::KnownReadiness(table_[i].Socket) & ws::kKnownWritable)) {
                ws::WSAPOLLFD p{table_[i].Socket, ws::POLLWRNORM_, 0};
                if (ws::WSAPoll(&p, 1, 0) == 0) {
                    moot = true;
                    ws::WSAAsyncSelect(table_[i].Socket, hWnd, table_[i].uMsg, kMaskIo);
                }
            }
        } else {
            moot = state != SoxConnecting && state != SoxClosing;
        }
    } else if (i >= 0 && eventError(m) == 0 && event == ws::FD_ACCEPT) {
        // The accepts of an earlier event may have taken every connection
        // that waited.
        ws::WSAPOLLFD p{table_[i].Socket, ws::POLLRDNORM_, 0};
        moot = ws::WSAPoll(&p, 1, 0) == 0;
    }
    if (moot) ++passStats_.moot;
    return moot;
}

// At once: an event whose socket has none waiting, while the handlings on
// the stack leave room, unless it starts an I/O pass where one may not start
// (inside the engine's own pumping, or while others wait for theirs). An
// accept counts as a pass: new connections take their turn behind what the
// connected clients wait for, so that a crowd of connects cannot keep a
// client's request waiting behind ever more newcomers.
bool cSoxCtl::MayRunNow(const plat::Msg& m) const {
    const ws::SOCKET s = static_cast<ws::SOCKET>(m.wParam);
    if (eventKind(m) == 0) return true;  // FD_CONNECT and the like: the status event only
    if (waitingPer_.count(s) != 0 || depth_ >= kMaxNesting) return false;
    const int event = static_cast<int>(m.lParam & 0xFFFF);
    const std::int32_t i = IndexOfSocket(s);
    const bool pass = eventError(m) == 0 &&
                      (event == ws::FD_READ || event == ws::FD_ACCEPT ||
                       (event == ws::FD_WRITE && i >= 0 && table_[i].State == SoxConnected));
    if (!pass) return true;
    return !ownPump_ && waiting_.empty();
}

void cSoxCtl::Run(const plat::Msg& m) {
    {
        Handling handling(*this);
        HandleSocketEvent(m.hwnd, m.message, m.wParam, m.lParam);
    }
    EnsureWake();
}

void cSoxCtl::Wait(const plat::Msg& m) {
    const std::uint64_t key = waitingKey(m);
    auto it = waitingKey_.find(key);
    if (it != waitingKey_.end()) {
        // One of its kind waits already: it keeps its place. One of a socket
        // closed since gives its place to this one.
        if (ws::IsStaleEvent(*it->second)) *it->second = m;
        return;
    }
    waiting_.push_back(m);
    waitingKey_[key] = std::prev(waiting_.end());
    ++waitingPer_[static_cast<ws::SOCKET>(m.wParam)];
    ++passStats_.waited;
    passStats_.longestWait = std::max(passStats_.longestWait, static_cast<std::int32_t>(waiting_.size()));
    EnsureWake();
}

void cSoxCtl::ForgetWaiting(ws::SOCKET s) {
    auto per = waitingPer_.find(s);
    if (per == waitingPer_.end()) return;
    waitingPer_.erase(per);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (static_cast<ws::SOCKET>(it->wParam) != s) {
            ++it;
            continue;
        }
        waitingKey_.erase(waitingKey(*it));
        it = waiting_.erase(it);
        ++passStats_.moot;
    }
}

void cSoxCtl::EnsureWake() {
    if (waiting_.empty() || wakePosted_ || hWnd == 0) return;
    wakePosted_ = plat::PostMessage(hWnd, SoxWaitingMsg);
}

void cSoxCtl::ServeWaiting() {
    std::shared_ptr<cSoxCtl> keep = weak_from_this().lock();
    wakePosted_ = false;
    // Where no handling may start, the one that holds it up serves the list
    // when it returns.
    if (!MayStartHere()) return;
    // The events that wait now, in order, for a slice of time at most: those
    // that come meanwhile, and the rest, get the next turn.
    const std::uint32_t start = plat::MonotonicMs();
    for (std::size_t n = waiting_.size(); n > 0 && !waiting_.empty() && MayStartHere(); --n) {
        plat::Msg m = std::move(waiting_.front());
        waiting_.pop_front();
        waitingKey_.erase(waitingKey(m));
        auto per = waitingPer_.find(static_cast<ws::SOCKET>(m.wParam));
        if (per != waitingPer_.end() && --per->second == 0) waitingPer_.erase(per);
        if (Moot(m)) continue;
        Run(m);
        if (plat::MonotonicMs() - start >= kServeSliceMs) break;
    }
    EnsureWake();
}

void cSoxCtl::PumpOwn() {
    const bool saved = ownPump_;
    ownPump_ = true;
    plat::DoEvents();
    ownPump_ = saved;
    // A turn of the waiting list that came up here did nothing: the next
    // one comes with the next pumping, which may be a handler's wait later
    // in this pass.
    EnsureWake();
}

void cSoxCtl::HandleSocketEvent(plat::HWND, std::uint32_t msg, plat::WPARAM wParam, plat::LPARAM lParam) {
    ws::SOCKET s = static_cast<ws::SOCKET>(wParam);
    int event = static_cast<int>(lParam & 0xFFFF);
    int error = static_cast<int>((static_cast<std::uint32_t>(lParam) >> 16) & 0xFFFF);
    ReceivedEvent received;
    switch (event) {
        case ws::FD_READ: received = kReceivedRead; break;
        case ws::FD_WRITE: received = kReceivedWrite; break;
        case ws::FD_ACCEPT: received = kReceivedAccept; break;
        case ws::FD_CONNECT: received = kReceivedConnect; break;
        case ws::FD_CLOSE: received = kReceivedClose; break;
        default: return;
    }
    std::int32_t i = IndexOfSocket(s);
    RaiseStatus(i, QStringLiteral("WndProc"), receivedStatus(msg == SoxServerMsg, received));
    i = IndexOfSocket(s);
    auto lp = [lParam] { return num(static_cast<long long>(lParam)); };
    switch (event) {
        case ws::FD_READ:
            GetData(i);
            break;
        case ws::FD_WRITE:
            if (i < 0) break;
            if (error != 0) {
                RaiseError(i, error, "WndProc", "On FD_WRITE -- lParam: " + lp());
            } else if (table_[i].State == SoxConnecting) {
                std::uint32_t gen = table_[i].generation;
                RaiseConnect(i);
                if (same(i, gen)) SetState(i, SoxConnected);
                if (same(i, gen) && table_[i].readHeld && table_[i].State == SoxConnected) {
                    table_[i].readHeld = false;
                    if (ws::WSAAsyncSelect(s, hWnd, table_[i].uMsg, kMaskIo) != 0)
                        RaiseError(i, ws::WSAGetLastError(), "WndProc", "On FD_WRITE -- On apiWSAAsyncSelect");
                }
            } else if (table_[i].State == SoxConnected) {
                SendBuffer(i);
            } else if (table_[i].State == SoxClosing) {
                CloseSox(i);
            }
            break;
        case ws::FD_ACCEPT:
            if (msg != SoxServerMsg) break;
            if (error != 0) {
                RaiseError(i, error, "WndProc", "On FD_ACCEPT -- lParam: " + lp());
                break;
            }
            // The connections that wait behind it are taken too, as long as
            // the listener stays the same, with its selection off as in a
            // pass: each accept re-enables FD_ACCEPT, and while connections
            // still wait the socket library would post one more event for
            // every connection taken. Each of those events, run as it came
            // up, took another batch, so a request that a connected client
            // sent meanwhile waited behind them, for as long as a crowd of
            // connects kept the queue full. Selected again, the listener
            // posts one event when connections still wait.
            if (ws::WSAAsyncSelect(s, hWnd, 0, 0) != 0) {
                RaiseError(i, ws::WSAGetLastError(), "WndProc", "On FD_ACCEPT -- On apiWSAAsyncSelect");
                break;
            }
            {
                const std::uint32_t gen = table_[i].generation;
                for (int k = 0; k < kAcceptBatch && same(i, gen) && Accept(s, k > 0) != -1; ++k) {
                }
                if (same(i, gen) && table_[i].State == SoxListening &&
                    ws::WSAAsyncSelect(s, hWnd, table_[i].uMsg, kMaskAll) != 0)
                    RaiseError(i, ws::WSAGetLastError(), "WndProc", "On FD_ACCEPT -- On apiWSAAsyncSelect");
            }
            break;
        case ws::FD_CLOSE:
            if (i < 0) break;
            if (error == 0) {
                std::uint32_t gen = table_[i].generation;
                if (table_[i].State != SoxClosing) Shut(i);
                if (same(i, gen)) CloseSox(i);
            } else {
                CloseSox(i);
                RaiseError(i, error, "WndProc", "On FD_CLOSE -- lParam: " + lp());
            }
            break;
        default:
            break;  // FD_CONNECT: the status event only
    }
}

// ---- the receive pass and the packet reader ---------------------------------------------------

void cSoxCtl::GetData(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "GetData", "FATAL ERROR: Invalid Sox: " + num(inSox));
        return;
    }
    if (table_[inSox].State != SoxConnected) return;
    std::uint32_t gen = table_[inSox].generation;
    ws::SOCKET s = table_[inSox].Socket;
    // Packets held over from the socket's last pass are taken before anything
    // more is received: what waits for it stays one receive at most.
    const bool held = table_[inSox].heldData;
    table_[inSox].heldData = false;
    std::optional<PassScope> pass(std::in_place, *this);
    SetState(inSox, SoxReceiving);
    if (!same(inSox, gen)) return;
    if (ws::WSAAsyncSelect(s, hWnd, 0, 0) != 0) {
        RaiseError(inSox, ws::WSAGetLastError(), "GetData", "On apiWSAAsyncSelect");
        return;
    }
    int n = 0, err = 0;
    char buf[kChunk];
    if (!held) {
        n = ws::recv(s, buf, kChunk, 0);
        err = ws::WSAGetLastError();
        PumpOwn();
        if (!same(inSox, gen)) return;  // closed meanwhile: whatever sits there now is not ours
    }
    bool more = false;
    if (held) {
        if (!ReadPackets(inSox, gen, &more)) return;
    } else if (n < 0) {
        RaiseError(inSox, err, "GetData", "On apiRecv");
    } else if (n == 0) {
        RaiseStatus(inSox, "GetData", "Gracefully Closed");
        if (!same(inSox, gen)) return;
        SetState(inSox, SoxClosed);
        if (!same(inSox, gen)) return;
        RaiseClose(inSox);
    } else {
        recv_[inSox].bytes.append(buf, n);
        if (!ReadPackets(inSox, gen, &more)) return;
    }
    if (!same(inSox, gen)) return;
    if (table_[inSox].State == SoxReceiving) SetState(inSox, SoxConnected);
    if (!same(inSox, gen)) return;
    if (ws::WSAAsyncSelect(s, hWnd, table_[inSox].uMsg, kMaskIo) != 0)
        RaiseError(inSox, ws::WSAGetLastError(), "GetData", "On apiWSAAsyncSelect");
    pass.reset();  // the receive pass ends here: the send is a pass of its own
    if (same(inSox, gen)) SendRepliesNow(inSox);
    if (more && same(inSox, gen)) HoldOver(inSox);
}

void cSoxCtl::SendRepliesNow(std::int32_t inSox) {
    // The write-ready the re-selection posted would bring this send up only
    // after whatever waits meanwhile: the replies of the pass go now, as
    // that event's handling, unless the socket has an event of its own
    // waiting or its room is not known. The event then finds nothing to send.
    const SoxEntry& e = table_[inSox];
    if (e.State != SoxConnected || waitingPer_.count(e.Socket) != 0) return;
    if (send_[inSox].lastSent + 1 >= send_[inSox].Held()) return;
    if (!(ws::KnownReadiness(e.Socket) & ws::kKnownWritable)) return;
    const std::uint32_t gen = e.generation;
    RaiseStatus(inSox, QStringLiteral("WndProc"),
                receivedStatus(e.uMsg == static_cast<std::int32_t>(SoxServerMsg), kReceivedWrite));
    if (same(inSox, gen) && table_[inSox].State == SoxConnected) SendBuffer(inSox);
}

void cSoxCtl::HoldOver(std::int32_t inSox) {
    // The rest of its packets take their turn behind what waits meanwhile.
    table_[inSox].heldData = true;
    Wait(plat::Msg{hWnd, static_cast<std::uint32_t>(table_[inSox].uMsg),
                   static_cast<plat::WPARAM>(table_[inSox].Socket), ws::FD_READ, {}});
}

bool cSoxCtl::ReadPackets(std::int32_t inSox, std::uint32_t gen, bool* more) {
    // A pass gives way once it has taken its share while other sockets wait.
    const std::uint32_t start = plat::GetTickCount();
    for (int delivered = 0;;) {
        if (delivered > 0 && !waiting_.empty() &&
            (delivered >= kPassPackets || plat::GetTickCount() - start >= kPassMs)) {
            *more = SoxReaderHasWork(recv_[inSox]);
            return true;
        }
        if (!SoxReaderHasWork(recv_[inSox])) return true;
        PumpOwn();
        if (!same(inSox, gen)) return false;
        if (!SoxReaderHasWork(recv_[inSox])) return true;
        SoxReadStep step = SoxReadNext(recv_[inSox]);
        if (step.refusedLine > 0)
            modTrace::Trace("Sox: " + num(inSox) + " line refused: " + num(step.refusedLine) +
                            " bytes without CR LF, over the limit of " + num(kSoxMaxLine) +
                            "; the rest of it is dropped");
        if (step.progress) {
            RaiseRecvProgress(inSox, step.bytesRecv, step.bytesRemaining);
            if (!same(inSox, gen)) return false;
        }
        if (step.delivered) {
            ++delivered;
            RaiseDataArrival(inSox, step.packet);
            if (!same(inSox, gen)) return false;
        }
        if (!step.more) return true;
    }
}

// ---- the writer and the send pass -------------------------------------------------------------

std::int32_t cSoxCtl::SendData(std::int32_t inSox, const QString& inData) {
    return SendData(inSox, SoxAnsiBytes(inData));
}

std::int32_t cSoxCtl::SendData(std::int32_t inSox, const QByteArray& inData) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "SendData", "Invalid Sox: " + num(inSox));
        return -1;
    }
    std::int32_t state = table_[inSox].State;
    if (state != SoxConnected && state != SoxSending && state != SoxReceiving) {
        RaiseError(-1, 0, "SendData", "Invalid Sox State: " + num(state));
        return -1;
    }
    if (inData.isEmpty()) {
        RaiseError(-1, 0, "SendData", "Invalid Data. Possible cause: No Data to send eg. a blank string");
        return -1;
    }
    if (static_cast<qint64>(send_[inSox].Held()) + inData.size() + 4 > kMaxSendBuffer) {
        modTrace::Trace("Sox: " + num(inSox) + " send buffer over " + num(kMaxSendBuffer) +
                        " bytes, the client does not read: connection closed");
        CloseSox(inSox);
        return -1;
    }
    QByteArray& queue = send_[inSox].bytes;
    std::uint32_t count = static_cast<std::uint32_t>(inData.size() - 1);
    for (int k = 0; k < 4; ++k) queue.append(static_cast<char>((count >> (8 * k)) & 0xFF));
    queue.append(inData);
    // Inside a pass of the socket's own (a reply from its handler) the
    // selection stays off: the pass selects it again at its end and sends
    // what was queued.
    if (state != SoxConnected) return 0;
    if (ws::WSAAsyncSelect(table_[inSox].Socket, hWnd, table_[inSox].uMsg, kMaskIo) != 0)
        RaiseError(inSox, ws::WSAGetLastError(), "SendData", "On apiWSAAsyncSelect");
    return 0;
}

void cSoxCtl::SendBuffer(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "SendBuffer", "Invalid Sox: " + num(inSox));
        return;
    }
    if (send_[inSox].Held() == 0) return;
    std::int32_t state = table_[inSox].State;
    if (state == SoxReceiving) return;
    if (state != SoxConnected) {
        RaiseError(-1, 0, "SendBuffer", "Invalid Sox State: " + num(state));
        return;
    }
    std::uint32_t gen = table_[inSox].generation;
    ws::SOCKET s = table_[inSox].Socket;
    PassScope pass(*this);
    SetState(inSox, SoxSending);
    if (!same(inSox, gen)) return;
    if (ws::WSAAsyncSelect(s, hWnd, 0, 0) != 0)
        RaiseError(inSox, ws::WSAGetLastError(), "SendBuffer", "On apiWSAAsyncSelect");
    if (!same(inSox, gen)) return;
    SoxBuffer& b = send_[inSox];
    std::int32_t held = b.Held();
    std::int32_t handed = b.lastSent + 1;
    if (handed < held) {
        int len = std::min(kChunk, held - handed);
        int r = ws::send(s, b.Data() + handed, len, 0);
        if (r < 0) {
            RaiseError(inSox, ws::WSAGetLastError(), "SendBuffer", "On apiSend");
        } else {
            send_[inSox].lastSent += r;
        }
        if (!same(inSox, gen)) return;
    }
    if (!AccountSent(inSox, gen)) return;
    if (table_[inSox].State == SoxSending) SetState(inSox, SoxConnected);
    if (!same(inSox, gen)) return;
    if (ws::WSAAsyncSelect(s, hWnd, table_[inSox].uMsg, kMaskIo) != 0)
        RaiseError(inSox, ws::WSAGetLastError(), "SendBuffer", "On apiWSAAsyncSelect");
}

bool cSoxCtl::AccountSent(std::int32_t inSox, std::uint32_t gen) {
    for (;;) {
        if (send_[inSox].Held() < 4) return true;
        PumpOwn();
        if (!same(inSox, gen)) return false;
        SoxBuffer& b = send_[inSox];
        if (b.Held() < 4) return true;
        std::int32_t n = SoxReadCount(b.bytes, b.head);
        std::int32_t handed = b.lastSent + 1;
        if (handed - 4 <= n) {
            RaiseSendProgress(inSox, handed - 4, n + 1 - (handed - 4));
            return same(inSox, gen);
        }
        RaiseSendProgress(inSox, handed - 4, 0);
        if (!same(inSox, gen)) return false;
        SoxBuffer& d = send_[inSox];
        if (d.lastSent + 1 >= d.Held()) {
            d.Reset();
        } else {
            d.Drop(n + 5);
            d.lastSent -= n + 5;
        }
        RaiseSendComplete(inSox);
        if (!same(inSox, gen)) return false;
    }
}

// ---- closing ---------------------------------------------------------------------------------

std::int32_t cSoxCtl::Shut(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "Shut", "Invalid Sox: " + num(inSox));
        return -1;
    }
    SoxEntry& e = table_[inSox];
    switch (e.State) {
        case SoxClosed:
            RaiseError(-1, 0, "Shut", "Sox: " + num(inSox) + " already closed");
            return 0;
        case SoxClosing:
            RaiseError(-1, 0, "Shut", "Sox: " + num(inSox) + " already closing");
            return 0;
        case SoxListening:
        case SoxBound: {
            ws::SOCKET s = e.Socket;
            if (ws::WSAAsyncSelect(s, hWnd, 0, 0) != 0) {
                RaiseError(inSox, ws::WSAGetLastError(), "Shut", "On apiWSAAsyncSelect");
                return -1;
            }
            if (ws::closesocket(s) != 0) {
                RaiseError(inSox, ws::WSAGetLastError(), "Shut", "On apiCloseSocket");
                return -1;
            }
            ForgetWaiting(s);
            e.generation++;
            std::uint32_t gen = e.generation;
            SetState(inSox, SoxClosed);
            if (!same(inSox, gen)) return 0;
            RaiseStatus(inSox, "Shut", "Successfully Closed");
            if (!same(inSox, gen)) return 0;
            RaiseClose(inSox);
            return 0;
        }
        default: {
            std::int32_t pending = 0;
            if (ws::getsockopt(e.Socket, ws::kSOL_SOCKET, ws::kSO_ERROR, &pending) != 0) {
                RaiseError(inSox, ws::WSAGetLastError(), "Shut", "On apiGetSockOpt");
                return -1;
            }
            if (ws::shutdown(e.Socket, ws::kSD_SEND) != 0) {
                RaiseError(inSox, ws::WSAGetLastError(), "Shut", "On apiShutDown");
                return -1;
            }
            SetState(inSox, SoxClosing);
            return pending;
        }
    }
}

void cSoxCtl::CloseSox(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "Closed", "Critical Error, Detected an Invalid Sox: " + num(inSox));
        return;
    }
    ws::SOCKET s = table_[inSox].Socket;
    const char* snippet = nullptr;
    int err = 0;
    if (ws::WSAAsyncSelect(s, hWnd, 0, 0) != 0) {
        snippet = "On apiWSAAsyncSelect";
        err = ws::WSAGetLastError();
        ws::closesocket(s);  // the descriptor must not leak either way
    } else if (ws::closesocket(s) != 0) {
        snippet = "On apiCloseSocket";
        err = ws::WSAGetLastError();
    }
    ForgetWaiting(s);
    table_[inSox].generation++;
    std::uint32_t gen = table_[inSox].generation;
    if (snippet) {
        RaiseError(inSox, err, "Closed", snippet);
        if (same(inSox, gen)) SetState(inSox, SoxClosed);
        return;
    }
    SetState(inSox, SoxClosed);
    if (!same(inSox, gen)) return;
    RaiseStatus(inSox, "Closed", "Successfully Closed");
    if (!same(inSox, gen)) return;
    RaiseClose(inSox);
}

std::int32_t cSoxCtl::ShutDown() {
    bool failed = false;
    for (std::size_t k = 0; k < table_.size(); ++k) {
        std::int32_t i = static_cast<std::int32_t>(k);
        std::int32_t state = table_[i].State;
        if (state == SoxClosed || state == SoxClosing) continue;
        ws::SOCKET s = table_[i].Socket;
        if (state == SoxListening || state == SoxBound) {
            if (ws::WSAAsyncSelect(s, hWnd, 0, 0) != 0) {
                RaiseError(i, ws::WSAGetLastError(), "ShutDown", "On apiWSAAsyncSelect");
                failed = true;
            } else if (ws::closesocket(s) != 0) {
                RaiseError(i, ws::WSAGetLastError(), "ShutDown", "On apiCloseSocket");
                failed = true;
            }
            ForgetWaiting(s);
            if (k >= table_.size()) break;
            table_[i].generation++;
            SetState(i, SoxClosed);
            if (k >= table_.size()) break;
            RaiseClose(i);
        } else if (ws::shutdown(s, ws::kSD_SEND) == 0) {
            SetState(i, SoxClosing);
        } else {
            RaiseError(i, ws::WSAGetLastError(), "ShutDown", "On apiShutDown");
            failed = true;
        }
    }
    plat::DoEvents();
    bool allClosed = true;
    for (auto& e : table_)
        if (e.State != SoxClosed) allClosed = false;
    if (allClosed) {
        plat::DoEvents();
        table_.clear();
        recv_.clear();
        send_.clear();
        return failed ? -1 : 0;
    }
    RaiseError(-1, ws::WSAGetLastError(), "ShutDown", "ShutDown Pending!");
    return -1;
}

std::int32_t cSoxCtl::FlushSends(std::uint32_t limitMs) {
    const std::uint32_t start = plat::MonotonicMs();
    std::int32_t left = 0;
    for (std::size_t k = 0; k < table_.size(); ++k) {
        const std::int32_t state = table_[k].State;
        // Every connection still open: connecting and closing ones too.
        if (state == SoxClosed || state == SoxListening || state == SoxBound) continue;
        SoxBuffer& b = send_[k];
        const ws::SOCKET s = table_[k].Socket;
        while (b.lastSent + 1 < b.Held()) {
            const std::int32_t handed = b.lastSent + 1;
            const int r = ws::send(s, b.Data() + handed, b.Held() - handed, 0);
            if (r > 0) {
                b.lastSent += r;
                continue;
            }
            const std::uint32_t spent = plat::MonotonicMs() - start;
            if (r == 0 || ws::WSAGetLastError() != ws::WSAEWOULDBLOCK || spent >= limitMs) break;
            ws::WSAPOLLFD p{s, ws::POLLWRNORM_, 0};
            if (ws::WSAPoll(&p, 1, static_cast<int>(limitMs - spent)) <= 0) break;
        }
        if (b.lastSent + 1 < b.Held()) ++left;
    }
    const SoxPassStats& st = passStats_;
    modTrace::Trace("Sox: at the end: " + num(left) + " connections with bytes unsent; longest waiting list " +
                    num(st.longestWait) + ", events waited " + num(static_cast<long long>(st.waited)) + ", moot " +
                    num(static_cast<long long>(st.moot)) + ", deepest passes " + num(st.deepest));
    return left;
}

// ---- accessors ---------------------------------------------------------------------------------

std::int32_t cSoxCtl::BytesReceived(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "BytesReceived", "Invalid Sox: " + num(inSox));
        return -1;
    }
    std::int32_t held = recv_[inSox].Held();
    return held >= 4 ? held - 4 : 0;
}

std::int32_t cSoxCtl::bytesSent(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "BytesSent", "Invalid Sox: " + num(inSox));
        return -1;
    }
    const SoxBuffer& b = send_[inSox];
    if (b.Held() < 4) return 0;
    return std::max<std::int32_t>(0, b.lastSent - 3);
}

std::int32_t cSoxCtl::SocketHandle(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "Socket", "Invalid Sox: " + num(inSox));
        return -1;
    }
    return table_[inSox].Socket;
}

std::int32_t cSoxCtl::State(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "State", "Invalid Sox: " + num(inSox));
        return -1;
    }
    return table_[inSox].State;
}

QString cSoxCtl::Address(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "Address", "Invalid Sox: " + num(inSox));
        return "-1";
    }
    return QString::fromStdString(ws::inet_ntoa(table_[inSox].SockAddr.address));
}

std::int32_t cSoxCtl::Port(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "Address", "Invalid Sox: " + num(inSox));
        return -1;
    }
    return ws::Ntohs(table_[inSox].SockAddr.port);
}

std::int32_t cSoxCtl::uMsg(std::int32_t inSox) {
    if (!valid(inSox)) {
        RaiseError(inSox, 0, "uMsg", "Critical Error, Invalid Sox: " + num(inSox));
        return -1;
    }
    return table_[inSox].uMsg;
}

std::int32_t cSoxCtl::Connections() {
    std::int32_t n = 0;
    for (auto& e : table_)
        if (e.uMsg == static_cast<std::int32_t>(SoxServerMsg) && e.State >= SoxConnecting && e.State <= SoxClosing) ++n;
    return n;
}

std::int32_t cSoxCtl::SetOption(std::int32_t inSox, std::int32_t inOption, std::int32_t inValue) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "SetOption", "Invalid Sox: " + num(inSox));
        return -1;
    }
    int level = inOption == -2 ? ws::kIPPROTO_TCP : ws::kSOL_SOCKET;
    int option = inOption == -2 ? ws::kTCP_NODELAY : inOption;
    if (ws::setsockopt(table_[inSox].Socket, level, option, inValue) != 0) {
        RaiseError(inSox, ws::WSAGetLastError(), "SetOption",
                   "Option: " + num(inOption) + " & Value: " + num(inValue));
        return -1;
    }
    return 0;
}

std::int32_t cSoxCtl::GetOption(std::int32_t inSox, std::int32_t inOption) {
    if (!valid(inSox)) {
        RaiseError(-1, 0, "GetOption", "Invalid Sox: " + num(inSox));
        return -1;
    }
    int level = inOption == -2 ? ws::kIPPROTO_TCP : ws::kSOL_SOCKET;
    int option = inOption == -2 ? ws::kTCP_NODELAY : inOption;
    std::int32_t v = 0;
    if (ws::getsockopt(table_[inSox].Socket, level, option, &v) != 0) {
        RaiseError(inSox, ws::WSAGetLastError(), "GetOption", "Option: " + num(inOption));
        return -1;
    }
    return v;
}

QString cSoxCtl::LocalHostName() {
    char name[256] = {};
    if (ws::gethostname(name, sizeof name) != 0) {
        RaiseError(-1, ws::WSAGetLastError(), "LocalHostName", "On apiGetHostName");
        return {};
    }
    return plat::FromAnsi(QByteArray(name));
}
