/*
 * Builds each line in a fixed stack buffer, prefix first and then the caller's text, and hands it
 * to the installed writer or, with none, to standard error. The level is atomic, so a dropped line
 * costs no lock; the writer is guarded by a mutex.
 */
#include "sip_library/ua/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace ua {

namespace {
std::atomic<int> g_level{5};
constexpr int kLineMax = 4000;

// The writer, never destroyed: the library's threads may log while the
// process ends.
struct Writer {
    std::mutex mu;
    LogWriterFn fn;
};
Writer& W() {
    static Writer* w = new Writer;
    return *w;
}

void Write(int level, const char* line, int len) {
    LogWriterFn w;
    {
        // The writer is copied under the lock and called after it, so it may itself log or replace
        // the writer without deadlock.
        std::lock_guard<std::mutex> lock(W().mu);
        w = W().fn;
    }
    if (w)
        w(level, line, len);
    else
        std::fprintf(stderr, "%.*s\n", len, line);
}
}  // namespace

void SetLogLevel(int level) { g_level = level; }
int LogLevel() { return g_level; }

void SetLogWriter(LogWriterFn writer) {
    std::lock_guard<std::mutex> lock(W().mu);
    W().fn = std::move(writer);
}

void Log(int level, const char* sender, const char* fmt, ...) {
    if (level > g_level) return;
    char line[kLineMax + 1];
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    int n = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03d %-16s ", t.tm_hour, t.tm_min, t.tm_sec,
                          static_cast<int>(tv.tv_usec / 1000), sender ? sender : "");
    if (n < 0) return;
    va_list ap;
    va_start(ap, fmt);
    int m = std::vsnprintf(line + n, sizeof line - n, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would need, so a 30-character prefix and 5000
    // characters of text give 5030, cut to the 4000 the buffer holds.
    int len = m < 0 ? n : n + m;
    if (len > kLineMax) len = kLineMax;
    Write(level, line, len);
}

void PerrorLog(const char* sender, const char* title, Status status) {
    Log(1, sender, "%s: %s [status=%d]", title, StatusText(status).c_str(), status);
}

}  // namespace ua
