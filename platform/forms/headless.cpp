/*
 * Decides whether the program runs with real windows, from environment variables before the
 * application exists and from Qt's platform name afterwards.
 */
#include "platform/forms/headless.h"

#include <QGuiApplication>
#include <cstdlib>

namespace plat::forms {

namespace {
bool set(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as not set.
    return v && *v;
}
}  // namespace

bool HasWindowSystemEnv() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

bool UseOffscreenWhenHeadless() {
    if (set("QT_QPA_PLATFORM") || HasWindowSystemEnv()) return false;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

bool ShowsRealWindows() {
    if (!qGuiApp) return false;
    const QString p = QGuiApplication::platformName();
    return p != QLatin1String("offscreen") && p != QLatin1String("minimal");
}

}  // namespace plat::forms
