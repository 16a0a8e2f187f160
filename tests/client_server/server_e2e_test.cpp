// The built service's loopback server, talked to over TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include "platform/core/codec.h"
#include "tests/support/loopback.h"
#include "tests/support/service_stop.h"
#include "tests/support/slow_build.h"

namespace {

// The build passes the folder of the built service in as a macro; the tests copy from it and start
// only the copies.
QString binDir() { return QStringLiteral(VOSTREL_BIN_DIR); }
QString U(const char* s) { return QString::fromUtf8(s); }

// The listening TCP sockets of a port (local address as /proc shows it).
QStringList listenersOf(int port) {
    QFile f("/proc/net/tcp");
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    // The kernel's table writes the port as four upper-case hex digits, so 30358 is looked for as
    // 7696 and a small port needs the leading zeros.
    const QString hexPort = QString("%1").arg(port, 4, 16, QChar('0')).toUpper();
    for (const QByteArray& line : f.readAll().split('\n')) {
        QStringList parts = QString::fromLatin1(line).simplified().split(' ');
        // State 0A is a listening socket. The heading line has "st" in this column and the empty
        // piece after the last newline has too few columns, so both drop out here.
        if (parts.size() < 4 || parts[3] != "0A") continue;
        if (parts[1].section(':', 1) == hexPort) out << parts[1].section(':', 0, 0);
    }
    return out;
}

// Puts a four-byte length, lowest byte first, before the payload. The length is one less than the
// payload's size: the 9 bytes of {"t":3} with its line end get 08 00 00 00. An empty payload would
// wrap to FF FF FF FF, so callers pass at least one byte.
QByteArray frame(const QByteArray& payload) {
    QByteArray out;
    std::uint32_t n = static_cast<std::uint32_t>(payload.size() - 1);
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + payload;
}

// One started service in a program folder of its own.
class Service {
public:
    explicit Service(int instance) : instance_(instance) {
        for (const QString& f : QDir(binDir()).entryList({"vostrel", "*.so"}, QDir::Files))
            QFile::copy(binDir() + "/" + f, dir_.path() + "/" + f);
        QFile::setPermissions(dir_.path() + "/vostrel", QFile::permissions(binDir() + "/vostrel"));
    }
    // Runs while both members still exist: the stop helper may read the log, which lies in the
    // temporary folder.
    ~Service() {
        service_stop::Stop(proc_, [this] { return Log(); });
    }
    // True means only that the process was launched. Whether it listens is known from its log, so
    // callers go on with StartedPort or wait for the exit.
    bool Start(QStringList args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", dir_.path() + "/cfg");
        env.insert("XDG_DATA_HOME", dir_.path() + "/data");
        proc_.setProcessEnvironment(env);
        args << QString("--i=AB-%1").arg(instance_);
        // Its messages go straight to the test's own error output: a pipe
        // nobody reads while the test waits would stop the service once full.
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(dir_.path() + "/vostrel", args);
        return proc_.waitForStarted(5000);
    }
    // Reads the whole file afresh on each call and gives an empty text while the file does not
    // exist yet, which lets the waiting loops simply try again.
    QString Log() const {
        QFile f(dir_.path() + "/logs/log-" + QString::number(instance_) + "_" +
                QDate::currentDate().toString("yyyy-MM-dd") + ".log");
        if (!f.open(QIODevice::ReadOnly)) return {};
        return plat::FromAnsi(f.readAll());
    }
    // Waits (real time, the service runs on its own) until the log holds
    // `text`; the default leaves room for a slow build on a busy machine.
    bool WaitLog(const QString& text, int limitMs = 15000 * testbuild::kSlowBuild) {
        for (int waited = 0; waited < limitMs; waited += 20) {
            if (Log().contains(text)) return true;
            // The last lines may have been written between the read above and the exit, so an
            // ended process gets one more look.
            if (proc_.state() == QProcess::NotRunning) return Log().contains(text);
            QThread::msleep(20);
        }
        return false;
    }
    // The port of the start line.
    int StartedPort(int limitMs = 15000 * testbuild::kSlowBuild) {
        // A result of 0 means that the process ended or the limit passed without the start line.
        static const QRegularExpression re(U("Socket服务启动成功，服务端口: (\\d+)"));
        for (int waited = 0; waited < limitMs; waited += 20) {
            auto m = re.match(Log());
            if (m.hasMatch()) return m.captured(1).toInt();
            if (proc_.state() == QProcess::NotRunning) return 0;
            QThread::msleep(20);
        }
        return 0;
    }
    QProcess& Process() { return proc_; }

private:
    int instance_;
    // Declared before the process, so it is destroyed after it and the folder outlives the program
    // running in it.
    QTemporaryDir dir_;
    QProcess proc_;
};

TEST(ServerE2E, AFixedPortListensOnLoopbackOnlyAndShowsTheSelfTest) {
    int port = testnet::FreePort();
    Service s(5);
    ASSERT_TRUE(s.Start({QString("--l=%1").arg(port)}));
    ASSERT_EQ(s.StartedPort(), port) << s.Log().toStdString();
    EXPECT_EQ(listenersOf(port), QStringList{"0100007F"});
    // The self-test's client leaves after it has connected, so once this line is there the log
    // read next also holds the connect line.
    ASSERT_TRUE(s.WaitLog(U("客户端 2 已断开连接!"))) << s.Log().toStdString();
    const QString log = s.Log();
    EXPECT_TRUE(log.contains(U("\t客户端 2 已连接!\r\n")));
    EXPECT_FALSE(log.contains(U("测试客户端")));
    int fd = testnet::ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST(ServerE2E, ASecondServiceOnATakenPortEndsAfterItsTraceLineWithAFailureCode) {
    int port = testnet::FreePort();
    Service first(6);
    ASSERT_TRUE(first.Start({QString("--l=%1").arg(port)}));
    // The first service must already hold the port, or the second could win it.
    ASSERT_EQ(first.StartedPort(), port);
    Service second(7);
    ASSERT_TRUE(second.Start({QString("--l=%1").arg(port)}));
    ASSERT_TRUE(second.Process().waitForFinished(15000 * testbuild::kSlowBuild));
    EXPECT_EQ(second.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.Process().exitCode(), 1);  // a supervisor sees a start that cannot serve
    const QString want = U("指定的服务端口 %1 已被占用，服务结束退出，请指定其他端口号再试").arg(port);
    EXPECT_TRUE(second.Log().contains(want)) << second.Log().toStdString();
    EXPECT_FALSE(second.Log().contains(U("Socket服务启动成功")));
    // Exactly one entry also shows that the second service left no listener behind.
    EXPECT_EQ(listenersOf(port), QStringList{"0100007F"});  // the first still listens
}

TEST(ServerE2E, FramedAndUnframedLinesReachTheLineHandler) {
    int port = testnet::FreePort();
    Service s(8);
    ASSERT_TRUE(s.Start({QString("--l=%1").arg(port), "--verbose=1"}));
    ASSERT_EQ(s.StartedPort(), port);
    int fd = testnet::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    QByteArray framed = frame("{\"t\":1,\"b\":{\"x\":\"framed\"}}\r\n");
    QByteArray unframed = "{\"t\":3}\r\n";
    ASSERT_EQ(::send(fd, framed.constData(), framed.size(), MSG_NOSIGNAL), framed.size());
    EXPECT_TRUE(s.WaitLog("Enter ProcessMessage, msg={\"t\":1,\"b\":{\"x\":\"framed\"}}")) << s.Log().toStdString();
    // Sent only after the first line was logged, so the two cannot arrive together as one piece.
    ASSERT_EQ(::send(fd, unframed.constData(), unframed.size(), MSG_NOSIGNAL), unframed.size());
    EXPECT_TRUE(s.WaitLog("Enter ProcessMessage, msg={\"t\":3}")) << s.Log().toStdString();
    ::close(fd);
    // Two in all: neither line was split or handled twice, and the self-test's connection brought
    // none.
    EXPECT_EQ(s.Log().count("Enter ProcessMessage"), 2);
}

// Ten attempts give nine ports, because one step is 0: from 30358 the steps 7, 5, 6, 3, 3, 8, 0,
// 8, 8 lead to 30406, with 30390 tried twice.
TEST(ServerE2E, WithoutAFixedPortTheSearchStartsAt30358) {
    // the candidates of the unseeded search
    const QList<int> candidates = {30358, 30365, 30370, 30376, 30379, 30382, 30390, 30398, 30406};
    Service s(9);
    ASSERT_TRUE(s.Start({}));
    int port = s.StartedPort();
    // Other programs may hold some of these ports, so any candidate will do.
    EXPECT_TRUE(candidates.contains(port)) << port;
    if (port) {
        EXPECT_EQ(listenersOf(port).count("0100007F"), 1);
    }
}

}  // namespace
