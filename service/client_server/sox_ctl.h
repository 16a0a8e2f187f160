// cSoxCtl: the service's one socket engine. Every TCP socket of the service
// lives in its table; each is selected asynchronously with a window message
// to the main window, whose procedure the engine hooks, and every network
// event arrives as that message on the UI thread. Payloads travel as
// SoxPacket units: a 4-byte little-endian count (length - 1) and the bytes.
// Only the facade cSox may create the engine.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/core/winmsg.h"
#include "platform/winsock/winsock.h"
#include "service/client_server/peer_refusals.h"
#include "service/client_server/sox_packets.h"

namespace plat {
class QtLoop;
}

enum SoxState : std::int32_t {
    SoxClosed = 0,
    SoxListening = 1,
    SoxConnecting = 2,
    SoxConnected = 3,
    SoxSending = 4,
    SoxReceiving = 5,
    SoxClosing = 6,
    SoxBound = 10,
};

constexpr std::uint32_t SoxServerMsg = 4026;
constexpr std::uint32_t SoxClientMsg = 4027;

struct SoxEntry {
    plat::ws::SOCKET Socket = 0;  // 0: never used
    plat::ws::SockAddrIn SockAddr;
    std::int32_t State = SoxClosed;
    std::int32_t uMsg = 0;
    std::uint32_t generation = 0;  // changes whenever the descriptor is closed or the entry reused
    std::int32_t acceptFailure = 0;  // listener: the error of the failing accepts, 0 once one succeeds
    bool heldData = false;  // its last pass gave way with packets left in its receive buffer
    bool readHeld = false;  // a read came while it was connecting: its selection is armed again once connected
};

// The engine's events; a listener overrides what it handles.
class SoxCtlEvents {
public:
    virtual ~SoxCtlEvents() = default;
    virtual void OnClose(std::int32_t /*inSox*/) {}
    virtual void OnConnect(std::int32_t /*inSox*/) {}
    virtual void OnConnection(std::int32_t /*inSox*/) {}
    virtual void OnDataArrival(std::int32_t /*inSox*/, const QByteArray& /*inData*/) {}
    virtual void OnError(std::int32_t /*inSox*/, std::int32_t /*inError*/, const QString& /*inDescription*/,
                         const QString& /*inSource*/, const QString& /*inSnipet*/) {}
    virtual void OnRecvProgress(std::int32_t /*inSox*/, std::int32_t /*bytesRecv*/, std::int32_t /*bytesRemaining*/) {}
    virtual void OnSendComplete(std::int32_t /*inSox*/) {}
    virtual void OnSendProgress(std::int32_t /*inSox*/, std::int32_t /*bytesSent*/, std::int32_t /*bytesRemaining*/) {}
    virtual void OnState(std::int32_t /*inSox*/, std::int32_t /*inState*/) {}
    virtual void OnStatus(std::int32_t /*inSox*/, const QString& /*inSource*/, const QString& /*inStatus*/) {}
};

// How the engine's socket events were handled. A socket's events run in
// the order they came: one whose socket has earlier events waiting waits
// behind them. Otherwise an event is handled at once unless the handlings
// on the stack have reached kMaxNesting, or it would start an I/O pass (a
// receive, a send with bytes to send, or an accept) inside the engine's own
// pumping of another pass, or other sockets wait already: new connections
// take their turn behind the clients that wait. Then it waits in a list that
// holds at most one event per socket and kind (read, write-ready, close,
// accept), in the order of first arrival; the list is served a slice of time
// per turn of the window messages, wherever a handling may start (a
// handler's pumping wait too). A receive pass that has taken its share
// (kPassPackets, kPassMs) while others wait gives way: the
// socket goes back in line with the rest of its data. A closed socket's
// waiting events go with it. An event that the socket's state has made moot
// by the time it comes up (a read with nothing to read, a write-ready with
// nothing to send or no room to send it, an event of a closed socket) is
// dropped; what the socket layer knows of the socket's readiness tells. A
// read that comes while the connection is still connecting is reported
// again once its connect has run.
struct SoxPassStats {
    std::int32_t onStack = 0;      // I/O passes running now
    std::int32_t deepest = 0;      // the most that ever ran at once
    std::uint64_t waited = 0;      // socket events that had to wait
    std::int32_t longestWait = 0;  // the most that waited at once
    std::uint64_t moot = 0;        // socket events dropped as moot
};

// The text of a Winsock error number.
QString SoxErrorText(std::int32_t number);

class cSoxCtl : public std::enable_shared_from_this<cSoxCtl> {
public:
    // Fails with "Can not Create this object except cSox!" unless the
    // facade's creation guard is raised.
    cSoxCtl();
    ~cSoxCtl();
    cSoxCtl(const cSoxCtl&) = delete;
    cSoxCtl& operator=(const cSoxCtl&) = delete;

    plat::HWND hWnd = 0;

    void Init();
    bool InIDE() const;
    std::int32_t Bind(const QString& LocalIP, std::int32_t LocalPort);
    std::int32_t BytesReceived(std::int32_t inSox);
    std::int32_t bytesSent(std::int32_t inSox);
    std::int32_t Connect(const QString& RemoteHost, std::int32_t RemotePort);
    std::int32_t Listen(const QString& inAddress, std::int32_t inPort);
    void Hook();
    void UnHook();
    std::int32_t SetOption(std::int32_t inSox, std::int32_t inOption, std::int32_t inValue);
    std::int32_t GetOption(std::int32_t inSox, std::int32_t inOption);
    std::int32_t SocketHandle(std::int32_t inSox);
    std::int32_t State(std::int32_t inSox);
    QString LocalHostName();
    QString Address(std::int32_t inSox);
    std::int32_t Port(std::int32_t inSox);
    std::int32_t SendData(std::int32_t inSox, const QString& inData);
    std::int32_t SendData(std::int32_t inSox, const QByteArray& inData);
    plat::LRESULT WndProc(plat::HWND hwnd, std::uint32_t uMsg, plat::WPARAM wParam, plat::LPARAM lParam);
    // The same for a whole message: socket events of closed sockets are
    // dropped, every other message goes to the previous procedure unchanged.
    plat::LRESULT WndProc(const plat::Msg& m);
    std::int32_t ShutDown();
    std::int32_t Shut(std::int32_t inSox);
    std::int32_t Connections();
    std::int32_t uMsg(std::int32_t inSox);
    // The development-environment hook path's callback.
    void ISubClass_Proc(bool bBefore, bool& bHandled, plat::LRESULT& lReturn, plat::HWND hwnd, std::uint32_t uMsg,
                        plat::WPARAM wParam, plat::LPARAM lParam);

    void AddListener(SoxCtlEvents* listener);
    void RemoveListener(SoxCtlEvents* listener);

    // Index of the last table entry (-1 when empty) and hook state.
    std::int32_t UpperBound() const { return static_cast<std::int32_t>(table_.size()) - 1; }
    bool Hooked() const { return hookToken_ != 0; }
    const SoxPassStats& PassStats() const { return passStats_; }

    // Writes every connection's queued bytes out, blocking, until all are
    // handed to the network or `limitMs` passed (the process is about to
    // end: no events are raised). The number of connections left with bytes
    // unsent. Traces one line with that number and the PassStats.
    std::int32_t FlushSends(std::uint32_t limitMs);

    // Socket-event handlings that may be on the stack at once: a handler's
    // pumping wait serves other sockets up to this depth.
    static constexpr std::int32_t kMaxNesting = 4;
    // A send buffer that would grow past this is a client that does not
    // read: the connection is closed.
    static constexpr std::int32_t kMaxSendBuffer = 1024 * 1024;
    // One turn of the waiting list serves what waits for this long at most.
    static constexpr std::uint32_t kServeSliceMs = 5;
    // The private message that serves the waiting list.
    static constexpr std::uint32_t SoxWaitingMsg = 4028;
    // Connections taken by one accept event at most: the queue of a
    // listener goes as fast as the rest of the window's work allows.
    static constexpr int kAcceptBatch = 16;
    // A receive pass gives way, while other sockets' events wait, once it
    // has delivered this many packets or run this long;
    // the socket takes its next turn behind them with the rest of its data.
    static constexpr int kPassPackets = 64;
    static constexpr std::uint32_t kPassMs = 2;
    // An unframed line kept for the next receive never grows past this: a
    // longer one is refused whole.
    static constexpr std::int32_t kMaxHeldPiece = kSoxMaxLine;

private:
    bool valid(std::int32_t inSox) const { return inSox >= 0 && inSox < static_cast<std::int32_t>(table_.size()); }
    bool same(std::int32_t inSox, std::uint32_t generation) const {
        return valid(inSox) && table_[inSox].generation == generation;
    }
    class PassScope;
    class Handling;
    // One socket message: dropped when moot, handled at once, or put on the
    // waiting list.
    plat::LRESULT SocketEvent(const plat::Msg& m);
    bool Moot(const plat::Msg& m);
    bool MayRunNow(const plat::Msg& m) const;
    bool MayStartHere() const { return depth_ < kMaxNesting && !ownPump_; }
    void Run(const plat::Msg& m);
    void Wait(const plat::Msg& m);
    // The waiting list's turn: its first event that is not moot runs.
    void ServeWaiting();
    void EnsureWake();
    // A socket closed: what waits of it goes (its handle may be another's next).
    void ForgetWaiting(plat::ws::SOCKET s);
    // The engine's own pumping inside a pass: passes do not start there.
    void PumpOwn();
    void HandleSocketEvent(plat::HWND hwnd, std::uint32_t uMsg, plat::WPARAM wParam, plat::LPARAM lParam);
    // False (the connection closed, one trace line) when the peer's socket
    // does not belong to the user the service runs as.
    bool PeerIsOwnUser(plat::ws::SOCKET s, const plat::ws::SockAddrIn& peer);
    std::int32_t IndexOfSocket(plat::ws::SOCKET s) const;
    std::int32_t AddEntry(plat::ws::SOCKET s);
    void SetState(std::int32_t inSox, std::int32_t state);
    // One connection of the listener: its index, -1 when none was taken
    // (the failure is reported, unless the accept is a later one of an
    // event's batch, `more`), -2 when it was refused.
    std::int32_t Accept(plat::ws::SOCKET listener, bool more = false);
    void GetData(std::int32_t inSox);
    void SendBuffer(std::int32_t inSox);
    void CloseSox(std::int32_t inSox);
    // Reads packets from the receive buffer; false when the socket went away.
    // `more`: it gave way with packets left, which its next turn takes.
    bool ReadPackets(std::int32_t inSox, std::uint32_t generation, bool* more);
    // At the end of a receive pass: the replies it queued are sent as the
    // handling of the write-ready that is due, when nothing of the socket waits.
    void SendRepliesNow(std::int32_t inSox);
    // Puts a socket whose pass gave way back in line with the rest of its data.
    void HoldOver(std::int32_t inSox);
    bool AccountSent(std::int32_t inSox, std::uint32_t generation);
    void closeFailed(plat::ws::SOCKET s, const QString& source);

    void RaiseClose(std::int32_t inSox);
    void RaiseConnect(std::int32_t inSox);
    void RaiseConnection(std::int32_t inSox);
    void RaiseDataArrival(std::int32_t inSox, const QByteArray& data);
    void RaiseError(std::int32_t inSox, std::int32_t number, const QString& source, const QString& snippet);
    void RaiseRecvProgress(std::int32_t inSox, std::int32_t recv, std::int32_t remaining);
    void RaiseSendComplete(std::int32_t inSox);
    void RaiseSendProgress(std::int32_t inSox, std::int32_t sent, std::int32_t remaining);
    void RaiseState(std::int32_t inSox, std::int32_t state);
    void RaiseStatus(std::int32_t inSox, const QString& source, const QString& status);

    int hookToken_ = 0;
    plat::WndProc previous_;
    plat::QtLoop* watchingLoop_ = nullptr;  // the UI loop that watches the sockets (Qt's loop only)
    plat::ws::WSAData startup_;
    std::vector<SoxEntry> table_;
    std::vector<SoxBuffer> recv_;
    std::vector<SoxBuffer> send_;
    std::vector<SoxCtlEvents*> listeners_;
    std::int32_t depth_ = 0;  // socket-event handlings on the stack
    bool ownPump_ = false;     // the innermost pumping is the engine's own, inside a pass
    // The waiting list and its index by socket and kind.
    std::list<plat::Msg> waiting_;
    std::unordered_map<std::uint64_t, std::list<plat::Msg>::iterator> waitingKey_;
    std::unordered_map<plat::ws::SOCKET, std::int32_t> waitingPer_;  // how many wait per socket
    bool wakePosted_ = false;
    PeerRefusals refusals_;
    SoxPassStats passStats_;
};

// Text to bytes of the system ANSI code page and back (plat::ToAnsi and
// plat::FromAnsi, without a converter for ASCII).
QByteArray SoxAnsiBytes(const QString& text);
QString SoxAnsiText(const QByteArray& bytes);
