/*
 * Checks the launcher, which either asks a running client over HTTP to show itself or starts the
 * client with its newest version folder as argument. The first tests take its parts one by one:
 * choosing the folder, reading numbers, reading the environment and finding processes by name.
 * LauncherRun then calls RunLauncher inside the test process, with a shell script as client that
 * writes its arguments to a file, so the outcome is seen either as a recorded request or as that
 * file. The last test starts the built program itself. Fake endpoint and tests share one event
 * loop, so waits have to keep serving it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <dirent.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "launcher/launcher.h"
#include "tests/support/core_app.h"
#include "tests/support/http_endpoint.h"
#include "tests/support/loopback.h"

using namespace korvane;

namespace {

// Serves the event loop until cond holds or ms passed.
bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    // The condition is tested before the time, so one that already holds succeeds at once and
    // without serving any events. The short sleep in each round keeps the loop from using a whole
    // processor.
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ::usleep(2000);
    }
    return true;
}

// A missing file reads as empty text, which lets callers poll for a file that does not exist yet.
QString ReadText(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

void WriteExecutable(const QString& path, const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    // Closed before anyone runs it: Linux refuses to execute a file that is still open for
    // writing.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The client's HTTP endpoint on a loopback port of our choice: records each
// request, answers 200 unless told to stay silent.
class FakeClientEndpoint : public FakeHttpEndpoint {
public:
    explicit FakeClientEndpoint(bool answer = true)
        : FakeHttpEndpoint([answer](std::size_t) {
              // The last field of the reply is set when no answer is wanted, which gives the tests
              // a client that takes a request and stays silent.
              return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 0, !answer};
          }) {}
};

// A loopback port nobody listens on.
std::uint16_t ClosedPort() { return static_cast<std::uint16_t>(testnet::FreePort()); }

class Launcher : public ::testing::Test {
protected:
    void SetUp() override { TestCoreApp(); }
    QTemporaryDir tmp;
    QString mkdir(const QString& rel) {
        QString p = tmp.filePath(rel);
        QDir().mkpath(p);
        return p;
    }
    void touch(const QString& rel) {
        QFile f(tmp.filePath(rel));
        QDir().mkpath(QFileInfo(f).absolutePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
};

TEST_F(Launcher, LatestVersionFolder) {
    struct Case {
        const char* what;
        QStringList dirs, files;
        QStringList want;  // any of these
    };
    // A name counts when it reads as an integer of 32 bits: "12a" and "abc" do not, and 2147483648
    // is one too large. In the row with signs, "$10" is 16, so "+20" beats 19, and the folder's
    // own spelling is returned. ".9" is no integer, which leaves "8".
    const Case cases[] = {
        {"largest integer", {"3", "12", "abc", "12a"}, {}, {"12"}},
        {"equal numbers: the first listed", {"7", "007"}, {}, {"7", "007"}},
        {"files do not count", {}, {"99"}, {""}},
        {"files do not count beside folders", {"5"}, {"99"}, {"5"}},
        {"negative and overflowing numbers never win", {"-4", "2147483648"}, {}, {""}},
        {"zero is a version", {"0", "x"}, {}, {"0"}},
        {"every digit counts", {"8", "9"}, {}, {"9"}},
        {"hidden folders too", {".9", "8"}, {}, {"8"}},
        {"signed and hexadecimal forms are integers", {"+20", "$10", "19"}, {}, {"+20"}},
        {"empty folder", {}, {}, {""}},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A root of its own for each case keeps the folders of earlier cases out of the listing.
        const QString root = mkdir(QString("case%1").arg(i++));
        for (const auto& d : c.dirs) QDir().mkpath(root + "/" + d);
        for (const auto& f : c.files) {
            QFile file(root + "/" + f);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        const QString got = GetLatestVersionFolder(root);
        // Several names are accepted where the numbers are equal, because the winner then depends
        // on the order of the folder's listing.
        EXPECT_TRUE(c.want.contains(got)) << got.toStdString();
        // A slash at the end of the path must make no difference.
        EXPECT_EQ(GetLatestVersionFolder(root + "/"), got);
    }
    EXPECT_EQ(GetLatestVersionFolder(tmp.filePath("missing")), "");
}

// Of folders with the same number, the one the folder's listing gives first
// wins, whatever their names; the listing is read here from the system.
TEST_F(Launcher, OfEqualVersionsTheFirstListedWins) {
    const QStringList sets[] = {{"7", "007", "07", "+7", "0007"}, {"0012", "12", "+12", "012", "3"}};
    int i = 0;
    for (const QStringList& names : sets) {
        const QString root = mkdir(QString("equal%1").arg(i++));
        for (const QString& n : names) QDir().mkpath(root + "/" + n);
        QString first;
        // Starting at -1 lets a folder named 0 win, while a negative number cannot.
        int best = -1;
        // readdir gives the entries in the file system's own order, unsorted. Nothing changes the
        // folder between this reading and the launcher's, so both are expected to see the same
        // order.
        DIR* d = ::opendir(QFile::encodeName(root).constData());
        ASSERT_NE(d, nullptr);
        while (dirent* e = ::readdir(d)) {
            const QString name = QFile::decodeName(e->d_name);
            // Skips "." and "..", which are listed too.
            if (!names.contains(name)) continue;
            const int n = name.toInt();
            // Strictly greater, so a later name with the same number does not displace the first.
            // In the second set "3" may be listed first but gives way to any spelling of 12.
            if (n > best) {
                best = n;
                first = name;
            }
        }
        ::closedir(d);
        SCOPED_TRACE(names.join(' ').toStdString() + ", listed first: " + first.toStdString());
        EXPECT_EQ(GetLatestVersionFolder(root), first);
    }
}

TEST_F(Launcher, StrToIntDef) {
    struct Case {
        const char* text;
        int want;
    };
    // "$" and "0x" both start hexadecimal digits in either case: "$1F" is 16 + 15 = 31 and "0xab"
    // is 160 + 11 = 171. Blanks are accepted before a number but not after it. 2147483648
    // overflows and gives the default. The smallest value is written as a subtraction because
    // 2147483648 alone does not fit an int.
    const Case cases[] = {{"12", 12},   {"007", 7},     {"-3", -3},       {"+8", 8},          {"$1F", 31},
                          {"$1f", 31},  {"0xab", 171},  {"0x10", 16},     {"12a", -1},        {"", -1},
                          {"abc", -1},  {"2147483647", 2147483647},       {"2147483648", -1},
                          {"-2147483648", -2147483647 - 1}, {" 5", 5},    {"5 ", -1},         {"1.5", -1},
                          {"9", 9},     {"1990", 1990}, {"0", 0},         {"$9", 9},          {"0x9", 9}};
    for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.text, -1), c.want) << c.text;
}

TEST_F(Launcher, LocalAppDataFolderFollowsXdg) {
    // The environment belongs to the whole process, so the old values are kept here and written
    // back at the end.
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME"), oldHome = qgetenv("HOME");
    // The slash at the end is cut off; callers add their own.
    qputenv("XDG_DATA_HOME", "/data/home/");
    EXPECT_EQ(LocalAppDataFolder(), "/data/home");
    // A path that is not absolute is ignored, and the folder is then derived from HOME just as if
    // the variable were unset.
    qputenv("XDG_DATA_HOME", "relative/ignored");
    qputenv("HOME", "/home/agent");
    EXPECT_EQ(LocalAppDataFolder(), "/home/agent/.local/share");
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(LocalAppDataFolder(), "/home/agent/.local/share");
    qputenv("XDG_DATA_HOME", oldXdg);
    qputenv("HOME", oldHome);
}

TEST_F(Launcher, PortComesFromTheEnvironmentWhenValid) {
    struct Case {
        const char* value;
        std::uint16_t want;
    };
    // Without a usable value the port is 21258. Neither 0 nor 70000, which is above 65535, is
    // taken as a port.
    const Case cases[] = {{nullptr, 21258}, {"40123", 40123}, {"0", 21258}, {"70000", 21258}, {"x", 21258}};
    for (const auto& c : cases) {
        if (c.value) qputenv(kClientPortVariable, c.value);
        else qunsetenv(kClientPortVariable);
        EXPECT_EQ(OptionsFromEnvironment({"korvane", "-restart"}).clientPort, c.want) << (c.value ? c.value : "unset");
    }
    // Leaves the variable unset for the tests that follow, and for the defaults checked next.
    qunsetenv(kClientPortVariable);
    Options o = OptionsFromEnvironment({"korvane"});
    EXPECT_EQ(o.argument1, "");
    EXPECT_EQ(o.clientFileName, "ruvessa.exe");
    // The argument is handed on with its blanks; they are dropped later, when RunLauncher decides
    // what to do.
    EXPECT_EQ(OptionsFromEnvironment({"korvane", " -restart "}).argument1, " -restart ");
}

// A running program of a chosen file name: a copy of sleep, or a link to it
// (then its executable is sleep, and only the name it was started with is
// the chosen one).
class RunningProgram {
public:
    enum Kind { Copy, Link };
    RunningProgram(const QString& path, Kind kind = Copy) {
        if (kind == Link) {
            QFile::link("/bin/sleep", path);
        } else {
            QFile::copy("/bin/sleep", path);
            // The copy needs the right to execute for its owner, whatever rights came along with
            // the original.
            QFile(path).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        }
        // Sleeps for 30 seconds, so a program left behind by a crashed test ends by itself.
        proc_.start(path, {"30"});
        EXPECT_TRUE(proc_.waitForStarted());
    }
    ~RunningProgram() {
        // Waiting after the kill also reaps the process, so that it has left the process table
        // when the destructor returns.
        proc_.kill();
        proc_.waitForFinished();
    }

private:
    QProcess proc_;
};

TEST_F(Launcher, ProcessIsFoundByItsFileNameInAnyCase) {
    // With the letters at both ends of the alphabet (the client's own name has an "a").
    const QString name = QString("rvaz%1.exe").arg(::getpid());
    // Linux keeps 15 characters of a command name; "rvlongername" and ".exe" alone make 16, so the
    // full name has to come from elsewhere.
    const QString longName = QString("rvlongername%1.exe").arg(::getpid());  // longer than a command name holds
    // The process number in the name keeps test runs side by side from finding each other's
    // programs. This first check shows that nothing of that name runs yet.
    EXPECT_FALSE(IsProcessRunning(name));
    {
        // The file is named in upper case and looked for in lower case, then the other way of
        // asking is tried too.
        RunningProgram p(mkdir("bin") + "/" + name.toUpper());
        EXPECT_TRUE(IsProcessRunning(name));
        EXPECT_TRUE(IsProcessRunning(name.toUpper()));
        EXPECT_TRUE(IsProcessRunning(tmp.filePath("bin/") + name.toUpper()));  // the full name counts too
        // The beginning of a name is not enough for a match.
        EXPECT_FALSE(IsProcessRunning(name.left(name.size() - 1)));
    }
    EXPECT_FALSE(IsProcessRunning(name));
    {
        // One that has ended but is not reaped yet is not running.
        const QByteArray path = QFile::encodeName(tmp.filePath("bin/") + name.toUpper());
        // The child becomes the same copy of sleep with 0 seconds, so it ends at once under the
        // name being looked for.
        const pid_t ended = ::fork();
        ASSERT_GE(ended, 0);
        if (ended == 0) {
            ::execl(path.constData(), path.constData(), "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        siginfo_t info{};
        // WNOWAIT returns once the child has ended but leaves it unreaped. It still has its entry
        // in /proc during the check below, and the waitpid afterwards removes it.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
        EXPECT_EQ(info.si_code, CLD_EXITED);
        EXPECT_FALSE(IsProcessRunning(name));
        ::waitpid(ended, nullptr, 0);
    }
    {
        RunningProgram q(tmp.filePath("bin/") + longName);
        EXPECT_TRUE(IsProcessRunning(longName));
    }
    // Started through a link: its command name is cut short and its
    // executable is the link's target; the name it was started with counts.
    const QString linkName = QString("rvlinkedname%1.exe").arg(::getpid());
    RunningProgram l(tmp.filePath("bin/") + linkName, RunningProgram::Link);
    EXPECT_TRUE(IsProcessRunning(linkName));
}

// Every process number counts, whatever its digits: in a process namespace
// of its own a child is number 1 and starts the numbers up to 20 (with a
// /proc of that namespace), each process under a name of its number.
TEST_F(Launcher, ProcessesOfEveryNumberAreSeen) {
    // The child's one message comes back through this pipe: empty for success, "SKIP ..." where
    // the system does not allow the set-up, or else what went wrong.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Read before the namespace is made, because inside it the process has no mapped user or group
    // until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // Does not return: it sends the text and leaves with _exit, so the forked copy runs none
        // of the test program's exit handlers and does not go on with further tests.
        auto tell = [&](const std::string& t) {
            (void)!::write(out[1], t.data(), t.size());
            ::_exit(0);
        };
        auto put = [](const char* file, const std::string& text) {
            // Each map must reach the kernel in a single write, and a short write counts as
            // failure.
            QFile f(file);
            return f.open(QIODevice::WriteOnly) && f.write(text.data(), qint64(text.size())) == qint64(text.size());
        };
        // CLONE_NEWPID does not move the caller itself, just the children it makes afterwards;
        // hence the second fork below.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) tell("SKIP no user namespace here");
        // An unprivileged process may write gid_map only after setgroups has been denied.
        put("/proc/self/setgroups", "deny");
        // A line reads inside, outside, count: with user 1000, "0 1000 1" makes that one user
        // number 0 in the namespace, which gives the rights for the mounts.
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            tell("SKIP no user namespace here");
        const pid_t init = ::fork();  // number 1 of the new namespace
        if (init < 0) tell("no process for the namespace");
        // The process in the middle just waits for number 1 and then ends, so the test can wait
        // for its own direct child.
        if (init > 0) {
            int st = 0;
            ::waitpid(init, &st, 0);
            ::_exit(0);
        }
        // The mounts are made private first, so that the new /proc does not spread to the rest of
        // the system. The new /proc is needed because the old one shows the numbers of the outer
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", 0, nullptr) != 0)
            tell("SKIP no /proc may be mounted here");
        auto nameOf = [](pid_t n) { return "rvnum" + std::to_string(n); };
        ::prctl(PR_SET_NAME, nameOf(::getpid()).c_str());
        // Each child sends a byte here after taking its name. Without that, the search could run
        // before a name is set.
        int ready[2];
        if (::pipe(ready) != 0) tell("no pipe");
        std::vector<pid_t> numbers{::getpid()};
        // Numbers are given out in rising order and nothing else forks in this namespace, so the
        // list grows from 1 until it holds 20, passing from one digit to two.
        while (numbers.back() < 20) {
            const pid_t p = ::fork();
            if (p < 0) tell("no process");
            if (p == 0) {
                ::prctl(PR_SET_NAME, nameOf(::getpid()).c_str());
                (void)!::write(ready[1], "x", 1);
                // The children stay until number 1 ends, when the kernel kills all that is left in
                // the namespace.
                for (;;) ::pause();
            }
            char x;
            if (::read(ready[0], &x, 1) != 1) tell("no child");
            numbers.push_back(p);
        }
        std::string missing;
        for (pid_t n : numbers)
            if (!IsProcessRunning(QString::fromStdString(nameOf(n)))) missing += " " + std::to_string(n);
        tell(missing.empty() ? std::string() : "not seen:" + missing);  // the namespace ends with its number 1
    }
    ::close(out[1]);
    std::string told;
    char buf[512];
    // Reads until every copy of the writing end is closed. That is why this process closed its own
    // above; otherwise the loop would wait forever.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << told;
    // The five characters of "SKIP " are cut off, and the rest is given as the reason.
    if (told.rfind("SKIP ", 0) == 0) GTEST_SKIP() << told.substr(5);
    EXPECT_EQ(told, "");
}

// The whole program, in-process, with a client of its own name so that
// runs beside it on this machine do not see each other's clients.
class LauncherRun : public Launcher {
protected:
    QString clientName = QString("rv%1.exe").arg(::getpid());
    QString programFolder, appData, argsFile;
    void SetUp() override {
        Launcher::SetUp();
        programFolder = mkdir("program");
        appData = mkdir("data");
        argsFile = tmp.filePath("client-args");
        // The shell's printf repeats its format for each argument, so two arguments a and b would
        // give "[a][b]". The line break comes last and marks the line as complete. Lines are
        // appended, so a second start would show as well.
        WriteExecutable(programFolder + "/" + clientName,
                        "#!/bin/sh\nprintf '[%s]' \"$@\" >> '" + argsFile.toUtf8() + "'\necho >> '" + argsFile.toUtf8() + "'\n");
    }
    Options options(std::uint16_t port, const QString& arg) const {
        Options o;
        o.clientFileName = clientName;
        o.clientPort = port;
        o.programFolder = programFolder;
        // The folder is given with its slash at the end, as the paths built from it expect.
        o.appDataDir = appData + "/";
        o.argument1 = arg;
        o.showTimeoutMs = 2000;
        return o;
    }
    // Waits for the started client to write its arguments.
    QString startedWith() {
        // A file that exists may still be half written, so the wait is for the line break. If no
        // client starts, the wait runs out and the text is empty.
        WaitFor([&] { return ReadText(argsFile).endsWith('\n'); });
        QString got = ReadText(argsFile);
        // Removed so that the next case can tell a new start from this one.
        QFile::remove(argsFile);
        return got;
    }
};

TEST_F(LauncherRun, ShowsTheRunningClientOrStartsItAgain) {
    for (const char* d : {"Ruvessa/app/3", "Ruvessa/app/12", "Ruvessa/app/abc"}) mkdir("data/" + QString(d));
    // 12 is chosen as a number; as text, "3" would come after it, and "abc" is no version.
    const QString started = "[" + appData + "/Ruvessa/app/12]\n";
    struct Case {
        const char* what;
        bool running;
        bool upperCaseClient;
        QString arg;
        bool wantShow;
    };
    // The argument is stripped of blanks and control characters at both ends and then compared
    // with "-restart" in exact case. A running client is asked to show itself unless that word was
    // given. With no client running, one is started whatever the argument.
    const Case cases[] = {
        {"running, no argument", true, false, "", true},
        {"running, -restart with blanks", true, false, "  -restart \t", false},
        {"running, -restart with control characters", true, false, "\t-restart\r\n", false},
        {"running, -Restart", true, false, "-Restart", true},
        {"running, other argument", true, false, "-show", true},
        {"running under an upper-case name", true, true, "", true},
        {"not running, no argument", false, false, "", false},
        {"not running, -Restart", false, false, "-Restart", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClientEndpoint endpoint;
        std::unique_ptr<RunningProgram> client;
        // QFile::copy does not overwrite, so later cases run the copy that is already there. The
        // pointer allows the client to be ended inside the loop.
        if (c.running) client = std::make_unique<RunningProgram>(mkdir("running") + "/" + (c.upperCaseClient ? clientName.toUpper() : clientName));
        EXPECT_EQ(RunLauncher(options(endpoint.port(), c.arg)), 0);
        if (c.wantShow) {
            ASSERT_EQ(endpoint.requests.size(), 1u);
            const QByteArray head = endpoint.requests[0].head;
            EXPECT_TRUE(head.startsWith("POST / HTTP/1.1\r\n")) << head.toStdString();
            EXPECT_TRUE(head.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(endpoint.port())));
            EXPECT_TRUE(head.toLower().contains("\r\ncontent-type: application/x-www-form-urlencoded"));
            EXPECT_EQ(endpoint.requests[0].body, "act=show");
            // No new client process.
            QCoreApplication::processEvents();
            EXPECT_FALSE(QFile::exists(argsFile));
        } else {
            EXPECT_EQ(startedWith(), started);
            // A start must not be accompanied by a show request.
            EXPECT_TRUE(endpoint.requests.empty());
        }
        client.reset();
        // The name must be gone from the process table before the next case, be it from the ended
        // sleep or from the script that was just started; otherwise a case with no running client
        // would find one.
        EXPECT_TRUE(WaitFor([&] { return !IsProcessRunning(clientName); }));
    }
    // The program-wide texts are emptied at the end.
    EXPECT_EQ(AppDataDir, "");
    EXPECT_EQ(LatestVersion, "");
    EXPECT_EQ(ClientExePath, "");
}

TEST_F(LauncherRun, WithoutVersionFoldersTheAppFolderIsTheArgument) {
    FakeClientEndpoint endpoint;
    EXPECT_EQ(RunLauncher(options(endpoint.port(), "")), 0);
    // The version is empty here, so the path ends with the slash after "app".
    EXPECT_EQ(startedWith(), "[" + appData + "/Ruvessa/app/]\n");
}

TEST_F(LauncherRun, MissingClientProgramIsNoFailure) {
    QFile::remove(programFolder + "/" + clientName);
    // Nothing runs under the name, so a start is attempted and fails; the launcher still reports
    // 0.
    EXPECT_EQ(RunLauncher(options(ClosedPort(), "")), 0);
}

TEST_F(LauncherRun, ShowRequestFailuresAreIgnoredAndBounded) {
    // With a client found running, the launcher takes the way of the show request in both parts of
    // this test.
    RunningProgram client(mkdir("running") + "/" + clientName);
    // Nobody listens: the refusal ends the request well before its time-out.
    Options refused = options(ClosedPort(), "");
    // With 20 seconds allowed, ending in under 10 can only mean that the refusal itself ended the
    // request.
    refused.showTimeoutMs = 20000;
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(RunLauncher(refused), 0);
    EXPECT_LT(t.elapsed(), 10000);
    // A client that takes the request and never answers: given up after the time-out.
    FakeClientEndpoint silent(false);
    Options o = options(silent.port(), "");
    o.showTimeoutMs = 300;
    t.restart();
    EXPECT_EQ(RunLauncher(o), 0);
    // A little less than the 300 ms asked for, to allow for coarse timers. It shows that the
    // launcher did wait for an answer.
    EXPECT_GE(t.elapsed(), 250);
    EXPECT_LT(t.elapsed(), 10000);
    // The request is not repeated, and its failure does not lead to a new client being started.
    EXPECT_EQ(silent.requests.size(), 1u);
    EXPECT_FALSE(QFile::exists(argsFile));
}

// The built program: its own folder, the real client name, XDG_DATA_HOME.
TEST_F(Launcher, ProgramStartsTheClientFromItsOwnFolder) {
    const QString folder = mkdir("korvane");
    // Copied, because the program looks for the client beside its own file, and the build folder
    // should not get a client script.
    ASSERT_TRUE(QFile::copy(KORVANE_PATH, folder + "/korvane"));
    QFile(folder + "/korvane").setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QString argsFile = tmp.filePath("args");
    // The script writes to another name and then renames the file, so the argument file appears
    // with its whole content. The wait below can thus test for existence alone.
    WriteExecutable(folder + "/ruvessa.exe", "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + argsFile.toUtf8() + ".part'\nmv '" +
                                                 argsFile.toUtf8() + ".part' '" + argsFile.toUtf8() + "'\n");
    mkdir("xdg/Ruvessa/app/41");
    mkdir("xdg/Ruvessa/app/40");
    FakeClientEndpoint endpoint;
    // This test uses the client's real name, so a client already running on the machine would
    // change the launcher's choice.
    if (IsProcessRunning("ruvessa.exe")) GTEST_SKIP() << "a client runs on this machine";

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", tmp.filePath("xdg"));
    env.insert(kClientPortVariable, QString::number(endpoint.port()));
    p.setProcessEnvironment(env);
    // "-Restart" is not the exact word "-restart", but with no client running that makes no
    // difference: a client is started.
    p.start(folder + "/korvane", {"-Restart"});
    // Polling with WaitFor serves the event loop meanwhile, so the endpoint could answer if the
    // program did send a request.
    ASSERT_TRUE(WaitFor([&] { return p.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    // The launcher may end before the client it started has written its file.
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(argsFile); }));
    // 41 is the higher of the two version folders, and XDG_DATA_HOME takes the place of the home
    // folder's default.
    EXPECT_EQ(ReadText(argsFile), "[" + tmp.filePath("xdg") + "/Ruvessa/app/41]");
    EXPECT_TRUE(endpoint.requests.empty());
}

}  // namespace
