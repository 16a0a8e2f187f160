/*
 * Writes converted text to a settable file descriptor, giving up silently on failure.
 */
#include "service/foundation/console.h"

#include <cerrno>
#include <unistd.h>

#include "platform/core/codec.h"

namespace MConsole {
namespace {
int g_handle = 0;
}

int ConsoleHandle() { return g_handle; }
void SetConsoleHandle(int fd) { g_handle = fd; }

void ConsolePrint(const QString& text) {
    if (g_handle <= 0) return;  // handle 0: the write fails, nothing happens
    const QByteArray bytes = plat::ToAnsi(text);
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // One write may take only part of the bytes, so the loop moves on by what was taken and
        // repeats a call that a signal interrupted.
        const ssize_t w = ::write(g_handle, p, static_cast<size_t>(left));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        left -= w;
    }
}

}  // namespace MConsole
