// MConsole: writing text to a console. Nothing in the service sets a console
// handle, so ConsolePrint writes nothing there.
#pragma once

#include <QString>

namespace MConsole {

// Writes the text, in the system ANSI code page and without a line end, to
// the console handle; with no handle (0) nothing happens. Never raises.
void ConsolePrint(const QString& text);

// The console output handle: a file descriptor, 0 for none (the start value).
int ConsoleHandle();
void SetConsoleHandle(int fd);

}  // namespace MConsole
