// The one non-GUI application object of a test program, made at the first
// call and kept for the program's life.
#pragma once

#include <QCoreApplication>

inline QCoreApplication& TestCoreApp() {
    if (QCoreApplication* existing = QCoreApplication::instance()) return *existing;
    static int argc = 1;
    static char name[] = "vostrel_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}
