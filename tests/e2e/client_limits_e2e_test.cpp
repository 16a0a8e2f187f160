// The built service against clients that push its limits: more connections
// than it has descriptors for, a line far longer than it takes, and
// megabytes before the handshake.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <memory>
#include <vector>

#include "tests/e2e/service_harness.h"

namespace {

using e2e::Client;

// User and system CPU time of a process so far, in seconds (/proc/<pid>/stat).
double CpuSeconds(qint64 pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = f.readAll();
    // The fields after the command name (in parentheses): utime and stime
    // are the 12th and 13th of them.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of a core the process used while `wait` ran.
template <class Wait>
double CoreShareWhile(qint64 pid, Wait wait) {
    const double before = CpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    wait();
    return (CpuSeconds(pid) - before) / (static_cast<double>(wall.elapsed()) / 1000.0);
}

// A descriptor limit that leaves the process `spare` free descriptors: the
// number above its `spare`-th free descriptor number (the ones it has open
// above that stay open; only new ones must lie below the limit).
rlim_t LimitLeaving(qint64 pid, int spare) {
    QSet<int> open;
    for (const QString& name : QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
        open.insert(name.toInt());
    int n = 0;
    for (int free = 0;; ++n)
        if (!open.contains(n) && ++free == spare) break;
    return static_cast<rlim_t>(n + 1);
}

// The soft limit `resource` of process `pid` lowered to `to` while this
// lives: whatever a case's outcome, the service gets its limit back for its
// end (which writes its log and, in the sanitizer build, its leak report).
class LoweredLimit {
public:
    LoweredLimit(qint64 pid, __rlimit_resource resource, rlim_t to) : pid_(static_cast<pid_t>(pid)), resource_(resource) {
        if (::prlimit(pid_, resource_, nullptr, &old_) != 0) return;
        rlimit low = old_;
        low.rlim_cur = to;
        lowered_ = ::prlimit(pid_, resource_, &low, nullptr) == 0;
    }
    ~LoweredLimit() { GiveBack(); }
    bool Lowered() const { return lowered_; }
    void GiveBack() {
        if (lowered_) {
            EXPECT_EQ(::prlimit(pid_, resource_, &old_, nullptr), 0) << "the limit was not given back";
        }
        lowered_ = false;
    }

private:
    pid_t pid_;
    __rlimit_resource resource_;
    rlimit old_{};
    bool lowered_ = false;
};

class ClientLimitsE2E : public ::testing::Test {
protected:
    e2e::Service service;
    int port = e2e::FreePort();
    void SetUp() override { ASSERT_TRUE(service.Start({"--l=" + QString::number(port)}, port)); }
};

// Out of descriptors, the service traces the failed accept once, does not
// spin on the connection that waits, keeps serving the clients it has and
// takes the waiting one as soon as a descriptor is free again.
TEST_F(ClientLimitsE2E, OutOfDescriptorsTheServiceWaitsQuietlyAndGoesOn) {
    const qint64 pid = service.Process().processId();
    Client first;
    ASSERT_TRUE(first.Connect(port));
    first.Send(R"({"t":3})");
    ASSERT_EQ(first.Next(), QByteArray(R"({"type":3})"));
    const double idle = CoreShareWhile(pid, [&] { EXPECT_TRUE(first.Next(1500).isEmpty()); });
    const rlim_t lowered = LimitLeaving(pid, 6);
    LoweredLimit low(pid, RLIMIT_NOFILE, lowered);
    ASSERT_TRUE(low.Lowered());

    const QString failure = "inError:10024, inDescription:Too many open files";
    std::vector<std::unique_ptr<Client>> clients;
    Client* waiting = nullptr;
    for (int i = 0; i < 40 && !waiting; ++i) {
        clients.push_back(std::make_unique<Client>());
        Client& c = *clients.back();
        ASSERT_TRUE(c.Connect(port)) << i;  // the listener's queue takes it either way
        c.Send(R"({"t":3})");
        QElapsedTimer t;
        t.start();
        for (;;) {
            if (c.Next(50) == QByteArray(R"({"type":3})")) break;
            if (service.Log().contains(failure)) {
                waiting = &c;
                break;
            }
            ASSERT_LT(t.elapsed(), 10000) << "client " << i << ": neither served nor refused";
        }
    }
    ASSERT_NE(waiting, nullptr) << "the lowered limit (" << lowered << ") was never reached with "
                                << clients.size() << " clients; log:\n" << service.Log().right(3000).toStdString();

    // While the waiting client gets nothing, the service is as idle as it
    // was before it ran out of descriptors.
    const double busy = CoreShareWhile(pid, [&] { EXPECT_TRUE(waiting->Next(1500).isEmpty()); });
    EXPECT_LT(busy, std::max(0.15, idle + 0.1)) << "share of a core used while out of descriptors (idle: " << idle << ")";
    first.Send(R"({"t":3})");
    EXPECT_EQ(first.Next(), QByteArray(R"({"type":3})")) << "the clients it has are still served";
    clients.front()->Close();
    EXPECT_EQ(waiting->Next(5000), QByteArray(R"({"type":3})")) << "the waiting client is taken once a descriptor is free";
    EXPECT_EQ(service.Log().count(failure), 1);
}

// A 50 MB line without CR LF from a client is refused whole and traced
// once: it adds next to nothing to the log, runs nothing, and the
// connection goes on with the next line.
TEST_F(ClientLimitsE2E, AFiftyMegabyteLineIsRefusedWholeAndHardlyGrowsTheLog) {
    Client c;
    ASSERT_TRUE(c.Connect(port));
    // After the handshake the transport is no longer traced, only the lines.
    c.Send(R"({"t":0,"b":{"user":"u1"}})", false);
    ASSERT_EQ(c.Next(), QByteArray(R"({"type":1,"sys":{"heartbeat":600}, "code":200, "body":{}})"));
    // A request's lines reach the log at the end of its turn, after the reply.
    ASSERT_TRUE(service.WaitLogCount("Leave ProcessMessage", 1)) << service.Log().toStdString();
    const qsizetype logBefore = service.LogBytes().size();
    const QByteArray mib = QByteArray(1024 * 1024, 'x');
    for (int i = 0; i < 50; ++i) c.SendRaw(mib);
    c.SendRaw("\r\n");  // the end of the long line
    c.Send(R"({"t":3})", false);
    EXPECT_EQ(c.Next(30000), QByteArray(R"({"type":3})"));
    EXPECT_TRUE(service.WaitLogCount("Leave ProcessMessage", 2)) << service.Log().right(3000).toStdString();
    const QByteArray added = service.LogBytes().mid(logBefore);
    EXPECT_LT(added.size(), 64 * 1024) << added.left(2000).toStdString();
    EXPECT_EQ(added.count("line refused"), 1);
    EXPECT_EQ(added.count("Enter ProcessMessage"), 1) << "only the line after it ran";
}

// Before any handshake the engine's transport lines are traced, but a
// connection's share of them is 4096 characters: a client that writes 8 MiB
// before its first line adds a few kilobytes to the log, not a line per
// receive.
TEST_F(ClientLimitsE2E, EightMegabytesBeforeTheHandshakeHardlyGrowTheLog) {
    const qsizetype logBefore = service.LogBytes().size();
    Client c;
    ASSERT_TRUE(c.Connect(port));
    const QByteArray mib = QByteArray(1024 * 1024, 'x');
    for (int i = 0; i < 8; ++i) c.SendRaw(mib);
    c.ShutdownWrite();
    // The service closes its side once it has read all of it.
    ASSERT_TRUE(c.ClosedByPeer(30000)) << service.Log().right(3000).toStdString();
    // The close's lines reach the log at the end of its turn.
    EXPECT_TRUE(service.WaitLog("closed; transport lines cut: ")) << service.Log().right(3000).toStdString();
    const QByteArray added = service.LogBytes().mid(logBefore);
    EXPECT_LT(added.size(), 16 * 1024) << added.left(2000).toStdString();
    EXPECT_EQ(added.count("transport lines cut after 4096 characters until the connection closes"), 1);
    EXPECT_EQ(added.count("line refused"), 1);
    EXPECT_EQ(added.count("closed; transport lines cut: "), 1);
}

// Its log reaches a file-size limit: the service goes on answering, the
// lines that no longer fit are left out whole (the file ends with a whole
// line, within the limit), and once the limit is lifted lines go in again.
TEST_F(ClientLimitsE2E, ALogAtAFileSizeLimitLeavesLinesOutWholeAndTheServiceGoesOn) {
    const qint64 pid = service.Process().processId();
    Client c;
    ASSERT_TRUE(c.Connect(port));
    c.Send(R"({"t":3})");
    ASSERT_EQ(c.Next(), QByteArray(R"({"type":3})"));
    ASSERT_TRUE(service.WaitLogCount("Leave ProcessMessage", 1)) << service.Log().toStdString();
    const qint64 limit = service.LogBytes().size() + 3000;
    LoweredLimit low(pid, RLIMIT_FSIZE, static_cast<rlim_t>(limit));
    ASSERT_TRUE(low.Lowered());
    // Far more lines than the room left: each request traces a few.
    for (int i = 0; i < 200; ++i) {
        c.Send(R"({"t":3})");
        ASSERT_EQ(c.Next(), QByteArray(R"({"type":3})")) << "request " << i;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) c.Next(50);  // the last lines are traced after the reply
    const QByteArray full = service.LogBytes();
    EXPECT_LE(full.size(), limit);
    EXPECT_GT(full.size(), limit - 1000) << "the room was used";
    EXPECT_TRUE(full.endsWith("\r\n"));
    for (const QByteArray& line : full.split('\n')) {
        if (!line.isEmpty()) {
            EXPECT_TRUE(line.endsWith('\r') && line.count('\t') >= 2) << line.toStdString();
        }
    }
    low.GiveBack();
    c.Send(R"({"t":3})");
    ASSERT_EQ(c.Next(), QByteArray(R"({"type":3})"));
    t.restart();
    while (service.LogBytes().size() <= full.size() && t.elapsed() < 5000) c.Next(50);
    EXPECT_GT(service.LogBytes().size(), full.size()) << "lines go in again without the limit";
}

}  // namespace
