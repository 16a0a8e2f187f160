// The end a test gives a service it started: the user's end (SIGTERM), which
// the sanitizer build ends with the leak check, and a check of that end.
#pragma once

#include <QProcess>
#include <QString>
#include <functional>

namespace service_stop {

// Unless the process ended already: sends SIGTERM, waits up to `limitMs` and
// fails the case unless it then ended normally with exit code 0, showing the
// end of `log()` (the service's daily log). One still running at the limit is
// killed.
void Stop(QProcess& proc, const std::function<QString()>& log, int limitMs = 30000);

}  // namespace service_stop
