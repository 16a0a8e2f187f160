#include "platform/forms/settings.h"

#include <QDir>
#include <QSettings>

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

void SaveSetting(const QString& app, const QString& section, const QString& key, const QString& value) {
    QSettings s(SettingsFile(app), QSettings::IniFormat);
    s.beginGroup(section);
    s.setValue(key, value);
    s.sync();
}

}  // namespace plat::forms
