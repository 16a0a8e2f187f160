#include "tests/host_form/qt_app.h"

#include <QApplication>

#include "platform/forms/headless.h"

QApplication& TestApp() {
    static QApplication* app = [] {
        plat::forms::UseOffscreenWhenHeadless();
        static int argc = 1;
        static char name[] = "host_form_test";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        a->setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// The font library keeps a cache it never frees; it is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
