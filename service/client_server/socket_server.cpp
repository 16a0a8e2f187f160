/*
 * Brings up the loopback listener, tries it with a connection to itself, and turns the socket
 * wrapper's events into calls on the form. StartSocketServer settles the port, listens, runs the
 * self-test and sends the port notice last; when no port can be had it calls UnloadAndEnd instead.
 * A connection event enters the socket in both client tables and a close event takes it out, so
 * StopSocketServer knows what to shut.
 */
#include "service/client_server/socket_server.h"

#include <algorithm>
#include <cmath>

#include "platform/core/codec.h"
#include "platform/core/prompter.h"
#include "service/foundation/vb_random.h"
#include "service/host/mmain.h"
#include "service/host/port_notice.h"
#include "service/host/trace.h"

// ---- ClientTable ----------------------------------------------------------------------

bool ClientTable::Exists(std::int32_t key) const {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

bool ClientTable::Add(std::int32_t key, std::int16_t) {
    // Keys stay unique, which is why Remove can stop at the first match.
    if (Exists(key)) return false;
    keys_.push_back(key);
    return true;
}

bool ClientTable::Remove(std::int32_t key) {
    auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end()) return false;
    keys_.erase(it);
    return true;
}

// ---- SocketServer -----------------------------------------------------------------------

SocketServer::SocketServer(Form form) : form_(std::move(form)) {
    // The form's timers get no handler. tmrHeartbeat's tick does nothing (the
    // service only answers the clients' heartbeats and watches none), and
    // tmrHandleShakeChecked's only stops itself while the program quits, when
    // the form's unload stops every timer anyway. Without a handler neither
    // wakes the idle service.
    NotifyNegotiatedPort = [](std::int32_t client, std::int32_t service) { MMain::NotifyNegotiatedPort(client, service); };
}

SocketServer::~SocketServer() {
    // The server's sockets and its hook go with it.
    if (Sox) {
        Sox.reset();
        modSox::Reset();
    }
}

namespace {
// One picker for the whole process, shared by all servers; an empty one turns the replacement of a
// taken port off.
std::function<std::int32_t()> g_freshPortForTests;
}

void SocketServer::SetFreshPortForTests(std::function<std::int32_t()> pick) { g_freshPortForTests = std::move(pick); }

void SocketServer::StartSocketServer() {
    // A nonzero ServicePort is binding: passing false keeps ListenSocketServer from moving to
    // another port.
    if (MMain::ServicePort != 0) {
        mServerPort = MMain::ServicePort;
        bool listening = ListenSocketServer(false);
        for (int i = 0; !listening && g_freshPortForTests && i < kAttempts; ++i) {
            // ServicePort changes together with mServerPort, so the failure text below names the
            // port tried last.
            MMain::ServicePort = mServerPort = g_freshPortForTests();
            listening = ListenSocketServer(false);
        }
        if (!listening) {
            modTrace::Trace("指定的服务端口 " + QString::number(MMain::ServicePort) +
                            " 已被占用，服务结束退出，请指定其他端口号再试");
            MMain::WaitMs(500);
            if (form_.UnloadAndEnd) form_.UnloadAndEnd(kExitNotServing);
            return;
        }
    } else {
        mServerPort = kFirstPort;
        if (!ListenSocketServer(true)) {
            plat::Prompt p;
            p.text = "可用服务端口范围均被占用，请重启系统后重试！";
            p.icon = plat::MB_ICONERROR;
            plat::MessageBox(p);
            if (form_.UnloadAndEnd) form_.UnloadAndEnd(kExitNotServing);
            return;
        }
    }
    TestSocketConnection();
    if (MMain::InIDE()) return;
    MMain::WaitMs(3000);
    // Must follow the listen, because the search may have moved mServerPort away from kFirstPort.
    if (MMain::ClientNotifyPort > 0 && NotifyNegotiatedPort) NotifyNegotiatedPort(MMain::ClientNotifyPort, mServerPort);
}

bool SocketServer::ListenSocketServer(bool search) {
    // Made once and reused, since a start may call this again for another port; after
    // StopSocketServer has reset it, the next call builds a new one with its handlers.
    if (!Sox) {
        Sox = std::make_unique<cSox>(form_.hwnd);
        Sox->OnConnection = [this](std::int32_t i) { Sox_OnConnection(i); };
        Sox->OnClose = [this](std::int32_t i) { Sox_OnClose(i); };
        Sox->OnDataArrival = [this](std::int32_t i, const QByteArray& d) { Sox_OnDataArrival(i, d); };
        Sox->OnError = [this](const QString& d) { Sox_OnError(d); };
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (Sox->Listen("127.0.0.1", mServerPort) >= 0) {
            Sox->Init();
            return true;
        }
        if (!search) return false;
        // Rnd * 10 to the nearest integer, halves to the even neighbour.
        float step = VBRandom::Rnd() * 10.0f;
        // Rnd stays below 1, so the step is 0 to 10: 0.25 gives 2.5, rounded to 2, and 30358
        // becomes 30360. A step of 0 spends an attempt on the same port.
        mServerPort += static_cast<std::int32_t>(std::nearbyint(step));
    }
    return false;
}

void SocketServer::TestSocketConnection() {
    if (!Sox) return;
    mTestSox = Sox->Connect("127.0.01", mServerPort);
    // A negative index means the connect failed; the start then goes on without the test.
    if (mTestSox >= 0) {
        Sox->SendData(mTestSox, QStringLiteral("test connection"));
        Sox->Shut(mTestSox);
    }
}

void SocketServer::StopSocketServer() {
    if (!Sox) return;
    // Sox_OnClose erases from mClients, so the loop walks a copy that stays valid if a Shut leads
    // to that handler.
    std::vector<std::int32_t> keys = mClients.Keys();
    for (std::int32_t k : keys) Sox->Shut(k);
    Sox->ShutDown();
    Sox.reset();
}

void SocketServer::Sox_OnConnection(std::int32_t inSox) {
    if (form_.PrintInForm)
        form_.PrintInForm(QString(inSox == mTestSox ? "测试" : "") + "客户端 " + QString::number(inSox) + " 已连接!");
    if (form_.tmrHandleShakeChecked) form_.tmrHandleShakeChecked->SetEnabled(true);
    mClients.Add(inSox, 1);
    mNotifyClients.Add(inSox, 1);
}

void SocketServer::Sox_OnClose(std::int32_t inSox) {
    // Comes before the table check, so the form hears of the end of a socket that mClients does
    // not hold; the log line and the removals are for known sockets only.
    if (form_.ClientClosed) form_.ClientClosed(inSox);
    if (!mClients.Exists(inSox)) return;
    if (form_.PrintInForm)
        form_.PrintInForm(QString(inSox == mTestSox ? "测试" : "") + "客户端 " + QString::number(inSox) +
                          " 已断开连接!");
    mClients.Remove(inSox);
    if (mNotifyClients.Exists(inSox)) mNotifyClients.Remove(inSox);
}

void SocketServer::Sox_OnDataArrival(std::int32_t inSox, const QByteArray& inData) {
    // Nothing is carried over between arrivals: "a\r\n\r\nb" gives the lines "a" and "b", the
    // empty piece is dropped, and a tail without a line end is passed on at once.
    QString text = SoxAnsiText(inData).left(inData.size());
    const QStringList pieces = text.split(QStringLiteral("\r\n"));
    for (const QString& piece : pieces) {
        if (piece.isEmpty()) continue;
        if (form_.ProcessMessage) form_.ProcessMessage(inSox, piece);
    }
}

void SocketServer::Sox_OnError(const QString& inDescription) {
    if (form_.PrintInForm) form_.PrintInForm("Socket服务出错:" + inDescription);
}
