/*
 * Runs a private copy of the service and speaks to it over a raw socket. A Service copies the
 * built programs into a temporary folder; what SetEnv, SetFileSizeLimit and SetUser store is
 * applied by the next Launch, and Start adds the wait until a probe connection succeeds. A test
 * then watches the service through its log file, read anew at each poll, and through a Client,
 * whose one receive buffer hands out whole packets to Next, Drain and Until.
 */
#include "tests/e2e/service_harness.h"

#include <grp.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/core/codec.h"
#include "tests/support/service_stop.h"

namespace e2e {

Service::Service() {
    const QString bin = QStringLiteral(VOSTREL_BIN_DIR);
    for (const QString& f : QDir(bin).entryList(QDir::Files)) {
        if (f == "vostrel" || f.endsWith(".so") || f == "tracer") QFile::copy(bin + "/" + f, dir_.path() + "/" + f);
    }
    QFile::setPermissions(dir_.path() + "/vostrel", QFile::permissions(bin + "/vostrel"));
}

Service::~Service() { Stop(); }

bool Service::Launch(const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", dir_.path() + "/data");
    env.insert("XDG_CONFIG_HOME", dir_.path() + "/config");
    env.insert("XDG_RUNTIME_DIR", dir_.path() + "/runtime");
    // Inserted last, so a variable given to SetEnv replaces the defaults above, such as
    // XDG_DATA_HOME.
    for (const QString& k : env_.keys()) env.insert(k, env_.value(k));
    proc_.setProcessEnvironment(env);
    proc_.setWorkingDirectory(dir_.path());
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 limit = fileSizeLimit_;
    const int uid = uid_;
    // Done at each launch, as files the root test wrote since SetUser belong to root. lchown
    // changes a link itself, not its target.
    if (uid >= 0) {
        // The service writes its folders and files in its program folder.
        QDirIterator it(dir_.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        QStringList paths{dir_.path()};
        while (it.hasNext()) paths << it.next();
        for (const QString& p : paths)
            if (::lchown(QFile::encodeName(p).constData(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0)
                return false;
    }
    // Runs in the child between fork and exec, so the limit and the user apply to the service and
    // not to the test.
    proc_.setChildProcessModifier([limit, uid] {
        if (limit > 0) {
            rlimit l{};
            ::getrlimit(RLIMIT_FSIZE, &l);
            // Only the soft limit changes; the hard one read above is kept.
            l.rlim_cur = static_cast<rlim_t>(limit);
            ::setrlimit(RLIMIT_FSIZE, &l);
        }
        // Groups go first: after setuid the process no longer has the right to change them. A
        // failure ends the child rather than running the service as root.
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                         ::setuid(static_cast<uid_t>(uid)) != 0))
            ::_exit(127);
    });
    args_ = args;
    proc_.start(dir_.path() + "/vostrel", args);
    return proc_.waitForStarted(5000);
}

bool Service::SetUser(int uid) {
    if (::geteuid() != 0) return false;
    // The folder and all in it become the user's.
    QDirIterator it(dir_.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    bool ok = ::chown(dir_.path().toLocal8Bit().constData(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) == 0;
    while (it.hasNext())
        ok = ::lchown(it.next().toLocal8Bit().constData(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) == 0 && ok;
    uid_ = uid;
    SetEnv("HOME", dir_.path());
    return ok;
}

bool Service::WriteFile(const QString& relativePath, const QByteArray& bytes) const {
    const QString path = dir_.path() + "/" + relativePath;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

bool Service::Start(const QStringList& args, int& port, int timeoutMs) {
    return Launch(args) && AwaitListening(port, timeoutMs);
}

bool Service::AwaitListening(int& port, int timeoutMs) {
    bool first = true;
    return testnet::StartOnFreshPortWhenTaken(port, [&](int p) {
        // The first round only waits for the process already launched; a later one launches it
        // again on p, with the full timeoutMs of its own.
        if (!first) {
            // Its earlier start's log would still name the taken port.
            QDir(dir_.path() + "/logs").removeRecursively();
            QStringList args = args_;
            for (QString& a : args)
                if (a.startsWith(QLatin1String("--l="))) a = QStringLiteral("--l=%1").arg(p);
            if (!Launch(args)) return testnet::PortStart::Failed;
        }
        first = false;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            Client probe;
            if (probe.Connect(p)) return testnet::PortStart::Started;
            if (proc_.state() == QProcess::NotRunning) {
                // A taken port is recognised by three signs together: an ordinary exit, code 1 and
                // the log line naming this port. Another kind of end counts as a failed start.
                const bool taken = proc_.exitStatus() == QProcess::NormalExit && proc_.exitCode() == 1 &&
                                   Log().contains(QStringLiteral("指定的服务端口 %1 已被占用").arg(p));
                return taken ? testnet::PortStart::Taken : testnet::PortStart::Failed;
            }
            QThread::msleep(50);
        }
        return testnet::PortStart::Failed;
    });
}

void Service::Stop() {
    // Its ordinary end, which the sanitizer build ends with the leak check.
    service_stop::Stop(proc_, [this] { return Log(); });
}

bool Service::WaitExit(int timeoutMs) { return proc_.waitForFinished(timeoutMs); }

int Service::ExitCode() const { return proc_.exitCode(); }

QString Service::LogPath(int instance) const {
    return dir_.path() + "/logs/log-" + QString::number(instance) + "_" +
           QDate::currentDate().toString("yyyy-MM-dd") + ".log";
}

QByteArray Service::LogBytes(int instance) const {
    QFile f(LogPath(instance));
    // A log not yet created reads as empty, so the waits below simply poll on until it appears.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString Service::Log(int instance) const { return plat::FromAnsi(LogBytes(instance)); }

bool Service::WaitLog(const QString& text, int limitMs, int instance) const {
    return WaitLogCount(text, 1, limitMs, instance);
}

bool Service::WaitLogCount(const QString& text, int count, int limitMs, int instance) const {
    QElapsedTimer t;
    t.start();
    for (;;) {
        if (Log(instance).count(text) >= count) return true;
        // Read once more: the last lines may have been written between the count above and the end
        // of the process.
        if (proc_.state() == QProcess::NotRunning) return Log(instance).count(text) >= count;
        if (t.elapsed() >= limitMs) return false;
        QThread::msleep(10);
    }
}

QByteArray Framed(const QByteArray& line) {
    QByteArray payload = line + "\r\n";
    // For AB the payload is AB CR LF, 4 bytes, so the count is 3, sent as 03 00 00 00, and the
    // packet has 8 bytes.
    std::uint32_t count = static_cast<std::uint32_t>(payload.size() - 1);
    QByteArray head(4, '\0');
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    return head + payload;
}

Client::~Client() { Close(); }

bool Client::Connect(int port, int receiveBuffer) {
    // A reused client starts with an empty buffer, so bytes of the earlier connection cannot pass
    // for packets of the new one.
    Close();
    fd_ = testnet::ConnectLoopback(port, receiveBuffer);
    return fd_ >= 0;
}

void Client::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
    read_ = 0;
    eof_ = false;
}

void Client::ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Client::SendRaw(const QByteArray& bytes) {
    // MSG_NOSIGNAL: sending on a closed connection must not end the test with SIGPIPE. The result
    // is dropped, so callers are not told of a failed send.
    if (fd_ >= 0) (void)::send(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
}

void Client::Send(const QString& line, bool framed) {
    const QByteArray bytes = plat::ToAnsi(line);
    SendRaw(framed ? Framed(bytes) : bytes + "\r\n");
}

bool Client::fill(int timeoutMs) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // The end of the stream and a receive error both count as the end; whole packets already in
    // buf_ can still be taken by Next.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    // What was taken out goes before more comes in, so that taking an
    // answer costs its own size, not the size of what waits behind it.
    buf_.remove(0, read_);
    read_ = 0;
    buf_.append(b, n);
    return true;
}

QByteArray Client::Next(int timeoutMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        const qsizetype held = buf_.size() - read_;
        if (held >= 4) {
            std::int32_t count = 0;
            for (int i = 0; i < 4; ++i) count |= (static_cast<std::uint8_t>(buf_[read_ + i]) << (8 * i));
            // A packet is 4 bytes of count and count + 1 of payload: a count of 3 needs 8 bytes
            // held. An incomplete one stays in buf_ for a later call.
            if (held >= count + 5) {
                QByteArray payload = buf_.mid(read_ + 4, count + 1);
                read_ += count + 5;
                return payload;
            }
        }
        int left = timeoutMs - static_cast<int>(t.elapsed());
        if (left <= 0 || !fill(left)) {
            // A wait cut short, for instance by a signal, is tried again until the time is up or
            // the stream has ended.
            if (t.elapsed() >= timeoutMs || eof_) return {};
        }
    }
}

QList<QByteArray> Client::Drain(int ms) {
    QList<QByteArray> out;
    QElapsedTimer t;
    t.start();
    for (;;) {
        int left = ms - static_cast<int>(t.elapsed());
        if (left <= 0) break;
        QByteArray p = Next(left);
        if (p.isEmpty()) break;
        out << p;
    }
    return out;
}

bool Client::Until(const std::function<bool(const QByteArray&)>& last, QList<QByteArray>* seen, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        int left = timeoutMs - static_cast<int>(t.elapsed());
        if (left <= 0) return false;
        QByteArray p = Next(left);
        if (p.isEmpty()) return false;
        // Kept before the check, so seen also holds the accepted packet; those behind it stay in
        // buf_ for the next call.
        seen->append(p);
        if (last(p)) return true;
    }
}

// Has to read on, because the end shows only after the data before it; what arrives is kept for
// Next.
bool Client::ClosedByPeer(int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!eof_ && t.elapsed() < timeoutMs) fill(static_cast<int>(timeoutMs - t.elapsed()));
    return eof_;
}

}  // namespace e2e
