// The fixture of the tests that drive the facade cSox: the trace log in a
// folder of the test's own, a message window, and the facade listening on a
// free loopback port.
#pragma once

#include <memory>

#include "tests/client_server/sox_harness.h"
#include "tests/support/temp_log.h"

namespace soxtest {

class ListeningSox : public ::testing::Test {
protected:
    void SetUp() override {
        UseLoop();
        ASSERT_TRUE(log.Start());
        hwnd = plat::CreateMessageWindow();
        sox = std::make_unique<cSox>(hwnd);
        Wire();
        port = FreePort();
        ASSERT_TRUE(testnet::StartOnFreshPortWhenTaken(port, [&](int p) {
            return sox->Listen("127.0.0.1", p) == 0 ? testnet::PortStart::Started : testnet::PortStart::Taken;
        }));
    }
    void TearDown() override {
        sox.reset();
        modSox::Reset();
        CleanupWinsock();
        plat::DispatchPosted();
        plat::DestroyWindow(hwnd);
        log.End();
    }
    // Hooks the test's handlers to the facade before it listens.
    virtual void Wire() {}

    TempLog log;
    plat::HWND hwnd = 0;
    std::unique_ptr<cSox> sox;
    int port = 0;
};

}  // namespace soxtest
