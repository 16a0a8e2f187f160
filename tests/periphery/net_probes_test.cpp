#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>

#include "service/foundation/net_icmp.h"
#include "service/foundation/net_probes.h"
#include "tests/periphery/fake_echo.h"

namespace {

// A TCP listener on 127.0.0.1 at a port the kernel picks.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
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

// A port nothing listens on: bound once, then closed.
int closedPort() {
    Listener l;
    return l.port;
}

struct FakeEchoScope {
    FakeEcho fake;
    FakeEchoScope() { icmpecho::SetEchoServiceForTests(&fake); }
    ~FakeEchoScope() { icmpecho::SetEchoServiceForTests(nullptr); }
};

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
    // than success, no answer at all, and an echo that cannot be sent.
    struct Case { int delay; std::uint32_t status; bool failSend; std::int32_t expect; } cases[] = {
        {60, 0, false, 11010},
        {49, 0, false, 0},
        {5, 11003, false, 11003},
        {-1, 0, false, 11010},
        {1, 0, true, -1},
    };
    for (const Case& c : cases) {
        FakeEchoScope scope;
        scope.fake.Set("127.0.0.1", c.delay, c.status);
        scope.fake.failSend = c.failSend;
        Listener l;
        icmpecho::EchoReply reply;
        EXPECT_EQ(modIpMac::IcmpPing("127.0.0.1", "probes", reply), c.expect) << c.delay;
        EXPECT_EQ(modIpMac::PingHost("127.0.0.1"), c.expect == 0) << c.delay;
        // A host that drops echoes is unreachable even with its port open,
        // and no TCP attempt is made.
        EXPECT_EQ(modIpMac::CanConnect("127.0.0.1", l.port), c.expect == 0) << c.delay;
        EXPECT_EQ(l.Accepted(), c.expect == 0 ? 1 : 0) << c.delay;
    }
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
