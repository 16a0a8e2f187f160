#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "service/foundation/run_wait.h"

using MASyncSH::RunAndWait;
using MASyncSH::SplitCommandLine;

namespace {

using Clock = std::chrono::steady_clock;
std::int64_t MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

QString ReadText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

// A script in the folder that runs the body with /bin/sh.
QString WriteScript(const QString& path, const QString& body) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Polls `done` until it holds or `ms` passed; its last answer.
template <typename Pred>
bool WaitUntil(Pred done, int ms = 10000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= until) return done();
        ::usleep(10 * 1000);
    }
    return true;
}

bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// True when a process of the group is alive (not a zombie).
bool GroupHasLiveMembers(pid_t pgid) {
    for (const QString& e : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        e.toInt(&isPid);
        if (!isPid) continue;
        QFile f("/proc/" + e + "/stat");
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        // pid (comm) state ppid pgrp ...
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 2 && rest[2].toInt() == pgid && rest[0] != "Z") return true;
    }
    return false;
}

TEST(SplitCommandLine, FollowsTheSystemRules) {
    struct Case {
        const char* line;
        QStringList want;
    };
    const Case cases[] = {
        {"prog", {"prog"}},
        {"  prog  a   b ", {"prog", "a", "b"}},
        {"\"/my dir/prog\" a", {"/my dir/prog", "a"}},
        {"\"/my dir/prog\"a", {"/my dir/prog", "a"}},
        {"prog \"b c\" d\te", {"prog", "b c", "d", "e"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"\"", {"prog", ""}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},              // backslashes not before a quote stay
        {"prog a\\\"b", {"prog", "a\"b"}},                // \" is a quote
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},        // \\" is a backslash and an opening quote
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},            // "" inside quotes
        {"c:\\dir\\prog.exe x", {"c:\\dir\\prog.exe", "x"}},  // program name takes backslashes as they are
        {"prog \"unclosed arg", {"prog", "unclosed arg"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

class RunWait : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_F(RunWait, ProgramThatEndsWithinTheLimit) {
    // The exit code does not matter: the wait for the end succeeded.
    for (const char* code : {"0", "3"}) {
        QString script = WriteScript(path("ends.sh"), QString("echo ran > \"%1\"; exit %2").arg(path("out"), code));
        QFile::remove(path("out"));
        EXPECT_TRUE(RunAndWait(script, 10000, false, false)) << code;
        EXPECT_EQ(ReadText(path("out")), "ran\n");
    }
}

TEST_F(RunWait, ArgumentsReachTheProgramUnchangedAndNoShellRuns) {
    QString script = WriteScript(path("my dir/args.sh"), QString("for a in \"$@\"; do echo \"[$a]\"; done > \"%1\"").arg(path("args")));
    const QString line = "\"" + script + "\" plain \"two words\" $(touch " + path("pwned") + ") ; | *";
    EXPECT_TRUE(RunAndWait(line, 10000, false, false));
    EXPECT_EQ(ReadText(path("args")), "[plain]\n[two words]\n[$(touch]\n[" + path("pwned") + ")]\n[;]\n[|]\n[*]\n");
    EXPECT_FALSE(QFile::exists(path("pwned")));

    // The list form passes each argument as it is.
    EXPECT_TRUE(RunAndWait(QStringList{script, "a \"b\"", "", "c\\"}, 10000, false, false));
    EXPECT_EQ(ReadText(path("args")), "[a \"b\"]\n[]\n[c\\]\n");
}

TEST_F(RunWait, ProgramSeesDevNullOnStdinOnlyTheStandardDescriptorsAndOurFolderAndEnvironment) {
    // A descriptor of ours without close-on-exec must not reach the program.
    int fd = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    int high = ::fcntl(fd, F_DUPFD, 40);
    ::close(fd);
    ASSERT_GE(high, 40);
    ::setenv("RUN_WAIT_TEST_VAR", "value-42", 1);
    QString script = WriteScript(path("env.sh"), QString(
        "{ readlink /proc/$$/fd/0; if [ -e /proc/$$/fd/%1 ]; then echo open; else echo closed; fi;"
        "  echo \"$RUN_WAIT_TEST_VAR\"; pwd; cat; echo end; } > \"%2\"").arg(high).arg(path("seen")));
    const QString cwd = QDir::currentPath();
    EXPECT_TRUE(RunAndWait(QStringList{script}, 10000, false, false));
    ::close(high);
    ::unsetenv("RUN_WAIT_TEST_VAR");
    EXPECT_EQ(ReadText(path("seen")), "/dev/null\nclosed\nvalue-42\n" + cwd + "\nend\n");
}

TEST_F(RunWait, ProgramThatRunsTooLongIsKilledAtTheLimit) {
    // The limit leaves the script time to write its pid on a busy machine,
    // and ends it long before its own end.
    QString script = WriteScript(path("long.sh"), QString("echo $$ > \"%1\"; sleep 30; echo late > \"%2\"").arg(path("pid"), path("late")));
    auto t0 = Clock::now();
    EXPECT_FALSE(RunAndWait(script, 2000, false, false));
    std::int64_t took = MsSince(t0);
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 20000);
    pid_t pid = ReadText(path("pid")).trimmed().toInt();
    ASSERT_GT(pid, 0) << "the script wrote no pid within the limit";
    // Killed and reaped, its sleep child with it (same process group).
    EXPECT_FALSE(ProcessExists(pid));
    // Its sleep child got the kill too (it may linger as a zombie until its new parent reaps it).
    EXPECT_TRUE(WaitUntil([&] { return !GroupHasLiveMembers(pid); }));
    EXPECT_FALSE(QFile::exists(path("late")));
}

TEST_F(RunWait, WithoutKillAtTheLimitTheProgramRunsOn) {
    QString script = WriteScript(path("long.sh"), QString("echo $$ > \"%1\"; exec sleep 30").arg(path("pid")));
    EXPECT_FALSE(RunAndWait(script, 100, false, false, /*killAtLimit=*/false));
    // It runs on: its pid comes, whenever the busy machine starts it.
    pid_t pid = 0;
    EXPECT_TRUE(WaitUntil([&] { return (pid = ReadText(path("pid")).trimmed().toInt()) > 0; }));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessExists(pid));
    ::kill(-pid, SIGKILL);
}

TEST_F(RunWait, NoLimitWaitsForTheEnd) {
    for (int limit : {0, -5}) {
        QFile::remove(path("done"));
        QString script = WriteScript(path("slow.sh"), QString("sleep 0.2; echo done > \"%1\"").arg(path("done")));
        auto t0 = Clock::now();
        EXPECT_TRUE(RunAndWait(script, limit, false, false)) << limit;
        EXPECT_GE(MsSince(t0), 200) << limit;
        EXPECT_EQ(ReadText(path("done")), "done\n") << limit;
    }
}

TEST_F(RunWait, ProgramThatCannotStartGivesFalseAtOnce) {
    QFile plain(path("not-executable"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\n");
    plain.close();
    const QString lines[] = {path("missing-program") + " x", "no-such-program-on-path-4711 x", path("not-executable"),
                             dir.path(), "", "   "};
    for (const auto& line : lines) {
        auto t0 = Clock::now();
        EXPECT_FALSE(RunAndWait(line, 10000, false, false)) << line.toStdString();
        EXPECT_LT(MsSince(t0), 1000);
    }
}

TEST_F(RunWait, ProgramOnThePathIsFound) {
    EXPECT_TRUE(RunAndWait(QString("sh -c \"echo path > '%1'\"").arg(path("p")), 10000, false, false));
    EXPECT_EQ(ReadText(path("p")), "path\n");
}

// The idle wait ends at the program's first read of its standard input:
// true, well before its end and the limit, and it runs on, reading the end
// of its input. The read comes after a pause, so a wait that returned at
// once would be seen.
TEST_F(RunWait, IdleWaitEndsAtTheProgramsFirstReadOfItsInput) {
    for (int limit : {60000, 0}) {
        QFile::remove(path("done"));
        QString script = WriteScript(path("reader.sh"),
                                     QString("sleep 0.3; read line; echo \"got:$line:$?\" > \"%1\"").arg(path("done")));
        auto t0 = Clock::now();
        EXPECT_TRUE(RunAndWait(script, limit, true, true)) << limit;
        const std::int64_t took = MsSince(t0);
        EXPECT_GE(took, 300) << limit;
        EXPECT_LT(took, 30000) << limit;
        EXPECT_TRUE(WaitUntil([&] { return QFile::exists(path("done")); })) << limit;
        EXPECT_TRUE(WaitUntil([&] { return ReadText(path("done")) == "got::1\n"; })) << ReadText(path("done")).toStdString();
    }
}

// A program that ends without reading its input gives false at its end; one
// that neither reads nor ends gives false at the limit and is killed there
// (or runs on, unless killed at the limit).
TEST_F(RunWait, IdleWaitWithoutAReadFailsAtTheEndOrTheLimit) {
    QString quick = WriteScript(path("quick.sh"), "sleep 0.2");
    auto t0 = Clock::now();
    EXPECT_FALSE(RunAndWait(quick, 60000, true, true));
    EXPECT_GE(MsSince(t0), 200);
    EXPECT_LT(MsSince(t0), 30000);

    QString busy = WriteScript(path("busy.sh"), QString("echo $$ > \"%1\"; sleep 30").arg(path("pid")));
    t0 = Clock::now();
    EXPECT_FALSE(RunAndWait(busy, 2000, true, true));
    EXPECT_GE(MsSince(t0), 2000);
    pid_t pid = ReadText(path("pid")).trimmed().toInt();
    ASSERT_GT(pid, 0) << "the script wrote no pid within the limit";
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_TRUE(WaitUntil([&] { return !GroupHasLiveMembers(pid); }));

    QFile::remove(path("pid"));
    QString runsOn = WriteScript(path("on.sh"), QString("echo $$ > \"%1\"; exec sleep 30").arg(path("pid")));
    EXPECT_FALSE(RunAndWait(runsOn, 100, true, true, /*killAtLimit=*/false));
    pid = 0;
    EXPECT_TRUE(WaitUntil([&] { return (pid = ReadText(path("pid")).trimmed().toInt()) > 0; }));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessExists(pid));
    ::kill(-pid, SIGKILL);
}

}  // namespace
