// The programs' loop: pumping waits end on their stop condition or their
// time, and posted messages run in the order they were posted, from the
// loop's own thread as from any other.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <chrono>
#include <functional>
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

// A pump serves the messages posted and the events posted to Qt (from
// other threads too) however soon it follows the last one. The watched
// source, a timer come due and another descriptor are served by pumping on,
// without waiting for the loop.
TEST_F(QtLoopTest, EveryPumpServesPostsAndQtEventsAndPumpingOnServesTheRest) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    loop.WatchReadiness(fd, [this, fd] {
        std::uint64_t v = 0;
        if (::read(fd, &v, sizeof v) != sizeof v) return 0;
        plat::PostMessage(win, kMsg, 100 + v);
        return 1;
    });
    auto pumpUntil = [this](const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) loop.PumpOnce();
        return done();
    };
    QObject receiver;
    for (std::uint64_t round = 1; round <= 3; ++round) {
        loop.PumpOnce();
        ran.clear();
        bool qtEvent = false;
        std::thread([&] { QMetaObject::invokeMethod(&receiver, [&] { qtEvent = true; }, Qt::QueuedConnection); })
            .join();
        plat::PostMessage(win, kMsg, round);
        ASSERT_EQ(::write(fd, &round, sizeof round), static_cast<ssize_t>(sizeof round));
        loop.PumpOnce();
        ASSERT_FALSE(ran.empty()) << "round " << round;
        EXPECT_EQ(ran.front(), round) << "round " << round;
        EXPECT_TRUE(qtEvent) << "round " << round;
        EXPECT_TRUE(pumpUntil([&] { return ran.size() == 2; })) << "round " << round;
        EXPECT_EQ(ran, (std::vector<plat::WPARAM>{round, 100 + round})) << "round " << round;
    }
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    EXPECT_TRUE(pumpUntil([&] { return fired; }));
    loop.WatchReadiness(-1, {});
    ::close(fd);
}

// Messages come before timers, as in a Windows message loop: what a message's
// procedure posts runs next, before a timer that came due meanwhile.
TEST_F(QtLoopTest, AMessagePostedByAMessageRunsBeforeATimerDueMeanwhile) {
    std::vector<std::string> seen;
    plat::HWND first = plat::CreateMessageWindow([&](const plat::Msg& m) -> plat::LRESULT {
        seen.push_back("message " + std::to_string(m.wParam));
        if (m.wParam == 1) {
            QTimer::singleShot(0, [&] { seen.push_back("timer"); });
            plat::PostMessage(m.hwnd, kMsg, 2);
        }
        return 0;
    });
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (seen.size() >= 3) QCoreApplication::quit();
    });
    check.start(1);
    QTimer::singleShot(30000, [] { QCoreApplication::quit(); });
    QTimer::singleShot(0, [&] { plat::PostMessage(first, kMsg, 1); });
    app.exec();
    EXPECT_EQ(seen, (std::vector<std::string>{"message 1", "message 2", "timer"}));
    plat::DestroyWindow(first);
}

}  // namespace
