// The crash filter inside the process: its table, its one installation, the
// process settings it makes, and the end of a process that faults on a
// thread of its own. The end of the built service is tested against it
// (crash_e2e_test).
#include <gtest/gtest.h>

#include <QDateTime>

#include <QFile>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/core/signal_stack.h"
#include "service/host/crash_filter.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "tests/support/log_lines.h"

namespace {

TEST(CrashFilter, ExceptionCodesHaveTheirNames) {
    struct Case {
        std::uint32_t code;
        const char* name;
    };
    const Case cases[] = {{0x80000001u, "Guard Page Violation"},
                          {0x80000002u, "Data Type Misalignment"},
                          {0x80000003u, "Breakpoint"},
                          {0x80000004u, "Single Step"},
                          {0xC0000005u, "Access Violation"},
                          {0xC0000006u, "In Page Error"},
                          {0xC0000008u, "Invalid Handle"},
                          {0xC000001Du, "Illegal Instruction"},
                          {0xC0000025u, "Non Continuable Exception"},
                          {0xC0000026u, "Invalid Disposition"},
                          {0xC000008Cu, "Array Bounds Exceeded"},
                          {0xC000008Du, "Float Denormal Operand"},
                          {0xC000008Eu, "Divide By Zero"},
                          {0xC000008Fu, "Floating Point Inexact Result"},
                          {0xC0000090u, "Invalid Operation"},
                          {0xC0000091u, "Float Overflow"},
                          {0xC0000092u, "Float Stack Check"},
                          {0xC0000093u, "Float Underflow"},
                          {0xC0000094u, "Integer Divide By Zero"},
                          {0xC0000095u, "Integer Overflow"},
                          {0xC0000096u, "Privileged Instruction"},
                          {0xC00000FDu, "Stack Overflow"},
                          {0xC000013Au, "Control-C Exit"},
                          {0x00000000u, "Unknown (&H00000000)"},
                          {0x0000ABCDu, "Unknown (&H0000ABCD)"},
                          {0xE06D7363u, "Unknown (&HE06D7363)"},
                          {0xC0000007u, "Unknown (&HC0000007)"}};
    for (const Case& c : cases)
        EXPECT_EQ(modSystemExecption::ExceptionCodeText(c.code), QString::fromLatin1(c.name)) << std::hex << c.code;
}

TEST(CrashFilter, FatalSignalsStandForTheirExceptionCodes) {
    EXPECT_EQ(modSystemExecption::ExceptionCodeText(modSystemExecption::ExceptionCodeOfSignal(SIGSEGV)),
              QStringLiteral("Access Violation"));
    EXPECT_EQ(modSystemExecption::ExceptionCodeText(modSystemExecption::ExceptionCodeOfSignal(SIGILL)),
              QStringLiteral("Illegal Instruction"));
    EXPECT_EQ(modSystemExecption::ExceptionCodeOfSignal(SIGTERM), 0u);
}

TEST(CrashFilter, InstallsOnceIgnoresBrokenPipesAndSwitchesCoreFilesOff) {
    modSystemExecption::InstallSystemErrorHandler();
    ASSERT_TRUE(modSystemExecption::Installed());
    struct sigaction first{};
    sigaction(SIGSEGV, nullptr, &first);
    EXPECT_TRUE(first.sa_flags & SA_ONSTACK);
    EXPECT_TRUE(first.sa_flags & SA_SIGINFO);

    modSystemExecption::InstallSystemErrorHandler();  // a second call installs nothing
    struct sigaction second{};
    sigaction(SIGSEGV, nullptr, &second);
    EXPECT_EQ(first.sa_sigaction, second.sa_sigaction);

    for (int s : {SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction a{};
        sigaction(s, nullptr, &a);
        EXPECT_EQ(a.sa_sigaction, first.sa_sigaction) << s;
    }
    struct sigaction pipe{};
    sigaction(SIGPIPE, nullptr, &pipe);
    EXPECT_EQ(pipe.sa_handler, SIG_IGN);
    EXPECT_EQ(::raise(SIGPIPE), 0);  // ignored: the test goes on

    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    EXPECT_EQ(core.rlim_cur, 0u);
}

// Where the children of a death test write their logs: a child runs the
// test again and finds the parent's folder in the environment variable.
class LogFolder {
public:
    explicit LogFolder(const char* variable) : variable_(variable), path_(qEnvironmentVariable(variable)) {
        if (path_.isEmpty()) {
            path_ = dir_.path();
            qputenv(variable, path_.toUtf8());
        }
    }
    ~LogFolder() { qunsetenv(variable_); }
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;
    QString Log(const char* name) const { return path_ + "/" + name + ".log"; }

private:
    QTemporaryDir dir_;
    const char* variable_;
    QString path_;
};

volatile int g_depth = 0;

// Recurses until the stack runs out (the depth never goes below 0).
[[gnu::noinline]] int Deeper() {
    volatile char pad[512];
    const int depth = g_depth + 1;
    g_depth = depth;
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return pad[0];
    return Deeper() + pad[0];
}

// A fault on a thread that took its own signal stack, a stack overflow too:
// the one log line, and an end with 128 + the signal number.
TEST(CrashFilterDeathTest, AFaultOnAThreadIsLoggedAndEndsWith128PlusTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int signal;
        bool overflow;  // else the signal is raised on the thread
    };
    const Case cases[] = {
        {"stack overflow", SIGSEGV, true},
        {"abort", SIGABRT, false},
        {"floating point", SIGFPE, false},
    };
    const LogFolder folder("CRASH_FILTER_TEST_LOG");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString log = folder.Log(c.name);
        const QString from = QDateTime::currentDateTime().toString("yyyyMMdd HHmmss");
        EXPECT_EXIT(
            {
                QFile f(log);
                (void)f.open(QIODevice::WriteOnly);
                f.close();
                MMain::LogFilePath = log;
                MMain::LogFileNo = 1;
                modSystemExecption::InstallSystemErrorHandler();
                std::thread t([&c] {
                    plat::UseSignalStackOnThisThread();
                    if (c.overflow)
                        Deeper();
                    else
                        ::raise(c.signal);
                });
                t.join();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(128 + c.signal), "");
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        EXPECT_TRUE(text.endsWith("\tstart exit process when system error\r\n")) << text.toStdString();
        EXPECT_EQ(text.count("start exit process"), 1);
        // Stamped as every log line: the local time of the fault and the revision.
        const QString to = QDateTime::currentDateTime().toString("yyyyMMdd HHmmss");
        const QStringList fields = QString::fromLatin1(text).split('\t');
        ASSERT_EQ(fields.size(), 3) << text.toStdString();
        EXPECT_GE(fields[0], from);
        EXPECT_LE(fields[0], to);
        EXPECT_EQ(fields[1], QString::number(modTrace::Revision()));
    }
}

#ifdef VOSTREL_SANITIZE
// In the sanitizer build the end runs the leak check that _exit skips: a
// block nothing points to any more is reported and changes the exit code.
TEST(CrashFilterSanitizer, TheEndRunsTheLeakCheck) {
    struct Case {
        const char* name;
        bool leak;
    };
    const Case cases[] = {{"blocks lost on a thread that ended", true}, {"nothing lost", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::close(out[1]);
            // Their addresses lived only on the thread's stack, which is gone;
            // each one overwrote the last (a stale copy could hide one).
            if (c.leak)
                std::thread([] {
                    for (int i = 0; i < 100; ++i) static_cast<void>(new char[64]);
                }).join();
            modSystemExecption::SetExitProcessForTests({});
            modSystemExecption::ExitProcess(0);
        }
        ::close(out[1]);
        std::string text;
        bool ended = false;  // its standard error closed: the process is gone
        QElapsedTimer t;
        t.start();
        while (!ended) {
            pollfd p{out[0], POLLIN, 0};
            const int left = 60000 - static_cast<int>(t.elapsed());
            if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0) text.append(buf, static_cast<std::size_t>(n));
            ended = n <= 0;
        }
        ::close(out[0]);
        if (!ended) ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(ended) << "the end did not come within 60 s; it wrote:\n" << text;
        ASSERT_TRUE(WIFEXITED(status)) << text;
        EXPECT_EQ(WEXITSTATUS(status) != 0, c.leak) << "exit code " << WEXITSTATUS(status) << "\n" << text;
        EXPECT_EQ(text.find("LeakSanitizer: detected memory leaks") != std::string::npos, c.leak) << text;
    }
}
#endif

// The lines traced before a signal are in the log before the handler's own
// line, for a fault and for an end request that comes before the main form
// watches for one.
TEST(CrashFilterDeathTest, TheLinesTracedBeforeTheSignalComeBeforeTheLastLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int signal;
        int exitCode;
        const char* lastLine;
    };
    const Case cases[] = {
        {"fault", SIGSEGV, 128 + SIGSEGV, "start exit process when system error"},
        {"early end", SIGTERM, 0, "start exit process"},
        {"early hang-up", SIGHUP, 0, "start exit process"},
        {"early Ctrl-C", SIGINT, 0, "start exit process"},
    };
    const LogFolder folder("CRASH_FILTER_QUEUE_TEST_LOG");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString log = folder.Log(c.name);
        EXPECT_EXIT(
            {
                MMain::LogFilePath = log;
                MMain::OpenLogFile();
                modSystemExecption::InstallSystemErrorHandler();
                modTrace::Trace({"first", 1});
                modTrace::Trace({QString::fromUtf8("第二")});
                ::raise(c.signal);
                std::_Exit(99);
            },
            ::testing::ExitedWithCode(c.exitCode), "");
        const QStringList lines = LogLineTexts(log);
        EXPECT_EQ(lines, (QStringList{"first\t1", QString::fromUtf8("第二"), c.lastLine}))
            << lines.join(QStringLiteral(" | ")).toStdString();
    }
}

// A write past a file-size limit must fail, not end the service: SIGXFSZ
// is ignored. And an orderly stop that hangs ends at its deadline, with the
// exit line and exit code 0.
TEST(CrashFilterDeathTest, FileSizeSignalIsIgnoredAndAHungStopEndsAtItsDeadline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            modSystemExecption::InstallSystemErrorHandler();
            ::raise(SIGXFSZ);
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    // The stop has the 3 s the service promises its clients: the deadline is
    // armed with that many seconds.
    EXPECT_EXIT(
        {
            modSystemExecption::InstallSystemErrorHandler();
            modSystemExecption::StartExitDeadline();
            std::_Exit(static_cast<int>(::alarm(0)));
        },
        ::testing::ExitedWithCode(3), "");
    const LogFolder folder("CRASH_FILTER_DEADLINE_TEST_LOG");
    const QString log = folder.Log("deadline");
    QElapsedTimer t;
    t.start();
    EXPECT_EXIT(
        {
            MMain::LogFilePath = log;
            MMain::OpenLogFile();
            modSystemExecption::InstallSystemErrorHandler();
            modTrace::Trace({"stopping"});
            modSystemExecption::StartExitDeadline();
            for (;;) ::pause();  // a stop that never ends
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_GE(t.elapsed(), static_cast<qint64>(modSystemExecption::kOrderlyStopSeconds) * 1000 - 1100);
    EXPECT_LT(t.elapsed(), 15000);
    EXPECT_EQ(LogLineTexts(log), (QStringList{"stopping", "start exit process"}));
}

}  // namespace
