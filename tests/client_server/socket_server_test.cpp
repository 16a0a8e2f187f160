// The main form's server start, client tables, line splitting and timers.
#include "platform/core/codec.h"
#include "platform/core/prompter.h"
#include "service/client_server/socket_server.h"
#include "service/foundation/vb_random.h"
#include "service/host/mmain.h"
#include "tests/client_server/sox_harness.h"
#include "tests/support/log_lines.h"
#include "tests/support/temp_log.h"

using namespace soxtest;

namespace {

// A plain listener that holds a port for the test.
struct Holder {
    int fd = -1;
    bool Hold(int port) {
        fd = testnet::ListenLoopback(port, 1);
        return fd >= 0;
    }
    ~Holder() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether something listens on 127.0.0.1:port.
bool Listening(int port) {
    Peer p;
    return p.Connect(port);
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        UseLoop();
        ASSERT_TRUE(log.Start());
        VBRandom::SetSeed(VBRandom::kInitialSeed);
        plat::SetPromptHandler([this](const plat::Prompt& p) {
            boxes << p.text;
            icons.push_back(p.icon);
            return plat::IDOK;
        });
        window = std::make_unique<plat::forms::FormWindow>();
        shake = std::make_unique<plat::forms::Timer>(*window, "tmrHandleShakeChecked", 2000, false);
        window->Activate();
        hwnd = window->hWnd();
        SocketServer::Form form;
        form.hwnd = hwnd;
        form.tmrHandleShakeChecked = shake.get();
        form.PrintInForm = [this](const QString& t) { shown << t; };
        form.ClientClosed = [this](std::int32_t i) { closed << i; };
        form.ProcessMessage = [this](std::int32_t i, const QString& line) { lines << QString("%1|%2").arg(i).arg(line); };
        form.UnloadAndEnd = [this](int code) {
            ++ended;
            endedAt = plat::GetTickCount();
            exitCodes.push_back(code);
        };
        server = std::make_unique<SocketServer>(form);
        // A port picked for a start that a program that is not a test took
        // meanwhile: the start listens on a fresh one.
        SocketServer::SetFreshPortForTests([] { return FreePort(); });
        server->NotifyNegotiatedPort = [this](std::int32_t client, std::int32_t service) {
            notices << QString("%1->%2").arg(client).arg(service);
        };
    }
    void TearDown() override {
        SocketServer::SetFreshPortForTests({});
        server.reset();
        modSox::Reset();
        CleanupWinsock();
        plat::DispatchPosted();
        shake.reset();
        window.reset();
        plat::SetPromptHandler({});
        log.End();
    }
    // Starts the server on a free port and connects `p` to it; the client's
    // number once it is in the tables and connected, -1 when it is not.
    std::int32_t ServeOneClient(Peer& p) {
        MMain::ServicePort = FreePort();
        server->StartSocketServer();
        shown.clear();
        if (!p.Connect(MMain::ServicePort) || !PumpUntil([&] { return server->mClients.Count() == 1; })) return -1;
        const std::int32_t c = server->mClients.Keys().front();
        return PumpUntil([&] { return server->Sox->Engine().State(c) == SoxConnected; }) ? c : -1;
    }
    // A run of free ports base, base+1, ..., base+span (as far as a bind shows).
    int FreeRun(int span) {
        for (int tries = 0; tries < 50; ++tries) {
            int base = FreePort();
            if (base + span > 65000) continue;
            bool ok = true;
            for (int p = base; p <= base + span && ok; ++p) {
                Holder h;
                ok = h.Hold(p);
            }
            if (ok) return base;
        }
        return 0;
    }

    TempLog log;
    std::unique_ptr<plat::forms::FormWindow> window;
    std::unique_ptr<plat::forms::Timer> shake;
    plat::HWND hwnd = 0;
    std::unique_ptr<SocketServer> server;
    QStringList shown, lines, boxes, notices;
    QList<std::int32_t> closed;  // every close the engine reported
    std::vector<int> icons;  // the icon of each box
    int ended = 0;
    std::uint32_t endedAt = 0;  // the tick of the last end
    std::vector<int> exitCodes;  // the code of each end
};

TEST_F(Server, AFixedPortIsListenedOnAndTheSelfTestComesAndGoes) {
    MMain::ServicePort = FreePort();
    server->StartSocketServer();
    const int port = MMain::ServicePort;
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(server->mServerPort, port);
    EXPECT_TRUE(Listening(port));
    EXPECT_EQ(server->mTestSox, 1);  // the listener is 0, the self-test's own socket 1
    // accepted as an ordinary client (index 2), then gone; no "测试" prefix
    EXPECT_EQ(shown, (QStringList{"客户端 2 已连接!", "客户端 2 已断开连接!"}));
    EXPECT_EQ(server->mClients.Count(), 0);
    EXPECT_EQ(server->mNotifyClients.Count(), 0);
    EXPECT_TRUE(shake->Enabled());
    // the self-test's text was refused by the engine (still connecting), silently
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(notices.isEmpty());  // no --p=: no port notice
}

TEST_F(Server, ThePortNoticeFollowsTheWaitWhenTheClientGaveItsPort) {
    MMain::ServicePort = FreePort();
    MMain::ClientNotifyPort = 8123;
    std::uint32_t start = plat::GetTickCount();
    std::uint32_t at = 0;
    server->NotifyNegotiatedPort = [&](std::int32_t client, std::int32_t service) {
        at = plat::GetTickCount();
        notices << QString("%1->%2").arg(client).arg(service);
    };
    server->StartSocketServer();
    EXPECT_EQ(notices, QStringList{QString("8123->%1").arg(MMain::ServicePort)});
#ifndef SOX_QT_LOOP
    EXPECT_GE(at - start, 3000u);
    EXPECT_LT(at - start, 3100u);
#endif
}

TEST_F(Server, AFixedPortInUseEndsTheServiceWithATraceAndNoBox) {
    SocketServer::SetFreshPortForTests({});  // the taken port is the case
    int port = FreePort();
    Holder h;
    ASSERT_TRUE(h.Hold(port));
    MMain::ServicePort = port;
    const std::uint32_t start = plat::GetTickCount();
    server->StartSocketServer();
    EXPECT_EQ(ended, 1);
    // the trace line has half a second to be seen
    EXPECT_GE(endedAt - start, 500u);
    EXPECT_LT(endedAt - start, 510u);
    EXPECT_EQ(exitCodes, std::vector<int>{SocketServer::kExitNotServing});
    EXPECT_TRUE(boxes.isEmpty());
    QString want = QString("指定的服务端口 %1 已被占用，服务结束退出，请指定其他端口号再试").arg(port);
    EXPECT_TRUE(LogLineTexts().contains(want));
    EXPECT_EQ(shown, QStringList{"Socket服务出错:Address already in use"});
    EXPECT_EQ(server->mServerPort, port);  // no other port tried
}

TEST_F(Server, TheSearchStepsByTheRuntimesUnseededRandomNumbers) {
    // unseeded, the first steps are 7, 5, 6, 3, 3, 8, 0, 8, 8, 7
    int base = FreeRun(60);
    ASSERT_NE(base, 0);
    Holder a, b, c;
    ASSERT_TRUE(a.Hold(base));
    ASSERT_TRUE(b.Hold(base + 7));
    ASSERT_TRUE(c.Hold(base + 12));
    server->mServerPort = base;
    EXPECT_TRUE(server->ListenSocketServer(true));
    EXPECT_EQ(server->mServerPort, base + 18);
    EXPECT_TRUE(Listening(base + 18));
}

TEST_F(Server, TenTakenCandidatesMeanNoPort) {
    int base = FreeRun(60);
    ASSERT_NE(base, 0);
    std::vector<std::unique_ptr<Holder>> held;
    for (int off : {0, 7, 12, 18, 21, 24, 32, 40, 48}) {
        held.push_back(std::make_unique<Holder>());
        ASSERT_TRUE(held.back()->Hold(base + off));
    }
    server->mServerPort = base;
    EXPECT_FALSE(server->ListenSocketServer(true));
    EXPECT_EQ(server->mServerPort, base + 55);  // grown once more after the tenth attempt
    // without the search flag a single attempt is made
    server->mServerPort = base + 7;
    EXPECT_FALSE(server->ListenSocketServer(false));
    EXPECT_EQ(server->mServerPort, base + 7);
}

TEST_F(Server, WithoutAFreeCandidateFromTheFirstPortAMessageBoxEndsTheService) {
    // the candidates of the search from 30358 with the unseeded generator
    std::vector<std::unique_ptr<Holder>> held;
    for (int port : {30358, 30365, 30370, 30376, 30379, 30382, 30390, 30398, 30406}) {
        held.push_back(std::make_unique<Holder>());
        if (!held.back()->Hold(port) && !Listening(port)) GTEST_SKIP() << "port " << port << " unusable here";
    }
    server->StartSocketServer();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(exitCodes, std::vector<int>{SocketServer::kExitNotServing});
    EXPECT_EQ(boxes, QStringList{"可用服务端口范围均被占用，请重启系统后重试！"});
    EXPECT_EQ(icons, std::vector<int>{plat::MB_ICONERROR});
}

TEST_F(Server, LinesOfAPacketGoToTheHandler) {
    struct Case {
        QByteArray bytes;
        QStringList want;
    } cases[] = {
        {"{\"t\":1}\r\n{\"t\":2}\r\n", {"5|{\"t\":1}", "5|{\"t\":2}"}},
        {"\r\n", {}},
        {"\r\n\r\nx", {"5|x"}},
        {"a\nb\r\nc\r", {"5|a\nb", "5|c\r"}},
        {plat::ToAnsi(QString::fromUtf8("{\"b\":\"中文\"}\r\n")), {QString::fromUtf8("5|{\"b\":\"中文\"}")}},
    };
    for (auto& c : cases) {
        lines.clear();
        server->Sox_OnDataArrival(5, c.bytes);
        EXPECT_EQ(lines, c.want) << c.bytes.toStdString();
    }
}

TEST_F(Server, AClientsFramedAndUnframedLinesReachTheHandlerAndItsTablesFollowIt) {
    Peer p;
    const std::int32_t c = ServeOneClient(p);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(server->mNotifyClients.Exists(c));
    EXPECT_EQ(shown, QStringList{QString("客户端 %1 已连接!").arg(c)});
    ASSERT_TRUE(p.Send(Frame("{\"t\":1,\"r\":\"login\"}\r\n")));
    ASSERT_TRUE(PumpUntil([&] { return lines.size() == 1; }));
    ASSERT_TRUE(p.Send("{\"t\":3}\r\n"));
    ASSERT_TRUE(PumpUntil([&] { return lines.size() == 2; }));
    EXPECT_EQ(lines, (QStringList{QString("%1|{\"t\":1,\"r\":\"login\"}").arg(c), QString("%1|{\"t\":3}").arg(c)}));
    // a reply on the same connection is framed
    EXPECT_EQ(server->Sox->SendData(c, QString("ok")), 0);
    EXPECT_EQ(p.Read(6), Frame("ok"));
    p.Close();
    ASSERT_TRUE(PumpUntil([&] { return server->mClients.Count() == 0; }));
    EXPECT_FALSE(server->mNotifyClients.Exists(c));
    EXPECT_EQ(shown.last(), QString("客户端 %1 已断开连接!").arg(c));
    // The engine reports the close again at FD_CLOSE, after the end of stream.
    ASSERT_TRUE(PumpUntil([&] { return closed.count(c) >= 2; }, 10000)) << QDebug::toString(closed).toStdString();
    ServeDue();
    EXPECT_EQ(shown.count(QString("客户端 %1 已断开连接!").arg(c)), 1);  // the second close finds no client
}

// A connection enables the handshake timer, but the service has no
// handshake time-out and its tick has nothing to do: a client that never
// shakes hands keeps its connection, and nothing wakes the service while it
// waits. A second add of the same client fails silently.
TEST_F(Server, TheHandshakeTimerIsEnabledByAConnectionAndWakesNobody) {
    Peer p;
    const std::int32_t c = ServeOneClient(p);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(shake->Enabled());
    EXPECT_EQ(shake->Interval(), 2000u);
    const std::uint64_t runs = virtualLoop().TimerRuns();
    virtualLoop().Advance(60000);
    EXPECT_EQ(virtualLoop().TimerRuns(), runs);
    ServeDue();
    EXPECT_EQ(server->mClients.Count(), 1);
    EXPECT_TRUE(server->mNotifyClients.Exists(c));
    EXPECT_EQ(server->Sox->SendData(c, QString("still here")), 0);
    EXPECT_EQ(p.Read(14), Frame("still here"));
    server->Sox_OnConnection(c);
    EXPECT_EQ(server->mClients.Count(), 1);
    EXPECT_EQ(shown, (QStringList{QString("客户端 %1 已连接!").arg(c), QString("客户端 %1 已连接!").arg(c)}));
}

TEST_F(Server, StopShutsTheClientsAndDropsTheFacade) {
    MMain::ServicePort = FreePort();
    server->StartSocketServer();
    const int port = MMain::ServicePort;
    Peer p;
    ASSERT_TRUE(p.Connect(port));
    ASSERT_TRUE(PumpUntil([&] { return server->mClients.Count() == 1; }));
    server->StopSocketServer();
    EXPECT_EQ(server->Sox, nullptr);
    EXPECT_FALSE(Listening(port));
    EXPECT_EQ(p.Read(1), QByteArray());  // the client sees the end of the stream
}

}  // namespace
