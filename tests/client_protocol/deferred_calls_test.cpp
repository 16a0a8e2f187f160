#include <gtest/gtest.h>

#include "platform/core/winmsg.h"
#include "service/client_server/deferred_calls.h"

namespace {

class Deferred : public ::testing::Test {
protected:
    plat::VirtualLoop loop;
    QStringList calls;
    std::unique_ptr<DeferredCalls> d;
    void SetUp() override {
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
        h.showMsg = [this](const QString& m, bool) { calls << "msg " + m; };
        d = std::make_unique<DeferredCalls>(h);
    }
    void TearDown() override {
        d.reset();
        plat::SetLoop(nullptr);
    }
};

TEST_F(Deferred, TwoPlayRequestsBeforeTheFirstFiredPlayOnlyTheSecond) {
    d->DeferPlay("/a.wav", true, false);
    d->DeferPlay("/b|--|c.wav", false, true);  // the separator inside a name shifts nothing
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
    EXPECT_EQ(calls, QStringList{"Notify 8  @" + QString::number(t0 + 70)});
}

TEST_F(Deferred, MembersAreLoadedPerNameAndFireOnce) {
    d->DeferCallTo("10086");
    d->DeferPausePlay();
    d->DeferCallTo("10010");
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
    loop.Advance(2);
    EXPECT_EQ(calls.mid(2), (QStringList{"Click 4", "Resume"}));
}

TEST_F(Deferred, UnknownNameShowsTheConfigurationMessage) {
    d->DeferCall("NoSuchCall", {rt::Value(1)}, 1);
    loop.Advance(2);
    EXPECT_EQ(calls, QStringList{QString::fromUtf8("msg 延后调用配置错误")});
}

TEST_F(Deferred, CancelDropsThePendingCall) {
    d->DeferNotifyState(3, "-1");
    d->Cancel("NotifyState");
    loop.Advance(100);
    EXPECT_TRUE(calls.isEmpty());
}

}  // namespace
