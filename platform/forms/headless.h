// Running with or without a window system.
#pragma once

namespace plat::forms {

// True when a window system can be reached (DISPLAY or WAYLAND_DISPLAY set).
bool HasWindowSystemEnv();

// Call before the QApplication is created: with no window system the
// program runs on Qt's offscreen platform, so it needs no display at all.
// An explicit QT_QPA_PLATFORM is left alone. Returns true when it chose
// offscreen.
bool UseOffscreenWhenHeadless();

// True when the running application shows real windows (not the offscreen
// or minimal platform). Needs a QGuiApplication.
bool ShowsRealWindows();

}  // namespace plat::forms
