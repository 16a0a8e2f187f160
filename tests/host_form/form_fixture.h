// Base fixture of the main-form tests: the offscreen application, the
// virtual-time loop from the test's start, the program-wide state reset and
// a program folder with the settings and data folders inside it; all of it
// put back after, the form's message sink too.
#pragma once

#include <QByteArray>
#include <cstdio>

#include "service/client_server/socket_server.h"
#include "service/host/crash_filter.h"

#include "tests/host_form/qt_app.h"
#include "tests/support/loopback.h"
#include "tests/support/program_folder_test.h"

class FormTestBase : public ProgramFolderTest {
protected:
    FormTestBase(std::uint32_t tick, plat::LocalTime start) : ProgramFolderTest(tick, start) {}

    void SetUp() override {
        TestApp();
        ProgramFolderTest::SetUp();
        qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/cfg").toUtf8());
        // A form that ends the process (its client port taken, say) ends the
        // case with it, and the case's output would not say why.
        modSystemExecption::SetExitProcessForTests(
            [](int code) { std::fprintf(stderr, "the form ended the process with exit code %d\n", code); });
        // The client port a case picked may be taken by the time the form
        // listens: the form then listens on a fresh one.
        SocketServer::SetFreshPortForTests([] { return testnet::FreePort(); });
    }
    void TearDown() override {
        MMain::SetFormMessageSink({});
        modSystemExecption::SetExitProcessForTests({});
        SocketServer::SetFreshPortForTests({});
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
        ProgramFolderTest::TearDown();
    }
};
