// Starts the built service from a program folder of its own.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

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

TEST(StartupE2E, LogsStartupLinesAndASecondInstanceEndsAtOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(makeProgramFolder(dir.path()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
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

    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.setProcessEnvironment(env);
    second.start(dir.path() + "/vostrel", {"--i=AB-3"});
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitCode(), 0);
    QFile f(log);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray after = f.readAll();
    // Each start writes one version line: the second instance wrote nothing.
    EXPECT_EQ(after.count("\tvostrel\t"), 1);
    EXPECT_EQ(after.count("\tstarting server\r\n"), 1);
}

}  // namespace
