// The media clock on the null device keeps time over a call: on a virtual
// clock whose sleeps overrun (late ticks, stalls longer than the clock may
// catch up), the frames it runs or drops whole stay within 0.1 % of the time
// that passed, and it never runs more than a few missed ticks back to back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sip_library/ua/conf.h"
#include "sip_library/ua/media_dev.h"

namespace {

constexpr std::int64_t kMs = 1000000;

// Virtual time: a sleep returns at once, at its time plus what `late` says
// for the n-th sleep, until time reaches `endNs`: there the first sleep of
// a clock that has caught up (its deadline not yet passed) holds the clock
// until Release, so that what it counted is read at a moment when every
// frame of the time that passed has been run or dropped.
class VirtualTime : public ua::TimeSource {
public:
    VirtualTime(std::function<std::int64_t(unsigned long)> late, std::int64_t endNs)
        : late_(std::move(late)), end_(endNs) {}
    std::int64_t NowNs() override {
        std::lock_guard<std::mutex> lock(mu_);
        return now_;
    }
    void SleepUntilNs(std::int64_t at) override {
        std::unique_lock<std::mutex> lock(mu_);
        if (now_ >= end_ && at >= now_ && !released_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            return;
        }
        now_ = std::max(now_, at) + late_(++sleeps_);
    }
    // True once the clock is held at the end (within a minute).
    bool WaitForEnd() {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::function<std::int64_t(unsigned long)> late_;
    std::int64_t now_ = 0, end_;
    unsigned long sleeps_ = 0;
    bool held_ = false, released_ = false;
};

// A port that does its work every frame: the virtual time of each tick,
// and the frames dropped whole.
class TickProbe : public ua::Port {
public:
    explicit TickProbe(ua::TimeSource& t) : Port("probe"), time_(t) {}
    bool RunsUnlinked() const override { return true; }
    void PutFrame(const std::int16_t*, unsigned) override { at.push_back(time_.NowNs()); }
    void LoseFrame(unsigned) override { ++lost; }
    std::vector<std::int64_t> at;
    unsigned long lost = 0;

private:
    ua::TimeSource& time_;
};

TEST(MediaClockTime, SixtySecondsOfLateTicksKeepTheFrameCountWithinATenthOfAPercent) {
    struct Case {
        const char* what;
        std::function<std::int64_t(unsigned long)> late;
        bool drops;  // some ticks are too late to catch up
    };
    const std::vector<Case> cases = {
        {"every tick 5 ms late", [](unsigned long) { return 5 * kMs; }, false},
        {"every 50th tick 70 ms late", [](unsigned long n) { return n % 50 == 0 ? 70 * kMs : 0; }, false},
        {"every 100th tick 250 ms late", [](unsigned long n) { return n % 100 == 0 ? 250 * kMs : 0; }, true},
        {"every 7th tick 19 ms and every 300th 1 s late",
         [](unsigned long n) { return (n % 7 == 0 ? 19 * kMs : 0) + (n % 300 == 0 ? 1000 * kMs : 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto time = std::make_shared<VirtualTime>(c.late, 60000 * kMs);
        auto probe = std::make_shared<TickProbe>(*time);
        ua::Conf conf;
        ASSERT_GT(conf.Add(probe), 0);
        ua::MediaClock clock;
        clock.SetTimeSource(time);
        ASSERT_EQ(clock.Open(conf, true), ua::kSuccess);
        const bool ended = time->WaitForEnd();
        const double due = static_cast<double>(time->NowNs()) / (20 * kMs);
        const double frames = static_cast<double>(clock.Ticks() + clock.FramesDropped());
        const unsigned long ticks = clock.Ticks(), dropped = clock.FramesDropped();
        time->Release();
        clock.Close();
        ASSERT_TRUE(ended) << "the clock stopped";
        EXPECT_NEAR(frames, due, due * 0.001) << ticks << " ticks, " << dropped << " dropped";
        EXPECT_EQ(probe->lost, clock.FramesDropped()) << "the ports are told of every frame dropped";
        EXPECT_EQ(clock.FramesDropped() > 0, c.drops);
        // Missed ticks run back to back, but no more than a few at once.
        size_t run = 1, longest = 1;
        for (size_t i = 1; i < probe->at.size(); ++i) {
            run = probe->at[i] == probe->at[i - 1] ? run + 1 : 1;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, ua::MediaClock::kCatchUpFrames + 1);
    }
}


// Virtual time that stands still but for what the test sets: a sleep
// returns at once at its deadline.
class SetTime : public ua::TimeSource {
public:
    std::int64_t NowNs() override {
        std::lock_guard<std::mutex> lock(mu_);
        return now_;
    }
    void SleepUntilNs(std::int64_t at) override {
        std::lock_guard<std::mutex> lock(mu_);
        now_ = std::max(now_, at);
    }
    void Set(std::int64_t at) {
        std::lock_guard<std::mutex> lock(mu_);
        now_ = at;
    }

private:
    std::mutex mu_;
    std::int64_t now_ = 0;
};

bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// The clock sleeps while the bridge has no work; what wakes it gets its
// frame at once, and the time it slept is no time it missed: nothing is
// dropped, the frames run on from the moment it woke.
TEST(MediaClockTime, AClockWokenAfterASleepRunsFromTheWakeAndDropsNothing) {
    auto time = std::make_shared<SetTime>();
    ua::Conf conf;
    ua::MediaClock clock;
    clock.SetTimeSource(time);
    ASSERT_EQ(clock.Open(conf, true), ua::kSuccess);
    ASSERT_TRUE(WaitUntil([&] { return clock.Sleeps() >= 1; })) << "the clock never slept";
    const unsigned long asleep = clock.Ticks();
    time->Set(7000 * kMs);  // seven seconds asleep
    auto probe = std::make_shared<TickProbe>(*time);
    const int slot = conf.Add(probe);
    ASSERT_GT(slot, 0);
    ASSERT_TRUE(WaitUntil([&] { return clock.Ticks() >= asleep + 20; })) << "the clock did not wake";
    conf.Remove(slot);
    ASSERT_TRUE(WaitUntil([&] { return clock.Sleeps() >= 2; })) << "the clock ran on without work";
    clock.Close();
    EXPECT_EQ(clock.FramesDropped(), 0u);
    EXPECT_EQ(probe->lost, 0u);
    ASSERT_GE(probe->at.size(), 20u);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(probe->at[i], 7000 * kMs + static_cast<std::int64_t>(i) * 20 * kMs) << i;
}


// One tick 200 ms late: ten frames behind. The four last run at once, back
// to back after the late one; the six before them are dropped whole.
TEST(MediaClockTime, ATickTenFramesLateRunsFourMissedAndDropsSixWhole) {
    auto time = std::make_shared<VirtualTime>([](unsigned long n) { return n == 10 ? 200 * kMs : 0; }, 2000 * kMs);
    auto probe = std::make_shared<TickProbe>(*time);
    ua::Conf conf;
    ASSERT_GT(conf.Add(probe), 0);
    ua::MediaClock clock;
    clock.SetTimeSource(time);
    ASSERT_EQ(clock.Open(conf, true), ua::kSuccess);
    const bool ended = time->WaitForEnd();
    time->Release();
    clock.Close();
    ASSERT_TRUE(ended);
    EXPECT_EQ(clock.FramesDropped(), 6u);
    EXPECT_EQ(probe->lost, 6u);
    std::map<std::int64_t, int> perStamp;
    for (std::int64_t t : probe->at) ++perStamp[t];
    int most = 0;
    for (const auto& [t, n] : perStamp) most = std::max(most, n);
    EXPECT_EQ(most, 5);
}

}  // namespace
