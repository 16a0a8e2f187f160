// The end the tests give the services they start passes only a clean end.
#include "tests/support/service_stop.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

struct Row {
    const char* name;
    const char* onTerm;  // the shell's trap for SIGTERM
    const char* failure;  // a part of the failure's text; null for none
};

// Runs a shell that reports when its trap is set, then stops it.
void StopShell(const Row& r) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start("/bin/sh", {"-c", QString("trap '%1' TERM; echo ready; while :; do sleep 0.05; done").arg(r.onTerm)});
    ASSERT_TRUE(p.waitForStarted(5000));
    QByteArray out;
    while (!out.contains("ready") && p.waitForReadyRead(10000)) out += p.readAllStandardOutput();
    ASSERT_TRUE(out.contains("ready")) << out.toStdString();
    service_stop::Stop(p, [] { return QStringLiteral("LOG TAIL"); }, 2000);
    EXPECT_EQ(p.state(), QProcess::NotRunning);
}

const Row kRows[] = {
    {"exit 0", "exit 0", nullptr},
    {"exit 3", "exit 3", "the service's end after SIGTERM: exit code 3; log:\nLOG TAIL"},
    {"killed by SIGTERM", "trap - TERM; kill -TERM $$", "the service crashed at its end; log:\nLOG TAIL"},
    {"ignores SIGTERM", "", "still runs 2000 ms after SIGTERM; log:\nLOG TAIL"},
};

const Row* g_row = nullptr;  // the row EXPECT_NONFATAL_FAILURE's statement runs

TEST(ServiceStop, PassesOnlyAnExitWithCodeZeroWithinTheLimit) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        g_row = &r;
        if (r.failure) {
            EXPECT_NONFATAL_FAILURE(StopShell(*g_row), r.failure);
        } else {
            StopShell(r);
        }
    }
}

}  // namespace
