#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <QFile>
#include <QTemporaryDir>

#include <QElapsedTimer>
#include <QProcess>

#include "service/foundation/net_icmp.h"
#include "service/foundation/net_probes.h"
#include "service/host/crash_filter.h"
#include "service/host/mmain.h"
#include "tests/periphery/fake_echo.h"
#include "tests/support/loopback.h"

namespace {

// A non-blocking TCP listener on 127.0.0.1 at a port the kernel picks.
struct Listener {
    int fd = testnet::ListenLoopback(0, 8);
    int port = testnet::LocalPort(fd);
    Listener() { ::fcntl(fd, F_SETFL, O_NONBLOCK); }
    ~Listener() { ::close(fd); }
    // Connections waiting to be accepted (accepts and closes them).
    int Accepted() {
        int n = 0;
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
            if (c < 0) break;
            ::close(c);
            ++n;
        }
        return n;
    }
};

// A port nothing listens on, outside the ones the kernel hands out.
int closedPort() { return testnet::FreePort(); }

struct FakeEchoScope {
    FakeEcho fake;
    FakeEchoScope() { icmpecho::SetEchoServiceForTests(&fake); }
    ~FakeEchoScope() { icmpecho::SetEchoServiceForTests(nullptr); }
};

// Writes `text` to the file; false when it cannot.
bool writeFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Exit codes of the child below.
enum NoIcmpChild { kReachable = 0, kUnreachable = 1, kNotAccepted = 2, kNoNamespace = 10, kNoSetup = 11, kEchoAllowed = 12 };

// In a child process of its own user and network namespace (loopback up,
// ping sockets off as a new namespace has them, no capability left, so no
// raw socket either): an ordinary user's view. Probes a listener there.
int ProbeWithoutIcmp(const QString& logPath) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return kNoNamespace;
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return kNoSetup;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return kNoSetup;
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return kNoSetup;
    ::close(s);
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &head, none) != 0) return kNoSetup;
    if (icmpecho::EchoPermitted()) return kEchoAllowed;
    MMain::LogFilePath = logPath;
    Listener l;
    if (!modIpMac::CanConnect("127.0.0.1", l.port)) return kUnreachable;
    return l.Accepted() == 1 ? kReachable : kNotAccepted;
}

#define SKIP_WITHOUT_ICMP()                                                     \
    do {                                                                        \
        QString why;                                                            \
        if (!icmpecho::EchoPermitted(&why)) GTEST_SKIP() << why.toStdString();      \
    } while (0)

}  // namespace

TEST(NetProbesStatus, EveryStatusHasItsText) {
    struct Case { int status; const char* text; } cases[] = {
        {0, "ip success"}, {50, "ping timeout"}, {11001, "ip buf too_small"},
        {11002, "ip dest net unreachable"}, {11003, "ip dest host unreachable"},
        {11004, "ip dest port unreachable"}, {11005, "ip dest port unreachable"},
        {11006, "ip no resources"}, {11007, "ip bad option"}, {11008, "ip hw_error"},
        {11009, "ip packet too_big"}, {11010, "ip req timed out"}, {11011, "ip bad req"},
        {11012, "ip bad route"}, {11013, "ip ttl expired transit"}, {11014, "ip ttl expired reassem"},
        {11015, "ip param_problem"}, {11016, "ip source quench"}, {11017, "ip option too_big"},
        {11018, "ip bad destination"}, {11019, "ip addr deleted"}, {11020, "ip spec mtu change"},
        {11021, "ip mtu_change"}, {11022, "ip unload"}, {11023, "ip addr added"},
        {11050, "ip general failure"}, {11255, "ip pending"}, {-1, "inet_addr: bad IP format"},
        {1, "unknown msg returned"}, {11024, "unknown msg returned"}, {-2, "unknown msg returned"},
    };
    for (const Case& c : cases) EXPECT_EQ(modIpMac::IcmpStatusText(c.status), c.text) << c.status;
}

TEST(NetProbesFake, HostTextsThatAreNoAddressSendNothing) {
    FakeEchoScope scope;
    scope.fake.other = {1, 0};  // everything would answer
    Listener l;
    for (const char* host : {"", "localhost", "a.b.c.d", "300.1.1.1", "255.255.255.255", "127.0.0.1x"}) {
        icmpecho::EchoReply reply;
        EXPECT_EQ(modIpMac::IcmpPing(host, "probes", reply), -1) << host;
        EXPECT_FALSE(modIpMac::PingHost(host)) << host;
        EXPECT_FALSE(modIpMac::CanConnect(host, l.port)) << host;
    }
    EXPECT_TRUE(scope.fake.sent.empty());
    EXPECT_EQ(l.Accepted(), 0);
}

TEST(NetProbesFake, EchoUsesFixedPayloadAndFiftyMsAndTrimsBlanks) {
    FakeEchoScope scope;
    scope.fake.Set("127.0.0.9", 3);
    EXPECT_TRUE(modIpMac::PingHost("  127.0.0.9 "));
    ASSERT_EQ(scope.fake.sent.size(), 1u);
    EXPECT_EQ(scope.fake.sent[0].address, ::inet_addr("127.0.0.9"));
    EXPECT_EQ(scope.fake.sent[0].payload, QByteArray("probes"));
    EXPECT_EQ(scope.fake.sent[0].timeoutMs, 50u);
    EXPECT_EQ(scope.fake.closed, 1);
}

TEST(NetProbesFake, LateOrFailedEchoesMakeTheHostUnreachable) {
    // Answers after 60 ms (later than the 50 ms time-out), a status other
    // than success, no answer at all, and an echo that cannot be sent (or
    // whose wait fails): a probe that could not be made at all is no
    // failed probe, so the TCP test decides.
    struct Case { int delay; std::uint32_t status; bool failSend; bool failWait; std::int32_t expect; bool reachable; } cases[] = {
        {60, 0, false, false, 11010, false},
        {49, 0, false, false, 0, true},
        {5, 11003, false, false, 11003, false},
        {-1, 0, false, false, 11010, false},
        {1, 0, true, false, -1, true},
        {1, 0, false, true, -1, true},
    };
    for (const Case& c : cases) {
        FakeEchoScope scope;
        scope.fake.Set("127.0.0.1", c.delay, c.status);
        scope.fake.failSend = c.failSend;
        scope.fake.failWait = c.failWait;
        Listener l;
        icmpecho::EchoReply reply;
        EXPECT_EQ(modIpMac::IcmpPing("127.0.0.1", "probes", reply), c.expect) << c.delay;
        EXPECT_EQ(modIpMac::PingHost("127.0.0.1"), c.expect == 0) << c.delay;
        // A host that drops echoes is unreachable even with its port open,
        // and no TCP attempt is made.
        EXPECT_EQ(modIpMac::CanConnect("127.0.0.1", l.port), c.reachable) << c.delay;
        EXPECT_EQ(l.Accepted(), c.reachable ? 1 : 0) << c.delay;
    }
    // Without an echo the TCP test still has the last word.
    FakeEchoScope scope;
    scope.fake.failSend = true;
    EXPECT_FALSE(modIpMac::CanConnect("127.0.0.1", closedPort()));
}

// A listener with a full queue drops every further SYN: the connection is
// never made nor refused, and the test gives up after its 3 s instead of
// the kernel's two minutes.
TEST(NetProbesTcp, ConnectTestToAHostThatDropsSynsEndsAfterThreeSeconds) {
    int fd = testnet::ListenLoopback(0, 0);
    ASSERT_GE(fd, 0);
    int port = testnet::LocalPort(fd);
    ASSERT_TRUE(modIpMac::TcpConnectTest("127.0.0.1", port));  // takes the queue's one place
    FakeEchoScope scope;
    scope.fake.other = {1, 0};
    for (int attempt = 0; attempt < 2; ++attempt) {  // the SIP adapter asks twice
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(modIpMac::CanConnect("127.0.0.1", port));
        EXPECT_GE(t.elapsed(), modIpMac::kConnectTimeoutMs - 100);
        EXPECT_LT(t.elapsed(), modIpMac::kConnectTimeoutMs + 2000);
    }
    ::close(fd);
}

TEST(NetProbesTcp, ConnectTestAgainstOpenAndClosedPorts) {
    Listener l;
    EXPECT_TRUE(modIpMac::TcpConnectTest("127.0.0.1", l.port));
    EXPECT_EQ(l.Accepted(), 1);
    EXPECT_FALSE(modIpMac::TcpConnectTest("127.0.0.1", closedPort()));
    EXPECT_FALSE(modIpMac::TcpConnectTest("localhost", l.port));
    EXPECT_FALSE(modIpMac::TcpConnectTest("127.0.0.1", 70000));
    EXPECT_EQ(l.Accepted(), 0);
}

TEST(NetProbesLoopback, EchoOfLoopbackAnswers) {
    SKIP_WITHOUT_ICMP();
    icmpecho::EchoReply reply;
    ASSERT_EQ(modIpMac::IcmpPing("127.0.0.1", "probes", reply), 0);
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.address, ::inet_addr("127.0.0.1"));
    EXPECT_EQ(reply.dataSize, 6);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(reply.data), 6), QByteArray("probes"));
    EXPECT_LT(reply.roundTripTime, 50u);
    EXPECT_GT(reply.ttl, 0);
    EXPECT_TRUE(modIpMac::PingHost(" 127.0.0.1 "));
    // Repeated probes reuse nothing stale.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(modIpMac::PingHost("127.0.0.1")) << i;
}

TEST(NetProbesLoopback, CanConnectNeedsEchoAndOpenPort) {
    SKIP_WITHOUT_ICMP();
    Listener l;
    EXPECT_TRUE(modIpMac::CanConnect("127.0.0.1", l.port));
    EXPECT_EQ(l.Accepted(), 1);
    EXPECT_FALSE(modIpMac::CanConnect("127.0.0.1", closedPort()));
}

// Where no ICMP echo may be sent at all, the probe is traced and the TCP
// test decides: the server is not taken for unreachable.
TEST(NetProbesNoIcmp, AnEchoThatCannotBeSentIsNoFailedProbe) {
    QTemporaryDir dir;
    const QString log = dir.path() + "/probe.log";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) modSystemExecption::ExitProcess(ProbeWithoutIcmp(log));  // the service's end: the log written
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    if (code == kNoNamespace) GTEST_SKIP() << "no user and network namespace may be made here";
    ASSERT_NE(code, kNoSetup) << "the namespace could not be set up";
    ASSERT_NE(code, kEchoAllowed) << "echoes are allowed in the namespace: nothing to test";
    EXPECT_EQ(code, kReachable) << (code == kUnreachable ? "CanConnect gave False" : "no TCP connection was made");
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("CanConnect: no ICMP echo could be sent to 127.0.0.1"));
}

TEST(NetProbesLocal, LocalAddressIsTheFirstAdapterAddress) {
    QString ip = modIpMac::GetLocalIP();
    ASSERT_FALSE(ip.isEmpty());
    EXPECT_NE(modIpMac::InetAddr(ip), 0xFFFFFFFFu);
    EXPECT_EQ(ip.count('.'), 3);
    // hostname -I lists the addresses of the adapters (loopback left out) in order.
    QProcess p;
    p.start("hostname", {"-I"});
    if (!p.waitForFinished(5000) || p.exitCode() != 0) GTEST_SKIP() << "hostname -I not available";
    QStringList v4;
    for (const QString& a : QString::fromLocal8Bit(p.readAllStandardOutput()).split(' ', Qt::SkipEmptyParts))
        if (modIpMac::InetAddr(a.trimmed()) != 0xFFFFFFFFu) v4 << a.trimmed();
    EXPECT_EQ(ip, v4.isEmpty() ? QString("127.0.0.1") : v4.first());
}
