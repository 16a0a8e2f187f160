// The facade cSox: which engine events it traces and re-raises.
#include "service/client_server/sox_transport_trace.h"
#include "tests/client_server/listening_sox.h"
#include "tests/support/log_lines.h"

using namespace soxtest;

namespace {

// Fixture whose handlers only append to lists. Events arrive while the loop is pumped, so the
// tests wait with PumpUntil on a list's size or content before they compare.
class SoxFacade : public ListeningSox {
protected:
    void Wire() override {
        // Only the description reaches this handler, so an error's number can be checked in the
        // trace but not in `errors`.
        sox->OnError = [this](const QString& d) { errors << d; };
        sox->OnConnection = [this](std::int32_t i) { connections << i; };
        sox->OnClose = [this](std::int32_t i) { closes << i; };
        sox->OnDataArrival = [this](std::int32_t i, const QByteArray& d) { data << QString("%1:%2").arg(i).arg(QString(d)); };
    }
    std::int32_t Connected(Peer& p) {
        // Taken before connecting, so that a second call in the same test waits for its own
        // connection and doesn't return the previous one's index.
        int n = static_cast<int>(connections.size());
        EXPECT_TRUE(p.Connect(port));
        EXPECT_TRUE(PumpUntil([&] { return connections.size() > n; }));
        std::int32_t c = connections.back();
        // The connection event alone is not enough: callers send right away, so the engine must
        // also have reached the connected state. The returned index is the accepted side's, not
        // the peer's descriptor.
        EXPECT_TRUE(PumpUntil([&] { return sox->Engine().State(c) == SoxConnected; }));
        return c;
    }

    QStringList errors, data;
    QList<std::int32_t> connections, closes;
};

TEST_F(SoxFacade, ErrorsWithoutANumberAreNeitherTracedNorRaised) {
    QStringList before = LogLineTexts();
    EXPECT_EQ(sox->Shut(7), -1);  // "Invalid Sox: 7", number 0
    EXPECT_EQ(sox->SendData(7, QString("x")), -1);
    EXPECT_EQ(LogLineTexts(), before);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(SoxFacade, ErrorsWithANumberAreTracedAndRaisedWithTheTextAlone) {
    // The fixture already listens on this port, so a second Listen there has to fail with a
    // numbered error.
    EXPECT_EQ(sox->Listen("127.0.0.1", port), -1);
    EXPECT_EQ(errors, QStringList{"Address already in use"});
    EXPECT_TRUE(LogLineTexts().contains("inError:10048, inDescription:Address already in use"));
}

TEST_F(SoxFacade, TransportIsTracedUntilTheFirstHandshake) {
    Peer p1;
    Connected(p1);
    QStringList t = LogLineTexts();
    EXPECT_TRUE(t.contains("inStatus:New Connection"));
    EXPECT_TRUE(t.contains("inState:2"));
    EXPECT_TRUE(t.contains("inStatus:Server received: FD_ACCEPT"));
    ASSERT_TRUE(p1.Send(Frame("abc")));
    ASSERT_TRUE(PumpUntil([&] { return !data.isEmpty(); }));
    // Frame puts four count bytes in front of "abc", seven on the wire; the traced figure covers
    // the payload alone.
    EXPECT_TRUE(LogLineTexts().contains("bytesRecv:3, bytesRemaining:0"));

    // The flag sits on the facade, not on a connection: set once here, it also silences p2, which
    // connects only afterwards.
    sox->Handshaked = true;
    int from = static_cast<int>(LogLineTexts().size());
    Peer p2;
    std::int32_t c2 = Connected(p2);
    ASSERT_TRUE(p2.Send(Frame("de")));
    // The first entry is still p1's "abc", so p2's data makes the second.
    ASSERT_TRUE(PumpUntil([&] { return data.size() == 2; }));
    EXPECT_EQ(data.last(), QString("%1:de").arg(c2));
    for (const QString& line : LogLineTexts().mid(from)) {
        EXPECT_FALSE(line.startsWith("inStatus:")) << line.toStdString();
        EXPECT_FALSE(line.startsWith("inState:")) << line.toStdString();
        EXPECT_FALSE(line.startsWith("bytesRecv:")) << line.toStdString();
    }
    // Init clears the flag again
    sox->Init();
    EXPECT_FALSE(sox->Handshaked);
}

// A connection's transport lines fill a share of 4096 characters, the rest
// is cut until it closes and the total is traced at the close.
TEST_F(SoxFacade, TransportLinesOfAConnectionAreCutAfterTheirShare) {
    SoxTransportTrace trace;
    const QString a(50, 'a'), b(40, 'b');
    const int before = static_cast<int>(LogLineTexts().size());
    for (int i = 0; i < 100; ++i) {
        // 81 * 50 = 4050 fits in 4096, an 82nd line would make 4100. The remaining 19 lines are
        // cut, 19 * 50 = 950 characters. Connection 4 uses only 5 * 40 = 200 of its own share.
        trace.Line(3, a);   // 81 of them fit: 4050 characters
        if (i < 5) trace.Line(4, b);
    }
    trace.Line(5, QString(4096, 'c'));  // a share filled exactly
    trace.Line(5, "d");
    trace.Closed(3);
    trace.Closed(4);  // nothing cut: no line
    // Closing gave connection 3 a fresh share, so a reused index is traced again.
    trace.Line(3, "again");
    trace.Closed(5);
    QStringList expected;
    for (int i = 0; i < 81; ++i) {
        expected << a;
        if (i < 5) expected << b;
    }
    // The notice comes with the first line that doesn't fit, here at i = 81, hence before
    // connection 5's text. Filling the share exactly gives no notice; the single "d" after it
    // does.
    expected << "Sox: 3 transport lines cut after 4096 characters until the connection closes" << QString(4096, 'c')
             << "Sox: 5 transport lines cut after 4096 characters until the connection closes"
             << "Sox: 3 closed; transport lines cut: 19, characters cut: 950" << "again"
             << "Sox: 5 closed; transport lines cut: 1, characters cut: 1";
    EXPECT_EQ(LogLineTexts().mid(before), expected);
}

// The facade gives each connection its share; the listener's lines are not
// cut, so new connections still show while an old one's lines are cut.
TEST_F(SoxFacade, ABusyConnectionBeforeTheHandshakeIsCutAndTheOthersStillShow) {
    Peer p1;
    const std::int32_t c1 = Connected(p1);
    const QString cut = QString("Sox: %1 transport lines cut after 4096 characters until the connection closes").arg(c1);
    // Waiting for each arrival before the next send lets that receive's trace lines count before
    // the log is checked again; 200 rounds bound the loop if the notice never comes.
    for (int i = 0; i < 200 && !LogLineTexts().contains(cut); ++i) {
        ASSERT_TRUE(p1.Send(Frame("x")));
        ASSERT_TRUE(PumpUntil([&] { return data.size() > i; })) << i;
    }
    ASSERT_TRUE(LogLineTexts().contains(cut));
    const int from = static_cast<int>(LogLineTexts().size());
    ASSERT_TRUE(p1.Send(Frame("y")));
    ASSERT_TRUE(PumpUntil([&] { return data.last() == QString("%1:y").arg(c1); }));
    EXPECT_EQ(LogLineTexts().mid(from), QStringList{}) << "the cut connection's receive is not traced";
    Peer p2;
    Connected(p2);
    EXPECT_TRUE(LogLineTexts().mid(from).contains("inStatus:Server received: FD_ACCEPT"));
    EXPECT_TRUE(LogLineTexts().mid(from).contains("inStatus:New Connection"));
    p1.Close();
    ASSERT_TRUE(PumpUntil([&] { return closes.contains(c1); }));
    const QStringList after = LogLineTexts().mid(from);
    const QString total = QString("Sox: %1 closed; transport lines cut: ").arg(c1);
    ASSERT_EQ(after.filter(total).size(), 1) << after.join('\n').toStdString();
    EXPECT_TRUE(after.filter(total).front().contains(", characters cut: "));
    // Counted over the whole log: the notice is written once, however many lines are cut after it.
    EXPECT_EQ(LogLineTexts().count(cut), 1);
}

TEST_F(SoxFacade, ConnectionCloseAndDataAreRaised) {
    Peer p;
    std::int32_t c = Connected(p);
    EXPECT_EQ(connections, QList<std::int32_t>{c});
    ASSERT_TRUE(p.Send(Frame("hi")));
    ASSERT_TRUE(PumpUntil([&] { return !data.isEmpty(); }));
    EXPECT_EQ(data, QStringList{QString("%1:hi").arg(c)});
    EXPECT_EQ(sox->SendData(c, QString("back")), 0);
    // Four count bytes plus the four of "back". Read pumps the loop while it waits, so the engine
    // can still send.
    EXPECT_EQ(p.Read(8), Frame("back"));
    p.Close();
    // One close by the peer raises OnClose twice with the same index; waiting for the first alone
    // would compare too early.
    ASSERT_TRUE(PumpUntil([&] { return closes.size() == 2; }));
    EXPECT_EQ(closes, (QList<std::int32_t>{c, c}));
}

TEST_F(SoxFacade, ShutDownAlwaysGivesZeroAndUnhooks) {
    Peer p;
    Connected(p);
    EXPECT_EQ(sox->ShutDown(), 0);  // the engine reports "ShutDown Pending!"
    EXPECT_FALSE(sox->Engine().Hooked());
}

TEST_F(SoxFacade, AMessageBeforeAnyEngineIsAnsweredWithZeroAndTraced) {
    // The facade goes first, then the module's state, so the window procedure is called directly
    // with no engine behind it.
    sox.reset();
    modSox::Reset();
    EXPECT_EQ(modSox::SoxWndProc(hwnd, SoxServerMsg, 5, 1), 0);
    EXPECT_TRUE(LogLineTexts().contains("fuck sox!"));
}

}  // namespace
