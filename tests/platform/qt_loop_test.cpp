// The programs' loop: pumping waits end on their stop condition or their
// time, and posted messages run in the order they were posted, from the
// loop's own thread as from any other.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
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

}  // namespace
