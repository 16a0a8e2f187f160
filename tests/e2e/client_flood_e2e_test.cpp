// The built service against clients that flood it: clients that pipeline
// requests as fast as they can write, a batch in one write, a client that
// never reads, a flood of connections, and the ends of a request: whatever
// they do, the other clients are answered about a receive pass later, the
// service's memory stays bounded, its waits end on time and what it sent
// reaches the clients before it ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "tests/e2e/flood_client.h"
#include "tests/e2e/heartbeats.h"
#include "tests/e2e/service_harness.h"
#include "tests/support/hostile_files.h"
#include "tests/support/loopback.h"

namespace {

using e2e::Client;
using e2e::Framed;

const QByteArray kHeartbeatAnswer = R"({"type":3})";

using e2e::Flood;

class ClientFloodE2E : public ::testing::Test {
protected:
    e2e::Service service;
    int port = e2e::FreePort();
    void SetUp() override { ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port)); }
    std::int64_t Resident() { return hostile::ResidentKiB(service.Process().processId()); }
    // The log holds no receive or send that would block (the log box's lines are in it too).
    void ExpectNoWouldBlock() {
        EXPECT_FALSE(service.LogBytes().contains("Resource temporarily unavailable"))
            << service.Log().right(2000).toStdString();
    }
};

// Three clients each pipeline 200,000 heartbeats: every answer arrives, in
// order, byte-exact; none of them ends long after the others; the
// service's memory hardly grows, and no receive or send would block.
TEST_F(ClientFloodE2E, ThreeClientsPipeliningTwoHundredThousandHeartbeatsEachGetEveryAnswer) {
    constexpr int kClients = 3, kRequests = 200000;
    Client first;  // a handshake first, as a client application makes: the transport lines end
    ASSERT_TRUE(first.Connect(port));
    first.Send(R"({"t":0,"b":{"user":"flood"}})");
    ASSERT_FALSE(first.Next().isEmpty());
    const std::int64_t before = Resident();
    std::vector<std::unique_ptr<Flood>> floods;
    for (int k = 0; k < kClients; ++k) {
        floods.push_back(std::make_unique<Flood>(port, kRequests));
        ASSERT_TRUE(floods.back()->Connected());
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 600000 &&
           !std::all_of(floods.begin(), floods.end(), [](const auto& f) { return f->Done() || f->Wrong(); }))
        QThread::msleep(50);
    qint64 first_ = std::numeric_limits<qint64>::max(), last = 0;
    for (int k = 0; k < kClients; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(floods[k]->Answered(), kRequests);
        EXPECT_FALSE(floods[k]->Wrong());
        first_ = std::min(first_, floods[k]->LastAnswerMs());
        last = std::max(last, floods[k]->LastAnswerMs());
    }
    EXPECT_LT(last - first_, 2000 * e2e::kSlowBuild) << "a client had its last answer that long after another";
    if (e2e::kMemoryIsMeasured) {
        EXPECT_LT(Resident() - before, 20 * 1024) << "KiB of resident memory added";
    }
    ExpectNoWouldBlock();
}

// While one client streams setConfig lines (each applies the settings, a
// long turn), 300 others connect: all are accepted within 2 s, and each is
// answered.
TEST_F(ClientFloodE2E, ThreeHundredConnectsDuringASetConfigStreamAreAcceptedWithinTwoSeconds) {
    constexpr int kConnects = 300;
    std::atomic<bool> streaming{true};
    std::atomic<int> answers{0};
    Client stream;
    ASSERT_TRUE(stream.Connect(port));
    std::thread writer([&] {
        // Five lines a write, at most ten waiting for their answers: the
        // service is never without the next lines, and each receive pass
        // holds a few (a line's turn is long, in a sanitizer build longer).
        QByteArray lines;
        for (int k = 0; k < 5; ++k) lines += Framed(R"({"t":4,"r":"setConfig","i":7,"b":{"config":{"autoAnswer":0}}})");
        for (int sent = 0; streaming;) {
            if (sent - answers > 5) {
                QThread::msleep(1);
                continue;
            }
            stream.SendRaw(lines);
            sent += 5;
        }
    });
    std::thread reader([&] {
        while (streaming)
            if (!stream.Next(200).isEmpty()) ++answers;
    });
    QElapsedTimer t;
    t.start();
    while (answers < 3 && t.elapsed() < 60000) QThread::msleep(10);
    const bool underWay = answers >= 3;
    const QString connected = QString::fromUtf8(" 已连接!");
    const int before = static_cast<int>(service.Log().count(connected));
    std::vector<std::unique_ptr<Client>> clients;
    if (underWay) {
        t.restart();
        for (int k = 0; k < kConnects; ++k) {
            clients.push_back(std::make_unique<Client>());
            if (!clients.back()->Connect(port)) break;
            clients.back()->Send(R"({"t":3})");
        }
    }
    const bool accepted = service.WaitLogCount(connected, before + kConnects, 2000 * e2e::kSlowBuild);
    const qint64 took = t.elapsed();
    int answered = 0;  // (the settings' notifications reach them too)
    QList<QByteArray> seen;
    for (auto& c : clients) {
        const int left = static_cast<int>(std::max<qint64>(1, 30000 - t.elapsed()));
        if (c->Until([](const QByteArray& p) { return p == kHeartbeatAnswer; }, &seen, left)) ++answered;
    }
    const int streamed = answers;
    streaming = false;
    ::shutdown(stream.Fd(), SHUT_RDWR);
    writer.join();
    reader.join();
    ASSERT_TRUE(underWay) << "the stream did not get under way";
    EXPECT_TRUE(accepted) << service.Log().count(connected) - before << " accepted in " << took << " ms";
    EXPECT_EQ(answered, kConnects);
    EXPECT_GT(streamed, 3) << "the stream went on meanwhile";
}

// One client's 10,000 requests in one write, then a client that never reads
// its answers: another client's heartbeats meanwhile are answered about a
// pass later (95 % within 100 ms, none later than 500 ms); the silent client
// is closed once 1 MiB waits for it, with one trace line, and the memory it
// held is given back.
TEST_F(ClientFloodE2E, ABatchAndAClientThatNeverReadsHoldOthersUpByAboutAPass) {
    Client other;
    ASSERT_TRUE(other.Connect(port));
    other.Send(R"({"t":3})");
    ASSERT_EQ(other.Next(), kHeartbeatAnswer);
    const std::int64_t before = Resident();
    {
        SCOPED_TRACE("10,000 requests in one write");
        Client batch;
        ASSERT_TRUE(batch.Connect(port));
        QByteArray all;
        for (int k = 0; k < 10000; ++k) all += Framed(Flood::Request(k));
        std::atomic<int> answered{0};
        std::thread reader([&] {
            while (answered < 10000 && batch.Next(20000) == Flood::Answer(answered)) ++answered;
        });
        batch.SendRaw(all);
        const e2e::Heartbeats h = e2e::SendHeartbeats(other, 1000);
        reader.join();
        EXPECT_EQ(answered.load(), 10000);
        e2e::ExpectAnsweredWithin(h, 500);
    }
    {
        SCOPED_TRACE("a client that never reads");
        const QByteArray closed = "send buffer over 1048576 bytes, the client does not read: connection closed";
        // Requests with a long id, whose answers repeat it: the answers it
        // leaves unread soon pass what the kernel holds for it.
        Client silent;
        ASSERT_TRUE(silent.Connect(port, 4096));
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            QByteArray some;
            for (int k = 0; k < 100; ++k)
                some += Framed(R"({"t":4,"r":"ping","i":")" + QByteArray(1000, 'x') + QByteArray::number(k) + "\"}");
            for (int k = 0; k < 400 && writing; ++k) silent.SendRaw(some);
        });
        e2e::Heartbeats all;
        QElapsedTimer t;
        t.start();
        while (!service.LogBytes().contains(closed) && t.elapsed() < 120000) {
            const e2e::Heartbeats h = e2e::SendHeartbeats(other, 200);
            all.ms.insert(all.ms.end(), h.ms.begin(), h.ms.end());
            all.unanswered = all.unanswered || h.unanswered;
        }
        writing = false;
        ::shutdown(silent.Fd(), SHUT_RDWR);
        writer.join();
        EXPECT_EQ(service.LogBytes().count(closed), 1) << "the silent client was not closed once";
        e2e::ExpectAnsweredWithin(all, 500);
    }
    if (e2e::kMemoryIsMeasured) {
        EXPECT_LT(Resident() - before, 5 * 1024) << "KiB of resident memory kept";
    }
    ExpectNoWouldBlock();
}

// Client A logs in and asks the service to close, in one packet: the other
// client receives every notification the service sent before it ended.
TEST_F(ClientFloodE2E, ALoginAndACloseInOnePacketLeaveTheOtherClientItsNotifications) {
    Client a, b;
    ASSERT_TRUE(b.Connect(port));
    b.Send(R"({"t":0,"b":{"user":"b"}})");
    ASSERT_FALSE(b.Next().isEmpty());
    ASSERT_TRUE(a.Connect(port));
    a.SendRaw(Framed(R"({"t":4,"r":"sipLogin","i":31,"b":{"sipUrl":"127.0.0.1:9","userName":"u","password":"p"}})") +
              Framed(R"({"t":4,"r":"close","i":32})"));
    QList<QByteArray> got;
    for (QByteArray p = b.Next(20000); !p.isEmpty(); p = b.Next(20000)) got << p.trimmed();
    ASSERT_TRUE(service.WaitExit(20000));
    EXPECT_EQ(service.ExitCode(), 0);
    QList<QByteArray> sent;
    for (const QByteArray& line : service.LogBytes().split('\n')) {
        const qsizetype at = line.indexOf("NotifyClient:");
        if (at >= 0) sent << line.mid(at + 13).trimmed();
    }
    ASSERT_GE(sent.size(), 2) << service.Log().toStdString();
    EXPECT_EQ(got, sent);
}

// The start-up's port notice goes out 3 s after the server listens, while
// 20 clients flood it from its first moment.
TEST(ClientFloodStartE2E, ThePortNoticeComesAtThreeSecondsWhileTwentyClientsFlood) {
    constexpr int kClients = 20;
    // The client application's endpoint: the time of its first request.
    int notifyPort = e2e::FreePort();
    const int listener = testnet::ListenLoopbackOnFreshPortWhenTaken(notifyPort, 8);
    ASSERT_GE(listener, 0);
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> noticeMs{-1};
    std::thread endpoint([&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return;
        int c = ::accept(listener, nullptr, nullptr);
        noticeMs = clock.elapsed();
        char buf[4096];
        pollfd r{c, POLLIN, 0};
        if (::poll(&r, 1, 5000) > 0) (void)::recv(c, buf, sizeof buf, 0);
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
        ::close(c);
    });
    e2e::Service service;
    int port = e2e::FreePort();
    ASSERT_TRUE(service.Launch({"--l=" + QString::number(port), "--p=" + QString::number(notifyPort)}));
    // Each flooding client connects as soon as the port takes it.
    std::vector<std::unique_ptr<Flood>> floods;
    qint64 listeningMs = -1;
    while (floods.size() < kClients && clock.elapsed() < 30000) {
        auto f = std::make_unique<Flood>(port, 1000000);
        if (!f->Connected()) {
            QThread::msleep(5);
            continue;
        }
        if (listeningMs < 0) listeningMs = clock.elapsed();
        floods.push_back(std::move(f));
    }
    ASSERT_EQ(floods.size(), static_cast<size_t>(kClients));
    endpoint.join();
    ::close(listener);
    const int answered = floods[0]->Answered();
    floods.clear();
    ASSERT_GE(noticeMs.load(), 0) << "no port notice";
    const qint64 after = noticeMs - listeningMs;
    EXPECT_GE(after, 2500) << "ms from the first connection to the notice";
    EXPECT_LE(after, 3000 + 500 * e2e::kSlowBuild) << "ms from the first connection to the notice";
    EXPECT_FALSE(answered == 1000000) << "the flood was over before the notice";
}

}  // namespace
