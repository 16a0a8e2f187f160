/*
 * These tests cover the window, timer and message layer on a VirtualLoop, whose clock moves only
 * when a test advances it or waits, so due times can be checked to the millisecond. Posted
 * messages lie in a queue until the loop pumps, while sent ones run at once through the chain of
 * hooks down to the window's own procedure. Local time is checked both on the virtual clock and as
 * plain conversion to and from epoch milliseconds.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/core/local_time.h"
#include "platform/core/winmsg.h"

using namespace plat;

namespace {

class CoreTest : public ::testing::Test {
protected:
    VirtualLoop loop;
    void SetUp() override { SetLoop(&loop); }
    // The loop is a member of the fixture, so it is taken out of use before it is destroyed.
    void TearDown() override { SetLoop(nullptr); }
};

TEST_F(CoreTest, TimersRunAtTheirDueTimesInOrder) {
    std::vector<std::pair<std::uint32_t, int>> fired;
    std::uint32_t t0 = loop.Tick();
    int a = loop.AddTimer(50, [&] { fired.push_back({loop.Tick() - t0, 50}); });
    loop.AddTimer(120, [&] { fired.push_back({loop.Tick() - t0, 120}); });
    loop.Advance(160);
    // Timers repeat: the 50 ms one is due at 50, 100 and 150, the other at 120. The next due
    // times, 200 and 240, lie beyond 160.
    std::vector<std::pair<std::uint32_t, int>> want{{50, 50}, {100, 50}, {120, 120}, {150, 50}};
    EXPECT_EQ(fired, want);
    loop.RemoveTimer(a);
    fired.clear();
    loop.Advance(100);
    // The clock runs from 160 to 260. Only the second timer is left, due at 2 * 120 = 240.
    EXPECT_EQ(fired, (std::vector<std::pair<std::uint32_t, int>>{{240, 120}}));
}

TEST_F(CoreTest, TimerThatRemovesItselfRunsOnce) {
    int n = 0, id = 0;
    // id is captured by reference because AddTimer returns it only after the lambda has been made.
    id = loop.AddTimer(1, [&] { ++n; loop.RemoveTimer(id); });
    loop.Advance(10);
    EXPECT_EQ(n, 1);
}

TEST_F(CoreTest, WindowTimerSendsWmTimerThroughTheChain) {
    std::vector<WPARAM> ids;
    HWND w = CreateMessageWindow([&](const Msg& m) -> LRESULT {
        if (m.message == WM_TIMER) ids.push_back(m.wParam);
        return 0;
    });
    SetTimer(w, 7, 500);
    loop.Advance(1000);
    KillTimer(w, 7);
    loop.Advance(1000);
    // Due at 500 and at 1000: a timer due exactly at the end of an advance still runs. After
    // KillTimer nothing more comes.
    EXPECT_EQ(ids, (std::vector<WPARAM>{7, 7}));
    DestroyWindow(w);
}

TEST_F(CoreTest, PumpingWaitServesMessagesAndEndsAfterItsTime) {
    int got = 0;
    HWND w = CreateMessageWindow([&](const Msg& m) -> LRESULT { got += static_cast<int>(m.wParam); return 0; });
    loop.AddTimer(10, [&] { PostMessage(w, WM_USER, 1); });
    std::uint32_t t0 = loop.Tick();
    WaitMs(100);
    std::uint32_t waited = loop.Tick() - t0;
    EXPECT_EQ(waited, 101u);  // more than 100 ms, as the wait's rule says
    // The timer posts at 10, 20 and so on up to 100, and the wait delivers each of these messages
    // while it runs.
    EXPECT_EQ(got, 10);
    int stopAt = 0;
    // The second argument can end a wait early. Its fifth call returns true after 4 ms, moving the
    // clock from 101 to 105.
    WaitMs(1000, [&] { return ++stopAt == 5; });
    EXPECT_EQ(loop.Tick() - t0, 105u);
    DestroyWindow(w);
}

TEST_F(CoreTest, MessagePostedFromAnotherThreadArrivesWithItsRecord) {
    Record seen;
    std::uint32_t seenMsg = 0;
    HWND w = CreateMessageWindow([&](const Msg& m) -> LRESULT {
        seenMsg = m.message;
        seen = m.record;
        return 0;
    });
    std::thread t([w] {
        Record r(652, 0);
        r[2] = 3;
        // The last byte is marked as well, to show that the record arrives in its full length.
        r[651] = 0xEE;
        EXPECT_TRUE(PostMessage(w, 3024, 1, 2, std::move(r)));
    });
    t.join();
    // The thread has been joined, so the message is already posted and is merely waiting in the
    // queue.
    EXPECT_EQ(seenMsg, 0u);  // nothing runs until the loop pumps
    DoEvents();
    EXPECT_EQ(seenMsg, 3024u);
    ASSERT_EQ(seen.size(), 652u);
    EXPECT_EQ(seen[2], 3);
    EXPECT_EQ(seen[651], 0xEE);
    DestroyWindow(w);
    EXPECT_FALSE(PostMessage(w, 1, 0, 0));
}

TEST_F(CoreTest, StaleMessagesOfADestroyedWindowAreDropped) {
    int got = 0;
    HWND w = CreateMessageWindow([&](const Msg&) -> LRESULT { return ++got; });
    PostMessage(w, WM_USER);
    DestroyWindow(w);
    DoEvents();
    EXPECT_EQ(got, 0);
}

TEST_F(CoreTest, HookChainKeepsLaterHooksWhenAnEarlierOneIsRemoved) {
    std::string order;
    HWND w = CreateMessageWindow([&](const Msg&) -> LRESULT { order += "base;"; return 1; });
    // Declared first because each lambda reads its own hook's previous by reference when a message
    // comes, which is after the assignment.
    Hook a, b, c;
    a = InstallWndProc(w, [&](const Msg& m) -> LRESULT { order += "a;"; return a.previous(m); });
    b = InstallWndProc(w, [&](const Msg& m) -> LRESULT { order += "b;"; return b.previous(m); });
    c = InstallWndProc(w, [&](const Msg& m) -> LRESULT {
        order += "c;";
        if (m.message == 99) return 42;  // handled here
        return c.previous(m);
    });
    EXPECT_EQ(SendMessage(w, 1), 1);
    // The hook installed last runs first, and the window's own procedure comes at the end.
    EXPECT_EQ(order, "c;b;a;base;");
    order.clear();
    EXPECT_EQ(SendMessage(w, 99), 42);
    EXPECT_EQ(order, "c;");

    EXPECT_TRUE(RemoveWndProc(w, a.token));
    order.clear();
    SendMessage(w, 1);
    // b was installed on top of a, yet its previous now leads past the removed hook straight to
    // the window.
    EXPECT_EQ(order, "c;b;base;");

    // A hook removed while its own call runs still reaches what lay below it.
    order.clear();
    Hook d;
    d = InstallWndProc(w, [&](const Msg& m) -> LRESULT {
        order += "d;";
        // From here on d is out of the chain for later messages, but its previous must stay
        // callable until this call is over.
        RemoveWndProc(w, d.token);
        return d.previous(m);
    });
    SendMessage(w, 1);
    EXPECT_EQ(order, "d;c;b;base;");
    order.clear();
    SendMessage(w, 1);
    EXPECT_EQ(order, "c;b;base;");
    EXPECT_FALSE(RemoveWndProc(w, d.token));
    DestroyWindow(w);
}

TEST_F(CoreTest, PropertiesArePerWindow) {
    HWND a = CreateMessageWindow(), b = CreateMessageWindow();
    SetProp(a, "WqTracer_TRACEWIN", 1);
    EXPECT_EQ(GetProp(a, "WqTracer_TRACEWIN"), 1);
    EXPECT_EQ(GetProp(b, "WqTracer_TRACEWIN"), 0);
    // Removing a property returns the value it had. An absent one reads as 0, and so does any
    // property of a destroyed window.
    EXPECT_EQ(RemoveProp(a, "WqTracer_TRACEWIN"), 1);
    EXPECT_EQ(GetProp(a, "WqTracer_TRACEWIN"), 0);
    DestroyWindow(a);
    DestroyWindow(b);
    EXPECT_EQ(GetProp(a, "x"), 0);
}

TEST_F(CoreTest, LocalClockFollowsVirtualTimeAcrossMidnight) {
    loop.SetLocalTime({2018, 11, 7, 23, 59, 59, 900});
    loop.Advance(100);
    LocalTime t = Now();
    EXPECT_EQ(t.year, 2018);
    EXPECT_EQ(t.month, 11);
    EXPECT_EQ(t.day, 8);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.millisecond, 0);
}

TEST(LocalTime, RoundTripsThroughEpochMs) {
    // The cases include a leap day and a time before 1970. There, -1 ms must round down to the
    // last millisecond of 31 December and not towards zero.
    struct Case { LocalTime t; std::int64_t ms; } cases[] = {
        {{1970, 1, 1, 0, 0, 0, 0}, 0},
        {{2000, 2, 29, 12, 0, 0, 5}, 951825600005},
        {{1969, 12, 31, 23, 59, 59, 999}, -1},
        {{2038, 1, 19, 3, 14, 7, 0}, 2147483647000},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ToEpochMs(c.t), c.ms);
        LocalTime back = FromEpochMs(c.ms);
        EXPECT_EQ(ToEpochMs(back), c.ms);
        EXPECT_EQ(back.day, c.t.day);
    }
}

TEST_F(CoreTest, TickWrapsAt32Bits) {
    loop.SetTick(0xFFFFFFF0u);
    loop.Advance(0x20);
    // 0xFFFFFFF0 + 0x20 passes 2^32 and leaves 0x10. Unsigned differences such as Tick() - t0 stay
    // right across the wrap.
    EXPECT_EQ(loop.Tick(), 0x10u);
}

}  // namespace
