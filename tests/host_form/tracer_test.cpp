// The trace viewer and the service's link to it, with the real viewer
// program written out of the service's resource.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "platform/tracer/tracer_resource.h"
#include "platform/tracer/tracer_wire.h"
#include "platform/tracer/viewer.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/runtime_files.h"
#include "service/host/trace.h"
#include "service/host/tracer_link.h"
#include "tests/host_form/form_fixture.h"

namespace {

// A killed viewer's socket refuses at once (its process may linger as a
// zombie until whatever adopted it reaps it).
bool viewerGone(long pid) {
    plat::tracer::Link l;
    return !l.Connect(plat::tracer::SocketPath(pid));
}

// A viewer inside the test, on its own thread: for each message it notes
// the bytes and how many lines the log held when the message came.
class NotingViewer {
public:
    NotingViewer(const std::string& socket, const QString& log) : socket_(socket), log_(log) {
        if (!plat::tracer::PrepareRuntimeFolder()) return;
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~NotingViewer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
        ::unlink(socket_.c_str());
    }
    bool Listening() const { return thread_.joinable(); }
    std::vector<std::pair<QByteArray, int>> Noted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return noted_;
    }

private:
    // False at the end of the connection or of the viewer.
    bool readAll(int fd, void* to, std::size_t n) {
        auto* p = static_cast<char*>(to);
        while (n > 0) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, 20) == 0) {
                if (stop_) return false;
                continue;
            }
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    void serve() {
        while (!stop_) {
            pollfd pf{listen_, POLLIN, 0};
            if (::poll(&pf, 1, 20) <= 0) continue;
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            unsigned char head[plat::tracer::kHeaderSize];
            plat::tracer::Header h;
            while (readAll(c, head, sizeof head) && plat::tracer::DecodeHeader(head, &h)) {
                QByteArray data(static_cast<qsizetype>(h.size), '\0');
                if (h.size && !readAll(c, data.data(), h.size)) break;
                QFile f(log_);
                const int lines = f.open(QIODevice::ReadOnly) ? static_cast<int>(f.readAll().count("\r\n")) : -1;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    noted_.emplace_back(data, lines);
                }
                const unsigned char answer[4] = {1, 0, 0, 0};
                if (::send(c, answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) break;
            }
            ::close(c);
        }
    }
    std::string socket_;
    QString log_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<QByteArray, int>> noted_;
};

class TracerTest : public FormTestBase {
protected:
    TracerTest() : FormTestBase(1000, {2024, 1, 1, 9, 0, 0, 0}) {}
    QTemporaryDir runtime{QStringLiteral("/tmp/wqt-XXXXXX")};  // short: socket paths are limited
    std::set<long> viewers;

    void SetUp() override {
        FormTestBase::SetUp();
        FServer::SetClientServerForTests(false);
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        modTrace::ResetTracerForTests();
        UseTestLog();
        MMain::OpenLogFile();
    }
    void TearDown() override {
        for (long pid : viewers) {
            ::kill(static_cast<pid_t>(pid), SIGCONT);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        modTrace::ResetTracerForTests();
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("TMPDIR");
        FormTestBase::TearDown();
    }

    static void waitGone(long pid) {
        for (int i = 0; i < 500 && !viewerGone(pid); ++i) QThread::msleep(10);
    }

    QString viewerProgram() { return dir.path() + "/Tracer"; }

    // Starts a viewer that records what it receives; its socket path.
    QString startViewer(const QString& record, long* pidOut = nullptr) {
        if (!QFile::exists(viewerProgram()) && !modTrace::WriteTracerProgram(viewerProgram())) return {};
        qint64 pid = 0;
        if (!QProcess::startDetached(viewerProgram(), {"--record=" + record}, dir.path(), &pid)) return {};
        viewers.insert(pid);
        if (pidOut) *pidOut = pid;
        QString socket = QString::fromStdString(plat::tracer::SocketPath(pid));
        return waitForViewer(socket) ? socket : QString();
    }

    // The viewers the runtime folder lists, waited for until there is one;
    // each is ended with the test.
    std::vector<std::string> listedViewers() {
        std::vector<std::string> found;
        for (int i = 0; i < 1000 && found.empty(); ++i) {
            found = plat::tracer::ListViewers();
            if (found.empty()) QThread::msleep(10);
        }
        for (const std::string& v : found) viewers.insert(plat::tracer::PidOfSocket(v));
        return found;
    }

    static bool waitForViewer(const QString& socket) {
        for (int i = 0; i < 1000; ++i) {
            plat::tracer::Link l;
            if (l.Connect(socket.toStdString())) return true;
            QThread::msleep(10);
        }
        return false;
    }

    static QList<QByteArray> records(const QString& path) {
        QFile f(path);
        QList<QByteArray> out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        QByteArray all = f.readAll();
        int at = 0;
        while (at + 4 <= all.size()) {
            const auto* p = reinterpret_cast<const unsigned char*>(all.constData() + at);
            int n = p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24);
            out << all.mid(at + 4, n);
            at += 4 + n;
        }
        return out;
    }

    QByteArray prefix() {
        const QByteArray pid = QByteArray::number(static_cast<qint64>(getpid()));
        return plat::ProgramName().toUtf8() + "|@@|" + pid + "|@@|" + pid + "|@@|20240101 090000|@@|";
    }

    int logLines() {
        QFile f(MMain::LogFilePath);
        return f.open(QIODevice::ReadOnly) ? static_cast<int>(f.readAll().count("\r\n")) : -1;
    }
};

TEST_F(TracerTest, ViewerReceivesExactlyTheTracerMessage) {
    const QString rec = dir.path() + "/received.bin";
    const QString socket = startViewer(rec);
    ASSERT_FALSE(socket.isEmpty());
    // The written program is the resource, executable.
    QFile program(viewerProgram());
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    EXPECT_EQ(program.readAll(), plat::tracer::ProgramResource());
    EXPECT_TRUE(QFileInfo(viewerProgram()).isExecutable());
    EXPECT_EQ(MMain::LoadResource("CUSTOM", "TRACER"), plat::tracer::ProgramResource());

    EXPECT_FALSE(modTrace::TracerEnabled());  // not linked before StartTracer
    modTrace::Trace({"before", 0});
    modTrace::StartTracer(QString());  // empty request: links, starts nothing
    EXPECT_TRUE(modTrace::TracerOutputOn);
    EXPECT_EQ(modTrace::TracerWindow, socket);

    modTrace::Trace({"a", 1, true});
    modTrace::Trace({QString::fromUtf8("中文"), modTrace::Field::Array({"x", "y"}), false});
    loop.PumpOnce();  // the turn's end sends them
    const QList<QByteArray> got = records(rec);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0], prefix() + "a\t1\tTrue\t");
    EXPECT_EQ(got[1], prefix() + "\xD6\xD0\xCE\xC4\tx\ty\tFalse\t");
    EXPECT_EQ(logLines(), 3);  // the log has every line, the viewer only the linked ones

    modTrace::ShowTracer();
    EXPECT_EQ(modTrace::TracerAppWindow, socket);
    plat::tracer::Link l;
    ASSERT_TRUE(l.Connect(socket.toStdString()));
    std::int32_t result = 0;
    EXPECT_TRUE(l.Send(plat::tracer::kShowWindow, plat::tracer::kShowNormal, nullptr, 0, 5000, &result));
    EXPECT_EQ(result, 1);
}

// Each line goes to the viewer as it is traced, after it is in the log, in
// the order traced: a long turn shows in the viewer while it runs.
TEST_F(TracerTest, ViewerGetsEachLineAsItIsTracedAfterTheLogHasIt) {
    NotingViewer viewer(plat::tracer::SocketPath(static_cast<long>(getpid())), MMain::LogFilePath);
    ASSERT_TRUE(viewer.Listening());
    modTrace::StartTracer(QString());
    ASSERT_TRUE(modTrace::TracerOutputOn);
    const int before = logLines();
    std::vector<std::pair<QByteArray, int>> want;
    for (int i = 1; i <= 3; ++i) {
        modTrace::Trace({"line", i});
        want.emplace_back(prefix() + "line\t" + QByteArray::number(i) + "\t", before + i);
        EXPECT_EQ(logLines(), before + i);
        EXPECT_EQ(viewer.Noted(), want) << "within the turn, line " << i;
    }
}

TEST_F(TracerTest, KilledViewerCostsTracingNothing) {
    const QString rec = dir.path() + "/received.bin";
    long pid = 0;
    const QString socket = startViewer(rec, &pid);
    ASSERT_FALSE(socket.isEmpty());
    modTrace::StartTracer(QString());
    ASSERT_TRUE(modTrace::TracerEnabled());
    modTrace::Trace({"one"});
    loop.PumpOnce();
    ASSERT_EQ(records(rec).size(), 1);

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    waitGone(pid);
    ASSERT_TRUE(viewerGone(pid));
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 50; ++i) {
        modTrace::Trace({"after", i});
        loop.PumpOnce();
    }
    // Waiting for a dead viewer would take 5000 ms a line.
    EXPECT_LT(t.elapsed(), 2500);
    EXPECT_EQ(logLines(), 51);
    EXPECT_EQ(modTrace::TracerWindow, socket);  // kept, as the window handle was kept on Windows
    EXPECT_EQ(records(rec).size(), 1);
}

TEST_F(TracerTest, HungViewerHoldsASendOnlyUntilTheTimeLimit) {
    long pid = 0;
    const QString socket = startViewer(dir.path() + "/received.bin", &pid);
    ASSERT_FALSE(socket.isEmpty());
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    plat::tracer::Link l;
    ASSERT_TRUE(l.Connect(socket.toStdString()));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(l.Send(plat::tracer::kCopyData, 0, "x", 1, 200));
    EXPECT_GE(t.elapsed(), 190);
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_FALSE(l.Connected());  // a late answer would be out of step
    ::kill(static_cast<pid_t>(pid), SIGCONT);
}

// The service's own limit: a viewer that hangs holds a traced line for
// 5000 ms at most, and the line is in the log first.
TEST_F(TracerTest, HungViewerDelaysATracedLineByFiveSecondsAtMost) {
    long pid = 0;
    const QString socket = startViewer(dir.path() + "/received.bin", &pid);
    ASSERT_FALSE(socket.isEmpty());
    modTrace::StartTracer(QString());
    ASSERT_TRUE(modTrace::TracerEnabled());
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    const int before = logLines();
    QElapsedTimer t;
    t.start();
    modTrace::Trace({"to a hung viewer"});
    loop.PumpOnce();
    const qint64 took = t.elapsed();
    ::kill(static_cast<pid_t>(pid), SIGCONT);
    EXPECT_GE(took, 4900);
    EXPECT_LT(took, 8000);
    EXPECT_EQ(logLines(), before + 1);
}

// A sender that goes before the viewer has read its requests: the first
// answer finds nobody and ends the connection inside the viewer's reading,
// which still records the request after it and then serves the next sender.
TEST_F(TracerTest, ASenderGoneBeforeItsAnswersHasEveryRequestRecordedAndTheViewerServesTheNext) {
    long pid = 0;
    const QString rec = dir.path() + "/received.bin";
    const QString socket = startViewer(rec, &pid);
    ASSERT_FALSE(socket.isEmpty());
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.toUtf8().constData());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QByteArray wire;
        for (const QByteArray& line : {QByteArray("first"), QByteArray("second")}) {
            unsigned char head[plat::tracer::kHeaderSize];
            plat::tracer::EncodeHeader({plat::tracer::kCopyData, 0, static_cast<std::uint32_t>(line.size())}, head);
            wire.append(reinterpret_cast<const char*>(head), sizeof head).append(line);
        }
        EXPECT_EQ(::send(fd, wire.constData(), static_cast<size_t>(wire.size()), MSG_NOSIGNAL), wire.size());
        ::close(fd);
    }
    ::kill(static_cast<pid_t>(pid), SIGCONT);
    for (int i = 0; i < 500 && records(rec).size() < 2; ++i) QThread::msleep(10);
    EXPECT_EQ(records(rec), (QList<QByteArray>{"first", "second"}));
    plat::tracer::Link l;
    ASSERT_TRUE(l.Connect(socket.toStdString()));
    EXPECT_TRUE(l.Send(plat::tracer::kCopyData, 0, "third", 5, 5000));
    EXPECT_EQ(records(rec), (QList<QByteArray>{"first", "second", "third"}));
}

TEST_F(TracerTest, RuntimeFolderIsPrivateOrNotUsed) {
    const std::string folder = plat::tracer::RuntimeFolder();
    EXPECT_EQ(folder, runtime.path().toStdString() + "/wqtracer");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const QString socket = startViewer(dir.path() + "/received.bin");
    ASSERT_FALSE(socket.isEmpty());
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // the viewer made it private
    EXPECT_EQ(plat::tracer::ListViewers(), std::vector<std::string>{socket.toStdString()});

    // A folder others can enter is not trusted: no viewer is found in it.
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    EXPECT_TRUE(plat::tracer::ListViewers().empty());
    modTrace::StartTracer(QString());
    EXPECT_FALSE(modTrace::TracerOutputOn);
    EXPECT_TRUE(modTrace::TracerWindow.isEmpty());
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}

// Without $XDG_RUNTIME_DIR the viewers' folder is wqtracer-<uid> in the
// temporary folder when it is this user's own; a name another user took
// first (a folder of theirs, or a link or a file planted in its place) gives
// a fresh private folder instead, where the viewer the service starts
// listens and is found.
TEST_F(TracerTest, WithoutARuntimeFolderTheViewersFolderIsThisUsersAlone) {
    qunsetenv("XDG_RUNTIME_DIR");
    const std::string elsewhere = runtime.path().toStdString() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    struct Case {
        const char* name;
        std::function<bool(const std::string& named)> plant;  // what is there before
        bool fresh;                                            // a folder of this process's own
    };
    std::vector<Case> cases = {
        {"nothing: made", [](const std::string&) { return true; }, false},
        {"this user's own folder", [](const std::string& n) { return ::mkdir(n.c_str(), 0700) == 0; }, false},
        {"a link planted", [&](const std::string& n) { return ::symlink(elsewhere.c_str(), n.c_str()) == 0; }, true},
        {"a file planted",
         [](const std::string& n) {
             const int fd = ::open(n.c_str(), O_CREAT | O_WRONLY, 0600);
             return fd >= 0 && ::close(fd) == 0;
         },
         true},
    };
    if (::getuid() == 0)  // as root a folder of another user can be made too
        cases.push_back({"another user's folder",
                         [](const std::string& n) { return ::mkdir(n.c_str(), 0777) == 0 && ::chown(n.c_str(), 65534, 65534) == 0; },
                         true});
    int row = 0;
    std::string last;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tmp = runtime.path().toStdString() + "/t" + std::to_string(++row);
        ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
        qputenv("TMPDIR", QByteArray::fromStdString(tmp));
        const std::string named = tmp + "/wqtracer-" + std::to_string(::getuid());
        ASSERT_TRUE(c.plant(named));
        const std::string folder = plat::tracer::RuntimeFolder();
        if (c.fresh)
            EXPECT_EQ(folder.rfind(named + "-", 0), 0u) << folder;
        else
            EXPECT_EQ(folder, named);
        struct stat st{};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(plat::tracer::RuntimeFolder(), folder);  // the same for the process's life
        last = folder;
    }
    // The log button's viewer listens in the last folder, and is found there.
    modTrace::StartTracer(QStringLiteral("打开日志"));
    const std::vector<std::string> found = listedViewers();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind(last + "/viewer-", 0), 0u) << found[0];
    qunsetenv("TMPDIR");
}

TEST_F(TracerTest, WireHeaderRoundTripsAndRefusesForeignData) {
    unsigned char h[plat::tracer::kHeaderSize];
    plat::tracer::EncodeHeader({plat::tracer::kCopyData, 7, 300}, h);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(h), 4), QByteArray("WQT1"));
    plat::tracer::Header back;
    ASSERT_TRUE(plat::tracer::DecodeHeader(h, &back));
    EXPECT_EQ(back.message, plat::tracer::kCopyData);
    EXPECT_EQ(back.wParam, 7u);
    EXPECT_EQ(back.size, 300u);
    plat::tracer::EncodeHeader({plat::tracer::kCopyData, 0, plat::tracer::kMaxData + 1}, h);
    EXPECT_FALSE(plat::tracer::DecodeHeader(h, &back));
    h[0] = 'X';
    EXPECT_FALSE(plat::tracer::DecodeHeader(h, &back));
    EXPECT_EQ(plat::tracer::PidOfSocket("/x/viewer-123.sock"), 123);
    EXPECT_EQ(plat::tracer::PidOfSocket("/x/viewer-.sock"), 0);
    EXPECT_EQ(plat::tracer::PidOfSocket("/x/viewer-12a.sock"), 0);
    EXPECT_EQ(plat::tracer::PidOfSocket("/x/other-12.sock"), 0);
}

TEST_F(TracerTest, LogButtonWritesTheViewerStartsItAndLinksOnTheSecondPress) {
    FServer form;
    form.Load();
    ASSERT_FALSE(QFile::exists(viewerProgram()));
    form.cmdShowDebug->click();
    ASSERT_TRUE(QFile::exists(viewerProgram()));  // written out of the resource
    EXPECT_TRUE(QDir(dir.path() + "/logs").exists());
    // The press started a viewer; wait for it.
    const std::vector<std::string> found = listedViewers();
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(waitForViewer(QString::fromStdString(found[0])));

    form.cmdShowDebug->click();  // starts one more and links to the first
    EXPECT_TRUE(modTrace::TracerOutputOn);
    EXPECT_EQ(modTrace::TracerWindow.toStdString(), found[0]);
    for (int i = 0; i < 1000 && plat::tracer::ListViewers().size() < 2; ++i) QThread::msleep(10);
    for (const std::string& v : plat::tracer::ListViewers()) viewers.insert(plat::tracer::PidOfSocket(v));
    EXPECT_EQ(viewers.size(), 2u);
}

}  // namespace

namespace {

TEST_F(TracerTest, ViewerThatCannotBeWrittenOrStartedIsTracedAndOutputStaysOff) {
    plat::SetProgramFolderForTests(dir.path() + "/missing/folder");
    modTrace::StartTracer(QStringLiteral("打开日志"));
    EXPECT_FALSE(modTrace::TracerOutputOn);
    loop.PumpOnce();
    QFile f(MMain::LogFilePath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    EXPECT_TRUE(log.contains("\ttrace viewer not written: ")) << log.toStdString();
    EXPECT_TRUE(log.contains("\ttrace viewer not started: ")) << log.toStdString();
    EXPECT_TRUE(plat::tracer::ListViewers().empty());
}

}  // namespace

namespace {

// The viewer itself, in this process: what it shows of each line, how it
// answers the window requests, and what it does with data not its own.
class InProcessViewer : public TracerTest {
protected:
    // Sends one request from another thread (the viewer answers on this
    // one); the result, or nothing when the send failed.
    std::optional<std::int32_t> send(const QString& socket, std::uint32_t message, std::uint32_t wParam,
                                     const QByteArray& data) {
        std::atomic<bool> done{false};
        bool ok = false;
        std::int32_t result = -1;
        std::thread t([&] {
            plat::tracer::Link l;
            ok = l.Connect(socket.toStdString()) &&
                 l.Send(message, wParam, data.constData(), static_cast<std::size_t>(data.size()), 3000, &result);
            done = true;
        });
        while (!done) QApplication::processEvents(QEventLoop::AllEvents, 5);
        t.join();
        QApplication::processEvents();
        return ok ? std::optional<std::int32_t>(result) : std::nullopt;
    }
    static QStringList shownLines(plat::tracer::Viewer& v) {
        auto* box = v.findChild<QPlainTextEdit*>();
        return box ? box->toPlainText().split('\n') : QStringList();
    }
};

TEST_F(InProcessViewer, ShowsTimeProgramThreadAndFieldsAndAnswersTheWindowRequests) {
    plat::tracer::Viewer viewer;
    QString error;
    ASSERT_TRUE(viewer.Listen(&error)) << error.toStdString();
    const QString socket = viewer.SocketPath();
    EXPECT_EQ(socket.toStdString(), plat::tracer::SocketPath(static_cast<long>(getpid())));
    EXPECT_EQ(viewer.windowTitle(), QStringLiteral("WqTracer"));
    // The lines fill the window and cannot be edited.
    auto* box = viewer.findChild<QPlainTextEdit*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(viewer.centralWidget(), box);
    EXPECT_TRUE(box->isReadOnly());

    struct Case {
        QByteArray data;
        QString shown;
    };
    const Case cases[] = {
        {"vostrel|@@|11|@@|22|@@|20240101 090000|@@|a\t1\tTrue\t", "20240101 090000 vostrel[22] a  1  True"},
        {"vostrel|@@|11|@@|22|@@|20240101 090001|@@|\xD6\xD0\xCE\xC4\t", QString::fromUtf8("20240101 090001 vostrel[22] 中文")},
        {"vostrel|@@|11|@@|22|@@|20240101 090002|@@|x|@@|y\t", "20240101 090002 vostrel[22] x|@@|y"},
        {"no prefix\there", "no prefix\there"},
        {"bad \xFF byte", QString::fromUtf8("bad \xEF\xBF\xBD byte")},
    };
    QStringList want;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.toStdString());
        EXPECT_EQ(send(socket, plat::tracer::kCopyData, 0, c.data), std::optional<std::int32_t>(1));
        want << c.shown;
        EXPECT_EQ(shownLines(viewer), want);
    }
    EXPECT_EQ(viewer.LineCount(), 5);

    // Shown in its normal size, or minimized for any other show command.
    EXPECT_EQ(send(socket, plat::tracer::kShowWindow, plat::tracer::kShowNormal, {}), std::optional<std::int32_t>(1));
    EXPECT_TRUE(viewer.isVisible());
    EXPECT_FALSE(viewer.isMinimized());
    EXPECT_EQ(send(socket, plat::tracer::kShowWindow, 6, {}), std::optional<std::int32_t>(1));
    EXPECT_TRUE(viewer.isMinimized());
    // Another message: answered 0, nothing shown.
    EXPECT_EQ(send(socket, 0x0010, 0, "x"), std::optional<std::int32_t>(0));
    EXPECT_EQ(viewer.LineCount(), 5);
}

TEST_F(InProcessViewer, DataThatIsNotARequestEndsTheConnectionAndTheViewerServesTheNext) {
    plat::tracer::Viewer viewer;
    ASSERT_TRUE(viewer.Listen(nullptr));
    const std::string path = viewer.SocketPath().toStdString();
    std::atomic<bool> done{false};
    bool closed = false;
    std::thread t([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const char junk[] = "GET / HTTP/1.1\r\n\r\n";
            (void)!::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
            pollfd pf{fd, POLLIN, 0};
            char c;
            closed = ::poll(&pf, 1, 3000) == 1 && ::recv(fd, &c, 1, 0) <= 0;
        }
        ::close(fd);
        done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 5);
    t.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(shownLines(viewer), QStringList{""});
    EXPECT_EQ(send(viewer.SocketPath(), plat::tracer::kCopyData, 0, "after"), std::optional<std::int32_t>(1));
    EXPECT_EQ(shownLines(viewer), QStringList{"after"});
}

}  // namespace
