#include "platform/core/process.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace plat {
namespace {
QString g_folderOverride;

QString exePath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return QString::fromLocal8Bit(buf);
}
}  // namespace

QString ProgramFolder() {
    if (!g_folderOverride.isEmpty()) return g_folderOverride;
    return QFileInfo(exePath()).absolutePath();
}

QString ProgramName() { return QFileInfo(exePath()).completeBaseName(); }

void SetProgramFolderForTests(const QString& folder) {
    g_folderOverride = folder;
    while (g_folderOverride.size() > 1 && g_folderOverride.endsWith('/')) g_folderOverride.chop(1);
}

bool AcquireSingleInstance(const QString& lockKey) {
    QString key = lockKey.isEmpty() ? exePath() : lockKey;
    QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QFileInfo(dir).isWritable()) dir = QDir::tempPath();
    QString path = dir + "/vostrel-" + QString::fromLatin1(hash) + ".lock";
    int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // cannot test: run rather than refuse
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // fd stays open (and locked) until the process ends
}

bool SetIdlePriority() { return setpriority(PRIO_PROCESS, 0, 19) == 0; }

}  // namespace plat
