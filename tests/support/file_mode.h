// The permission bits of a file or folder, for the tests of what the service
// makes private.
#pragma once

#include <sys/stat.h>

#include <QFile>
#include <QString>

namespace testfs {

// The mode bits (07777) of `path`; 0 when it is not there.
inline unsigned Mode(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

}  // namespace testfs
