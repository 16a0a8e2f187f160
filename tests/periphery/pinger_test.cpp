/*
 * Runs ClassPingBase, and cIpMac on top of it, against a fake echo service whose delays and
 * statuses are set per address, so latencies and time-outs can be checked to the millisecond. The
 * fixture turns the PingSuccess and PingFail signals into one list of events, and the tests
 * compare its contents and mostly its order too. The loop and the echo service are global
 * settings: they are installed before a ping and cleared before the objects behind them go away.
 * The last test sends real echoes to the loopback address and is skipped where that is not
 * permitted.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "platform/core/winmsg.h"
#include "service/foundation/pinger.h"
#include "service/host/mmain.h"
#include "tests/periphery/fake_echo.h"
#include "tests/support/log_lines.h"

namespace {

// One reported result. status is the latency in milliseconds on success and -1 on failure; index
// is the host's place in the list given to PingHostList.
struct Event {
    bool success;
    QString host;
    int status;
    int index;
    bool operator==(const Event& o) const {
        return success == o.success && host == o.host && status == o.status && index == o.index;
    }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << (e.success ? "ok " : "fail ") << e.host.toStdString() << " " << e.status << " #" << e.index;
}

class PingerTest : public ::testing::Test {
protected:
    plat::VirtualLoop loop;
    FakeEcho fake;
    // Declared after loop and fake, and so destroyed before them.
    ClassPingBase base;
    std::vector<Event> events;
    void SetUp() override {
        plat::SetLoop(&loop);
        icmpecho::SetEchoServiceForTests(&fake);
        // Connected without a receiver object, the lambda runs inside the emit itself, so events
        // holds the exact order of the reports.
        QObject::connect(&base, &ClassPingBase::PingSuccess, [this](const QString& h, int s, int i) {
            events.push_back({true, h, s, i});
        });
        QObject::connect(&base, &ClassPingBase::PingFail, [this](const QString& h, int s, int i) {
            events.push_back({false, h, s, i});
        });
    }
    void TearDown() override {
        icmpecho::SetEchoServiceForTests(nullptr);
        plat::SetLoop(nullptr);
    }
};

}  // namespace

TEST_F(PingerTest, EveryHostOfTheListIsPingedAndReportedOnce) {
    fake.Set("10.0.0.1", 3);
    fake.Set("10.0.0.2", 7, 11003);  // answers with an error status
    fake.Set("10.0.0.3", -1);        // never answers
    fake.Set("10.0.0.4", 12);
    // Without an argument the call reads the limit; with one, as in the next test, it sets it.
    EXPECT_EQ(base.NumParalellActions(), 500);
    base.PingHostList({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "no address"}, 100, 10000);
    // PingHostList returns only when the list is finished, so the results can be checked straight
    // away.
    EXPECT_FALSE(base.ListPingRunning());
    ASSERT_EQ(fake.sent.size(), 4u);  // "no address" cannot be sent
    for (const auto& s : fake.sent) {
        EXPECT_EQ(s.payload, QByteArray("PINGDATAMESSAGE"));
        EXPECT_EQ(s.timeoutMs, 100u);
    }
    // The unanswered host fails as its echo times out; the unsendable one at the end.
    std::vector<Event> expect = {
        {true, "10.0.0.1", 3, 0},
        {false, "10.0.0.2", -1, 1},
        {true, "10.0.0.4", 12, 3},
        {false, "10.0.0.3", -1, 2},
        {false, "no address", -1, 4},
    };
    // Answers come in by time (3, 7 and 12 ms), then the 100 ms time-out. An echo answered with an
    // error status fails with -1; the 11003 is not passed on.
    EXPECT_EQ(events, expect);
    // An echo that timed out has to be closed too, not just the answered ones.
    EXPECT_EQ(fake.closed, 4);
}

TEST_F(PingerTest, BatchesBoundTheEchoesInFlight) {
    QStringList hosts;
    // The delays run from 6 to 18 ms and jump about (i = 1 gives 13, i = 2 gives 7), so answers do
    // not arrive in list order.
    for (int i = 1; i <= 23; ++i) {
        QString h = QString("10.0.1.%1").arg(i);
        // Longer than one 5 ms wait, so a batch is in flight at once.
        fake.Set(h.toLatin1().constData(), 6 + (i * 7) % 13);
        hosts << h;
    }
    base.NumParalellActions(5);
    base.PingHostList(hosts, 1000, 60000);
    EXPECT_EQ(fake.sent.size(), 23u);
    // Exactly 5: the limit is reached but never passed.
    EXPECT_EQ(fake.maxOutstanding, 5);
    ASSERT_EQ(events.size(), 23u);
    std::vector<int> seen;
    for (const Event& e : events) {
        EXPECT_TRUE(e.success);
        EXPECT_EQ(e.host, hosts[e.index]);
        seen.push_back(e.index);
    }
    // Sorted, the indexes must read 0 to 22, which proves that no host was left out or reported
    // twice.
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < 23; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST_F(PingerTest, ListTimeOutShorterThanHostTimeOutFailsTheRestAtTheEnd) {
    fake.Set("10.0.0.1", 2);
    fake.Set("10.0.0.2", 400);
    fake.Set("10.0.0.3", -1);
    std::uint32_t start = fake.clock;
    base.PingHostList({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 1000, 100);
    EXPECT_LT(fake.clock - start, 130u);
    std::vector<Event> expect = {
        {true, "10.0.0.1", 2, 0},
        {false, "10.0.0.2", -1, 1},
        {false, "10.0.0.3", -1, 2},
    };
    EXPECT_EQ(events, expect);
}

TEST_F(PingerTest, FailedWaitsAreReportedAtTheEndOnly) {
    fake.Set("10.0.0.1", 2);
    // The answer due after 2 ms is never picked up, so even a host that responds ends as failed.
    fake.failWait = true;
    base.PingHostList({"10.0.0.1", "10.0.0.2"}, 100, 1000);
    std::vector<Event> expect = {{false, "10.0.0.1", -1, 0}, {false, "10.0.0.2", -1, 1}};
    EXPECT_EQ(events, expect);
}

TEST_F(PingerTest, ListStartedFromAHandlerReturnsAtOnce) {
    fake.Set("10.0.0.1", 2);
    fake.Set("10.0.0.2", 3);
    int nestedSeen = -1;
    // This second handler runs while the outer list is still in progress. nestedSeen starts at -1
    // so that a handler that never ran cannot pass for one that sent nothing.
    QObject::connect(&base, &ClassPingBase::PingSuccess, [&](const QString&, int, int) {
        EXPECT_TRUE(base.ListPingRunning());
        size_t before = fake.sent.size();
        base.PingHostList({"10.0.0.2"}, 100, 1000);
        nestedSeen = static_cast<int>(fake.sent.size() - before);
    });
    base.PingHostList({"10.0.0.1"}, 100, 1000);
    EXPECT_EQ(nestedSeen, 0);
    // The host of the refused list gets no event at all, not even a failure.
    EXPECT_EQ(events.size(), 1u);
}

// The second argument is in seconds: 1 becomes a 1000 ms time-out. The result is the latency, -1
// for an error status, no answer or a bad address, and -2 when the wait itself fails.
TEST_F(PingerTest, SinglePingGivesLatencyOrFailure) {
    fake.Set("10.0.0.1", 17);
    fake.Set("10.0.0.2", 5, 11002);
    fake.Set("10.0.0.3", -1);
    EXPECT_EQ(base.PingHostSingle("10.0.0.1", 1), 17);
    EXPECT_EQ(fake.sent.back().payload, QByteArray("TESTMESSAGE"));
    EXPECT_EQ(fake.sent.back().timeoutMs, 1000u);
    EXPECT_EQ(base.PingHostSingle("10.0.0.2", 1), -1);
    std::uint32_t start = fake.clock;
    EXPECT_EQ(base.PingHostSingle("10.0.0.3", 1), -1);
    EXPECT_EQ(fake.clock - start, 1000u);
    EXPECT_EQ(base.PingHostSingle("bad", 1), -1);
    fake.failWait = true;
    EXPECT_EQ(base.PingHostSingle("10.0.0.1", 1), -2);
    EXPECT_EQ(fake.closed, static_cast<int>(fake.sent.size()));
}

TEST(PingerIpMac, CollectsAnsweringAddressesAndTracesThem) {
    QTemporaryDir dir;
    plat::VirtualLoop loop;
    plat::SetLoop(&loop);
    MMain::ResetState();
    QDir().mkpath(dir.path() + "/logs");
    MMain::LogFilePath = dir.path() + "/logs/test.log";
    FakeEcho fake;
    icmpecho::SetEchoServiceForTests(&fake);
    fake.Set("10.0.0.1", 2);
    fake.Set("10.0.0.3", 1);
    cIpMac ipmac;
    EXPECT_EQ(ipmac.PingBase()->NumParalellActions(), 1000);
    ipmac.PingHostList({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 50, 1000);
    EXPECT_EQ(ipmac.ConnectedAddress(), QStringList({"10.0.0.1", "10.0.0.3"}));
    // A new run starts from an empty result, so the addresses found before must be gone.
    ipmac.PingHostList({"10.0.0.2"}, 50, 1000);
    EXPECT_TRUE(ipmac.ConnectedAddress().isEmpty());
    icmpecho::SetEchoServiceForTests(nullptr);
    MMain::ResetState();
    ASSERT_TRUE(QFile::exists(dir.path() + "/logs/test.log"));
    // Just two lines: addresses that did not answer leave no trace in the log.
    EXPECT_EQ(LogLineTexts(dir.path() + "/logs/test.log"),
              QStringList({"ping connected:\t10.0.0.1", "ping connected:\t10.0.0.3"}));
    plat::SetLoop(nullptr);
}

TEST(PingerLoopback, LoopbackAnswersRealEchoes) {
    QString why;
    if (!icmpecho::EchoPermitted(&why)) GTEST_SKIP() << why.toStdString();
    plat::VirtualLoop loop;
    plat::SetLoop(&loop);
    ClassPingBase base;
    // A time-out of 0 must still leave time for an answer to arrive.
    int latency = base.PingHostSingle("127.0.0.1", 0);
    EXPECT_GE(latency, 0);
    EXPECT_LT(latency, 1000);
    std::vector<int> ok;
    int failed = 0;
    QObject::connect(&base, &ClassPingBase::PingSuccess, [&](const QString&, int, int i) { ok.push_back(i); });
    QObject::connect(&base, &ClassPingBase::PingFail, [&](const QString&, int, int) { ++failed; });
    base.NumParalellActions(3);
    QStringList hosts;
    // Equal addresses are not merged: each entry is pinged and reported under its own index. With
    // 3 at a time, 8 entries cannot all be in flight together.
    for (int i = 0; i < 8; ++i) hosts << "127.0.0.1";
    base.PingHostList(hosts, 1000, 5000);
    EXPECT_EQ(failed, 0);
    std::sort(ok.begin(), ok.end());
    EXPECT_EQ(ok, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7}));
    // The loop is a local object, so the global pointer to it is cleared before it goes out of
    // scope.
    plat::SetLoop(nullptr);
}
