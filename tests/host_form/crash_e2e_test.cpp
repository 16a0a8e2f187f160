// The built service ends on a fatal signal with one log line and exit code
// 128 + the signal number, as a supervisor tells a crash from a stop, and on
// SIGTERM/SIGHUP through its ordinary unload with exit code 0.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <algorithm>
#include <csignal>

#include "tests/e2e/service_harness.h"

namespace {

TEST(CrashE2E, SignalsEndTheServiceWithItsLastLineAndAnExitCodeThatTellsACrash) {
    struct Case {
        int before;  // sent first; the service must live on
        int signal;
        const char* lastLine;
        int exitCode;
    };
    const char* const crashed = "start exit process when system error";
    const Case cases[] = {{0, SIGSEGV, crashed, 128 + SIGSEGV},
                          {0, SIGBUS, crashed, 128 + SIGBUS},
                          {0, SIGABRT, crashed, 128 + SIGABRT},
                          {0, SIGFPE, crashed, 128 + SIGFPE},
                          {0, SIGTERM, "start exit process", 0},
                          {0, SIGHUP, "start exit process", 0},
                          {SIGPIPE, SIGTERM, "start exit process", 0}};
    // The services start side by side (each start waits seconds for its
    // self-test), then each is ended in turn.
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    e2e::Service services[kCases];
    int ports[kCases];
    for (size_t i = 0; i < kCases; ++i) {
        do ports[i] = e2e::FreePort();
        while (std::find(ports, ports + i, ports[i]) != ports + i);
        ASSERT_TRUE(services[i].Launch({QStringLiteral("--l=%1").arg(ports[i])}));
    }
    for (size_t i = 0; i < kCases; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.signal);
        e2e::Service& s = services[i];
        ASSERT_TRUE(s.AwaitListening(ports[i])) << s.Log().toStdString();
        QProcess& p = s.Process();
        // The last line of the form's load: its loop runs next.
        ASSERT_TRUE(s.WaitLog(QStringLiteral("\tSocket服务启动成功，服务端口: %1\r\n").arg(ports[i]), 60000))
            << s.Log().toStdString();
        if (c.before) ::kill(static_cast<pid_t>(p.processId()), c.before);
        ::kill(static_cast<pid_t>(p.processId()), c.signal);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.exitCode);
        const QList<QByteArray> lines = s.LogBytes().split('\n');
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.last(), QByteArray());  // every line ends in CR LF
        const QString last = QString::fromLatin1(lines[lines.size() - 2]);
        QRegularExpression re(QStringLiteral("^\\d{8} \\d{6}\\t\\d+\\t(.*)\\r$"));
        auto m = re.match(last);
        ASSERT_TRUE(m.hasMatch()) << last.toStdString();
        EXPECT_EQ(m.captured(1), QString::fromLatin1(c.lastLine));
        EXPECT_EQ(s.LogBytes().count("start exit process"), 1);
        EXPECT_TRUE(QDir(s.Folder()).entryList({"core*"}, QDir::Files).isEmpty());
    }
}

}  // namespace
