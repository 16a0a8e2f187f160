/*
 * Exercises calls that are put off by name and run later from the message loop. A virtual loop
 * supplies the time, so the tests move the clock by exact ticks and never wait. Each name has at
 * most one pending call: deferring it again replaces the arguments and restarts the wait, while
 * other names are left alone. Handlers write down what ran and when.
 */
#include <gtest/gtest.h>

#include "platform/core/winmsg.h"
#include "service/client_server/deferred_calls.h"

namespace {

class Deferred : public ::testing::Test {
protected:
    plat::VirtualLoop loop;
    QStringList calls;
    std::vector<std::uint32_t> firedAt;  // the tick of every handler's call
    std::unique_ptr<DeferredCalls> d;
    void SetUp() override {
        // Set before the DeferredCalls object is created and removed only after it is destroyed,
        // so that the object has a loop for its whole life.
        plat::SetLoop(&loop);
        DeferredCalls::Handlers h;
        h.CallTo = [this](const QString& n) { calls << "CallTo " + n + " @" + QString::number(loop.Tick()); };
        h.DoPlay = [this](const QString& f, bool on, bool ov) {
            calls << QString("DoPlay %1 %2 %3").arg(f).arg(on).arg(ov);
        };
        h.optDeviceOpts_Click = [this](std::int16_t o) { calls << "Click " + QString::number(o); };
        h.DoPausePlay = [this] { calls << "Pause"; };
        h.DoResumePlay = [this] { calls << "Resume"; };
        h.NotifyState = [this](std::int32_t s, const QString& t) {
            calls << "Notify " + QString::number(s) + " " + t + " @" + QString::number(loop.Tick());
        };
        h.showMsg = [this](const QString& m, bool show) { calls << (show ? "msg " : "unshown msg ") + m; };
        // Wraps a handler so that the current tick is stored before it runs. The handler is
        // captured by copy, which is what makes the assignments below work: h.CallTo is replaced
        // by a wrapper around its former self and does not call itself. showMsg is not wrapped, so
        // messages leave no tick.
        auto stamped = [this](auto fn) {
            return [this, fn](auto... a) {
                firedAt.push_back(loop.Tick());
                fn(a...);
            };
        };
        h.CallTo = stamped(h.CallTo);
        h.DoPlay = stamped(h.DoPlay);
        h.optDeviceOpts_Click = stamped(h.optDeviceOpts_Click);
        h.DoPausePlay = stamped(h.DoPausePlay);
        h.DoResumePlay = stamped(h.DoResumePlay);
        h.NotifyState = stamped(h.NotifyState);
        d = std::make_unique<DeferredCalls>(h);
    }
    void TearDown() override {
        // Destroyed by hand while the loop is still set; the automatic destruction of members
        // would come only after TearDown has taken the loop away.
        d.reset();
        plat::SetLoop(nullptr);
    }
};

TEST_F(Deferred, TwoPlayRequestsBeforeTheFirstFiredPlayOnlyTheSecond) {
    d->DeferPlay("/a.wav", true, false);
    d->DeferPlay("/b|--|c.wav", false, true);  // the separator inside a name shifts nothing
    // The tag already holds only the second request. Flags are written as True and False in the
    // tag but reach the handler as real bools, which the recorder prints as 0 and 1.
    EXPECT_EQ(d->Tag("DoPlay"), "DoPlay|--|/b|--|c.wav|--|False|--|True");
    loop.Advance(5);
    EXPECT_EQ(calls, QStringList{"DoPlay /b|--|c.wav 0 1"});
}

TEST_F(Deferred, StateReportsWithin50msGiveOnlyTheLast) {
    std::uint32_t t0 = loop.Tick();
    d->DeferNotifyState(5, "-1");
    loop.Advance(20);
    d->DeferNotifyState(8, "");
    loop.Advance(100);
    // The first report would have been due at t0 + 50. The second, made at t0 + 20, starts the 50
    // ms again, so the only call comes at t0 + 70 with the second's values.
    EXPECT_EQ(calls, QStringList{"Notify 8  @" + QString::number(t0 + 70)});
}

TEST_F(Deferred, MembersAreLoadedPerNameAndFireOnce) {
    d->DeferCallTo("10086");
    d->DeferPausePlay();
    d->DeferCallTo("10010");
    // Numbers are given out in order of first use, starting at 1. The second DeferCallTo reuses
    // member 1 and does not take a third.
    EXPECT_EQ(d->MemberOf("CallTo"), 1);
    EXPECT_EQ(d->MemberOf("DoPausePlay"), 2);
    loop.Advance(10);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls.filter("CallTo 10010").size(), 1);  // only the latest number
    EXPECT_EQ(calls.filter("Pause").size(), 1);
    EXPECT_FALSE(d->Pending("CallTo"));
    loop.Advance(100);
    EXPECT_EQ(calls.size(), 2);
    d->DeferCheckDevice(4);
    d->DeferResumePlay();
    // CheckDevice arrives at the option click handler with its number. Both calls are due at the
    // same tick and run in the order in which they were deferred.
    loop.Advance(2);
    EXPECT_EQ(calls.mid(2), (QStringList{"Click 4", "Resume"}));
}

// Each wrapper's name, tag and wait: the request routes wait 1 ms, the state
// report 50 ms; nothing runs a tick before, the operation runs once at it.
TEST_F(Deferred, EachWrapperBuildsItsTagAndWaitsItsInterval) {
    struct Case {
        const char* name;
        std::function<void(DeferredCalls&)> defer;
        const char* tag;
        std::uint32_t interval;
        QString call;
    } cases[] = {
        {"CallTo", [](DeferredCalls& x) { x.DeferCallTo("10086"); }, "CallTo|--|10086", 1, "CallTo 10086"},
        {"DoPlay", [](DeferredCalls& x) { x.DeferPlay("/a.wav", true, false); }, "DoPlay|--|/a.wav|--|True|--|False", 1,
         "DoPlay /a.wav 1 0"},
        {"DoPausePlay", [](DeferredCalls& x) { x.DeferPausePlay(); }, "DoPausePlay", 1, "Pause"},
        {"DoResumePlay", [](DeferredCalls& x) { x.DeferResumePlay(); }, "DoResumePlay", 1, "Resume"},
        {"CheckDevice", [](DeferredCalls& x) { x.DeferCheckDevice(4); }, "CheckDevice|--|4", 1, "Click 4"},
        {"NotifyState", [](DeferredCalls& x) { x.DeferNotifyState(7, "ok"); }, "NotifyState|--|7|--|ok", 50,
         "Notify 7 ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        firedAt.clear();
        const std::uint32_t t0 = loop.Tick();
        c.defer(*d);
        EXPECT_EQ(d->Tag(c.name), c.tag);
        EXPECT_TRUE(d->Pending(c.name));
        // Goes to the last tick before the call is due, 49 for the state report. With an interval
        // of 1 there is no tick in between, so the clock is not moved.
        if (c.interval > 1) loop.Advance(c.interval - 1);
        EXPECT_TRUE(calls.isEmpty());
        loop.Advance(1);
        ASSERT_EQ(calls.size(), 1);
        // Only the beginning is compared, because CallTo and Notify add the tick to their text;
        // the exact tick is checked through firedAt.
        EXPECT_TRUE(calls[0].startsWith(c.call)) << calls[0].toStdString();
        EXPECT_EQ(firedAt, std::vector<std::uint32_t>{t0 + c.interval});
        EXPECT_FALSE(d->Pending(c.name));
        loop.Advance(200);
        EXPECT_EQ(calls.size(), 1);
    }
}

// Loading the member of a new name, or cancelling another name, leaves the
// pending calls of the others alone: a makeCall followed at once by a state
// report still dials.
TEST_F(Deferred, ANewNameKeepsTheOthersPending) {
    d->DeferCallTo("10086");
    d->Cancel("NotifyState");  // never used: cancels nothing
    d->DeferPlay("/a.wav", true, false);
    d->DeferNotifyState(3, "");
    d->Cancel("DoResumePlay");
    // Long enough for both waits, 1 ms and 50 ms, so any call that is missing afterwards was lost
    // and not merely late.
    loop.Advance(60);
    EXPECT_EQ(calls.filter("CallTo 10086").size(), 1);
    EXPECT_EQ(calls.filter("DoPlay /a.wav").size(), 1);
    EXPECT_EQ(calls.filter("Notify 3").size(), 1);
}

TEST_F(Deferred, UnknownNameShowsTheConfigurationMessage) {
    // An unknown name does not throw; the only result is one message, shown to the user, and no
    // handler runs.
    d->DeferCall("NoSuchCall", {rt::Value(1)}, 1);
    loop.Advance(2);
    EXPECT_EQ(calls, QStringList{QString::fromUtf8("msg 延后调用配置错误")});
}

TEST_F(Deferred, CancelDropsThePendingCall) {
    d->DeferNotifyState(3, "-1");
    d->Cancel("NotifyState");
    // Twice the wait of a state report, so an empty list means the call was dropped and not that
    // it is still to come.
    loop.Advance(100);
    EXPECT_TRUE(calls.isEmpty());
}

}  // namespace
