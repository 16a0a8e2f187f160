// Shared pieces of the socket-engine tests: the loop under test (Qt's loop
// with the watcher thread, or the virtual loop polled by the test), a plain
// POSIX peer that talks exact bytes, and a recorder of the engine's events.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

#include "platform/core/qt_loop.h"
#include "tests/support/counting_loop.h"
#include "tests/support/loopback.h"
#include "platform/core/winmsg.h"
#include "platform/winsock/winsock.h"
#include "service/client_server/sox.h"

namespace soxtest {

// ---- the loop -------------------------------------------------------------------------

#ifdef SOX_QT_LOOP
inline plat::QtLoop& qtLoop() {
    static int argc = 1;
    static char name[] = "sox_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
    static plat::QtLoop* loop = new plat::QtLoop;
    return *loop;
}
inline void UseLoop() {
    plat::SetLoop(&qtLoop());
    plat::ws::SetManualPolling(false);
}
// Serves messages until `pred` holds or `limitMs` passed. The wait goes in
// slices of 10 ms: what `pred` looks at may change on another thread (a
// peer that reads its last answer), which wakes no loop.
template <class P>
bool PumpUntil(P pred, int limitMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred() && std::chrono::steady_clock::now() < end) plat::WaitMs(10, [&] { return pred(); });
    return pred();
}
#else
// The virtual loop that also looks at the network, without waiting, every
// time it pumps: waits in virtual time still see the sockets' events.
class NetVirtualLoop : public CountingVirtualLoop {
public:
    void PumpOnce() override {
        plat::ws::PollEvents(0);
        VirtualLoop::PumpOnce();
    }
};
inline NetVirtualLoop& virtualLoop() {
    static NetVirtualLoop* loop = new NetVirtualLoop;
    return *loop;
}
inline void UseLoop() {
    plat::SetLoop(&virtualLoop());
    plat::ws::SetManualPolling(true);
}
template <class P>
bool PumpUntil(P pred, int limitMs = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        plat::DoEvents();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        plat::ws::PollEvents(20);
    }
}
#endif

// Serves what is due at this moment, without waiting: the posted messages
// and, on the virtual loop, the network events the system already reports.
inline void ServeDue() {
#ifndef SOX_QT_LOOP
    plat::ws::PollEvents(0);
#endif
    plat::DoEvents();
}

// ---- a peer ---------------------------------------------------------------------------------

using testnet::FreePort;

// A blocking client on 127.0.0.1.
class Peer {
public:
    ~Peer() { Close(); }
    bool Connect(int port) {
        Close();
        fd_ = testnet::ConnectLoopback(port);
        return fd_ >= 0;
    }
    bool Send(const QByteArray& bytes) {
        return ::send(fd_, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
    }
    // Reads exactly n bytes, serving the loop while waiting.
    QByteArray Read(int n, int limitMs = 3000) {
        QByteArray got;
        PumpUntil(
            [&] {
                pollfd p{fd_, POLLIN, 0};
                while (got.size() < n && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                    char buf[65536];
                    ssize_t r = ::recv(fd_, buf, std::min<qsizetype>(sizeof buf, n - got.size()), 0);
                    if (r <= 0) return true;
                    got.append(buf, r);
                }
                return got.size() >= n;
            },
            limitMs);
        return got;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of a graceful close.
    void Reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

inline QByteArray Frame(const QByteArray& payload) {
    QByteArray out;
    std::uint32_t n = static_cast<std::uint32_t>(payload.size() - 1);
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + payload;
}

// ---- the engine's events ------------------------------------------------------------------

struct Recorder : SoxCtlEvents {
    QStringList events;
    std::vector<std::pair<std::int32_t, QByteArray>> data;
    std::function<void(std::int32_t, const QByteArray&)> onData;
    std::function<void(std::int32_t)> onConnection;
    std::function<void(std::int32_t)> onConnect;

    void OnClose(std::int32_t i) override { events << QString("Close %1").arg(i); }
    void OnConnect(std::int32_t i) override {
        events << QString("Connect %1").arg(i);
        if (onConnect) onConnect(i);
    }
    void OnConnection(std::int32_t i) override {
        events << QString("Connection %1").arg(i);
        if (onConnection) onConnection(i);
    }
    void OnDataArrival(std::int32_t i, const QByteArray& d) override {
        events << QString("Data %1 %2").arg(i).arg(d.size());
        data.emplace_back(i, d);
        if (onData) onData(i, d);
    }
    void OnError(std::int32_t i, std::int32_t n, const QString& desc, const QString& src, const QString& snip) override {
        events << QString("Error %1 %2 %3|%4|%5").arg(i).arg(n).arg(desc, src, snip);
    }
    void OnRecvProgress(std::int32_t i, std::int32_t a, std::int32_t b) override {
        events << QString("RecvProgress %1 %2 %3").arg(i).arg(a).arg(b);
    }
    void OnSendComplete(std::int32_t i) override { events << QString("SendComplete %1").arg(i); }
    void OnSendProgress(std::int32_t i, std::int32_t a, std::int32_t b) override {
        events << QString("SendProgress %1 %2 %3").arg(i).arg(a).arg(b);
    }
    void OnState(std::int32_t i, std::int32_t s) override { events << QString("State %1 %2").arg(i).arg(s); }
    void OnStatus(std::int32_t i, const QString& src, const QString& st) override {
        events << QString("Status %1 %2|%3").arg(i).arg(src, st);
    }

    // Serves the loop until the events from `from` on are `want` (a generous
    // limit), then what is due at that moment, so that an event coming in
    // addition fails instead of waiting in the queue; fails with what came.
    ::testing::AssertionResult Become(int from, const QStringList& want, int limitMs = 10000) {
        PumpUntil([&] { return Since(from) == want; }, limitMs);
        ServeDue();
        if (Since(from) == want) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "events:\n  " << Since(from).join("\n  ").toStdString()
                                             << "\nwanted:\n  " << want.join("\n  ").toStdString();
    }
    bool Has(const QString& e) const { return events.contains(e); }
    int Count(const QString& e) const { return static_cast<int>(events.count(e)); }
    // The events from position `from` on.
    QStringList Since(int from) const { return events.mid(from); }
};

// Closes every socket of the library and stops its watcher.
inline void CleanupWinsock() {
    while (plat::ws::WSACleanup() == 0) {
    }
}

}  // namespace soxtest
