// Starting and shutting down the library many times in one process, from
// every state it can be in (registering, registered, calling, in a call with
// a player and recorders), while another thread calls the level functions and
// the test thread pumps the posted events; and the end of the process while
// the library still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "sip_library/pjsip_vr.h"
#include "sip_library/ua/ports.h"
#include "tests/sip_library/peers.h"
#include "tests/sip_library/scripted_registrar.h"

using namespace std::chrono;
using pjsip_vr::SipEventRecord;
using sipt::EventWindow;

namespace {

// Runs fn on a thread of its own; a hang ends the test program with a
// message instead of blocking the test run.
void Bounded(const char* what, int ms, const std::function<void()>& fn) {
    auto task = std::async(std::launch::async, fn);
    if (task.wait_for(milliseconds(ms)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %d ms\n", what, ms);
        std::fflush(stderr);
        std::_Exit(70);
    }
    task.get();
}

bool IsType(const SipEventRecord& r, int type) { return r.Type == type; }
bool IsState(const SipEventRecord& r, const char* state) {
    return r.Type == pjsip_vr::SipEventCallState && EventWindow::Text(r) == state;
}

// The states a running library is shut down from.
enum class From { Idle, Registering, Registered, Calling, Ringing, InCallWithMedia };

struct Case {
    const char* name;
    From from;
    int cycles;
};

class SipLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
        std::shared_ptr<ua::WavWriter> w;
        ASSERT_EQ(ua::WavWriter::Create(wav, 8000, &w), ua::kSuccess);
        std::vector<std::int16_t> tone(8000 * 3);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 16 < 8) ? 4000 : -4000);
        for (size_t i = 0; i < tone.size(); i += 160) w->PutFrame(&tone[i], 160);
        w->Close();
    }
    void TearDown() override { PjsipShutdown(); }

    // Brings a started library into `from`; false (with a failure) when the
    // state was not reached.
    bool Reach(From from, int sipPort) {
        std::int32_t acc = -1;
        size_t mark = win.events.size();
        switch (from) {
        case From::Idle:
            return true;
        case From::Registering:
            // Nobody listens there: the REGISTER goes unanswered or refused.
            EXPECT_EQ(PjsipRegister(("127.0.0.1:" + std::to_string(sipt::FreePort())).c_str(), "me", "pw", &acc), 0);
            return acc >= 0;
        case From::Registered:
            EXPECT_EQ(PjsipRegister(registrar.server().c_str(), "me", "pw", &acc), 0);
            return win.WaitEvent([](auto& r) { return IsType(r, pjsip_vr::SipEventRegState) && r.Code == 200; },
                                 5000, mark) >= 0;
        case From::Calling:
            EXPECT_EQ(PjsipRegister(registrar.server().c_str(), "me", "", &acc), 0);
            EXPECT_EQ(PjsipMakeCall(acc, ("sip:nobody@" + registrar.server()).c_str()), 0);
            return win.WaitEvent([](auto& r) { return IsState(r, "CALLING"); }, 5000, mark) >= 0;
        case From::Ringing:
        case From::InCallWithMedia: {
            // A call to this library itself: the same account rings.
            EXPECT_EQ(PjsipRegister(registrar.server().c_str(), "me", "", &acc), 0);
            EXPECT_EQ(PjsipMakeCall(acc, ("sip:me@127.0.0.1:" + std::to_string(sipPort)).c_str()), 0);
            int in = win.WaitEvent([](auto& r) { return IsType(r, pjsip_vr::SipEventIncomingCall); }, 5000, mark);
            if (in < 0) return false;
            if (from == From::Ringing) return true;
            EXPECT_EQ(PjsipAnswer(acc, win.events[in].CallId, 200), 0);
            if (win.WaitEvent([](auto& r) { return IsType(r, pjsip_vr::SipEventMediaState) && r.Code == 1; }, 5000,
                              mark) < 0)
                return false;
            EXPECT_EQ(PjsipStartPlay(wav.c_str()), 0);
            EXPECT_EQ(PjsipStartRecord(dir.file("one.wav").c_str()), 0);
            EXPECT_EQ(PjsipStartAllRecord(dir.file("all.wav").c_str()), 0);
            win.Wait([] { return false; }, 100);  // a few media frames
            return true;
        }
        }
        return false;
    }

    // Start, reach the state, shut down: `cycles` times; shutdown is bounded.
    void Cycle(const Case& c) {
        for (int i = 0; i < c.cycles; ++i) {
            SCOPED_TRACE(i);
            int port = sipt::FreePort();
            size_t mark = win.events.size();
            ASSERT_EQ(sipt::InitOnFreshPortWhenTaken(port, [&](int p) { return PjsipInit(win.hwnd(), p, 0, -1, i % 2 ? -1 : 0); }, PjsipShutdown), 0);
            ASSERT_GE(win.WaitEvent([](auto& r) { return IsType(r, pjsip_vr::SipEventInitialized); }, 5000, mark), 0);
            ASSERT_TRUE(Reach(c.from, port));
            auto t0 = steady_clock::now();
            Bounded("PjsipShutdown", 10000, [] { EXPECT_EQ(PjsipShutdown(), 0); });
            EXPECT_LT(steady_clock::now() - t0, milliseconds(3000));
            // Nothing is posted after the shutdown returned.
            win.Wait([] { return false; }, 0);
            size_t after = win.events.size();
            win.Wait([] { return false; }, 50);
            EXPECT_EQ(win.events.size(), after);
        }
    }

    sipt::TempDir dir;
    std::string wav = dir.file("tone.wav");
    EventWindow win;
    // Accepts every REGISTER; an INVITE to it stays unanswered.
    sipt::ScriptedRegistrar registrar;
};

TEST_F(SipLifecycle, ShutsDownFromEveryStateInBoundedTime) {
    // The level functions the form's timers call run all the while.
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::thread levels([&] {
        while (!stop) {
            std::int32_t mic = 0, spk = 0;
            PjsipGetSignalLevel(&mic, &spk);
            PjsipConnectMic(0);
            PjsipSetMicLevel(128);
            ++calls;
        }
    });
    for (const Case& c : {Case{"idle", From::Idle, 12}, Case{"registering", From::Registering, 2},
                          Case{"registered", From::Registered, 3}, Case{"calling", From::Calling, 2},
                          Case{"ringing", From::Ringing, 3}, Case{"in a call with media", From::InCallWithMedia, 3}}) {
        SCOPED_TRACE(c.name);
        Cycle(c);
        if (HasFatalFailure()) break;
    }
    stop = true;
    levels.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_GT(registrar.registers(), 0);
}

// Ends the process after a pause, after the library's objects would have
// been destroyed: registered before the library starts, so it runs last.
void PauseAtExit() { std::this_thread::sleep_for(milliseconds(120)); }

TEST(SipLifecycleExit, TheProcessEndsCleanlyWhileTheLibraryRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sipt::TempDir dir;
    EXPECT_EXIT(
        {
            setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
            std::atexit(PauseAtExit);
            EventWindow win;
            if (sipt::InitOnAFreePort([&](int p) { return PjsipInit(win.hwnd(), p, 0, -1, 0); }, PjsipShutdown) != 0) std::_Exit(2);
            std::int32_t acc = -1;
            PjsipRegister("127.0.0.1:9", "me", "pw", &acc);
            PjsipConnectSpk(-1);
            PjsipStartRecord(dir.file("exit.wav").c_str());
            std::exit(0);  // no shutdown: the media clock and the SIP loop still run
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
