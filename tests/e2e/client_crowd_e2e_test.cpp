// The built service against many clients at once: clients that connect and
// go again as fast as they can, a thousand connections that speak at the
// same moment, and a client of another user of the machine.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/e2e/heartbeats.h"
#include "tests/e2e/service_harness.h"

namespace {

using e2e::Client;

const QByteArray kHeartbeatAnswer = R"({"type":3})";

QByteArray Framed(const QByteArray& line) {
    QByteArray payload = line + "\r\n";
    std::uint32_t count = static_cast<std::uint32_t>(payload.size() - 1);
    QByteArray head(4, '\0');
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    return head + payload;
}

int OpenDescriptors(qint64 pid) {
    return static_cast<int>(QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Room for thousands of connections in this process and in the service,
// which takes the limit over.
void RaiseDescriptorLimit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
}

class ClientCrowdE2E : public ::testing::Test {
protected:
    e2e::Service service;
    int port = e2e::FreePort();
    void SetUp() override {
        RaiseDescriptorLimit();
        ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port));
    }
};

// What one churning client does with each connection before it closes it.
enum class Churn { Heartbeat, Login, AbortiveClose, NothingSent };

void ChurnOnce(int fd, Churn how) {
    switch (how) {
        case Churn::Heartbeat: {
            QByteArray b = Framed(R"({"t":3})");
            (void)::send(fd, b.constData(), static_cast<size_t>(b.size()), MSG_NOSIGNAL);
            break;
        }
        case Churn::Login: {
            QByteArray b = Framed(R"({"t":0,"b":{"user":"churn"}})") + Framed(R"({"t":2})");
            (void)::send(fd, b.constData(), static_cast<size_t>(b.size()), MSG_NOSIGNAL);
            break;
        }
        case Churn::AbortiveClose: {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
        }
        case Churn::NothingSent:
            break;
    }
    ::close(fd);
}

// 200 clients that connect, do their part and close, over and over, for a
// while, beside 5 clients that send heartbeats all along: for each pattern
// the service stays up, answers every heartbeat within 3 s and ends with the
// descriptors it had before. The churning clients run at the service's own
// idle priority, so that they share the machine's cores with it instead of
// starving it.
TEST_F(ClientCrowdE2E, ChurningClientsLeaveTheServiceServingAndItsDescriptorsBack) {
    constexpr int kChurners = 200, kSteady = 5;
    constexpr qint64 kChurnMs = 2000;
    const qint64 pid = service.Process().processId();
    std::vector<std::unique_ptr<Client>> steady;
    for (int i = 0; i < kSteady; ++i) {
        steady.push_back(std::make_unique<Client>());
        ASSERT_TRUE(steady.back()->Connect(port));
        steady.back()->Send(R"({"t":3})");
        ASSERT_EQ(steady.back()->Next(), kHeartbeatAnswer);
    }
    const int before = OpenDescriptors(pid);
    const struct {
        Churn how;
        const char* name;
    } patterns[] = {{Churn::Heartbeat, "connect, heartbeat, close"},
                    {Churn::Login, "connect, login, close"},
                    {Churn::AbortiveClose, "connect, close with SO_LINGER 0"},
                    {Churn::NothingSent, "connect, close with nothing sent"}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        std::atomic<bool> stop{false};
        std::atomic<long> connections{0};
        std::vector<std::thread> churners;
        for (int i = 0; i < kChurners; ++i)
            churners.emplace_back([&, how = pattern.how] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                while (!stop) {
                    int fd = testnet::ConnectLoopback(port);
                    if (fd < 0) continue;
                    ChurnOnce(fd, how);
                    ++connections;
                }
            });
        std::vector<e2e::Heartbeats> beats(kSteady);
        std::vector<std::thread> beaters;
        for (int i = 0; i < kSteady; ++i)
            beaters.emplace_back([&, i] { beats[static_cast<size_t>(i)] = e2e::SendHeartbeats(*steady[static_cast<size_t>(i)], kChurnMs); });
        for (auto& t : beaters) t.join();
        stop = true;
        for (auto& t : churners) t.join();
        for (int i = 0; i < kSteady; ++i) {
            EXPECT_FALSE(beats[static_cast<size_t>(i)].unanswered) << "steady client " << i << ": a heartbeat went unanswered for 3 s";
            EXPECT_FALSE(beats[static_cast<size_t>(i)].ms.empty());
        }
        EXPECT_GT(connections.load(), kChurners) << "the churning clients hardly got through";
        ASSERT_EQ(service.Process().state(), QProcess::Running) << service.Log().right(3000).toStdString();
        // The connections the churners made wait in the listener's queue
        // (thousands of them) until the service has accepted, looked up and
        // closed each one; a sanitizer build on a busy machine takes many
        // seconds for that.
        QElapsedTimer settle;
        settle.start();
        while (OpenDescriptors(pid) > before && settle.elapsed() < 60000) QThread::msleep(20);
        EXPECT_EQ(OpenDescriptors(pid), before) << "after " << connections.load() << " connections";
    }
    for (auto& c : steady) {
        c->Send(R"({"t":3})");
        EXPECT_EQ(c->Next(3000), kHeartbeatAnswer);
    }
}

// A thousand connections open, then each sends one heartbeat at the same
// moment: every one is answered.
TEST_F(ClientCrowdE2E, AThousandConnectionsSpeakingAtOnceAreAllAnswered) {
    constexpr int kClients = 1000;
    std::vector<std::unique_ptr<Client>> clients;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->Connect(port)) << i;
        // The listener's queue takes a burst of connects without the
        // kernel's one-second retries.
        ASSERT_LT(t.elapsed(), 20000) << "only " << i + 1 << " connections made in 20 s";
    }
    for (auto& c : clients) c->Send(R"({"t":3})");
    int answered = 0;
    t.restart();
    for (auto& c : clients) {
        const int left = std::max<int>(1, 30000 - static_cast<int>(t.elapsed()));
        if (c->Next(left) == kHeartbeatAnswer) ++answered;
    }
    EXPECT_EQ(answered, kClients) << service.Log().right(2000).toStdString();
    EXPECT_EQ(service.Process().state(), QProcess::Running);
}

// What a client got from the service in a child process (the other user's
// client must not share this process's privileges).
enum ChildOutcome { kServed = 10, kClosedWithNothing = 11, kNothing = 12, kNoConnect = 13, kOther = 14 };

// Forks a client as `uid` (the service's own when negative), over IPv4 or
// an IPv6 socket on the v4-mapped address; it shakes hands and sends a
// heartbeat, then reports what came back within 3 s. Only system calls in
// the child: this process has threads.
int ClientInChild(int port, int uid, bool v6) {
    const QByteArray hello = Framed(R"({"t":0,"b":{"user":"other"}})") + Framed(R"({"t":3})");
    pid_t child = ::fork();
    if (child == 0) {
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                         ::setuid(static_cast<uid_t>(uid)) != 0))
            ::_exit(kOther);
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xFF;
            a.sin6_addr.s6_addr[12] = 127;
            a.sin6_addr.s6_addr[15] = 1;
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) ::_exit(kNoConnect);
        (void)::send(fd, hello.constData(), static_cast<size_t>(hello.size()), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) ::_exit(kNothing);
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::_exit(n > 0 ? kServed : kClosedWithNothing);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Only the user the service runs as may drive it: another user's client is
// closed before anything it sent is read, with one trace line naming its
// uid, whether it comes over IPv4 or an IPv6 socket; the service's own
// user is served either way.
TEST_F(ClientCrowdE2E, OnlyTheServicesOwnUserIsServed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may run a client as another user";
    }
    const QString self = QString::number(::geteuid());
    const struct {
        int uid;
        bool v6;
        int outcome;
    } cases[] = {{-1, false, kServed}, {65534, false, kClosedWithNothing}, {-1, true, kServed}, {65534, true, kClosedWithNothing}};
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << (c.v6 ? " over IPv6" : " over IPv4"));
        EXPECT_EQ(ClientInChild(port, c.uid, c.v6), c.outcome);
        if (c.outcome == kClosedWithNothing) {
            ++refused;
            EXPECT_TRUE(service.WaitLogCount("of uid 65534 closed: only the service's own user (uid " + self + ") may connect",
                                             refused, 5000))
                << service.Log().right(3000).toStdString();
        }
    }
    EXPECT_EQ(service.Log().count(" closed: only the service's own user"), refused);
    // Only the service's own user's handshakes ran.
    EXPECT_EQ(service.Log().count("已握手连接"), 2);
    Client own;
    ASSERT_TRUE(own.Connect(port));
    own.Send(R"({"t":3})");
    EXPECT_EQ(own.Next(3000), kHeartbeatAnswer);

    // The other way round: a service that runs as another user refuses
    // this process's user.
    e2e::Service theirs;
    theirs.SetUser(65534);
    const int theirPort = e2e::FreePort();
    ASSERT_TRUE(theirs.Start({"--l=" + QString::number(theirPort)}, theirPort)) << theirs.Log().toStdString();
    ASSERT_TRUE(theirs.WaitLog("closed: only the service's own user (uid 65534) may connect", 5000))
        << theirs.Log().right(3000).toStdString();  // the start's own probe
    const int probes = static_cast<int>(theirs.Log().count(" closed: only the service's own user"));
    Client mine;
    ASSERT_TRUE(mine.Connect(theirPort));
    mine.Send(R"({"t":0,"b":{"user":"root"}})");
    mine.Send(R"({"t":3})");
    EXPECT_TRUE(mine.ClosedByPeer(5000));
    EXPECT_TRUE(theirs.WaitLogCount("of uid " + self + " closed: only the service's own user (uid 65534) may connect",
                                    probes + 1, 5000))
        << theirs.Log().right(3000).toStdString();
    EXPECT_EQ(theirs.Log().count("已握手连接"), 0);
}

}  // namespace
