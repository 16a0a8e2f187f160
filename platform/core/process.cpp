/*
 * Finds the executable through /proc/self/exe and derives the lock file's path from its folder and
 * name. A folder override changes the folder only, not the program name.
 */
#include "platform/core/process.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace plat {
namespace {
QString g_folderOverride;

QString exePath() {
    char buf[4096];
    // readlink adds no terminating zero, so one byte is kept free for it.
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

QString InstanceLockPath() { return ProgramFolder() + '/' + ProgramName() + QStringLiteral(".lock"); }

InstanceLock AcquireSingleInstance(QString* error) {
    const QString path = InstanceLockPath();
    auto failed = [&](const char* what) {
        // Reads errno, so it must run before any call that may change it.
        if (error) *error = path + QStringLiteral(": ") + QString::fromLatin1(what) + QStringLiteral(": ") +
                            QString::fromLocal8Bit(std::strerror(errno));
        return InstanceLock::Failed;
    };
    // O_CLOEXEC keeps the lock from passing to executed programs; O_NOFOLLOW makes a symbolic link
    // at this path fail to open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failed("cannot be opened");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        // Settled before close, which may overwrite errno.
        const InstanceLock result = held ? InstanceLock::HeldByAnother : failed("cannot be locked");
        ::close(fd);
        return result;
    }
    return InstanceLock::Acquired;  // fd stays open (and locked) until the process ends
}

// 19 is the weakest nice value; on Linux it applies to the calling thread, and threads started
// later inherit it.
bool SetIdlePriority() { return setpriority(PRIO_PROCESS, 0, 19) == 0; }

}  // namespace plat
