// The order of the state reports when the Offhook action's own pumping waits
// take long (a busy machine): whatever runs inside them, the clients get the
// states in the order the line went through them, and the last report is the
// state the line is in.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "platform/core/winmsg.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/modpjsip.h"
#include "service/telephony/qnv_sdk.h"
#include "tests/sip_service/fake_pjsip.h"
#include "tests/sip_service/sip_test_util.h"
#include "tests/telephony/box_form_fixture.h"

namespace {

// The loop the program sees, around the test's virtual-time loop: while
// `pumpMs` is set, every pump of the program takes that long (its timers run
// at their times inside it). Pumps inside such a pump are quick, so the
// handlers a slow pump runs do not multiply its time.
class SlowPumps : public plat::EventLoop {
public:
    explicit SlowPumps(plat::VirtualLoop& inner) : inner_(inner) {}
    std::uint32_t pumpMs = 0;

    std::uint32_t Tick() override { return inner_.Tick(); }
    plat::LocalTime Now() override { return inner_.Now(); }
    int AddTimer(std::uint32_t ms, std::function<void()> fn) override { return inner_.AddTimer(ms, std::move(fn)); }
    void RemoveTimer(int id) override { inner_.RemoveTimer(id); }
    void Wake() override {}
    void PumpOnce() override {
        if (pumpMs == 0 || inSlowPump_) {
            inner_.PumpOnce();
            return;
        }
        inSlowPump_ = true;
        inner_.Advance(pumpMs);
        inSlowPump_ = false;
    }
    void Wait(std::uint32_t ms, const std::function<bool()>& stop) override {
        const std::uint32_t start = inner_.Tick();
        for (;;) {
            PumpOnce();
            if (stop && stop()) return;
            if (inner_.Tick() - start > ms) return;
            inner_.Advance(1);
        }
    }

private:
    plat::VirtualLoop& inner_;
    bool inSlowPump_ = false;
};

// Runs `fn` once, `ms` from now.
void Once(plat::VirtualLoop& loop, std::uint32_t ms, std::function<void()> fn) {
    auto id = std::make_shared<int>(0);
    *id = loop.AddTimer(ms, [&loop, id, fn = std::move(fn)] {
        loop.RemoveTimer(*id);
        fn();
    });
}

// The states of the onCallStateChange reports among `notices`, in order.
std::vector<int> ReportedStates(const QStringList& notices) {
    static const QRegularExpression re(R"re("route":"onCallStateChange".*"state":(\d+))re");
    std::vector<int> out;
    for (const QString& n : notices)
        if (auto m = re.match(n); m.hasMatch()) out.push_back(m.captured(1).toInt());
    return out;
}

std::string Text(const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += std::to_string(x) + " ";
    return s;
}

constexpr std::uint32_t kBusyPump = 60;  // longer than the report's 50 ms deferral

// ---- the voice box -----------------------------------------------------------------------

class BoxStateOrder : public BoxFormTest {
protected:
    BoxStateOrder() : BoxFormTest(false) {}
    SlowPumps slow{loop};
    plat::EventLoop& TestLoop() override { return slow; }
    void SetUp() override {
        BoxFormTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_GT(QnvSdk::QNV_OpenDevice(0, 0, QString()), 0);
        MMain::DeviceKind = 1;
        form->SetState(2, "0");
        loop.Advance(100);
    }
};

TEST_F(BoxStateOrder, OffhookActionsThatWaitLongReportTheStatesInTheirOrder) {
    struct Row {
        const char* what;
        bool afterRing;               // DoAnwserCall; else DoCall
        bool lineResetDuringTheDial;  // the box resets the line inside the dial's pumps
        std::vector<int> reports;     // from the offHook on
        int finalState;
    } rows[] = {
        {"answered after a ring", true, false, {4, 8}, 8},
        {"dialling, the line reset meanwhile", false, true, {4, 2}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.afterRing) {
            form->SetState(6, "");
            form->SetCallerNumber("13800000000");
        } else {
            form->mOutgoingNumber = "10086";
        }
        loop.Advance(100);
        if (row.lineResetDuringTheDial)
            Once(loop, 10, [this] { form->ProcEvent(0, EventRecord(0, 2, 2, "")); });
        const int before = static_cast<int>(reports().size());
        slow.pumpMs = kBusyPump;
        if (row.afterRing)
            form->DoOffhook();  // the client's offHook
        else
            form->SetState(4, "-1");  // the handset lifted
        slow.pumpMs = 0;
        loop.Advance(200);
        EXPECT_EQ(Text(ReportedStates(reports().mid(before))), Text(row.reports));
        EXPECT_EQ(form->mState, row.finalState);
        form->DoHangup(false, false);
        form->DoSetReady();
        loop.Advance(2000);
        ASSERT_EQ(form->mState, 2);
    }
}

// ---- the SIP soft-phone --------------------------------------------------------------------

class SipStateOrder : public siptest::FormTest {
protected:
    SlowPumps slow{loop};
    void SetUp() override {
        FormTest::SetUp();
        fakesip::Reset();
        cPjsip::SetApiForTests(fakesip::Table());
        plat::SetLoop(&slow);
        form = std::make_unique<FServer>();
        form->Load();
        MMain::localSipMode = false;
        form->mSipServer = "127.0.0.1:5070";
        form->mSipUserName = "1001";
        form->mSipPassword = "pw";
        ASSERT_TRUE(form->InitDevicePjsip());
        siptest::Post(form->hWnd(), 0, 9, 0, 200, "OK");  // registered: Ready
        loop.Advance(100);
        ASSERT_EQ(form->mState, 2);
    }
    void TearDown() override {
        FormTest::TearDown();
        cPjsip::SetApiForTests(nullptr);
    }
};

TEST_F(SipStateOrder, AnsweringWithTheOffhookButtonWhileTheRingIsReported) {
    form->mSipCallId = 4;
    form->SetState(6, "-1");
    form->SetCallerNumber("13800138000");
    loop.Advance(100);
    const int before = static_cast<int>(notices().size());
    slow.pumpMs = kBusyPump;
    form->SetState(4, "-1");  // after the ring: answers
    slow.pumpMs = 0;
    loop.Advance(200);
    EXPECT_EQ(Text(ReportedStates(notices().mid(before))), Text({4, 8}));
    EXPECT_EQ(form->mState, 8);
}

}  // namespace
