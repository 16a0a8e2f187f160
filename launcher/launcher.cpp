/*
 * Brings the client to the user, either by starting it with the newest version folder or by asking
 * a running copy to show itself. Options read from the environment and the command line go into
 * RunLauncher, which fills the three program-wide texts, picks the version folder with the highest
 * number and searches /proc for the client by name. The result of that search and the first
 * argument decide between a POST to the loopback port and a detached start. The POST waits in an
 * event loop of its own, so a QCoreApplication must exist first. The texts are cleared again
 * before RunLauncher returns.
 */
#include "launcher/launcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>

namespace korvane {

QString AppDataDir;
QString ClientExePath;
QString LatestVersion;

namespace {

// Changes only a to z, so the result does not depend on the locale and other letters must match
// exactly.
QString AsciiUpper(const QString& s) {
    QString out = s;
    for (QChar& c : out)
        if (c >= 'a' && c <= 'z') c = QChar(c.unicode() - 'a' + 'A');
    return out;
}

// Delphi's Trim: blanks and control characters off both ends.
QString TrimControls(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && s[b].unicode() <= ' ') ++b;
    while (e > b && s[e - 1].unicode() <= ' ') --e;
    return s.mid(b, e - b);
}

QString FileNamePart(const QString& path) {
    qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// The first bytes of a file under /proc (enough for the fields we read).
QByteArray ReadProcFile(const std::string& path) {
    // A failed open gives an empty array, which callers treat as no match; a process may end
    // between the listing of /proc and this read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    qsizetype total = 0;
    for (;;) {
        // Reads on until end of file, since one read may return less than the whole; a full buffer
        // cuts the rest off.
        const ssize_t n = ::read(fd, buf + total, sizeof buf - static_cast<std::size_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
        if (total == static_cast<qsizetype>(sizeof buf)) break;
    }
    ::close(fd);
    return QByteArray(buf, total);
}

// Keeps a lone "/", so the root folder does not turn into empty text.
QString StripSlashes(QString s) {
    while (s.size() > 1 && s.endsWith('/')) s.chop(1);
    return s;
}

}  // namespace

QString LocalAppDataFolder() {
    QString dir = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is to be ignored.
    if (dir.isEmpty() || !dir.startsWith('/')) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty()) return {};
        dir = StripSlashes(home) + QStringLiteral("/.local/share");
    }
    return StripSlashes(dir);
}

Options OptionsFromEnvironment(const QStringList& arguments) {
    Options o;
    o.programFolder = QCoreApplication::applicationDirPath();
    o.appDataDir = LocalAppDataFolder();
    o.argument1 = arguments.size() > 1 ? arguments[1] : QString();
    bool ok = false;
    const uint port = qEnvironmentVariable(kClientPortVariable).toUInt(&ok);
    // The default port stays when the variable is unset, not a number or out of range, such as 0
    // or 70000.
    if (ok && port >= 1 && port <= 65535) o.clientPort = static_cast<std::uint16_t>(port);
    return o;
}

int StrToIntDef(const QString& text, int def) {
    const QString s = text;
    qsizetype i = 0;
    while (i < s.size() && s[i] == ' ') ++i;  // Val skips leading blanks
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Text with no digits, such as "", "-" or "0x", gives the default.
    if (i >= s.size()) return def;
    qint64 value = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return def;
        value = value * base + d;
        // Lets 2147483648 through, one above the largest int, because a minus sign may still make
        // it the smallest int. Stopping here also keeps value far from overflowing 64 bits,
        // however many digits follow.
        if (value > qint64(std::numeric_limits<int>::max()) + 1) return def;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return def;
    return static_cast<int>(value);
}

QString GetLatestVersionFolder(const QString& folder) {
    QString dir = folder;
    if (!dir.endsWith('/')) dir += '/';
    // Starting at -1, the same value StrToIntDef gives for a name that is no number, keeps such
    // names and negative ones from winning. Among "9", "10" and "beta" the result is "10", as
    // numbers are compared and not text.
    int best = -1;
    QString result;
    // Every entry, hidden ones too, in the order the folder lists them.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (!info.isDir()) continue;
        const QString name = info.fileName();
        const int n = StrToIntDef(name, -1);
        if (n > best) {
            best = n;
            result = name;
        }
    }
    return result;
}

bool IsProcessRunning(const QString& fileName) {
    const QString wanted = AsciiUpper(fileName);
    auto matches = [&](const QByteArray& name) {
        if (name.isEmpty()) return false;
        const QString n = QFile::decodeName(name);
        return AsciiUpper(FileNamePart(n)) == wanted || AsciiUpper(n) == wanted;
    };
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (!found) {
        dirent* e = ::readdir(proc);
        if (e == nullptr) break;
        const char* p = e->d_name;
        // Process folders have all-digit names; this passes over entries such as "self".
        if (*p < '1' || *p > '9') continue;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p != 0) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        // A process that has ended but is not yet reaped is not running.
        const QByteArray stat = ReadProcFile(base + "/stat");
        // The command name stands in parentheses and may itself hold ")" or blanks, so the last
        // ")" marks its end. In "12 (a) b) S 1" the state letter S is two places after it.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0 || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X') continue;
        // The names a process goes by: its command name (at most 15
        // characters), its executable, and the program name it was started with.
        if (matches(ReadProcFile(base + "/comm").trimmed())) found = true;
        if (!found) {
            char link[4096];
            // readlink adds no terminating zero, so the length comes from its result. When the
            // link cannot be read, the command line is still tried.
            const ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link);
            if (n > 0 && matches(QByteArray(link, static_cast<qsizetype>(n)))) found = true;
        }
        if (!found) {
            const QByteArray cmdline = ReadProcFile(base + "/cmdline");
            if (matches(cmdline.left(cmdline.indexOf('\0')))) found = true;
        }
    }
    ::closedir(proc);
    return found;
}

void ShowRequest(std::uint16_t port, int timeoutMs) {
    QNetworkAccessManager manager;
    // The client is on this machine: never through a proxy.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = manager.post(request, QByteArrayLiteral("act=show"));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A second guard in case the transfer timer does not fire (a connect
    // that hangs before the transfer starts).
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Set one second past the transfer timeout, so that normally ends the request first: 5000 ms
    // there, 6000 ms here.
    guard.start(timeoutMs + 1000);
    // Entering the loop after the reply has finished would miss its signal and wait for the guard.
    if (!reply->isFinished()) loop.exec();
    if (!reply->isFinished()) reply->abort();
    if (reply->isOpen()) reply->readAll();  // the answer is read and ignored
    delete reply;
}

int RunLauncher(const Options& options) {
    AppDataDir = StripSlashes(options.appDataDir);
    LatestVersion = GetLatestVersionFolder(AppDataDir + QStringLiteral("/Ruvessa/app"));
    ClientExePath = StripSlashes(options.programFolder) + '/' + options.clientFileName;

    // With "-restart" the client is started even though one is running.
    if (IsProcessRunning(options.clientFileName) && TrimControls(options.argument1) != QStringLiteral("-restart")) {
        // An exception from the request is dropped, so the launcher still clears its texts and
        // returns 0.
        try {
            ShowRequest(options.clientPort, options.showTimeoutMs);
        } catch (...) {
        }
    } else {
        // The version folder as the client's one argument (the path the
        // quoted parameter names); the result is not checked.
        const QString versionFolder = AppDataDir + QStringLiteral("/Ruvessa/app/") + LatestVersion;
        QProcess::startDetached(ClientExePath, {versionFolder});
    }
    AppDataDir.clear();
    ClientExePath.clear();
    LatestVersion.clear();
    return 0;
}

}  // namespace korvane
