// The per-user settings store, addressed by application, section and key:
// one INI file per application under $XDG_CONFIG_HOME (~/.config when unset).
#pragma once

#include <QString>

namespace plat::forms {

// The file that holds an application's settings.
QString SettingsFile(const QString& app);
// The stored text, or `defaultValue` when the key is not stored.
QString GetSetting(const QString& app, const QString& section, const QString& key,
                   const QString& defaultValue = {});
void SaveSetting(const QString& app, const QString& section, const QString& key, const QString& value);

}  // namespace plat::forms
