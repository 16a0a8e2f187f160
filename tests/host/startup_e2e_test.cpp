// Starts the built service from a program folder of its own.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <sys/resource.h>

#include "platform/core/codec.h"
#include "tests/support/service_stop.h"

namespace {

QString binDir() { return QStringLiteral(VOSTREL_BIN_DIR); }

// A program folder holding a copy of the service and the libraries it loads.
bool makeProgramFolder(const QString& to) {
    for (const QString& f : QDir(binDir()).entryList({"vostrel", "*.so"}, QDir::Files))
        if (!QFile::copy(binDir() + "/" + f, to + "/" + f)) return false;
    QFile::setPermissions(to + "/vostrel", QFile::permissions(binDir() + "/vostrel"));
    return true;
}

// A started service that ends, however the case ends, as a user's end does.
struct Started {
    QProcess proc;
    QString log;  // its daily log's path
    Started() { proc.setProcessChannelMode(QProcess::ForwardedErrorChannel); }
    ~Started() {
        service_stop::Stop(proc, [this] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? plat::FromAnsi(f.readAll()) : QString();
        });
    }
};

// A second start from the same program folder ends at once, whatever its
// environment says: one folder, one running service.
TEST(StartupE2E, LogsStartupLinesAndASecondInstanceEndsAtOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(makeProgramFolder(dir.path()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (const char* run : {"run-a", "run-b"}) ASSERT_TRUE(QDir(dir.path()).mkpath(run));
    env.insert("XDG_RUNTIME_DIR", dir.path() + "/run-a");
    const QString log = dir.path() + "/logs/log-3_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
    Started first;
    first.log = log;
    first.proc.setProcessEnvironment(env);
    first.proc.start(dir.path() + "/vostrel", {"--i=AB-3"});
    ASSERT_TRUE(first.proc.waitForStarted());
    QByteArray text;
    // The main form has loaded; a busy machine with a sanitizer build may take its time.
    for (int i = 0; i < 2400 && !text.contains("server is starting"); ++i) {
        QThread::msleep(25);
        QFile f(log);
        if (f.open(QIODevice::ReadOnly)) text = f.readAll();
    }
    ASSERT_TRUE(text.contains("\tstarting server\r\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\tvostrel\t"));  // the version line
    // The service runs at idle priority.
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(first.proc.processId())), 19);
    EXPECT_EQ(errno, 0);

    struct Second {
        const char* name;
        const char* runtime;  // its XDG_RUNTIME_DIR, nullptr: none
    };
    for (const Second& k : {Second{"the same runtime folder", "run-a"}, Second{"another runtime folder", "run-b"},
                            Second{"no runtime folder", nullptr}}) {
        SCOPED_TRACE(k.name);
        QProcessEnvironment env2 = env;
        if (k.runtime) env2.insert("XDG_RUNTIME_DIR", dir.path() + "/" + k.runtime);
        else env2.remove("XDG_RUNTIME_DIR");
        Started second;
        second.log = log;
        second.proc.setProcessEnvironment(env2);
        second.proc.start(dir.path() + "/vostrel", {"--i=AB-3"});
        ASSERT_TRUE(second.proc.waitForFinished(30000));
        EXPECT_EQ(second.proc.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.proc.exitCode(), 0);
    }
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray after = f.readAll();
    // Each start writes one version line: the second instance wrote nothing.
    EXPECT_EQ(after.count("\tvostrel\t"), 1);
    EXPECT_EQ(after.count("\tstarting server\r\n"), 1);
}

// The previous-instance test that cannot be made (here the lock's name is
// taken by a folder) ends the start with a line in the log and exit code 1,
// rather than run a second instance of the folder.
TEST(StartupE2E, ALockThatCannotBeOpenedEndsTheStartWithALogLineAndCode1) {
    QTemporaryDir dir;
    ASSERT_TRUE(makeProgramFolder(dir.path()));
    ASSERT_TRUE(QDir(dir.path()).mkpath("vostrel.lock"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    Started start;
    start.log = dir.path() + "/logs/log-2_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
    start.proc.setProcessEnvironment(env);
    start.proc.start(dir.path() + "/vostrel", {"--i=2"});
    ASSERT_TRUE(start.proc.waitForFinished(60000));
    EXPECT_EQ(start.proc.exitCode(), 1);
    QFile f(start.log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains(("\tstart ended: the single-instance lock " + dir.path() + "/vostrel.lock: ").toUtf8()))
        << text.toStdString();
    EXPECT_FALSE(text.contains("starting server")) << text.toStdString();
}

}  // namespace
