// A REGISTER the stack cannot send (a transport this build does not have):
// the account hears of it as of a failed one, at once and at each retry of
// its own schedule, which goes on as for any failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "sip_library/pjsip_vr.h"
#include "sip_library/ua/ua.h"
#include "tests/sip_library/peers.h"

namespace {

using pjsip_vr::SipEventRecord;

class UnsentRegister : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
        ASSERT_EQ(PjsipInit(win.hwnd(), sipPort, 0, -1, 0), 0);
        ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }), 0);
        // The schedule's waits are noted and shortened.
        ua::SetRegRetryHookForTests([this](int, std::uint64_t ms) {
            std::lock_guard<std::mutex> lock(mu);
            waits.push_back(ms);
            return std::uint64_t{20};
        });
    }
    void TearDown() override {
        PjsipShutdown();
        ua::SetRegRetryHookForTests({});
    }
    std::vector<int> Codes() const {
        std::vector<int> out;
        for (const SipEventRecord& r : win.events)
            if (r.Type == pjsip_vr::SipEventRegState) out.push_back(r.Code);
        return out;
    }
    std::vector<std::uint64_t> Waits() {
        std::lock_guard<std::mutex> lock(mu);
        return waits;
    }

    sipt::EventWindow win;
    int sipPort = sipt::FreePort();
    std::mutex mu;
    std::vector<std::uint64_t> waits;
};

TEST_F(UnsentRegister, IsReportedAsAFailureAtOnceAndAtEachRetry) {
    const std::string server = "127.0.0.1:" + std::to_string(sipt::FreePort()) + ";transport=tcp";
    std::int32_t acc = -1;
    ASSERT_EQ(PjsipRegister(server.c_str(), "1001", "pw-1001", &acc), 0);
    ASSERT_GE(acc, 0);
    ASSERT_GE(win.WaitEvent([&](const SipEventRecord&) { return Codes().size() >= 3; }), 0)
        << "results: " << ::testing::PrintToString(Codes());
    const std::vector<int> codes = Codes();
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 3), (std::vector<int>{503, 503, 503}));
    for (const SipEventRecord& r : win.events) {
        if (r.Type == pjsip_vr::SipEventRegState) {
            EXPECT_EQ(r.AccId, acc);
        }
    }
    const std::vector<std::uint64_t> w = Waits();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(std::vector<std::uint64_t>(w.begin(), w.begin() + 3), (std::vector<std::uint64_t>{60000, 300000, 300000}));
    EXPECT_EQ(PjsipLogout(acc), 0);
}

}  // namespace
