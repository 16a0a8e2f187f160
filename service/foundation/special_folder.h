// MSpecialFolder: the paths of the shell's special folders, by CSIDL number.
// "Application data" is $XDG_CONFIG_HOME (default ~/.config), "local
// application data" $XDG_DATA_HOME (default ~/.local/share).
#pragma once

#include <QString>

namespace MSpecialFolder {

constexpr int CSIDL_PERSONAL = 5;
constexpr int CSIDL_APPDATA = 26;
constexpr int CSIDL_LOCAL_APPDATA = 28;
constexpr int CSIDL_PROFILE = 40;

// The folder's path without a trailing "/", or the empty text for a number
// with no folder here or when the home folder is unknown. The folder need
// not exist. Never raises.
QString GetSpecialFolder(int csidl);

}  // namespace MSpecialFolder
