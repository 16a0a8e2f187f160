// The core's log: lines of levels 0 (fatal) to 6 (trace) go to one writer.
// A line is "hh:mm:ss.mmm <sender padded to 16> <text>"; the level in force
// drops lines above it.
#pragma once

#include <functional>
#include <string>

#include "sip_library/ua/status.h"

namespace ua {

using LogWriterFn = std::function<void(int level, const char* line, int len)>;

void SetLogLevel(int level);
int LogLevel();
// Replaces the writer; an empty writer sends lines to standard error.
void SetLogWriter(LogWriterFn writer);
void Log(int level, const char* sender, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// "<title>: <status text> [status=<n>]" at level 1.
void PerrorLog(const char* sender, const char* title, Status status);

}  // namespace ua
