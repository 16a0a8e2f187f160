// The service's entry.
#include <QApplication>
#include <memory>

#include "platform/core/qt_loop.h"
#include "service/host/mmain.h"
#include "service/speech/build_defaults.h"

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);

    std::unique_ptr<QApplication> app;
    std::unique_ptr<plat::QtLoop> loop;
    auto startUi = [&] {
        // Without a window system the service runs on the offscreen platform.
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt's own event dispatcher serves the window, its timers and the
        // sockets as glib's does, at less cost per event.
        if (qEnvironmentVariableIsEmpty("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
        app = std::make_unique<QApplication>(argc, argv);
        app->setQuitOnLastWindowClosed(false);
        loop = std::make_unique<plat::QtLoop>();
    };
    BuildDefaults::Install();
    switch (MMain::Main(args, startUi)) {
    case MMain::StartOutcome::Started: return app->exec();
    case MMain::StartOutcome::AnotherInstanceRuns: return 0;
    case MMain::StartOutcome::LockFailed: return 1;
    }
    return 1;
}
