/*
 * Asks a service process to end, turns a crash, a nonzero exit code or a missed limit into a
 * failure of the running case, and kills a process that outlasts the limit.
 */
#include "tests/support/service_stop.h"

#include <gtest/gtest.h>

namespace service_stop {

void Stop(QProcess& proc, const std::function<QString()>& log, int limitMs) {
    if (proc.state() == QProcess::NotRunning) return;
    auto logEnd = [&] { return log().right(3000).toStdString(); };
    proc.terminate();
    if (proc.waitForFinished(limitMs)) {
        if (proc.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "the service crashed at its end; log:\n" << logEnd();
        } else if (proc.exitCode() != 0) {
            ADD_FAILURE() << "the service's end after SIGTERM: exit code " << proc.exitCode() << "; log:\n"
                          << logEnd();
        }
        return;
    }
    ADD_FAILURE() << "the service still runs " << limitMs << " ms after SIGTERM; log:\n" << logEnd();
    proc.kill();
    // kill() only sends the signal; this wait lets QProcess notice the end, so that its state
    // becomes NotRunning.
    proc.waitForFinished(5000);
}

}  // namespace service_stop
