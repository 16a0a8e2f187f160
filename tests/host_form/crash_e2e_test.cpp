// The built service ends on a fatal signal with one log line and exit code
// 0, and on SIGTERM/SIGHUP through its ordinary unload.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

namespace {

QString binDir() { return QStringLiteral(VOSTREL_BIN_DIR); }

bool makeProgramFolder(const QString& to) {
    for (const QString& f : QDir(binDir()).entryList({"vostrel", "*.so"}, QDir::Files))
        if (!QFile::copy(binDir() + "/" + f, to + "/" + f)) return false;
    return QFile::setPermissions(to + "/vostrel", QFile::permissions(binDir() + "/vostrel"));
}

int freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

QByteArray readLog(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(CrashE2E, SignalsEndTheServiceWithItsLastLineAndExitCodeZero) {
    struct Case {
        int before;  // sent first; the service must live on
        int signal;
        const char* lastLine;
    };
    const Case cases[] = {{0, SIGSEGV, "start exit process when system error"},
                          {0, SIGBUS, "start exit process when system error"},
                          {0, SIGABRT, "start exit process when system error"},
                          {0, SIGFPE, "start exit process when system error"},
                          {0, SIGTERM, "start exit process"},
                          {0, SIGHUP, "start exit process"},
                          {SIGPIPE, SIGTERM, "start exit process"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        QTemporaryDir dir;
        ASSERT_TRUE(makeProgramFolder(dir.path()));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
            env.insert(v, dir.path() + "/" + v);
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        p.start(dir.path() + "/vostrel", {QStringLiteral("--l=%1").arg(freePort())});
        ASSERT_TRUE(p.waitForStarted());
        const QString log = dir.path() + "/logs/log-0_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
        QByteArray text;
        for (int i = 0; i < 1000 && !text.contains("\tserver is starting\r\n"); ++i) {
            QThread::msleep(10);
            text = readLog(log);
        }
        ASSERT_TRUE(text.contains("\tserver is starting\r\n")) << text.toStdString();
        QThread::msleep(100);  // the form's load is done; its loop runs
        if (c.before) ::kill(static_cast<pid_t>(p.processId()), c.before);
        ::kill(static_cast<pid_t>(p.processId()), c.signal);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        const QList<QByteArray> lines = readLog(log).split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.last(), QByteArray());  // every line ends in CR LF
        const QString last = QString::fromLatin1(lines[lines.size() - 2]);
        QRegularExpression re(QStringLiteral("^\\d{8} \\d{6}\\t\\d+\\t(.*)\\r$"));
        auto m = re.match(last);
        ASSERT_TRUE(m.hasMatch()) << last.toStdString();
        EXPECT_EQ(m.captured(1), QString::fromLatin1(c.lastLine));
        EXPECT_EQ(readLog(log).count("start exit process"), 1);
        EXPECT_TRUE(QDir(dir.path()).entryList({"core*"}, QDir::Files).isEmpty());
    }
}

}  // namespace
