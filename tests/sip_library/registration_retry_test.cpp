// Retries of a failed registration against a registrar that answers with a
// script of status codes: the account's own schedule (the first retry after
// 60 s, then every 300 s, none once registered) and no REGISTER besides it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "sip_library/pjsip_vr.h"
#include "sip_library/ua/ua.h"
#include "tests/sip_library/peers.h"
#include "tests/sip_library/scripted_registrar.h"

namespace {

// How far (ms) the clock of the SIP loop runs ahead of the real one.
std::atomic<long long> g_aheadMs{0};

}  // namespace

// libre's timers read the time of day: in this test program it runs ahead by
// what the test says, so minutes of SIP time pass in milliseconds.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long us = ts.tv_sec * 1000000LL + ts.tv_nsec / 1000 + g_aheadMs.load() * 1000;
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

namespace {

using pjsip_vr::SipEventRecord;

// Standard error goes nowhere while it lives: libre writes a line for each
// request it has no handler for, such as those that check the loop's turns.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(2)) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

class RegistrationRetry : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
        g_aheadMs = 0;
        ASSERT_EQ(sipt::InitOnFreshPortWhenTaken(sipPort, [&](int p) { return PjsipInit(win.hwnd(), p, 0, -1, 0); }, PjsipShutdown), 0);
        ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }), 0);
    }
    void TearDown() override {
        PjsipShutdown();
        ua::SetRegRetryHookForTests({});
    }
    // Notes each scheduled wait and gives `use(wait)` instead.
    void Hook(std::function<std::uint64_t(std::uint64_t)> use) {
        ua::SetRegRetryHookForTests([this, use](int, std::uint64_t ms) {
            std::lock_guard<std::mutex> lock(mu);
            waits.push_back(ms);
            return use(ms);
        });
    }
    std::vector<std::uint64_t> Waits() {
        std::lock_guard<std::mutex> lock(mu);
        return waits;
    }
    // The index of the `n`-th registration result (from 1), waited for.
    int WaitResult(int n, int ms = 5000) {
        return win.WaitEvent([&](const SipEventRecord&) { return Codes().size() >= static_cast<size_t>(n); }, ms);
    }
    std::vector<int> Codes() const {
        std::vector<int> out;
        for (const SipEventRecord& r : win.events)
            if (r.Type == pjsip_vr::SipEventRegState) out.push_back(r.Code);
        return out;
    }

    sipt::EventWindow win;
    int sipPort = sipt::FreePort();
    std::mutex mu;
    std::vector<std::uint64_t> waits;
};

TEST_F(RegistrationRetry, EachFailureSchedulesTheAccountsOwnWaitAndASuccessNone) {
    Hook([](std::uint64_t) { return 20; });  // shortened: the schedule is what counts
    sipt::ScriptedRegistrar registrar({408, 408, 503});
    std::int32_t acc = -1;
    ASSERT_EQ(PjsipRegister(registrar.server().c_str(), "1001", "pw-1001", &acc), 0);
    ASSERT_GE(WaitResult(4), 0) << "results: " << ::testing::PrintToString(Codes());
    EXPECT_EQ(Codes(), (std::vector<int>{408, 408, 503, 200}));
    // Each wait was scheduled before its result was posted: the success
    // scheduled none.
    EXPECT_EQ(Waits(), (std::vector<std::uint64_t>{60000, 300000, 300000}));
    EXPECT_EQ(registrar.registers(), 4);
    EXPECT_EQ(registrar.unregisters(), 0);  // nothing was bound
    // Each result is the account's, with its status text; no call.
    std::vector<std::string> texts;
    for (const SipEventRecord& r : win.events)
        if (r.Type == pjsip_vr::SipEventRegState) {
            EXPECT_EQ(r.AccId, acc);
            EXPECT_EQ(r.CallId, 0);
            texts.push_back(sipt::EventWindow::Text(r));
        }
    EXPECT_EQ(texts, (std::vector<std::string>{"Request Timeout", "Request Timeout", "Service Unavailable", "OK"}));
}

// A registration that has succeeded starts the schedule again: when its
// refresh fails, the first retry is again after 60 s, then every 300 s.
TEST_F(RegistrationRetry, AFailureAfterASuccessIsRetriedFirstAfterAMinute) {
    Hook([](std::uint64_t) { return 20; });
    sipt::ScriptedRegistrar registrar({503, 200, 503, 503});
    std::int32_t acc = -1;
    ASSERT_EQ(PjsipRegister(registrar.server().c_str(), "1001", "pw-1001", &acc), 0);
    ASSERT_GE(WaitResult(2), 0) << "results: " << ::testing::PrintToString(Codes());
    ASSERT_EQ(Codes(), (std::vector<int>{503, 200}));
    ASSERT_EQ(Waits(), (std::vector<std::uint64_t>{60000}));
    // Past the registration's 300 s: the refresh goes out and fails.
    g_aheadMs = 301000;
    {
        QuietStderr quiet;
        ASSERT_TRUE(registrar.Turn(sipPort));
    }
    ASSERT_GE(WaitResult(5), 0) << "results: " << ::testing::PrintToString(Codes());
    EXPECT_EQ(Codes(), (std::vector<int>{503, 200, 503, 503, 200}));
    EXPECT_EQ(Waits(), (std::vector<std::uint64_t>{60000, 60000, 300000}));
    EXPECT_EQ(registrar.registers(), 5);
    // The refresh that failed let its binding go at once.
    EXPECT_EQ(registrar.unregisters(), 1);
}

// A logout sends the un-REGISTER and is done once its answer has come:
// nothing of the account is waited for after that.
TEST_F(RegistrationRetry, ALogoutIsDoneOnceItsUnRegisterIsAnswered) {
    sipt::ScriptedRegistrar registrar;
    std::int32_t acc = -1;
    ASSERT_EQ(PjsipRegister(registrar.server().c_str(), "1001", "pw-1001", &acc), 0);
    ASSERT_GE(WaitResult(1), 0);
    ASSERT_EQ(Codes(), (std::vector<int>{200}));
    EXPECT_EQ(PjsipLogout(acc), 0);
    EXPECT_EQ(registrar.unregisters(), 1);
    EXPECT_TRUE(ua::WaitForPendingEnds(5000)) << "the answered un-REGISTER is still waited for";
}

TEST_F(RegistrationRetry, NoRegisterGoesOutBeforeTheScheduledRetry) {
    Hook([](std::uint64_t ms) { return ms; });
    sipt::ScriptedRegistrar registrar({408, 408}, [] { return g_aheadMs.load(); });
    std::int32_t acc = -1;
    ASSERT_EQ(PjsipRegister(registrar.server().c_str(), "1001", "pw-1001", &acc), 0);
    ASSERT_GE(WaitResult(1), 0);
    QuietStderr quiet;
    long long base = 0;  // SIP time (ms ahead) of the last failure
    int sent = 1;
    for (long long wait : {60000LL, 300000LL}) {
        SCOPED_TRACE(wait);
        // In steps of 5 s up to just before the scheduled retry: the loop
        // turns and sends nothing.
        for (long long t = base + 5000; t < base + wait + 5000; t += 5000) {
            g_aheadMs = std::min(t, base + wait - 500);
            ASSERT_TRUE(registrar.Turn(sipPort)) << "the SIP loop did not answer at +" << t << " ms";
            ASSERT_EQ(registrar.registers(), sent)
                << "a REGISTER went out at +" << registrar.stamps().back() - base << " ms after the failure";
        }
        // Then the retry.
        g_aheadMs = base + wait + 1000;
        ASSERT_TRUE(registrar.Turn(sipPort));
        ASSERT_TRUE(registrar.WaitRegisters(++sent)) << "no retry";
        ASSERT_GE(WaitResult(sent), 0);
        ASSERT_EQ(registrar.registers(), sent);
        base = g_aheadMs;
    }
    EXPECT_EQ(Codes(), (std::vector<int>{408, 408, 200}));
    EXPECT_EQ(Waits(), (std::vector<std::uint64_t>{60000, 300000}));
}

// Two accounts on two registrars: each result and each retry is its own
// account's; a logout ends its account alone, and the next account takes
// the freed id with a registration of its own.
TEST_F(RegistrationRetry, EachAccountKeepsItsOwnResultsRetriesAndId) {
    std::vector<std::pair<int, std::uint64_t>> scheduled;
    ua::SetRegRetryHookForTests([&](int id, std::uint64_t ms) {
        std::lock_guard<std::mutex> lock(mu);
        scheduled.emplace_back(id, ms);
        return std::uint64_t{20};
    });
    sipt::ScriptedRegistrar refusing({403}), plain, third({503});
    std::int32_t a = -1, b = -1;
    ASSERT_EQ(PjsipRegister(refusing.server().c_str(), "1001", "pw-1001", &a), 0);
    ASSERT_EQ(PjsipRegister(plain.server().c_str(), "1002", "pw-1002", &b), 0);
    ASSERT_NE(a, b);
    ASSERT_GE(WaitResult(3), 0) << "results: " << ::testing::PrintToString(Codes());
    auto resultsOf = [&](int acc) {
        std::vector<int> codes;
        for (const SipEventRecord& r : win.events)
            if (r.Type == pjsip_vr::SipEventRegState && r.AccId == acc) codes.push_back(r.Code);
        return codes;
    };
    EXPECT_EQ(resultsOf(a), (std::vector<int>{403, 200}));
    EXPECT_EQ(resultsOf(b), (std::vector<int>{200}));
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(scheduled, (std::vector<std::pair<int, std::uint64_t>>{{a, 60000}}));
    }
    EXPECT_EQ(refusing.registers(), 2);
    EXPECT_EQ(plain.registers(), 1);

    EXPECT_EQ(PjsipLogout(a), 0);
    EXPECT_EQ(refusing.unregisters(), 1);
    EXPECT_EQ(plain.unregisters(), 0);
    // A second logout of the same account is an error of its own.
    const size_t before = win.events.size();
    EXPECT_NE(PjsipLogout(a), 0);
    ASSERT_GE(win.WaitEvent([](const SipEventRecord& r) { return r.Type == pjsip_vr::SipEventError; }, 5000, before),
              0);
    EXPECT_EQ(sipt::EventWindow::Text(win.events.back()).rfind("Error deleting account > ", 0), 0u);

    std::int32_t c = -1;
    ASSERT_EQ(PjsipRegister(third.server().c_str(), "1003", "pw-1003", &c), 0);
    EXPECT_EQ(c, a);  // the freed id
    ASSERT_GE(WaitResult(5), 0) << "results: " << ::testing::PrintToString(Codes());
    EXPECT_EQ(resultsOf(c), (std::vector<int>{403, 200, 503, 200}));
    EXPECT_EQ(resultsOf(b), (std::vector<int>{200}));
    EXPECT_EQ(third.registers(), 2);
    EXPECT_EQ(refusing.registers(), 2);  // the old account's schedule went with it
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(scheduled, (std::vector<std::pair<int, std::uint64_t>>{{a, 60000}, {c, 60000}}));
}

// An account deleted while its retry is pending takes the retry with it: the
// next account in its id has only its own schedule, and the old registrar
// hears nothing more.
TEST_F(RegistrationRetry, AnAccountDeletedWithARetryPendingLeavesNoneToItsIdsNextAccount) {
    Hook([](std::uint64_t ms) { return ms; });
    sipt::ScriptedRegistrar old({503}), next({503});
    std::int32_t a = -1;
    ASSERT_EQ(PjsipRegister(old.server().c_str(), "1001", "pw-1001", &a), 0);
    ASSERT_GE(WaitResult(1), 0);
    ASSERT_EQ(PjsipLogout(a), 0);  // its retry is due in 60 s
    std::int32_t c = -1;
    ASSERT_EQ(PjsipRegister(next.server().c_str(), "1003", "pw-1003", &c), 0);
    ASSERT_EQ(c, a);
    ASSERT_GE(WaitResult(2), 0);
    QuietStderr quiet;
    g_aheadMs = 61000;
    ASSERT_TRUE(old.Turn(sipPort)) << "the SIP loop did not answer";
    ASSERT_TRUE(next.WaitRegisters(2)) << "the next account's own retry did not go out";
    ASSERT_GE(WaitResult(3), 0) << "results: " << ::testing::PrintToString(Codes());
    EXPECT_EQ(Codes(), (std::vector<int>{503, 503, 200}));
    EXPECT_EQ(Waits(), (std::vector<std::uint64_t>{60000, 60000}));
    ASSERT_TRUE(old.Turn(sipPort));
    EXPECT_EQ(old.registers(), 1);
    EXPECT_EQ(next.registers(), 2);
    for (const SipEventRecord& r : win.events)
        if (r.Type == pjsip_vr::SipEventRegState) {
            EXPECT_EQ(r.AccId, a);
        }
}

}  // namespace
