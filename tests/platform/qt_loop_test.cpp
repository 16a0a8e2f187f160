// The programs' loop: pumping waits end on their stop condition or their
// time, and posted messages run in the order they were posted, from the
// loop's own thread as from any other.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <string>
#include <thread>

#include "platform/core/qt_loop.h"
#include "platform/core/winmsg.h"
#include "tests/support/core_app.h"

namespace {

class QtLoopTest : public ::testing::Test {
protected:
    QCoreApplication& app = TestCoreApp();
    plat::QtLoop loop;
    std::vector<plat::WPARAM> ran;
    plat::HWND win = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
        if (m.message == kMsg) ran.push_back(m.wParam);
        return 0;
    });
    static constexpr std::uint32_t kMsg = 0x8001;
    ~QtLoopTest() override { plat::DestroyWindow(win); }
};

TEST_F(QtLoopTest, WaitEndsOnItsStopWhenAnotherThreadPosts) {
    std::thread poster([this] { plat::PostMessage(win, kMsg, 7); });
    std::uint32_t start = plat::GetTickCount();
    plat::WaitMs(30000, [this] { return !ran.empty(); });
    poster.join();
    ASSERT_EQ(ran, std::vector<plat::WPARAM>{7});
    EXPECT_LT(plat::GetTickCount() - start, 30000u);
}

TEST_F(QtLoopTest, WaitWithoutEventsEndsAfterItsTimeAndNestedWaitsKeepTheirOwn) {
    std::uint32_t start = plat::GetTickCount();
    plat::WaitMs(60);
    EXPECT_GT(plat::GetTickCount() - start, 60u);
    // A wait inside a handler run by another wait ends at its own time; the
    // outer one goes on until its stop.
    std::uint32_t innerStart = 0, innerEnded = 0;
    QTimer::singleShot(10, [&] {
        innerStart = plat::GetTickCount();
        plat::WaitMs(20);
        innerEnded = plat::GetTickCount();
    });
    plat::WaitMs(30000, [&] { return innerEnded != 0; });
    ASSERT_NE(innerEnded, 0u);
    EXPECT_GT(innerEnded - innerStart, 20u);
}

TEST_F(QtLoopTest, MessagesPostedOnTheLoopsThreadAndFromOthersRunInPostOrder) {
    // Only Qt's own loop runs here: each post must bring its own turn.
    auto runUntil = [this](std::size_t n) {
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (ran.size() >= n) QCoreApplication::quit();
        });
        check.start(1);
        QTimer::singleShot(30000, [] { QCoreApplication::quit(); });
        app.exec();
    };
    QTimer::singleShot(0, [this] { plat::PostMessage(win, kMsg, 1); });
    runUntil(1);
    ASSERT_EQ(ran, std::vector<plat::WPARAM>{1});
    QTimer::singleShot(0, [this] {
        plat::PostMessage(win, kMsg, 2);
        std::thread([this] { plat::PostMessage(win, kMsg, 3); }).join();
        plat::PostMessage(win, kMsg, 4);
    });
    runUntil(4);
    EXPECT_EQ(ran, (std::vector<plat::WPARAM>{1, 2, 3, 4}));
}

// Inside Qt's own loop a turn-end callback waits for the burst of messages
// posted in its turn and runs after them; a loop that never runs out of
// posted messages still runs it within a few turns.
TEST_F(QtLoopTest, TurnEndComesAfterTheMessagesWaitingAndAtTheLatestAFewTurnsLater) {
    std::vector<std::string> seen;
    auto runUntilSeen = [&](const std::string& last) {
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (!seen.empty() && seen.back() == last) QCoreApplication::quit();
        });
        check.start(1);
        QTimer::singleShot(30000, [] { QCoreApplication::quit(); });
        app.exec();
    };
    plat::HWND burst = plat::CreateMessageWindow([&](const plat::Msg& m) -> plat::LRESULT {
        seen.push_back("message " + std::to_string(m.wParam));
        if (m.wParam == 1) {
            loop.AtTurnEnd([&] { seen.push_back("end"); });
            for (plat::WPARAM n = 2; n <= 4; ++n) plat::PostMessage(m.hwnd, kMsg, n);
        }
        return 0;
    });
    QTimer::singleShot(0, [&] { plat::PostMessage(burst, kMsg, 1); });
    runUntilSeen("end");
    EXPECT_EQ(seen, (std::vector<std::string>{"message 1", "message 2", "message 3", "message 4", "end"}));

    // Every message posts the next one: there is always one waiting.
    int chained = 0, chainedAtEnd = -1;
    plat::HWND endless = plat::CreateMessageWindow([&](const plat::Msg& m) -> plat::LRESULT {
        ++chained;
        if (m.wParam == 0) loop.AtTurnEnd([&] { chainedAtEnd = chained; });
        if (chained < 100)
            plat::PostMessage(m.hwnd, kMsg, 1);
        else
            QCoreApplication::quit();
        return 0;
    });
    QTimer::singleShot(0, [&] { plat::PostMessage(endless, kMsg, 0); });
    QTimer::singleShot(30000, [] { QCoreApplication::quit(); });
    app.exec();
    ASSERT_EQ(chained, 100);
    ASSERT_GE(chainedAtEnd, 1) << "the callback never ran";
    EXPECT_LE(chainedAtEnd, plat::QtLoop::kMaxTurnsDeferred + 1) << "the callback waited too many turns";
    plat::DestroyWindow(burst);
    plat::DestroyWindow(endless);
}

// Outside a running event loop the outermost pump ends the turn as it
// returns (a nested one does not), and the loop's end runs what waits.
TEST_F(QtLoopTest, OutermostPumpAndTheLoopsEndRunTurnEndCallbacks) {
    std::vector<std::string> seen;
    plat::HWND nested = plat::CreateMessageWindow([&](const plat::Msg&) -> plat::LRESULT {
        loop.AtTurnEnd([&] { seen.push_back("end"); });
        loop.PumpOnce();
        seen.push_back("inner pump returned");
        return 0;
    });
    plat::PostMessage(nested, kMsg);
    loop.PumpOnce();
    EXPECT_EQ(seen, (std::vector<std::string>{"inner pump returned", "end"}));

    seen.clear();
    loop.AtTurnEnd([&] { seen.push_back("after the wait"); });
    plat::WaitMs(0);
    EXPECT_EQ(seen, std::vector<std::string>{"after the wait"});

    seen.clear();
    {
        plat::QtLoop other;
        other.AtTurnEnd([&] { seen.push_back("loop gone"); });
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(seen, std::vector<std::string>{"loop gone"});
    plat::SetLoop(&loop);
    plat::DestroyWindow(nested);
}

}  // namespace
