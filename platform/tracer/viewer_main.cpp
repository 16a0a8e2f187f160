// Tracer: the trace viewer the service writes out and starts on request.
// It starts minimized; the service brings it up. Options:
//   --record=<file>   also append every received line's bytes to <file>
//   --normal          start in its normal size instead of minimized
#include <QApplication>
#include <QStringList>
#include <cstdio>

#include "platform/forms/headless.h"
#include "platform/tracer/viewer.h"

int main(int argc, char** argv) {
    plat::forms::UseOffscreenWhenHeadless();
    QApplication app(argc, argv);
    QString record;
    bool normal = false;
    for (const QString& a : app.arguments().mid(1)) {
        if (a.startsWith(QLatin1String("--record="))) record = a.mid(9);
        else if (a == QLatin1String("--normal")) normal = true;
    }
    plat::tracer::Viewer viewer(record);
    QString error;
    if (!viewer.Listen(&error)) {
        std::fprintf(stderr, "Tracer: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    if (normal) viewer.show();
    else viewer.showMinimized();
    return app.exec();
}
