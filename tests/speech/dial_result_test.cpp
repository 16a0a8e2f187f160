/*
 * Checks how a recognised dial label becomes an ordered series of steps for the call. Recorder
 * fills a FormPart with callbacks that append to one list, so a case compares the order of the
 * steps as well as their content. Each case then goes through a first label, a second one in the
 * same call, and a new call begun by LineReady.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "service/speech/dial_result.h"

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// The callbacks capture this, so a Recorder has to stay where it was built: a copy's callbacks
// would go on writing to the first object's steps.
struct Recorder {
    QStringList steps;
    DialResult::FormPart form;
    Recorder(bool fast, bool ringback) {
        form.fastHangoffBaseOnDAR = fast;
        form.ringbackDetected = ringback;
        form.showMsg = [this](const QString& t, bool show) { steps << QString("msg:%1:%2").arg(t).arg(show); };
        form.notifyDialResult = [this](const QString& l) { steps << "notify:" + l; };
        form.stopDialRecord = [this] { steps << "stopRecord"; };
        form.hangup = [this] { steps << "hangup"; };
    }
};

TEST(DialResultReaction, ALabelIsReportedOnceWithItsSteps) {
    struct Case { const char* text; bool fast; bool ringback; QStringList steps; } cases[] = {
        {"da:busy", false, true,
         {u("msg:检测识别出被叫号码状态为:busy-refuse:1"), "notify:busy-refuse", "stopRecord"}},
        {"da:busy", false, false, {u("msg:检测识别出被叫号码状态为:busy:1"), "notify:busy", "stopRecord"}},
        {"da:empty", true, true,
         {u("msg:检测识别出被叫号码状态为:empty:1"), "notify:empty", "stopRecord",
          u("msg:检测到被叫号码状态异常:empty, 主动挂断!:1"), "hangup"}},
        {"", false, false, {"notify:", "stopRecord"}},
    };
    for (const Case& c : cases) {
        Recorder r(c.fast, c.ringback);
        EXPECT_TRUE(DialResult::OnDialResultDetected(r.form, u(c.text)));
        EXPECT_EQ(r.steps, c.steps) << c.text;
        // A second label in the same call is shown but reports nothing.
        r.steps.clear();
        // With fast hangoff on, as in the empty case, this later label still asks for no second
        // hangup.
        EXPECT_FALSE(DialResult::OnDialResultDetected(r.form, "da:shutdown"));
        EXPECT_EQ(r.steps, QStringList{u("msg:检测识别出被叫号码状态为:shutdown:1")});
        // The next call reports its own.
        DialResult::LineReady(r.form);
        r.steps.clear();
        EXPECT_TRUE(DialResult::OnDialResultDetected(r.form, "da:busy"));
        EXPECT_EQ(r.steps.value(1), "notify:busy");  // the ringback was of the last call
    }
}

}  // namespace
