#include "service/foundation/special_folder.h"

#include <QDir>
#include <cstdlib>

namespace MSpecialFolder {
namespace {

QString Home() {
    const char* h = std::getenv("HOME");
    if (!h || h[0] != '/') return {};
    return QString::fromLocal8Bit(h);
}

QString WithoutTrailingSlash(QString path) {
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    return path;
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are to be ignored), else the default below the home folder.
QString XdgFolder(const char* variable, const char* underHome) {
    const char* v = std::getenv(variable);
    if (v && v[0] == '/') return WithoutTrailingSlash(QDir::cleanPath(QString::fromLocal8Bit(v)));
    const QString home = Home();
    if (home.isEmpty()) return {};
    return WithoutTrailingSlash(QDir::cleanPath(home + u'/' + QLatin1String(underHome)));
}

}  // namespace

QString GetSpecialFolder(int csidl) {
    switch (csidl) {
    case CSIDL_APPDATA: return XdgFolder("XDG_CONFIG_HOME", ".config");
    case CSIDL_LOCAL_APPDATA: return XdgFolder("XDG_DATA_HOME", ".local/share");
    case CSIDL_PERSONAL:
    case CSIDL_PROFILE: return WithoutTrailingSlash(QDir::cleanPath(Home()));
    default: return {};
    }
}

}  // namespace MSpecialFolder
