#include "platform/forms/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <fcntl.h>
#include <unistd.h>

namespace plat::forms {

QString SettingsFile(const QString& app) {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QLatin1Char('/') + app + QStringLiteral(".ini");
}

QString GetSetting(const QString& app, const QString& section, const QString& key, const QString& defaultValue) {
    QSettings s(SettingsFile(app), QSettings::IniFormat);
    s.beginGroup(section);
    QVariant v = s.value(key);
    return v.isValid() ? v.toString() : defaultValue;
}

namespace {
// The store's file made empty for its user alone (0600) when it is new: the
// settings writer keeps the mode of the file it replaces.
void createPrivate(const QString& file) {
    if (QFileInfo::exists(file)) return;
    QDir().mkpath(QFileInfo(file).absolutePath());
    int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}
}  // namespace

void SaveSetting(const QString& app, const QString& section, const QString& key, const QString& value) {
    createPrivate(SettingsFile(app));
    QSettings s(SettingsFile(app), QSettings::IniFormat);
    s.beginGroup(section);
    s.setValue(key, value);
    s.sync();
}

}  // namespace plat::forms
