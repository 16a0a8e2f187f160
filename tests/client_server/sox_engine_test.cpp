// The socket engine and its packet framing against a real loopback peer.
// Built twice: on Qt's loop with the watcher thread, and on the virtual loop.
#include <sys/resource.h>

#include <QRegularExpression>
#include <QSet>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/core/codec.h"

#include "tests/client_server/sox_harness.h"

using namespace soxtest;

#ifdef SOX_QT_LOOP
#define SoxEngine SoxEngineQt
#endif

namespace {

class SoxEngine : public ::testing::Test {
protected:
    void SetUp() override {
        UseLoop();
        hwnd = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
            baseSeen.push_back(m.message);
            return 7;
        });
        sox = std::make_unique<cSox>(hwnd);
        eng().AddListener(&rec);
        port = FreePort();
        ASSERT_TRUE(testnet::StartOnFreshPortWhenTaken(port, [&](int p) {
            listener = sox->Listen("127.0.0.1", p);
            return listener == 0 ? testnet::PortStart::Started : testnet::PortStart::Taken;
        }));
    }
    void TearDown() override {
        eng().RemoveListener(&rec);
        sox.reset();
        modSox::Reset();
        CleanupWinsock();
        plat::DispatchPosted();
        plat::DestroyWindow(hwnd);
    }
    cSoxCtl& eng() { return sox->Engine(); }

#ifndef SOX_QT_LOOP
    // A steady client's one request, sent while the first of the others'
    // requests is handled: when it was sent and answered, and how many of
    // the others' requests were handled before it. Every request is echoed;
    // each of the others' costs its handler `costMs` of the loop's time.
    struct SteadyWait {
        std::uint32_t sentAt = 0, answeredAt = 0;
        int handled = 0, before = -1;
    };
    void EchoWhileASteadyRequestWaits(Peer& steady, std::int32_t cs, std::uint32_t costMs, SteadyWait& w) {
        rec.onData = [this, &steady, &w, cs, costMs](std::int32_t i, const QByteArray& d) {
            if (i == cs) {
                w.answeredAt = plat::GetTickCount();
                w.before = w.handled;
            } else {
                if (w.handled++ == 0) {
                    ASSERT_TRUE(steady.Send(Frame("steady")));
                    plat::ws::PollEvents(0);
                    w.sentAt = plat::GetTickCount();
                }
                virtualLoop().Advance(costMs);
            }
            eng().SendData(i, d);
        };
    }
#endif

    // Connects the peer and serves the loop until the engine has the
    // connection connected; returns its index.
    std::int32_t Accepted(Peer& p) {
        int from = static_cast<int>(rec.events.size());
        EXPECT_TRUE(p.Connect(port));
        std::int32_t idx = -1;
        static const QRegularExpression re("^Connect (\\d+)$");
        PumpUntil([&] {
            for (const QString& e : rec.Since(from)) {
                auto m = re.match(e);
                if (m.hasMatch()) idx = m.captured(1).toInt();
            }
            return idx >= 0;
        });
        EXPECT_GE(idx, 1);
        return idx;
    }
    // An accepted connection whose connect sequence has ended (state 3).
    std::int32_t Connected(Peer& p) {
        std::int32_t idx = Accepted(p);
        EXPECT_TRUE(PumpUntil([&] { return rec.Has(QString("State %1 3").arg(idx)); }, 10000)) << rec.events.join("\n").toStdString();
        return idx;
    }
    // Sends bytes and serves the loop until the engine ended a receive pass.
    void SendAndServe(Peer& p, const QByteArray& bytes, std::int32_t c) {
        QString done = QString("State %1 3").arg(c);
        int n = rec.Count(done);
        ASSERT_TRUE(p.Send(bytes));
        ASSERT_TRUE(PumpUntil([&] { return rec.Count(done) > n; }));
    }
    QStringList Payloads() const {
        QStringList out;
        for (auto& [i, d] : rec.data) out << QString::fromLatin1(d);
        return out;
    }

    plat::HWND hwnd = 0;
    std::vector<std::uint32_t> baseSeen;
    std::unique_ptr<cSox> sox;
    Recorder rec;
    int port = 0;
    std::int32_t listener = -1;
};

#ifndef SOX_QT_LOOP
TEST(SoxCreation, OnlyTheFacadeCreatesTheEngine) {
    try {
        cSoxCtl engine;
        FAIL() << "created outside the facade";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Can not Create this object except cSox!");
    }
}

TEST(SoxAnsi, TextsConvertAsTheCodePageConverterDoes) {
    const QString texts[] = {QString(), QString("abc"), QString::fromUtf8("a\0b", 3), QString::fromUtf8("\x7f~"),
                             QString::fromUtf8("中文"), QString::fromUtf8("x€y"), QString::fromUtf8("ab\xc2\xa0" "c"),
                             QString(QChar(0xD800))};
    for (const QString& t : texts) {
        EXPECT_EQ(SoxAnsiBytes(t), plat::ToAnsi(t)) << t.toStdString();
        QByteArray bytes = plat::ToAnsi(t);
        EXPECT_EQ(SoxAnsiText(bytes), plat::FromAnsi(bytes)) << t.toStdString();
    }
    const QByteArray raw[] = {QByteArray("\x80", 1), QByteArray("\xff\xfe", 2), QByteArray("ok\x00\x81", 4)};
    for (const QByteArray& b : raw) EXPECT_EQ(SoxAnsiText(b), plat::FromAnsi(b)) << b.toHex().toStdString();
}

TEST(SoxErrorTexts, NumbersMapToTheWinsockTexts) {
    struct Case {
        int number;
        const char* text;
    } cases[] = {{10048, "Address already in use"},
                 {10054, "Connection reset by peer"},
                 {10035, "Resource temporarily unavailable"},
                 {10101, "Graceful shutdown in progress"},
                 {10094, "Graceful shutdown in progress"},
                 {10009, "Unknown"},
                 {10105, "Unknown"},
                 {10108, "Unknown"},
                 {10001, "Unrecognized WinSock error"},
                 {0, "Unrecognized WinSock error"},
                 {11004, "Valid name, no data record of requested type"},
                 {10013, "Permission Denied"},
                 // The rest of the table, each number once.
                 {10000, "General WinSock subsystem failure"}, {10004, "Interrupted function call"},
                 {10014, "Bad address"}, {10022, "Invalid argument"}, {10024, "Too many open files"},
                 {10036, "Operation now in progress"}, {10037, "Operation already in progress"},
                 {10038, "Socket operation on non-socket"}, {10039, "Destination address required"},
                 {10040, "Message too long"}, {10041, "Protocol wrong type for socket"},
                 {10042, "Bad protocol option"}, {10043, "Protocol not supported"},
                 {10044, "Socket type not supported"}, {10045, "Operation not supported"},
                 {10046, "Protocol family not supported"},
                 {10047, "Address family not supported by protocol family"},
                 {10049, "Cannot assign requested address"}, {10050, "Network is down"},
                 {10051, "Network is unreachable"}, {10052, "Network dropped connection on reset"},
                 {10053, "Software caused connection abort"}, {10055, "No buffer space available"},
                 {10056, "Socket is already connected"}, {10057, "Socket is not connected"},
                 {10058, "Cannot send after socket shutdown"}, {10059, "Too many references: can't splice"},
                 {10060, "Connection timed out"}, {10061, "Connection refused"},
                 {10062, "Too many levels of symbolic links"}, {10063, "File name too long"},
                 {10064, "Host is down"}, {10065, "No route to host"}, {10066, "Directory not empty"},
                 {10067, "Too many processes"}, {10068, "Too many users"}, {10069, "Disk quota exceeded"},
                 {10070, "Stale NFS file handle"}, {10071, "Too many levels of remote in path"},
                 {10091, "Network subsystem is unavailable"}, {10092, "WinSock.DLL version out of range"},
                 {10093, "Successful WSAStartup not yet performed"}, {10107, "System call failure"},
                 {10109, "Class type not found"}, {11001, "Host not found"},
                 {11002, "Non-authoritative host not found"}, {11003, "This is a non-recoverable error"},
                 {10102, "Unknown"}, {10103, "Unknown"}, {10104, "Unknown"}, {10106, "Unknown"},
                 {10110, "Unknown"}, {10111, "Unknown"}, {10112, "Unknown"},
                 // Next to the table's numbers: none of them.
                 {9999, "Unrecognized WinSock error"}, {10072, "Unrecognized WinSock error"},
                 {10090, "Unrecognized WinSock error"}, {10095, "Unrecognized WinSock error"},
                 {10100, "Unrecognized WinSock error"}, {10113, "Unrecognized WinSock error"},
                 {11000, "Unrecognized WinSock error"}, {11005, "Unrecognized WinSock error"},
                 {-1, "Unrecognized WinSock error"}};
    for (auto& c : cases) EXPECT_EQ(SoxErrorText(c.number), QString(c.text)) << c.number;
}
#endif

TEST_F(SoxEngine, HookIsInstalledOnceAndUnHookRestoresOnlyItsOwnProcedure) {
    EXPECT_EQ(plat::SendMessage(hwnd, 0x1234), 7);  // other messages reach the previous procedure
    EXPECT_EQ(baseSeen.size(), 1u);
    eng().Hook();  // already hooked: nothing happens
    EXPECT_FALSE(rec.Has("Status -1 Hook|Message hook enabled, Sox Control Hooked"));
    EXPECT_EQ(plat::SendMessage(hwnd, SoxServerMsg, 99999, 2), 0);  // handled by the engine
    EXPECT_EQ(baseSeen.size(), 1u);
    EXPECT_TRUE(rec.Has("Status -1 WndProc|Server received: FD_WRITE"));

    int above = 0;
    plat::Hook h = plat::InstallWndProc(hwnd, [&](const plat::Msg& m) {
        ++above;
        return h.previous(m);
    });
    eng().UnHook();
    EXPECT_TRUE(rec.Has("Status -1 UnHook|Message hook disabled, Sox Control UnHooked"));
    EXPECT_EQ(plat::SendMessage(hwnd, SoxServerMsg, 99999, 2), 7);  // now the base procedure's
    EXPECT_EQ(above, 1);
    eng().UnHook();  // nothing stored: the window stays as it is
    EXPECT_EQ(plat::SendMessage(hwnd, 0x1234), 7);
    EXPECT_EQ(above, 2);
    plat::RemoveWndProc(hwnd, h.token);
}

TEST_F(SoxEngine, AcceptedConnectionGoesConnectingThenConnected) {
    Peer p;
    int from = static_cast<int>(rec.events.size());
    std::int32_t c = Accepted(p);
    QStringList want = {"Status 0 WndProc|Server received: FD_ACCEPT",
                        QString("State %1 2").arg(c),
                        QString("Status %1 Accept|New Connection").arg(c),
                        QString("Connection %1").arg(c),
                        QString("Status %1 WndProc|Server received: FD_WRITE").arg(c),
                        QString("Connect %1").arg(c),
                        QString("State %1 3").arg(c)};
    EXPECT_TRUE(rec.Become(from, want));
    EXPECT_EQ(eng().Address(c), "127.0.0.1");
    EXPECT_EQ(eng().uMsg(c), static_cast<std::int32_t>(SoxServerMsg));
    EXPECT_EQ(eng().Connections(), 1);
    EXPECT_NE(eng().GetOption(c, -2), 0);  // TCP_NODELAY: a reply never waits for the last one's acknowledgement
}

// (The write-ready that the pass's re-selection reports for the closed
// socket is moot: it is dropped without its status line.)
TEST_F(SoxEngine, GracefulCloseGivesTheEndOfStreamAndThenTheDoubleClose) {
    Peer p;
    std::int32_t c = Connected(p);
    int from = static_cast<int>(rec.events.size());
    p.Close();
    QString i = QString::number(c);
    QStringList want = {"Status " + i + " WndProc|Server received: FD_READ",
                        "State " + i + " 5",
                        "Status " + i + " GetData|Gracefully Closed",
                        "State " + i + " 0",
                        "Close " + i,
                        "Status " + i + " WndProc|Server received: FD_CLOSE",
                        "Error -1 0 Unrecognized WinSock error|Shut|Sox: " + i + " already closed",
                        "State " + i + " 0",
                        "Status " + i + " Closed|Successfully Closed",
                        "Close " + i};
    EXPECT_TRUE(rec.Become(from, want));
    EXPECT_EQ(eng().Connections(), 0);
}

TEST_F(SoxEngine, ResetPeerClosesAndReportsConnectionReset) {
    Peer p;
    std::int32_t c = Connected(p);
    int from = static_cast<int>(rec.events.size());
    p.Reset();
    QString i = QString::number(c);
    QString lParam = QString::number((10054 << 16) | 32);
    QStringList want = {"Status " + i + " WndProc|Server received: FD_CLOSE", "State " + i + " 0",
                        "Status " + i + " Closed|Successfully Closed", "Close " + i,
                        "Error " + i + " 10054 Connection reset by peer|WndProc|On FD_CLOSE -- lParam: " + lParam};
    EXPECT_TRUE(rec.Become(from, want));
}

TEST_F(SoxEngine, ListenOnAPortInUseIsAddressInUse) {
    EXPECT_EQ(sox->Listen("127.0.0.1", port), -1);
    EXPECT_TRUE(rec.Has("Error -1 10048 Address already in use|Listen|On Bind"));
    EXPECT_EQ(eng().Bind("127.0.0.1", port), -1);
    EXPECT_TRUE(rec.Has("Error -1 10048 Address already in use|Bind|On Bind"));
    EXPECT_EQ(eng().UpperBound(), 0);  // nothing added
    EXPECT_EQ(plat::ws::OpenSockets(), 1);  // and the new sockets closed again
}

TEST_F(SoxEngine, BadPortsAndAddressesAreRefusedBeforeAnySocket) {
    struct Case {
        std::function<std::int32_t()> call;
        const char* error;
    } cases[] = {
        {[&] { return eng().Listen("127.0.0.1", 65535); }, "Listen|Invalid Port: -1"},
        {[&] { return eng().Listen("127.0.0.1", -1); }, "Listen|Invalid Port: -1"},
        {[&] { return eng().Connect("127.0.0.1", 65535); }, "Connect|Port: -1"},
        {[&] { return eng().Listen("localhost", 4000); }, "Listen|Invalid NL Address: -1"},
        {[&] { return eng().Connect("1.2.3.x", 4000); }, "Connect|NL Address: -1"},
        {[&] { return eng().Bind("", 4000); }, "Bind|Invalid Port or IP address"},
        {[&] { return eng().Bind("127.0.0.1", 0); }, "Bind|Invalid Port or IP address"},
    };
    int before = plat::ws::OpenSockets();
    for (auto& c : cases) {
        rec.events.clear();
        EXPECT_EQ(c.call(), -1) << c.error;
        ASSERT_EQ(rec.events.size(), 1) << c.error;
        EXPECT_TRUE(rec.events[0].endsWith(QString(c.error))) << rec.events[0].toStdString();
    }
    EXPECT_EQ(plat::ws::OpenSockets(), before);
}

TEST_F(SoxEngine, AConnectToNobodyIsRefusedAndLeavesNoSocket) {
    int before = plat::ws::OpenSockets();
    EXPECT_EQ(eng().Connect("127.0.0.1", FreePort()), -1);
    EXPECT_TRUE(rec.Has("Error -1 10061 Connection refused|Connect|On Connect"));
    EXPECT_EQ(plat::ws::OpenSockets(), before);
}

TEST_F(SoxEngine, AReusedHandleGetsTheOldIndex) {
    Peer p1;
    std::int32_t c1 = Accepted(p1);
    std::int32_t h1 = eng().SocketHandle(c1);
    p1.Close();
    ASSERT_TRUE(PumpUntil([&] { return rec.Count(QString("Close %1").arg(c1)) == 2; }));
    Peer p2;
    std::int32_t c2 = Accepted(p2);
    EXPECT_EQ(eng().SocketHandle(c2), h1);
    EXPECT_EQ(c2, c1);
    EXPECT_EQ(eng().UpperBound(), c1);
}

TEST_F(SoxEngine, ShutClosesAListenerAtOnceButOnlyHalfClosesAConnection) {
    Peer p;
    std::int32_t c = Accepted(p);
    EXPECT_EQ(eng().Shut(c), 0);
    EXPECT_EQ(eng().State(c), SoxClosing);
    EXPECT_EQ(eng().Connections(), 1);  // a closing connection is still open
    EXPECT_EQ(eng().Shut(c), 0);
    EXPECT_TRUE(rec.Has(QString("Error -1 0 Unrecognized WinSock error|Shut|Sox: %1 already closing").arg(c)));
    EXPECT_EQ(eng().Shut(listener), 0);
    EXPECT_EQ(eng().State(listener), SoxClosed);
    EXPECT_TRUE(rec.Has("Status 0 Shut|Successfully Closed"));
    EXPECT_TRUE(rec.Has("Close 0"));
    EXPECT_EQ(eng().Shut(42), -1);
    EXPECT_TRUE(rec.Has("Error -1 0 Unrecognized WinSock error|Shut|Invalid Sox: 42"));
    // the peer sees the end of the stream; its close then ends ours
    EXPECT_EQ(p.Read(1), QByteArray());
    p.Close();
    ASSERT_TRUE(PumpUntil([&] { return eng().State(c) == SoxClosed; }));
    EXPECT_EQ(rec.Count(QString("Close %1").arg(c)), 1);
}

// Shut on a socket that is closed already refuses with number 0 and gives
// 0, for a listener and for a connection alike.
TEST_F(SoxEngine, ShutOnAClosedSocketGivesZero) {
    Peer p;
    std::int32_t c = Connected(p);
    p.Close();
    ASSERT_TRUE(PumpUntil([&] { return rec.Count(QString("Close %1").arg(c)) == 2; }));
    ASSERT_EQ(eng().Shut(listener), 0);
    for (std::int32_t i : {c, listener}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(eng().State(i), SoxClosed);
        int from = static_cast<int>(rec.events.size());
        EXPECT_EQ(eng().Shut(i), 0);
        EXPECT_EQ(rec.Since(from),
                  QStringList{QString("Error -1 0 Unrecognized WinSock error|Shut|Sox: %1 already closed").arg(i)});
        EXPECT_EQ(eng().State(i), SoxClosed);
    }
}

// A write-ready notification for a connection that Shut half-closed runs
// the close step.
TEST_F(SoxEngine, AWriteReadyEventClosesAClosingSocket) {
    Peer p;
    std::int32_t c = Connected(p);
    ASSERT_EQ(eng().Shut(c), 0);
    ASSERT_EQ(eng().State(c), SoxClosing);
    int from = static_cast<int>(rec.events.size());
    plat::SendMessage(hwnd, SoxServerMsg, static_cast<plat::WPARAM>(eng().SocketHandle(c)), 2);  // FD_WRITE
    const QString i = QString::number(c);
    EXPECT_EQ(rec.Since(from), (QStringList{"Status " + i + " WndProc|Server received: FD_WRITE", "State " + i + " 0",
                                            "Status " + i + " Closed|Successfully Closed", "Close " + i}));
    EXPECT_EQ(eng().State(c), SoxClosed);
    EXPECT_EQ(p.Read(1), QByteArray());  // the peer sees the end
}

// A read notification that comes while the socket is not connected (here:
// inside its own receive pass) is dropped: the bytes stay in the socket and
// the selection re-armed at the end of the pass brings them.
TEST_F(SoxEngine, AReadOutsideTheConnectedStateIsDroppedAndItsDataStays) {
    Peer p;
    std::int32_t c = Connected(p);
    const std::int32_t handle = eng().SocketHandle(c);
    int deliveriesInside = -1;
    std::int32_t stateInside = -1;
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i != c || d != "first") return;
        ASSERT_TRUE(p.Send(Frame("second")));
        pollfd fd{handle, POLLIN, 0};
        ASSERT_EQ(::poll(&fd, 1, 3000), 1);  // the bytes are in the socket
        ASSERT_TRUE(fd.revents & POLLIN);
        const std::size_t before = rec.data.size();
        plat::SendMessage(hwnd, SoxServerMsg, static_cast<plat::WPARAM>(handle), 1);  // FD_READ
        deliveriesInside = static_cast<int>(rec.data.size() - before);
        stateInside = eng().State(c);
    };
    ASSERT_TRUE(p.Send(Frame("first")));
    ASSERT_TRUE(PumpUntil([&] { return rec.data.size() >= 2; }));
    EXPECT_EQ(deliveriesInside, 0);
    EXPECT_EQ(stateInside, SoxReceiving);
    EXPECT_EQ(Payloads(), (QStringList{"first", "second"}));
}

TEST_F(SoxEngine, ShutDownWithAnOpenConnectionIsPendingAndKeepsTheTable) {
    Peer p;
    std::int32_t c = Accepted(p);
    const std::int32_t bound = eng().Bind("127.0.0.1", FreePort());
    ASSERT_GT(bound, c);
    EXPECT_EQ(eng().ShutDown(), -1);
    EXPECT_TRUE(rec.Has("Error -1 0 Unrecognized WinSock error|ShutDown|ShutDown Pending!"));
    EXPECT_EQ(eng().State(listener), SoxClosed);
    EXPECT_EQ(eng().State(bound), SoxClosed);
    EXPECT_TRUE(rec.Has("Close 0"));
    EXPECT_TRUE(rec.Has(QString("Close %1").arg(bound)));
    EXPECT_FALSE(rec.Has(QString("Close %1").arg(c)));
    EXPECT_EQ(eng().State(c), SoxClosing);
    EXPECT_EQ(eng().UpperBound(), bound);
    p.Close();
    ASSERT_TRUE(PumpUntil([&] { return eng().State(c) == SoxClosed; }));
    EXPECT_EQ(eng().ShutDown(), 0);  // everything closed: the table goes
    EXPECT_EQ(eng().UpperBound(), -1);
}

// ---- framing ------------------------------------------------------------------------------

TEST_F(SoxEngine, SendingAbcPutsTheCountAndTheBytesOnTheWire) {
    Peer p;
    std::int32_t c = Accepted(p);
    ASSERT_EQ(eng().SendData(c, QString("abc")), 0);
    EXPECT_EQ(p.Read(7), QByteArray("\x02\x00\x00\x00" "abc", 7));
    ASSERT_TRUE(PumpUntil([&] { return rec.Has(QString("SendComplete %1").arg(c)); }));
    EXPECT_TRUE(rec.Has(QString("SendProgress %1 3 0").arg(c)));
    EXPECT_EQ(eng().bytesSent(c), 0);  // nothing queued any more
    EXPECT_FALSE(rec.events.join("\n").contains("Error")) << rec.events.join("\n").toStdString();  // a clean pass
}

TEST_F(SoxEngine, TextIsSentInTheAnsiCodePage) {
    Peer p;
    std::int32_t c = Accepted(p);
    ASSERT_EQ(eng().SendData(c, QString::fromUtf8("中文")), 0);
    EXPECT_EQ(p.Read(8), QByteArray("\x03\x00\x00\x00\xd6\xd0\xce\xc4", 8));
}

TEST_F(SoxEngine, ALongQueueIsDrainedInPassesAndArrivesWhole) {
    Peer p;
    std::int32_t c = Accepted(p);
    QByteArray big(50000, 'q');
    big[0] = 'A';
    big[49999] = 'Z';
    ASSERT_EQ(eng().SendData(c, big), 0);
    ASSERT_EQ(eng().SendData(c, QString("tail")), 0);
    QByteArray got = p.Read(4 + 50000 + 4 + 4);
    EXPECT_EQ(got, Frame(big) + Frame("tail"));
    // passes of at most 8192 bytes: the first packet's progress is reported on the way
    ASSERT_TRUE(PumpUntil([&] { return rec.Has(QString("SendComplete %1").arg(c)); }));
    EXPECT_TRUE(rec.Has(QString("SendProgress %1 8188 41812").arg(c)));
    EXPECT_TRUE(rec.Has(QString("SendProgress %1 16380 33620").arg(c)));
}

// A reply far larger than the socket's send buffer, to a peer that reads
// nothing until the engine's socket has no room left and the reply is still
// unsent: the engine goes on with each write-ready once the peer reads, and
// the reply and the packet queued behind it arrive whole and in order.
TEST_F(SoxEngine, AReplyLargerThanTheSendBufferReachesASlowReaderWhole) {
    Peer p;
    std::int32_t c = Accepted(p);
    int small = 4096;
    ASSERT_EQ(::setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(eng().SetOption(c, 0x1001, 4096), 0);  // SO_SNDBUF
    QByteArray big(512 * 1024, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    int from = static_cast<int>(rec.events.size());
    ASSERT_EQ(eng().SendData(c, big), 0);
    ASSERT_EQ(eng().SendData(c, QString("tail")), 0);
    QString complete = QString("SendComplete %1").arg(c);
    ASSERT_TRUE(PumpUntil([&] {
        pollfd room{eng().SocketHandle(c), POLLOUT, 0};
        return rec.Since(from).filter("SendProgress").size() > 0 && ::poll(&room, 1, 0) == 0;
    }, 10000)) << rec.Since(from).join("\n").toStdString();
    EXPECT_EQ(rec.Count(complete), 0);
    QByteArray got = p.Read(4 + big.size() + 4 + 4, 20000);
    ASSERT_EQ(got.size(), 4 + big.size() + 8);
    EXPECT_TRUE(got == Frame(big) + Frame("tail"));
    // the queue empties (one completion drops both when a pass handed the end of both)
    ASSERT_TRUE(PumpUntil([&] { return rec.Has(complete) && eng().bytesSent(c) == 0; }));
    EXPECT_EQ(eng().State(c), SoxConnected);
}

TEST_F(SoxEngine, APacketSplitAcrossReceivesIsDeliveredOnceWhenComplete) {
    Peer p;
    std::int32_t c = Accepted(p);
    QByteArray f = Frame("hello world");  // count 10
    SendAndServe(p, f.left(2), c);         // fewer than 4 bytes: nothing
    EXPECT_EQ(eng().BytesReceived(c), 0);
    SendAndServe(p, f.mid(2, 5), c);       // count and 3 payload bytes
    EXPECT_TRUE(rec.Has(QString("RecvProgress %1 3 8").arg(c)));
    EXPECT_EQ(eng().BytesReceived(c), 3);
    EXPECT_TRUE(rec.data.empty());
    SendAndServe(p, f.mid(7), c);
    EXPECT_TRUE(rec.Has(QString("RecvProgress %1 11 0").arg(c)));
    EXPECT_EQ(Payloads(), QStringList{"hello world"});
    EXPECT_EQ(eng().BytesReceived(c), 0);
}

TEST_F(SoxEngine, TwoPacketsInOneReceiveAreTwoDeliveriesInOrder) {
    Peer p;
    std::int32_t c = Accepted(p);
    SendAndServe(p, Frame("one") + Frame("second"), c);
    EXPECT_EQ(Payloads(), (QStringList{"one", "second"}));
    EXPECT_TRUE(rec.Has(QString("RecvProgress %1 13 0").arg(c)));
    EXPECT_TRUE(rec.Has(QString("RecvProgress %1 6 0").arg(c)));
}

TEST_F(SoxEngine, ManyPacketsAcrossSeveralReceivesAreTakenWholeAndInOrder) {
    Peer p;
    std::int32_t c = Accepted(p);
    QByteArray wire;
    QStringList want;
    for (int i = 0; i < 900; ++i) {
        QByteArray payload = "packet " + QByteArray::number(i) + QByteArray(i % 23, 'x');
        wire += Frame(payload);
        want << QString::fromLatin1(payload);
    }
    ASSERT_GT(wire.size(), 2 * 8192);  // receives of 8192 bytes cut packets apart
    QByteArray partial = Frame("the next one").left(9);
    ASSERT_TRUE(p.Send(wire + partial));
    ASSERT_TRUE(PumpUntil([&] { return rec.data.size() >= static_cast<std::size_t>(want.size()) &&
                                       eng().BytesReceived(c) == 5; }, 10000));
    EXPECT_EQ(Payloads(), want);
    EXPECT_EQ(eng().BytesReceived(c), 5);  // the partial packet's payload bytes so far
    SendAndServe(p, Frame("the next one").mid(9), c);
    EXPECT_EQ(Payloads().value(want.size()), "the next one");
    EXPECT_EQ(eng().BytesReceived(c), 0);
}

TEST_F(SoxEngine, ManyShortRepliesQueuedAtOnceArriveWholeAndInOrder) {
    Peer p;
    std::int32_t c = Accepted(p);
    QByteArray want;
    for (int i = 0; i < 1500; ++i) {
        QByteArray reply = "{\"type\":4,\"id\":" + QByteArray::number(i) + "}";
        ASSERT_EQ(eng().SendData(c, reply), 0);
        want += Frame(reply);
    }
    ASSERT_GT(want.size(), 3 * 8192);  // several send passes
    EXPECT_EQ(p.Read(static_cast<int>(want.size()), 10000), want);
    ASSERT_TRUE(PumpUntil([&] { return rec.Has(QString("SendComplete %1").arg(c)); }));
    ServeDue();
    EXPECT_EQ(eng().bytesSent(c), 0);  // nothing queued any more
}

TEST_F(SoxEngine, UnframedDeliveriesAndLinesCutAcrossReceives) {
    struct Case {
        std::vector<QByteArray> sends;
        std::vector<QByteArray> deliveries;
    } cases[] = {
        {{"{\"t\":3}\r\n"}, {"{\"t\":3}\r\n"}},
        {{"{\"t\":", "3}\r\n"}, {"{\"t\":3}\r\n"}},                 // the cut piece waits
        {{"{\"a\":1}\r\n{\"b\"", ":2}\r\n"}, {"{\"a\":1}\r\n", "{\"b\":2}\r\n"}},
        {{"{\"t\":3}"}, {"{\"t\":3}"}},                               // complete JSON goes at once
        {{"\xff\xff\xff\xffx\r\n"}, {"\xff\xff\xff\xffx\r\n"}},       // a negative count is no frame
    };
    for (auto& tc : cases) {
        Peer p;
        std::int32_t c = Accepted(p);
        rec.data.clear();
        for (auto& s : tc.sends) SendAndServe(p, s, c);
        std::vector<QByteArray> got;
        for (auto& d : rec.data) got.push_back(d.second);
        EXPECT_EQ(got, tc.deliveries) << tc.sends[0].toStdString();
        p.Close();
        ASSERT_TRUE(PumpUntil([&] { return eng().State(c) == SoxClosed && rec.Count(QString("Close %1").arg(c)) >= 2; }));
    }
}

TEST_F(SoxEngine, FewerThanFourBytesWaitWhateverTheyAre) {
    Peer p;
    std::int32_t c = Accepted(p);
    SendAndServe(p, "{\"", c);
    SendAndServe(p, "t", c);
    EXPECT_TRUE(rec.data.empty());
    EXPECT_FALSE(rec.events.join('\n').contains("RecvProgress"));
    EXPECT_EQ(eng().BytesReceived(c), 0);
}

TEST_F(SoxEngine, TheUnframedBoundaryIsACountOf100001) {
    Peer p;
    std::int32_t c = Accepted(p);
    QByteArray framed(100001, 'x');  // count 100000: still a frame
    ASSERT_TRUE(p.Send(Frame(framed)));
    ASSERT_TRUE(PumpUntil([&] { return !rec.data.empty(); }));
    ASSERT_EQ(rec.data.size(), 1u);
    EXPECT_EQ(rec.data[0].second, framed);

    rec.data.clear();
    QByteArray longer = QByteArray(100000, 'y') + "\r\n";  // count 100001: unframed
    QByteArray wire = Frame(longer);
    ASSERT_TRUE(p.Send(wire));
    ASSERT_TRUE(PumpUntil([&] {
        qsizetype n = 0;
        for (auto& d : rec.data) n += d.second.size();
        return n >= wire.size();
    }));
    QByteArray all;
    for (auto& d : rec.data) all += d.second;
    EXPECT_EQ(all, wire);  // count bytes included

    // the writer frames 100001 bytes with the count 100000
    ASSERT_EQ(eng().SendData(c, framed), 0);
    EXPECT_EQ(p.Read(4), QByteArray("\xa0\x86\x01\x00", 4));
    EXPECT_EQ(p.Read(100001), framed);
}

TEST_F(SoxEngine, RefusedWritesLeaveTheQueueAlone) {
    Peer p;
    std::int32_t c = Accepted(p);
    EXPECT_EQ(eng().SendData(c, QString()), -1);
    EXPECT_TRUE(rec.Has(
        "Error -1 0 Unrecognized WinSock error|SendData|Invalid Data. Possible cause: No Data to send eg. a blank string"));
    EXPECT_EQ(eng().SendData(c, QByteArray()), -1);
    EXPECT_EQ(eng().SendData(77, QString("x")), -1);
    EXPECT_TRUE(rec.Has("Error -1 0 Unrecognized WinSock error|SendData|Invalid Sox: 77"));
    std::int32_t out = eng().Connect("127.0.0.1", port);  // connecting until its first write-ready
    ASSERT_GE(out, 0);
    EXPECT_EQ(eng().State(out), SoxConnecting);
    EXPECT_EQ(eng().SendData(out, QString("early")), -1);
    EXPECT_TRUE(rec.Has("Error -1 0 Unrecognized WinSock error|SendData|Invalid Sox State: 2"));
    EXPECT_EQ(eng().bytesSent(c), 0);
    ASSERT_TRUE(PumpUntil([&] { return eng().State(out) == SoxConnected; }));
    EXPECT_TRUE(rec.Has(QString("Status %1 WndProc|Client received: FD_WRITE").arg(out)));
}

TEST_F(SoxEngine, ASocketClosedDuringAReceivePassEndsThePass) {
    Peer p;
    std::int32_t c = Accepted(p);
    std::int32_t handle = eng().SocketHandle(c);
    bool once = false;
    rec.onData = [&](std::int32_t i, const QByteArray&) {
        if (i != c || once) return;
        once = true;
        // a reset arrives for this socket while the pass lets messages run
        plat::SendMessage(hwnd, SoxServerMsg, static_cast<plat::WPARAM>(handle), (10054 << 16) | 32);
    };
    ASSERT_TRUE(p.Send(Frame("first") + Frame("second")));
    ASSERT_TRUE(PumpUntil([&] { return rec.Has(QString("Close %1").arg(c)); }));
    ServeDue();  // "second" came with "first": it would be due now
    EXPECT_EQ(Payloads(), QStringList{"first"});
    EXPECT_EQ(eng().State(c), SoxClosed);
    // the index serves the next connection (same handle) with clean buffers
    p.Close();
    Peer p2;
    std::int32_t c2 = Accepted(p2);
    EXPECT_EQ(c2, c);
    EXPECT_EQ(eng().BytesReceived(c2), 0);
    SendAndServe(p2, Frame("fresh"), c2);
    EXPECT_EQ(Payloads(), (QStringList{"first", "fresh"}));
}

// Counts what a crowd of connections does: how many receive passes ran at
// once (from the states: 5 while a pass runs), the deliveries and closes.
struct Crowd : SoxCtlEvents {
    std::set<std::int32_t> receiving;
    int depth = 0, deepest = 0, connected = 0, closes = 0;
    std::map<std::int32_t, QByteArray> data;          // per socket: what it delivered
    std::map<std::int32_t, bool> closedBeforeData;    // a close that came before the socket's data
    void OnState(std::int32_t i, std::int32_t s) override {
        if (s == SoxReceiving) {
            if (receiving.insert(i).second) deepest = std::max(deepest, ++depth);
        } else if (receiving.erase(i)) {
            --depth;
        }
    }
    void OnConnect(std::int32_t) override { ++connected; }
    void OnDataArrival(std::int32_t i, const QByteArray& d) override { data[i] += d; }
    void OnClose(std::int32_t i) override {
        ++closes;
        if (!data.count(i)) closedBeforeData[i] = true;
    }
};

// Two thousand connections hold data at the same moment, half of them
// closed by their clients right behind it. Each receive pass lets window
// messages run, and those hold the other sockets' reads: they wait for the
// pass instead of running inside it, so passes never nest, every packet
// arrives, a socket's data comes before its close, and the closed sockets
// are released.
TEST_F(SoxEngine, TwoThousandSocketsWithDataAtOnceTakeOnePassAtATime) {
    constexpr int kSockets = 2000;
    rlimit nofile{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
    const rlim_t want = 2 * kSockets + 256;
    if (nofile.rlim_max != RLIM_INFINITY && nofile.rlim_max < want) {
        GTEST_SKIP() << "the descriptor limit may not be raised to " << want << " here";
    }
    if (nofile.rlim_cur < want) {
        rlimit raised{want, nofile.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    eng().RemoveListener(&rec);  // thousands of events: the crowd counts them
    Crowd crowd;
    eng().AddListener(&crowd);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int k = 0; k < kSockets; ++k) {
        peers.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(peers.back()->Connect(port));
        // A few at a time: the connects never wait on the listener's queue, however short.
        if (k % 4 == 3 || k == kSockets - 1) {
            ASSERT_TRUE(PumpUntil([&] { return crowd.connected == k + 1; }, 10000)) << crowd.connected;
        }
    }
    for (int k = 0; k < kSockets; ++k) {
        ASSERT_TRUE(peers[k]->Send(Frame("hello " + QByteArray::number(k))));
        if (k % 2 == 1) peers[k]->Close();
    }
    ASSERT_TRUE(PumpUntil([&] { return crowd.data.size() == kSockets && crowd.closes >= kSockets; }, 120000))
        << crowd.data.size() << " delivered, " << crowd.closes << " closes";
    EXPECT_EQ(crowd.deepest, 1);
    EXPECT_EQ(eng().PassStats().deepest, 1);
    EXPECT_EQ(eng().PassStats().onStack, 0);
    EXPECT_GT(eng().PassStats().waited, 0u);  // the reads did come up during passes
    QSet<QByteArray> payloads;
    for (auto& [i, d] : crowd.data) payloads.insert(d);
    EXPECT_EQ(payloads.size(), kSockets);
    EXPECT_TRUE(crowd.closedBeforeData.empty());
    // Each closing client gives two closes (the end of the stream and the close step).
    EXPECT_EQ(crowd.closes, kSockets);
    EXPECT_EQ(plat::ws::OpenSockets(), 1 + kSockets / 2);  // the listener and the open half
    for (auto& p : peers) p->Close();
    EXPECT_TRUE(PumpUntil([&] { return plat::ws::OpenSockets() == 1; }, 60000)) << plat::ws::OpenSockets();
    EXPECT_EQ(eng().PassStats().deepest, 1);
    eng().RemoveListener(&crowd);
}

TEST_F(SoxEngine, AClientThatNeverReadsIsClosedPastOneMiB) {
    Peer p;
    std::int32_t c = Accepted(p);
    QByteArray chunk(64 * 1024, 'm');
    int sent = 0;
    while (sent < 40 && eng().SendData(c, chunk) == 0) ++sent;
    EXPECT_EQ(sent, 15);  // the sixteenth would pass 1 MiB
    EXPECT_EQ(eng().State(c), SoxClosed);
    EXPECT_TRUE(rec.Has(QString("Close %1").arg(c)));
}

// An event that the socket's state has made moot by the time it comes up
// is dropped without a trace: a read with nothing to read, a write-ready
// with nothing to send. A receive that
// still would block in a pass (the bytes went between the look and the
// receive) is reported as the failure it is (number 10035).
TEST_F(SoxEngine, MootEventsAreDroppedAndAReceiveThatWouldBlockIsReported) {
    Peer p;
    std::int32_t c = Connected(p);
    const auto handle = static_cast<plat::WPARAM>(eng().SocketHandle(c));
    const std::uint64_t moot = eng().PassStats().moot;
    int from = static_cast<int>(rec.events.size());
    plat::SendMessage(hwnd, SoxServerMsg, handle, 1);  // FD_READ, nothing to read
    plat::SendMessage(hwnd, SoxServerMsg, handle, 2);  // FD_WRITE, nothing to send
    EXPECT_EQ(rec.Since(from), QStringList{});
    EXPECT_EQ(eng().PassStats().moot, moot + 2);
    EXPECT_EQ(eng().State(c), SoxConnected);

    // The bytes are read away between the look at the socket and the receive.
    ASSERT_TRUE(p.Send(Frame("taken")));
    pollfd fd{eng().SocketHandle(c), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 3000), 1);
    struct Thief : SoxCtlEvents {
        std::int32_t c = -1;
        int fd = -1;
        void OnState(std::int32_t i, std::int32_t s) override {
            char buf[64];
            if (i == c && s == SoxReceiving) (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        }
    } thief;
    thief.c = c;
    thief.fd = eng().SocketHandle(c);
    eng().AddListener(&thief);
    from = static_cast<int>(rec.events.size());
    plat::SendMessage(hwnd, SoxServerMsg, handle, 1);
    eng().RemoveListener(&thief);
    const QString i = QString::number(c);
    EXPECT_EQ(rec.Since(from).join('\n').toStdString(),
              QStringList({"Status " + i + " WndProc|Server received: FD_READ", "State " + i + " 5",
                           "Error " + i + " 10035 Resource temporarily unavailable|GetData|On apiRecv",
                           "State " + i + " 3"})
                  .join('\n')
                  .toStdString());
    // That receive told the socket layer there is nothing to read: a read
    // event now is moot without a look at the socket.
    from = static_cast<int>(rec.events.size());
    plat::SendMessage(hwnd, SoxServerMsg, handle, 1);
    EXPECT_EQ(rec.Since(from), QStringList{});
}

// An echo of what a peer sends, counting what reaches the engine's
// listeners (thousands of packets: no event list).
struct Echo : SoxCtlEvents {
    cSoxCtl* engine = nullptr;
    int wouldBlock = 0;
    void OnDataArrival(std::int32_t i, const QByteArray& d) override { engine->SendData(i, d); }
    void OnError(std::int32_t, std::int32_t n, const QString&, const QString&, const QString&) override {
        if (n == 10035) ++wouldBlock;
    }
};

// A peer's side of a pipelined load: one thread writes `count` packets as
// fast as the socket takes them, another reads the echoes and checks each
// against what was sent, in order.
class Pipeline {
public:
    Pipeline(int fd, int count) : fd_(fd), count_(count) {
        writer_ = std::thread([this] {
            for (int k = 0; k < count_;) {
                QByteArray some;
                for (int end = std::min(count_, k + 1000); k < end; ++k)
                    some += Frame("{\"t\":3,\"n\":" + QByteArray::number(k) + "}\r\n");
                for (qsizetype off = 0; off < some.size();) {
                    ssize_t n = ::send(fd_, some.constData() + off, static_cast<size_t>(some.size() - off), MSG_NOSIGNAL);
                    if (n <= 0) return;
                    off += n;
                }
            }
        });
        reader_ = std::thread([this] {
            QByteArray held;
            char buf[65536];
            while (answered_ < count_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 30000) <= 0) return;
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) return;
                held.append(buf, static_cast<qsizetype>(n));
                qsizetype at = 0;
                while (held.size() - at >= 4) {
                    const std::int32_t len = SoxReadCount(held, static_cast<int>(at)) + 1;
                    if (held.size() - at < 4 + len) break;
                    if (held.mid(at + 4, len) != "{\"t\":3,\"n\":" + QByteArray::number(answered_.load()) + "}\r\n")
                        wrong_ = true;
                    ++answered_;
                    at += 4 + len;
                }
                held.remove(0, at);
            }
        });
    }
    ~Pipeline() {
        ::shutdown(fd_, SHUT_RDWR);
        writer_.join();
        reader_.join();
    }
    bool Done() const { return answered_ == count_; }
    int Answered() const { return answered_; }
    bool Wrong() const { return wrong_; }

private:
    int fd_, count_;
    std::atomic<int> answered_{0};
    std::atomic<bool> wrong_{false};
    std::thread writer_, reader_;
};

// Three peers pipeline thousands of packets each and read the echoes: every
// echo arrives, in order, byte-exact; the events that had to wait never
// numbered more than one per socket and kind, and no receive or send would
// block.
TEST_F(SoxEngine, ThreePipelinedFloodsAreServedWithAWaitingListBoundedByTheSockets) {
    constexpr int kPeers = 3, kPackets = 20000;
    eng().RemoveListener(&rec);
    Echo echo;
    echo.engine = &eng();
    eng().AddListener(&echo);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int k = 0; k < kPeers; ++k) {
        peers.push_back(std::make_unique<Peer>());
        eng().AddListener(&rec);
        Connected(*peers.back());
        eng().RemoveListener(&rec);
    }
    std::vector<std::unique_ptr<Pipeline>> loads;
    for (auto& p : peers) loads.push_back(std::make_unique<Pipeline>(p->fd(), kPackets));
    EXPECT_TRUE(PumpUntil([&] {
        return std::all_of(loads.begin(), loads.end(), [](const auto& l) { return l->Done() || l->Wrong(); });
    }, 120000));
    for (int k = 0; k < kPeers; ++k) {
        EXPECT_EQ(loads[k]->Answered(), kPackets) << "peer " << k;
        EXPECT_FALSE(loads[k]->Wrong()) << "peer " << k;
    }
    const int sockets = 1 + kPeers;
    EXPECT_LE(eng().PassStats().longestWait, 4 * sockets);
    EXPECT_GT(eng().PassStats().waited, 0u);
    EXPECT_EQ(echo.wouldBlock, 0);
    EXPECT_LE(eng().PassStats().deepest, cSoxCtl::kMaxNesting);
    loads.clear();
    eng().RemoveListener(&echo);
}

// A handler that waits, pumping, serves the other sockets meanwhile, each
// in a handling of its own on top of it, up to the engine's depth; an event
// beyond it waits until a handling returns. Each peer's handler makes the
// next peer send before it waits.
TEST_F(SoxEngine, AHandlersWaitServesOtherSocketsUpToTheNestingDepth) {
    constexpr int kPeers = cSoxCtl::kMaxNesting + 2;
    std::vector<std::unique_ptr<Peer>> peers;
    std::map<std::int32_t, int> peerOf;
    for (int k = 0; k < kPeers; ++k) {
        peers.push_back(std::make_unique<Peer>());
        peerOf[Connected(*peers.back())] = k;
    }
    std::vector<std::string> order;
    int depth = 0, deepest = 0;
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (d != "wait") return;
        const int k = peerOf[i];
        order.push_back("start " + std::to_string(k));
        deepest = std::max(deepest, ++depth);
        if (k + 1 < kPeers) {
            ASSERT_TRUE(peers[k + 1]->Send(Frame("wait")));
        }
        plat::WaitMs(300);
        --depth;
        order.push_back("end " + std::to_string(k));
        eng().SendData(i, QString("done"));
    };
    ASSERT_TRUE(peers[0]->Send(Frame("wait")));
    ASSERT_TRUE(PumpUntil([&] { return order.size() == 2 * kPeers; }, 30000)) << ::testing::PrintToString(order);
    for (auto& p : peers) EXPECT_EQ(p->Read(8), Frame("done"));
    EXPECT_EQ(deepest, 4);  // at most 4 handlings nest
    EXPECT_LE(eng().PassStats().deepest, cSoxCtl::kMaxNesting);
    // The first kMaxNesting handlings nest, each before any ends; the next
    // starts only once one of them has returned.
    std::vector<std::string> want;
    for (int k = 0; k < cSoxCtl::kMaxNesting; ++k) want.push_back("start " + std::to_string(k));
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + cSoxCtl::kMaxNesting), want)
        << ::testing::PrintToString(order);
    const auto at = [&](const std::string& e) { return std::find(order.begin(), order.end(), e) - order.begin(); };
    EXPECT_GT(at("start " + std::to_string(cSoxCtl::kMaxNesting)), at("end " + std::to_string(cSoxCtl::kMaxNesting - 1)))
        << ::testing::PrintToString(order);
}

// A connected client's request that waits for a pass comes before the
// connections that arrive behind it: an accept takes its turn in the
// waiting list, so a crowd of connects cannot keep the clients that are
// already there waiting behind ever more newcomers.
TEST_F(SoxEngine, ConnectionsThatArriveDuringAPassAreAcceptedAfterTheRequestsWaitingBeforeThem) {
    Peer a, b;
    const std::int32_t ca = Connected(a);
    const std::int32_t cb = Connected(b);
    constexpr int kNewcomers = 3;
    std::vector<std::unique_ptr<Peer>> newcomers;
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i != ca || d != "go") return;
        // Inside a's pass: b's request comes first, then the connects.
        ASSERT_TRUE(b.Send(Frame("b's request")));
        plat::ws::PollEvents(0);
        for (int k = 0; k < kNewcomers; ++k) {
            newcomers.push_back(std::make_unique<Peer>());
            ASSERT_TRUE(newcomers.back()->Connect(port));
        }
    };
    const int from = static_cast<int>(rec.events.size());
    ASSERT_TRUE(a.Send(Frame("go") + Frame("more")));
    ASSERT_TRUE(PumpUntil([&] {
        return rec.Count(QString("Data %1 11").arg(cb)) == 1 && rec.Since(from).filter(QRegularExpression("^Connection ")).size() == kNewcomers;
    }, 10000)) << rec.Since(from).join("\n").toStdString();
    const QStringList seen = rec.Since(from);
    const qsizetype request = seen.indexOf(QString("Data %1 11").arg(cb));
    const qsizetype firstNewcomer = seen.indexOf(QRegularExpression("Connection \\d+"));  // an exact match
    EXPECT_LT(request, firstNewcomer) << seen.join("\n").toStdString();
    EXPECT_LT(seen.indexOf(QString("Data %1 4").arg(ca)), firstNewcomer) << seen.join("\n").toStdString();
}

// A request's reply goes out at the end of its receive pass, as the
// handling of the write-ready that is due (its status line first), before
// another socket's request that came meanwhile is handled: a reply does not
// wait for the passes that stand in line behind its own.
TEST_F(SoxEngine, AReplyGoesOutBeforeTheRequestThatCameDuringItsPass) {
    Peer a, b;
    const std::int32_t ca = Connected(a);
    const std::int32_t cb = Connected(b);
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i != ca || d != "go") return;
        ASSERT_TRUE(b.Send(Frame("b's request")));
        plat::ws::PollEvents(0);
        eng().SendData(ca, QByteArray("a's reply"));
    };
    const int from = static_cast<int>(rec.events.size());
    ASSERT_TRUE(a.Send(Frame("go")));
    ASSERT_TRUE(PumpUntil([&] { return rec.Count(QString("Data %1 11").arg(cb)) == 1; }, 10000))
        << rec.Since(from).join("\n").toStdString();
    const QStringList seen = rec.Since(from);
    const qsizetype request = seen.indexOf(QString("Data %1 11").arg(cb));
    const qsizetype sent = seen.indexOf(QString("SendComplete %1").arg(ca));
    const qsizetype status = seen.indexOf(QString("Status %1 WndProc|Server received: FD_WRITE").arg(ca));
    EXPECT_GE(status, 0) << seen.join("\n").toStdString();
    EXPECT_LT(status, sent) << seen.join("\n").toStdString();
    EXPECT_LT(sent, request) << seen.join("\n").toStdString();
    EXPECT_EQ(a.Read(13), Frame("a's reply"));
}

// While connections keep waiting in the listener's queue, a connected
// client's request that comes during an accept batch is served once that
// batch and at most one more have run, not behind every connection that
// waits: each accept of a batch re-enables the listener's FD_ACCEPT, and
// the events it posts stand ahead of the request in the window's queue.
TEST_F(SoxEngine, ARequestWaitsForAtMostTwoAcceptBatchesWhileConnectionsWait) {
    Peer a;
    const std::int32_t ca = Connected(a);
    constexpr int kWaiting = 10 * cSoxCtl::kAcceptBatch;
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int k = 0; k < kWaiting; ++k) {
        crowd.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(crowd.back()->Connect(port)) << k;
    }
    // The request comes with the first connection of the second batch.
    int accepted = 0, sentAt = -1, servedAt = -1;
    rec.onConnection = [&](std::int32_t) {
        if (++accepted != cSoxCtl::kAcceptBatch + 1) return;
        sentAt = accepted;
        ASSERT_TRUE(a.Send(Frame("request")));
    };
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i == ca && d == "request") servedAt = accepted;
    };
    ASSERT_TRUE(PumpUntil([&] { return servedAt >= 0 && accepted == kWaiting; }, 60000))
        << accepted << " accepted, request served at " << servedAt;
    EXPECT_LT(servedAt - sentAt, 2 * cSoxCtl::kAcceptBatch) << "request sent at connection " << sentAt;
}

// An event that starts no pass (the close of a reset) runs at once, inside
// another socket's pass, also for a socket whose earlier events had to wait
// and have been served.
TEST_F(SoxEngine, AResetsCloseRunsInsideAnotherSocketsPassOnceItsWaitingEventsAreServed) {
    Peer a, b;
    const std::int32_t ca = Connected(a);
    const std::int32_t cb = Connected(b);
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i != ca) return;
        if (d == "b speaks") {
            ASSERT_TRUE(b.Send(Frame("b")));  // its read waits for a's pass
        } else if (d == "b resets") {
            b.Reset();
        }
        plat::ws::PollEvents(0);
    };
    ASSERT_TRUE(a.Send(Frame("b speaks") + Frame("more")));
    ASSERT_TRUE(PumpUntil([&] { return rec.Has(QString("Data %1 1").arg(cb)); })) << rec.events.join("\n").toStdString();
    ASSERT_GT(eng().PassStats().waited, 0u);
    const int from = static_cast<int>(rec.events.size());
    ASSERT_TRUE(a.Send(Frame("b resets") + Frame("after")));
    ASSERT_TRUE(PumpUntil([&] {
        return rec.Since(from).contains(QString("Close %1").arg(cb)) && rec.Since(from).contains(QString("Data %1 5").arg(ca));
    })) << rec.Since(from).join("\n").toStdString();
    const QStringList seen = rec.Since(from);
    EXPECT_LT(seen.indexOf(QString("Close %1").arg(cb)), seen.indexOf(QString("Data %1 5").arg(ca))) << seen.join("\n").toStdString();
}

// A request that came while a pass pumped for itself is served by the wait
// of a handler later in that same pass, not only once the pass is over.
TEST_F(SoxEngine, ARequestThatCameDuringAPassIsServedByAWaitLaterInThePass) {
    Peer a, b;
    const std::int32_t ca = Connected(a);
    const std::int32_t cb = Connected(b);
    bool servedInWait = false, waiting = false;
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i == cb) servedInWait = waiting;
        if (i != ca) return;
        if (d == "go") {
            // b's request comes while a's pass is under way.
            ASSERT_TRUE(b.Send(Frame("b's request")));
            plat::ws::PollEvents(0);
        } else if (d == "wait") {
            waiting = true;
            plat::WaitMs(300, [&] { return rec.Count(QString("Data %1 11").arg(cb)) == 1; });
            waiting = false;
        }
    };
    ASSERT_TRUE(a.Send(Frame("go") + Frame("wait")));
    ASSERT_TRUE(PumpUntil([&] { return rec.Count(QString("Data %1 11").arg(cb)) == 1; }, 10000))
        << rec.events.join("\n").toStdString();
    EXPECT_TRUE(servedInWait) << rec.events.join("\n").toStdString();
}

#ifndef SOX_QT_LOOP
// A new connection's first request is read whatever holds its first events
// back: its connect (the write-ready that ends it) has to wait while the
// handlings on the stack have reached the bound, or behind a waiting event
// of a socket closed meanwhile whose descriptor it reuses, or its connect's
// handler pumps. Its read, which comes behind the connect, is never dropped
// for the connection still connecting: the client would wait for ever.
class SoxFirstRequest : public SoxEngine {
protected:
    // Serves the loop until the fresh connection's "hello" has come, after its connect.
    ::testing::AssertionResult HelloArrives(const std::int32_t& fresh) {
        PumpUntil([&] { return fresh >= 0 && rec.Has(QString("Data %1 5").arg(fresh)); }, 3000);
        if (fresh < 0) return ::testing::AssertionFailure() << "no connection accepted";
        const qsizetype connect = rec.events.indexOf(QString("Connect %1").arg(fresh));
        const qsizetype data = rec.events.indexOf(QString("Data %1 5").arg(fresh));
        if (connect >= 0 && data > connect) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "connection " << fresh << ":\n  "
                                             << rec.events.join("\n  ").toStdString();
    }
};

TEST_F(SoxFirstRequest, IsReadWhenItsConnectWaitsForTheNestingBound) {
    // Handlers wait on the stack; the accept is the handling that reaches the bound.
    constexpr int kWaiting = cSoxCtl::kMaxNesting - 1;
    std::vector<std::unique_ptr<Peer>> peers;
    std::map<std::int32_t, int> peerOf;
    for (int k = 0; k < kWaiting; ++k) {
        peers.push_back(std::make_unique<Peer>());
        peerOf[Connected(*peers.back())] = k;
    }
    Peer fresh;
    std::int32_t freshIdx = -1;
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (d != "wait") return;
        const int k = peerOf[i];
        if (k + 1 < kWaiting) {
            ASSERT_TRUE(peers[k + 1]->Send(Frame("wait")));
        } else {
            ASSERT_TRUE(fresh.Connect(port));
            ASSERT_TRUE(fresh.Send(Frame("hello")));
        }
        plat::WaitMs(300);
    };
    rec.onConnection = [&](std::int32_t i) {
        freshIdx = i;
        plat::WaitMs(100);
    };
    const std::uint64_t waited = eng().PassStats().waited;
    ASSERT_TRUE(peers[0]->Send(Frame("wait")));
    EXPECT_TRUE(HelloArrives(freshIdx));
    // Its connect waited, and its request behind it (not dropped, to be reported again).
    EXPECT_EQ(eng().PassStats().waited - waited, 2u);
}

TEST_F(SoxFirstRequest, IsReadWhenAClosedSocketsEventWaitsOnTheSameDescriptor) {
    Peer a, x, fresh;
    const std::int32_t ca = Connected(a);
    const std::int32_t cx = Connected(x);
    const std::int32_t xHandle = eng().SocketHandle(cx);
    std::int32_t freshIdx = -1;
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i != ca) return;
        if (d == "go") {
            // Inside a's pass a connection comes, then x's request: both wait for the pass.
            ASSERT_TRUE(fresh.Connect(port));
            ASSERT_TRUE(fresh.Send(Frame("hello")));
            plat::ws::PollEvents(0);
            ASSERT_TRUE(x.Send(Frame("x's request")));
            plat::ws::PollEvents(0);
        } else if (d == "close x") {
            // x does not read: it is closed while its request waits.
            const QByteArray chunk(64 * 1024, 'm');
            while (eng().SendData(cx, chunk) == 0) {
            }
        }
    };
    rec.onConnection = [&](std::int32_t i) {
        freshIdx = i;
        plat::WaitMs(100);
    };
    const std::uint64_t waited = eng().PassStats().waited;
    ASSERT_TRUE(a.Send(Frame("go") + Frame("close x")));
    EXPECT_TRUE(HelloArrives(freshIdx));
    // The accept and x's request waited for a's pass; the new connection's
    // events did not wait behind what x had left.
    EXPECT_EQ(eng().PassStats().waited - waited, 2u);
    ASSERT_EQ(eng().SocketHandle(freshIdx), xHandle);  // the new connection took x's descriptor
    EXPECT_EQ(freshIdx, cx);
    EXPECT_FALSE(rec.Has(QString("Data %1 11").arg(cx)));  // x's request went with x
}

TEST_F(SoxFirstRequest, IsReadWhenItsConnectsHandlerPumps) {
    Peer fresh;
    std::int32_t freshIdx = -1;
    rec.onConnect = [&](std::int32_t i) {
        freshIdx = i;
        plat::WaitMs(100);
    };
    ASSERT_TRUE(fresh.Connect(port));
    ASSERT_TRUE(fresh.Send(Frame("hello")));
    EXPECT_TRUE(HelloArrives(freshIdx));
}
#endif

#ifndef SOX_QT_LOOP
// Clients connect, each writes a burst of requests at once and closes once
// it has the answers; a steady client's one request comes during the first
// burst's pass, behind every other burst. A pass gives way after its share
// (64 packets or 2 ms) while others wait, so the steady client is answered
// after about one share of each burst, not after every burst whole; every
// burst's answers still arrive whole and in order. Rows: burst requests
// that cost their handler 1 ms each (the time ends a share), and requests
// that cost nothing (the count ends it).
TEST_F(SoxEngine, ASteadyClientsRequestWaitsForOneShareOfEachBurstNotForTheBursts) {
    constexpr int kChurners = 20, kBurst = 100;
    Peer steady;
    const std::int32_t cs = Connected(steady);
    const struct {
        std::uint32_t costMs;
        std::uint32_t maxWaitMs;  // from the steady request's arrival to its handling
        int maxBefore;            // burst requests handled meanwhile
    } rows[] = {{1, 45, kChurners * 3}, {0, 0, 1100}};  // (17 bursts stand ahead of it: 64 packets of each)
    for (const auto& row : rows) {
        SCOPED_TRACE(row.costMs);
        SteadyWait w;
        EchoWhileASteadyRequestWaits(steady, cs, row.costMs, w);
        QByteArray burst;
        for (int n = 0; n < kBurst; ++n) burst += Frame("request " + QByteArray::number(n));
        std::vector<std::unique_ptr<Peer>> churners;
        for (int k = 0; k < kChurners; ++k) {
            churners.push_back(std::make_unique<Peer>());
            ASSERT_TRUE(churners.back()->Connect(port));
            ASSERT_TRUE(churners.back()->Send(burst));
        }
        for (int k = 0; k < kChurners; ++k) {
            EXPECT_EQ(churners[k]->Read(static_cast<int>(burst.size()), 30000), burst) << "client " << k;
            churners[k]->Close();
        }
        EXPECT_EQ(steady.Read(10), Frame("steady"));
        ASSERT_GT(w.sentAt, 0u);
        ASSERT_GE(w.before, 0);
        EXPECT_LE(w.answeredAt - w.sentAt, row.maxWaitMs) << "the bursts took " << row.costMs * kChurners * kBurst << " ms in all";
        EXPECT_LE(w.before, row.maxBefore) << "of " << kChurners * kBurst;
        EXPECT_LE(eng().PassStats().longestWait, 4 * (2 + kChurners));
        EXPECT_TRUE(PumpUntil([&] { return plat::ws::OpenSockets() == 2; })) << plat::ws::OpenSockets();
        rec.onData = nullptr;
    }
}

// A crowd of connections waits in the listener's queue, each with its
// request (a login, say) already sent, each request costing its handler
// 1 ms; a connected client's request comes while the first of them is
// handled. It waits behind the requests of one accept batch of newcomers,
// not behind every connection the window could take at once: the batch
// bounds how many newcomers stand in line ahead of the clients that are
// already there.
TEST_F(SoxEngine, ARequestWaitsBehindOneAcceptBatchOfNewcomersNotTheCrowd) {
    constexpr int kCrowd = 150;
    Peer steady;
    const std::int32_t cs = Connected(steady);
    SteadyWait w;
    EchoWhileASteadyRequestWaits(steady, cs, 1, w);
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int k = 0; k < kCrowd; ++k) {
        crowd.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(crowd.back()->Connect(port)) << k;
        ASSERT_TRUE(crowd.back()->Send(Frame("login " + QByteArray::number(k)))) << k;
    }
    for (int k = 0; k < kCrowd; ++k)
        EXPECT_EQ(crowd[k]->Read(static_cast<int>(Frame("login " + QByteArray::number(k)).size()), 30000),
                  Frame("login " + QByteArray::number(k)))
            << "client " << k;
    EXPECT_EQ(steady.Read(10), Frame("steady"));
    ASSERT_GT(w.sentAt, 0u);
    ASSERT_GE(w.before, 0);
    EXPECT_LE(w.before, 20) << "newcomers' requests handled before it, of " << kCrowd;
    EXPECT_LE(w.answeredAt - w.sentAt, 25u);
    rec.onData = nullptr;
}
#endif

// What was queued for a client that reads only later is written out by the
// flush before the end, whole, with no events raised.
TEST_F(SoxEngine, TheFlushBeforeTheEndWritesWhatIsQueued) {
    Peer p;
    std::int32_t c = Connected(p);
    int small = 4096;
    ASSERT_EQ(::setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    QByteArray queued;
    for (int k = 0; k < 4000; ++k) {
        const QByteArray reply = "{\"type\":3,\"n\":" + QByteArray::number(k) + "}\r\n";
        ASSERT_EQ(eng().SendData(c, reply), 0);
        queued += Frame(reply);
    }
    QByteArray got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a client that reads late
        char buf[65536];
        while (got.size() < queued.size()) {
            pollfd fd{p.fd(), POLLIN, 0};
            if (::poll(&fd, 1, 5000) <= 0) return;
            ssize_t n = ::recv(p.fd(), buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<qsizetype>(n));
        }
    });
    const int from = static_cast<int>(rec.events.size());
    EXPECT_EQ(eng().FlushSends(5000), 0);
    reader.join();
    EXPECT_TRUE(got == queued) << got.size() << " of " << queued.size();
    EXPECT_EQ(rec.Since(from), QStringList{});
}

// The end can come from inside a receive pass (a request that ends the
// service): the flush writes what is queued for that connection too.
TEST_F(SoxEngine, TheFlushFromInsideAReceivePassWritesThatConnectionsQueue) {
    Peer p;
    const std::int32_t c = Connected(p);
    std::int32_t left = -1;
    bool written = false;
    rec.onData = [&](std::int32_t i, const QByteArray&) {
        ASSERT_EQ(eng().State(i), SoxReceiving);
        eng().SendData(i, QString("answer"));
        left = eng().FlushSends(1000);
        pollfd fd{p.fd(), POLLIN, 0};
        written = ::poll(&fd, 1, 0) == 1;  // on the wire before the pass goes on
    };
    ASSERT_TRUE(p.Send(Frame("quit")));
    ASSERT_TRUE(PumpUntil([&] { return left >= 0; }));
    EXPECT_EQ(left, 0);
    EXPECT_TRUE(written);
    EXPECT_EQ(p.Read(10), Frame("answer"));
    EXPECT_EQ(eng().State(c), SoxConnected);
}

#ifdef SOX_QT_LOOP
// While two peers keep their traffic going, a pumping wait outside any
// socket handling ends on time: the events that wait are served one per
// turn of the window messages, never in a loop until none is left.
TEST_F(SoxEngine, AWaitEndsOnTimeWhileOtherSocketsKeepTrafficGoing) {
    eng().RemoveListener(&rec);
    Echo echo;
    echo.engine = &eng();
    eng().AddListener(&echo);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int k = 0; k < 2; ++k) {
        peers.push_back(std::make_unique<Peer>());
        eng().AddListener(&rec);
        Connected(*peers.back());
        eng().RemoveListener(&rec);
    }
    {
        std::vector<std::unique_ptr<Pipeline>> loads;
        for (auto& p : peers) loads.push_back(std::make_unique<Pipeline>(p->fd(), 2000000));
        ASSERT_TRUE(PumpUntil([&] { return loads[0]->Answered() > 1000 && loads[1]->Answered() > 1000; }, 20000));
        const auto start = std::chrono::steady_clock::now();
        plat::WaitMs(200);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 1000) << "answered meanwhile: " << loads[0]->Answered() << ", " << loads[1]->Answered();
        EXPECT_FALSE(loads[0]->Done() && loads[1]->Done()) << "the traffic ended before the wait did";
    }
    eng().RemoveListener(&echo);
}
#endif

// Each socket message by its window message, code and error: the status
// line, then what the code runs (an error in the high word reports it).
TEST_F(SoxEngine, ASocketMessageGivesItsStatusLineThenWhatItsCodeAndErrorRun) {
    Peer p;
    const std::int32_t c = Connected(p);
    const auto handle = static_cast<plat::WPARAM>(eng().SocketHandle(c));
    const auto listening = static_cast<plat::WPARAM>(eng().SocketHandle(listener));
    constexpr plat::WPARAM kNobody = 99999;
    const QString i = QString::number(c);
    const plat::LPARAM writeFailed = (10055 << 16) | 2, acceptFailed = (10024 << 16) | 8;
    const struct {
        std::uint32_t msg;
        plat::WPARAM wParam;
        plat::LPARAM lParam;
        QStringList want;
    } rows[] = {
        {SoxServerMsg, kNobody, 1,
         {"Status -1 WndProc|Server received: FD_READ",
          "Error -1 0 Unrecognized WinSock error|GetData|FATAL ERROR: Invalid Sox: -1"}},
        {SoxClientMsg, kNobody, 1,
         {"Status -1 WndProc|Client received: FD_READ",
          "Error -1 0 Unrecognized WinSock error|GetData|FATAL ERROR: Invalid Sox: -1"}},
        {SoxServerMsg, kNobody, 2, {"Status -1 WndProc|Server received: FD_WRITE"}},
        {SoxServerMsg, kNobody, 32, {"Status -1 WndProc|Server received: FD_CLOSE"}},
        {SoxClientMsg, kNobody, 8, {"Status -1 WndProc|Client received: FD_ACCEPT"}},
        {SoxClientMsg, kNobody, 16, {"Status -1 WndProc|Client received: FD_CONNECT"}},
        {SoxClientMsg, kNobody, 32, {"Status -1 WndProc|Client received: FD_CLOSE"}},
        {SoxServerMsg, handle, 16, {"Status " + i + " WndProc|Server received: FD_CONNECT"}},
        {SoxServerMsg, handle, 4, {}},   // FD_OOB: not even the status line
        {SoxServerMsg, handle, 64, {}},
        {SoxServerMsg, handle, writeFailed,
         {"Status " + i + " WndProc|Server received: FD_WRITE",
          "Error " + i + " 10055 No buffer space available|WndProc|On FD_WRITE -- lParam: " + QString::number(writeFailed)}},
        {SoxServerMsg, listening, 8, {}},  // an accept with no connection waiting is moot
        {SoxServerMsg, listening, acceptFailed,
         {"Status 0 WndProc|Server received: FD_ACCEPT",
          "Error 0 10024 Too many open files|WndProc|On FD_ACCEPT -- lParam: " + QString::number(acceptFailed)}},
    };
    for (const auto& row : rows) {
        const int from = static_cast<int>(rec.events.size());
        EXPECT_EQ(plat::SendMessage(hwnd, row.msg, row.wParam, row.lParam), 0);
        EXPECT_EQ(rec.Since(from), row.want) << row.msg << " " << row.wParam << " " << row.lParam;
    }
    EXPECT_EQ(eng().State(c), SoxConnected);
    EXPECT_EQ(eng().State(listener), SoxListening);
    EXPECT_TRUE(baseSeen.empty());  // none of them reached the window's own procedure
}

TEST_F(SoxEngine, OptionsAndAccessors) {
    Peer p;
    std::int32_t c = Accepted(p);
    EXPECT_EQ(eng().SetOption(c, -2, 0), 0);  // TCP_NODELAY, at IPPROTO_TCP
    EXPECT_EQ(eng().GetOption(c, -2), 0);
    EXPECT_EQ(eng().SetOption(c, -2, 1), 0);
    EXPECT_NE(eng().GetOption(c, -2), 0);
    EXPECT_EQ(eng().SetOption(c, 0x1001, 65536), 0);  // SO_SNDBUF at SOL_SOCKET, the number as it is
    EXPECT_GE(eng().GetOption(c, 0x1001), 65536);
    EXPECT_EQ(eng().SetOption(c, 0x7777, 5), -1);
    EXPECT_TRUE(rec.Has(QString("Error %1 10042 Bad protocol option|SetOption|Option: 30583 & Value: 5").arg(c)));
    EXPECT_EQ(eng().GetOption(c, 0x1008), 1);  // SO_TYPE: stream
    EXPECT_EQ(eng().GetOption(c, 0x7777), -1);
    EXPECT_TRUE(rec.Has(QString("Error %1 10042 Bad protocol option|GetOption|Option: 30583").arg(c)));
    EXPECT_EQ(eng().Port(listener), port);
    EXPECT_EQ(eng().Address(listener), "127.0.0.1");
    EXPECT_EQ(eng().Address(9), "-1");
    EXPECT_EQ(eng().Port(9), -1);
    EXPECT_EQ(eng().State(9), -1);
    EXPECT_EQ(eng().uMsg(9), -1);
    EXPECT_TRUE(rec.Has("Error 9 0 Unrecognized WinSock error|uMsg|Critical Error, Invalid Sox: 9"));
    EXPECT_FALSE(eng().LocalHostName().isEmpty());
    std::int32_t b = eng().Bind("127.0.0.1", FreePort());
    ASSERT_GE(b, 0);
    EXPECT_EQ(eng().State(b), SoxBound);
    EXPECT_EQ(eng().uMsg(b), 0);
    EXPECT_EQ(eng().Shut(b), 0);
    EXPECT_EQ(eng().State(b), SoxClosed);
}

// Every accessor refuses an index outside the table with its own source,
// index -1 and number 0, and answers its failure value.
TEST_F(SoxEngine, AccessorsRefuseAnIndexOutsideTheTable) {
    const std::int32_t bad = 9;
    struct Case {
        const char* source;
        std::function<QString()> call;
        QString result;
    } cases[] = {
        {"BytesReceived", [&] { return QString::number(eng().BytesReceived(bad)); }, "-1"},
        {"BytesSent", [&] { return QString::number(eng().bytesSent(bad)); }, "-1"},
        {"Socket", [&] { return QString::number(eng().SocketHandle(bad)); }, "-1"},
        {"State", [&] { return QString::number(eng().State(bad)); }, "-1"},
        {"Address", [&] { return eng().Address(bad); }, "-1"},
        {"Address", [&] { return QString::number(eng().Port(bad)); }, "-1"},
        {"SetOption", [&] { return QString::number(eng().SetOption(bad, -2, 1)); }, "-1"},
        {"GetOption", [&] { return QString::number(eng().GetOption(bad, -2)); }, "-1"},
        {"SendData", [&] { return QString::number(eng().SendData(bad, QString("x"))); }, "-1"},
    };
    for (const Case& c : cases) {
        rec.events.clear();
        EXPECT_EQ(c.call(), c.result) << c.source;
        EXPECT_EQ(rec.events.join("\n").toStdString(),
                  QString("Error -1 0 Unrecognized WinSock error|%1|Invalid Sox: 9").arg(c.source).toStdString());
    }
}

// The listener is shut inside a client's pass while the accept of a new
// connection waits for that pass: the accept goes with the listener at
// once, and a listener opened again on its descriptor serves its own
// clients, none of them waiting behind the old one's event.
TEST_F(SoxEngine, AShutListenersWaitingAcceptGoesWithIt) {
    Peer a, early, late;
    const std::int32_t ca = Accepted(a);
    ASSERT_TRUE(PumpUntil([&] { return rec.Has(QString("State %1 3").arg(ca)); }, 10000));
    const std::int32_t listenHandle = eng().SocketHandle(0);
    const int port2 = FreePort();
    std::int32_t relisten = -1;
    std::uint64_t mootAtShut = 0;
    rec.onData = [&](std::int32_t i, const QByteArray& d) {
        if (i != ca) return;
        if (d == "go") {
            ASSERT_TRUE(early.Connect(port));
            plat::ws::PollEvents(0);
        } else if (d == "shut") {
            const std::uint64_t before = eng().PassStats().moot;
            EXPECT_EQ(eng().Shut(0), 0);
            mootAtShut = eng().PassStats().moot - before;
            relisten = sox->Listen("127.0.0.1", port2);
        }
    };
    const std::uint64_t waited = eng().PassStats().waited;
    const int from = static_cast<int>(rec.events.size());
    ASSERT_TRUE(a.Send(Frame("go") + Frame("shut")));
    ASSERT_TRUE(PumpUntil([&] { return relisten >= 0; }, 3000));
    EXPECT_EQ(mootAtShut, 1u) << "the waiting accept stayed";
    EXPECT_EQ(eng().PassStats().waited - waited, 1u);
    ASSERT_EQ(eng().SocketHandle(relisten), listenHandle);  // the new listener took the descriptor
    ASSERT_TRUE(late.Connect(port2));
    static const QRegularExpression re("^Connect (\\d+)$");
    ASSERT_TRUE(PumpUntil([&] { return rec.Since(from).filter(re).size() >= 1; }, 3000))
        << rec.Since(from).join("\n").toStdString();
    EXPECT_EQ(eng().PassStats().waited - waited, 1u) << "the new listener's accept waited";
}

}  // namespace
