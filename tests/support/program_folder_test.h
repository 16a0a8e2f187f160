// Base fixture of the service's module tests: the virtual-time loop, the
// program-wide state reset around each test and a program folder in a
// temporary directory, with the log file in its logs/ folder on request.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>

#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "tests/support/counting_loop.h"

class ProgramFolderTest : public ::testing::Test {
protected:
    ProgramFolderTest() = default;
    // The loop starts at `tick` and the local time `start`.
    ProgramFolderTest(std::uint32_t tick, plat::LocalTime start) : loop(tick, start) {}

    QTemporaryDir dir;
    CountingVirtualLoop loop;  // a plat::VirtualLoop

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        plat::SetLoop(&loop);
        MMain::ResetState();
        plat::SetProgramFolderForTests(dir.path());
    }
    void TearDown() override {
        MMain::ResetState();
        plat::SetProgramFolderForTests({});
        plat::SetLoop(nullptr);
    }
    // The log goes to the logs/ folder of the program folder.
    void UseTestLog(const QString& name = QStringLiteral("test.log")) {
        QDir().mkpath(dir.path() + "/logs");
        MMain::LogFilePath = dir.path() + "/logs/" + name;
    }
    // A path in the program folder.
    QString p(const QString& rel) const { return dir.path() + "/" + rel; }
};
