/*
 * Runs the launcher once the QCoreApplication that arguments() needs exists.
 */
#include <QCoreApplication>

#include "launcher/launcher.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return korvane::RunLauncher(korvane::OptionsFromEnvironment(QCoreApplication::arguments()));
}
