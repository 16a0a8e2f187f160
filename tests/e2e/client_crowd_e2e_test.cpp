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

using e2e::Framed;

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
// A heartbeat waits for its answer (a client keeps its connection until it
// has it): false when none came within 3 s (longer in a sanitizer build).
enum class Churn { Heartbeat, Login, AbortiveClose, NothingSent };

bool ChurnOnce(int fd, Churn how) {
    bool answered = true;
    switch (how) {
        case Churn::Heartbeat: {
            QByteArray b = Framed(R"({"t":3})");
            (void)::send(fd, b.constData(), static_cast<size_t>(b.size()), MSG_NOSIGNAL);
            const QByteArray want = QByteArray(1, static_cast<char>(kHeartbeatAnswer.size() - 1)) +
                                    QByteArray(3, '\0') + kHeartbeatAnswer;
            QByteArray got;
            char buf[64];
            pollfd p{fd, POLLIN, 0};
            while (got.size() < want.size() && ::poll(&p, 1, 3000 * e2e::kSlowBuild) > 0) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<qsizetype>(n));
            }
            answered = got == want;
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
    return answered;
}

// 200 clients that connect, do their part and close, over and over, for a
// while, beside 5 clients that send heartbeats all along: for each pattern
// the service stays up, answers every heartbeat within 3 s (the churners'
// too) and ends with the descriptors it had before. The churning clients run at the service's own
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
        std::atomic<long> connections{0}, unanswered{0};
        std::vector<std::thread> churners;
        for (int i = 0; i < kChurners; ++i)
            churners.emplace_back([&, how = pattern.how] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                while (!stop) {
                    int fd = testnet::ConnectLoopback(port);
                    if (fd < 0) continue;
                    if (!ChurnOnce(fd, how)) ++unanswered;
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
        EXPECT_EQ(unanswered.load(), 0) << "of " << connections.load() << " connections";
        ASSERT_EQ(service.Process().state(), QProcess::Running) << service.Log().right(3000).toStdString();
        // The connections the churners made wait in the listener's queue
        // (thousands of them) until the service has accepted, looked up and
        // closed each one; a sanitizer build on a busy machine takes many
        // seconds for that. While it works through them each connection
        // holds a descriptor for a moment, so one look can fall between two
        // of them: the count must stay down for a second.
        QElapsedTimer settle;
        settle.start();
        for (int quiet = 0; quiet < 50 && settle.elapsed() < 60000; QThread::msleep(20))
            quiet = OpenDescriptors(pid) > before ? 0 : quiet + 1;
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

// Runs `body` in a child process as `uid` (this process's user when
// negative) and gives its exit status (-1 when it did not exit). Only system
// calls in `body`: this process has threads.
template <class Body>
int InChildAs(int uid, Body body) {
    pid_t child = ::fork();
    if (child == 0) {
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                         ::setuid(static_cast<uid_t>(uid)) != 0))
            ::_exit(kOther);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A connected socket to the port over IPv4, or an IPv6 socket on the
// v4-mapped address; -1 when the connect fails.
int ConnectFrom(int port, bool v6) {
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
    if (rc == 0) return fd;
    ::close(fd);
    return -1;
}

// A client as `uid` (the service's own when negative): it shakes hands and
// sends a heartbeat, then reports what came back within 3 s.
int ClientInChild(int port, int uid, bool v6) {
    const QByteArray hello = Framed(R"({"t":0,"b":{"user":"other"}})") + Framed(R"({"t":3})");
    return InChildAs(uid, [&] {
        int fd = ConnectFrom(port, v6);
        if (fd < 0) return static_cast<int>(kNoConnect);
        (void)::send(fd, hello.constData(), static_cast<size_t>(hello.size()), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return static_cast<int>(kNothing);
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return static_cast<int>(n > 0 ? kServed : kClosedWithNothing);
    });
}

// Lines that would shake hands as another user and move the recordings if
// they ran (and end the service, with `close`).
QByteArray ForeignLines(const QString& folder, bool close) {
    return Framed(R"({"t":0,"b":{"user":"intruder"}})") +
           Framed(R"({"t":4,"r":"setConfig","i":5,"b":{"config":{"recordSavePath":")" + folder.toUtf8() + R"("}}})") +
           (close ? Framed(R"({"t":4,"r":"close","i":6})") : QByteArray());
}

// What shows that any of those lines ran.
void ExpectNoForeignLineRan(const e2e::Service& service) {
    const QString log = service.Log();
    EXPECT_FALSE(log.contains("intruder")) << log.right(3000).toStdString();
    EXPECT_FALSE(log.contains("recordSavePath")) << log.right(3000).toStdString();
}

// A client as `uid` that connects, sends `bytes` and closes at once, while
// the service is stopped (SIGSTOP): its socket is closed before the service
// can accept the connection. True when it connected.
bool ConnectSendCloseWhileStopped(qint64 service, int port, int uid, const QByteArray& bytes) {
    ::kill(static_cast<pid_t>(service), SIGSTOP);
    const int rc = InChildAs(uid, [&] {
        int fd = ConnectFrom(port, false);
        if (fd < 0) return static_cast<int>(kNoConnect);
        (void)::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
        ::close(fd);
        return 0;
    });
    ::kill(static_cast<pid_t>(service), SIGCONT);
    return rc == 0;
}

// Only the user the service runs as may drive it: another user's client is
// closed before anything it sent is read, with one trace line naming its
// uid (the next refusal of that uid is only counted), whether it comes over
// IPv4 or an IPv6 socket; the service's own user is served either way.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "uid " << c.uid << (c.v6 ? " over IPv6" : " over IPv4"));
        EXPECT_EQ(ClientInChild(port, c.uid, c.v6), c.outcome);
    }
    EXPECT_EQ(service.Log().count("of uid 65534 closed: only the service's own user (uid " + self + ") may connect"), 1)
        << service.Log().right(3000).toStdString();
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
    int theirPort = e2e::FreePort();
    ASSERT_TRUE(theirs.Start({"--l=" + QString::number(theirPort)}, theirPort)) << theirs.Log().toStdString();
    // The start's own probe (its owner gone by the accept, or this user).
    ASSERT_TRUE(theirs.WaitLog("only the service's own user (uid 65534) may connect", 5000))
        << theirs.Log().right(3000).toStdString();
    Client mine;
    ASSERT_TRUE(mine.Connect(theirPort));
    mine.Send(R"({"t":0,"b":{"user":"root"}})");
    mine.Send(R"({"t":3})");
    EXPECT_TRUE(mine.ClosedByPeer(5000));
    // The first refusal of this user is traced (the probe's, or this one's).
    EXPECT_TRUE(theirs.WaitLog("of uid " + self + " closed: only the service's own user (uid 65534) may connect", 5000))
        << theirs.Log().right(3000).toStdString();
    EXPECT_EQ(theirs.Log().count("已握手连接"), 0);
}

// Another user's connection whose socket was closed before the accept has
// no owner the kernel can name (it reports uid 0 and no inode): it is
// refused as "owner gone", and nothing it sent runs, though the service
// runs as root.
TEST_F(ClientCrowdE2E, AConnectionWhoseOwnerClosedItBeforeTheAcceptRunsNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may run a client as another user";
    }
    const qint64 pid = service.Process().processId();
    ASSERT_TRUE(ConnectSendCloseWhileStopped(pid, port, 65534, ForeignLines(service.Folder() + "/moved", false)));
    EXPECT_TRUE(service.WaitLog("closed: owner gone")) << service.Log().right(3000).toStdString();
    Client own;
    ASSERT_TRUE(own.Connect(port));
    own.Send(R"({"t":3})");
    EXPECT_EQ(own.Next(3000), kHeartbeatAnswer);
    ExpectNoForeignLineRan(service);
    EXPECT_FALSE(QDir(service.Folder() + "/moved").exists());
}

// For ten seconds another user connects, sends its lines (a close among
// them) and closes, as fast as it can: nothing of it runs, the service goes
// on, and the refusals add less than 100 KB to the log.
TEST_F(ClientCrowdE2E, AnotherUsersConnectSendCloseFloodRunsNothingAndHardlyGrowsTheLog) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may run a client as another user";
    }
    Client own;
    ASSERT_TRUE(own.Connect(port));
    own.Send(R"({"t":0,"b":{"user":"own"}})");
    ASSERT_FALSE(own.Next().isEmpty());  // the handshake ends the transport lines
    const qsizetype logBefore = service.LogBytes().size();
    const QByteArray lines = ForeignLines(service.Folder() + "/moved", true);
    std::atomic<bool> flooding{true};
    std::thread steady([&] {
        // The flood runs in a child of its own user; the own client goes on meanwhile.
        while (flooding) {
            own.Send(R"({"t":3})");
            EXPECT_EQ(own.Next(5000), kHeartbeatAnswer);
            QThread::msleep(100);  // a client's pace: its own lines stay few in the log
        }
    });
    const int rc = InChildAs(65534, [&] {
        ::setpriority(PRIO_PROCESS, 0, 19);  // the service's own idle priority
        timespec start{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        int made = 0;
        do {
            int fd = ConnectFrom(port, false);
            if (fd >= 0) {
                (void)::send(fd, lines.constData(), static_cast<size_t>(lines.size()), MSG_NOSIGNAL);
                ::close(fd);
                ++made;
            }
            ::clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec - start.tv_sec < 10);
        return made > 100 ? 0 : 1;
    });
    flooding = false;
    steady.join();
    EXPECT_EQ(rc, 0) << "the flood hardly got through";
    ASSERT_EQ(service.Process().state(), QProcess::Running) << service.Log().right(3000).toStdString();
    own.Send(R"({"t":3})");
    EXPECT_EQ(own.Next(5000), kHeartbeatAnswer);
    ExpectNoForeignLineRan(service);
    const QByteArray added = service.LogBytes().mid(logBefore);
    EXPECT_LT(added.size(), 100 * 1024) << added.left(3000).toStdString();
}

// The service running as an ordinary user: another user's
// connect-send-close runs nothing, its own user's connect-send-close is
// refused as "owner gone" (a client keeps its connection until it has its
// answer), and its own user's client is served.
class ClientOwnerAsUserE2E : public ::testing::Test {
protected:
    static constexpr int kUser = 65533;
    e2e::Service service;
    int port = e2e::FreePort();
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "only root may run the service as another user";
        }
        ASSERT_TRUE(service.SetUser(kUser));
        ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port));
    }
};

TEST_F(ClientOwnerAsUserE2E, OnlyItsOwnUsersOpenClientIsServed) {
    const qint64 pid = service.Process().processId();
    ASSERT_TRUE(ConnectSendCloseWhileStopped(pid, port, kUser, ForeignLines(service.Folder() + "/moved", false)));
    EXPECT_TRUE(service.WaitLog("closed: owner gone")) << service.Log().right(3000).toStdString();
    ASSERT_TRUE(ConnectSendCloseWhileStopped(pid, port, 65534, ForeignLines(service.Folder() + "/moved", false)));
    EXPECT_EQ(ClientInChild(port, kUser, false), kServed) << service.Log().right(3000).toStdString();
    EXPECT_EQ(service.Log().count("已握手连接"), 1);  // the open client's
    ExpectNoForeignLineRan(service);
    EXPECT_FALSE(QDir(service.Folder() + "/moved").exists());
}

}  // namespace
