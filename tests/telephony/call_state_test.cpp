// The call state machine on virtual time: state changes, the reports the
// clients get (traced by NotifyClient) and the voice-box calls they make.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include "platform/core/codec.h"
#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "platform/voicebox/driver.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/telephony/qnv_sdk.h"
#include "tests/telephony/box_form_fixture.h"

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// Adds an opened device to the loaded form. A test sets a state, moves virtual time with
// loop.Advance so that delayed reports go out, then compares reports() and boxCalls() with the
// texts it expects. The states are 0 Initializing, 1 NoRington, 2 Ready, 3 WaitOffHook, 4 Offhook,
// 5 Calling, 6 Ring and 8 Conversation; DeviceKind is 1 for the box and 4 for the soft-phone.
class CallState : public BoxFormTest {
protected:
    CallState() : BoxFormTest(true) {}  // beside the real SIP library
    void SetUp() override {
        BoxFormTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only; without this check
        // the device would be opened on a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_GT(QnvSdk::QNV_OpenDevice(0, 0, QString()), 0);
    }
    // Takes the recorded SDK calls and keeps the hook and general ones, in order. Taking them
    // empties the record, so a bare boxCalls() in a test drops what the preparation caused, and a
    // second call sees only what came after the first.
    QStringList boxCalls() {
        QStringList out;
        for (const vbox::SdkCall& c : box->TakeCalls())
            if (c.text.rfind("QNV_SetDevCtrl", 0) == 0 || c.text.rfind("QNV_General", 0) == 0)
                out << QString::fromStdString(c.text);
        return out;
    }
    // Builds a report as NotifyClient traces it. The comparison is one of plain text, so the order
    // of the keys and the spaces after the commas count.
    static QString state(int s, const QString& number) {
        return QString(R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":%1, "number":"%2"}})")
            .arg(s)
            .arg(number);
    }
};

// The first change is still waiting to be reported when the second comes 20 ms later, so the
// client hears of state 8 alone, while mLastState still records that 5 came before it.
TEST_F(CallState, ChangesWithin50msReportOnlyTheLater) {
    form->mOutgoingNumber = "10086";
    form->SetState(5, "-1");
    loop.Advance(20);
    form->SetState(8, "");
    loop.Advance(100);
    EXPECT_EQ(reports(), QStringList{state(8, "10086")});
    EXPECT_EQ(form->mLastState, 5);
    EXPECT_EQ(form->mState, 8);
}

// The number arrives after SetState(6) but before the delayed report goes out, so the Ring report
// already carries it. Going to Ready clears mIncomingNumber, which is why the second report's
// number is empty although the window still shows the missed call's.
TEST_F(CallState, ReadyAfterAMissedCallShowsItAndReportsAnEmptyNumber) {
    form->SetState(6, "");
    form->SetCallerNumber("13800000000");
    form->SetCallerNumber("13900000000");  // only the first number of a ring counts
    loop.Advance(100);
    form->SetState(2, "0");
    loop.Advance(100);
    EXPECT_EQ(reports(), (QStringList{
                             R"({"type":4,"route":"onCallStateChange", "code":200, "body":{"state":6, "number":"13800000000"}})",
                             state(2, "")}));
    EXPECT_TRUE(form->txtOutput->toPlainText().contains(U("未接来电，来电号码:13800000000")));
    EXPECT_TRUE(form->mIncomingNumber.isEmpty());
}

// mAnswered is what tells this call from a missed one: the incoming number is set just as for a
// missed call, yet nothing is shown. Ready then clears the flag, so it does not carry over to the
// next call.
TEST_F(CallState, ReadyAfterAnAnsweredCallShowsNoMissedCall) {
    form->mIncomingNumber = "13800000000";
    form->mAnswered = true;
    form->SetState(2, "0");
    EXPECT_FALSE(form->mAnswered);
    EXPECT_FALSE(form->txtOutput->toPlainText().contains(U("未接来电")));
}

TEST_F(CallState, OffhookAfterRingAnswersAndOtherwiseDials) {
    MMain::DeviceKind = 1;
    form->SetState(2, "0");
    form->mOutgoingNumber = "10086";
    // Drops the calls made on the way to Ready, so that the list below holds only what lifting the
    // handset caused.
    boxCalls();
    form->SetState(4, "-1");  // from Ready: dials the number
    EXPECT_EQ(boxCalls().filter("QNV_General"), QStringList{R"(QNV_General(0,1,0,"10086")=1)"});
    EXPECT_EQ(form->lblPrompt->text(), U("正在拨打:10086"));

    // With the number of the first half still set, an empty list of dials below would not show
    // clearly that the ring was what decided.
    form->mOutgoingNumber.clear();
    form->SetState(6, "");
    form->SetCallerNumber("13800000000");
    form->SetState(4, "-1");  // after Ring: answers
    EXPECT_TRUE(form->mAnswered);
    EXPECT_TRUE(form->mInConversation);
    // State 4 was asked for, but after a ring the machine goes on to 8, Conversation.
    EXPECT_EQ(form->mState, 8);
    EXPECT_TRUE(boxCalls().filter("QNV_General(0,1,").isEmpty());  // nothing dialled
}

// The report for state 3 is still pending when state 4 is reported without delay. Were it not
// dropped, the following 100 ms would let it out after the newer one, and the client would end up
// with the older state.
TEST_F(CallState, ImmediateOffhookReportDropsAPendingEarlierReport) {
    MMain::DeviceKind = 1;
    form->SetState(3, "-1");
    loop.Advance(10);
    form->SetState(4, "-1");  // reported at once
    loop.Advance(100);
    EXPECT_EQ(reports(), QStringList{state(4, "")});
}

// The first argument decides about the number: with true the hangup keeps "10086", with false it
// clears it. The hook pulse is the pair of QNV_SetDevCtrl calls, first with 1 and then with 0.
TEST_F(CallState, HangupInWaitOffHookKeepsTheNumbersAndPulsesTheHook) {
    MMain::DeviceKind = 1;
    form->mOutgoingNumber = "10086";
    form->SetState(3, "-1");
    boxCalls();
    form->DoHangup(true, false);
    EXPECT_EQ(form->mOutgoingNumber, "10086");
    EXPECT_EQ(boxCalls(), (QStringList{R"(QNV_General(0,4,0,"0")=1)", "QNV_SetDevCtrl(0,2,1)=1", "QNV_SetDevCtrl(0,2,0)=1"}));
    form->DoHangup(false, false);
    EXPECT_TRUE(form->mOutgoingNumber.isEmpty());
}

// From Ready the hook call with 1 is still made, but the one with 0 that would complete a pulse
// does not follow.
TEST_F(CallState, HangupWithNothingToHangUpSaysSo) {
    MMain::DeviceKind = 1;
    form->SetState(2, "0");
    boxCalls();
    form->DoHangup(false, false);
    EXPECT_TRUE(form->txtOutput->toPlainText().contains(U("通话已断开，无需再次挂断")));
    EXPECT_EQ(boxCalls(), QStringList{"QNV_SetDevCtrl(0,2,1)=1"});
}

// The form starts in state 0, so the refused step to Ready leaves it there. State 1 gets through,
// and DoSetReady afterwards is refused just as the direct SetState(2) was.
TEST_F(CallState, RefusedRegistrationIgnoresEveryStateButNoRington) {
    modPjSip::SipRegisterError = true;
    form->SetState(2, "0");
    EXPECT_EQ(form->mState, 0);
    form->SetState(1, "0");
    EXPECT_EQ(form->mState, 1);
    form->DoSetReady();
    EXPECT_EQ(form->mState, 1);
}

TEST_F(CallState, CallToDuringACallKeepsTheCallsNumber) {
    MMain::DeviceKind = 1;
    form->mOutgoingNumber = "10086";
    form->SetState(5, "-1");
    form->CallTo("10010");
    EXPECT_EQ(form->mOutgoingNumber, "10086");
}

// A makeCall while no call can be made (a call under way; on the soft-phone
// any line that is not Ready) traces "处于不可呼叫状态" and changes nothing:
// the call under way keeps its number and its playback, nothing is dialled
// and nothing reported.
TEST_F(CallState, CallToWhenNoCallCanBeMadeTracesItAndChangesNothing) {
    struct Case {
        const char* name;
        std::int32_t device, state;
    };
    const Case cases[] = {
        {"box, calling", 1, 5}, {"box, ringing", 1, 6},      {"box, conversation", 1, 8},
        {"sip, calling", 4, 5}, {"sip, conversation", 4, 8}, {"sip, no registration", 4, 1},
    };
    // The tab before and the line end after the text make the count match a whole message and not
    // a part of a longer one.
    const QString traced = U("\t处于不可呼叫状态\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MMain::DeviceKind = c.device;
        // The form is shared by the cases, so each sets its number again before it enters its
        // state.
        form->mOutgoingNumber = "10086";
        form->SetState(c.state, "-1");
        // Lets the report of the preparation go out before the reports are counted; otherwise it
        // would be taken for one that CallTo caused.
        loop.Advance(100);
        // Only the fields say that a file is playing; CallTo would have to clear mPlaying for the
        // check below to notice a stopped playback.
        form->mPlaying = true;
        form->mPlayFileName = "/x/a.wav";
        boxCalls();
        const int reported = reports().size();
        // The log keeps growing over the cases, so the count is compared with the one taken just
        // before the call.
        const int before = log().count(traced);
        form->CallTo("10010");
        // A report that CallTo caused could be a delayed one, so time must pass before its absence
        // means anything.
        loop.Advance(100);
        EXPECT_EQ(log().count(traced), before + 1);
        EXPECT_EQ(form->mOutgoingNumber, "10086");
        EXPECT_EQ(form->mState, c.state);
        EXPECT_TRUE(form->mPlaying);
        EXPECT_TRUE(boxCalls().isEmpty());
        EXPECT_EQ(reports().size(), reported);
        // Cleared by hand, so that the next case enters its state with no playback marked.
        form->mPlaying = false;
    }
}

// On the box a call asked for from Ready is not dialled yet: the number is stored, state 3 is
// entered and the prompt asks for the handset. Only the last report is compared, so an earlier one
// for Ready does not matter.
TEST_F(CallState, CallToFromReadyWaitsForTheHandset) {
    MMain::DeviceKind = 1;
    form->SetState(2, "0");
    boxCalls();
    form->CallTo("10086");
    EXPECT_EQ(form->mState, 3);
    EXPECT_EQ(form->lblPrompt->text(), U("请摘机..."));
    loop.Advance(100);
    EXPECT_EQ(reports().last(), state(3, "10086"));
}

// The handset is off the hook before the request comes: the box dials at
// once, without waiting for a hook change.
TEST_F(CallState, CallToWithTheHandsetAlreadyOffTheHookDials) {
    MMain::DeviceKind = 1;
    form->SetState(4, "-1");  // lifted from Initializing: nothing to dial yet
    // This check also takes the calls recorded so far, so the dial found below can only come from
    // CallTo.
    ASSERT_TRUE(boxCalls().filter("QNV_General(0,1,").isEmpty());
    form->CallTo("10086");
    EXPECT_EQ(boxCalls().filter("QNV_General(0,1,"), QStringList{R"(QNV_General(0,1,0,"10086")=1)"});
    EXPECT_EQ(form->mState, 4);
    EXPECT_EQ(form->lblPrompt->text(), U("正在拨打:10086"));
    EXPECT_EQ(form->mOutgoingNumber, "10086");
}

// What the window shows in each state: the prompt, the state's images, the
// buttons, and whether the images blink.
TEST_F(CallState, WhatTheWindowShowsInEachState) {
    struct Case {
        const char* name;
        std::int32_t state;
        bool micIn;
        const char* incoming;
        const char* outgoing;
        const char* prompt;
        const char* images;
        const char* buttons;
        bool blinking;
    };
    // State 5 appears twice because the number that is set picks the prompt's wording, incoming or
    // outgoing. Ring appears twice because micIn decides whether answering and hanging up are
    // enabled. Conversation expects the same prompt as Ready, the state from which each case
    // starts.
    const Case cases[] = {
        {"Initializing", 0, false, "", "", "准备初始化设备...", "imgPhoneBad",
         "dial=off answer=hidden hangup=off play=on stopplay=off", false},
        {"NoRington", 1, false, "", "", "未检测到拨号音，设备无法正常工作！", "imgPhoneBad",
         "dial=on answer=hidden hangup=off play=on stopplay=off", false},
        {"WaitOffHook", 3, false, "", "10086", "请摘机...", "imgOffhook imgOffHook2",
         "dial=on answer=hidden hangup=on play=on stopplay=off", true},
        {"Offhook", 4, false, "", "", "已摘机", "imgOffhook", "dial=on answer=hidden hangup=on play=on stopplay=off",
         false},
        {"Calling out", 5, false, "", "10086", "等待对方接听, 去电号码:10086", "imgCalling",
         "dial=on answer=hidden hangup=on play=on stopplay=off", false},
        {"Calling in", 5, false, "13800000000", "", "等待接听，来电号码:13800000000", "imgCalling",
         "dial=on answer=hidden hangup=on play=on stopplay=off", false},
        {"Ring, no headset", 6, false, "", "", "来电振铃中", "imgRing imgRing2",
         "dial=hidden answer=off hangup=off play=on stopplay=off", true},
        {"Ring, headset", 6, true, "", "", "来电振铃中", "imgRing imgRing2",
         "dial=hidden answer=on hangup=on play=on stopplay=off", true},
        {"Conversation", 8, false, "", "", "设备正常待命...", "imgCalling",
         "dial=on answer=hidden hangup=off play=on stopplay=off", false},
        {"Ready", 2, false, "", "", "设备正常待命...", "imgPhoneGood",
         "dial=on answer=hidden hangup=off play=on stopplay=off", false},
    };
    // Hidden comes first: a hidden button is given as such whether or not it is enabled.
    // isHidden() asks about the widget's own hiding, so the answer does not depend on the window
    // being on screen.
    auto look = [&](QPushButton* b) { return QString(b->isHidden() ? "hidden" : b->isEnabled() ? "on" : "off"); };
    MMain::DeviceKind = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from Ready, and the pending report is let out, so that what is shown
        // does not depend on the row before.
        form->SetState(2, "0");
        loop.Advance(100);
        // The fields are set after the step to Ready, which clears the incoming number, and before
        // the state under test, whose prompt shows them.
        form->mMicIn = c.micIn;
        form->mIncomingNumber = c.incoming;
        form->mOutgoingNumber = c.outgoing;
        form->SetState(c.state, "-1");
        EXPECT_EQ(form->lblPrompt->text(), U(c.prompt));
        QStringList shown;
        // The order of this list is the order of the names in the table's images column, since the
        // two are compared as joined text. Nothing advances the loop between SetState and these
        // reads, so no blink comes in between.
        for (QLabel* img : {form->imgPhoneBad, form->imgPhoneGood, form->imgOffhook, form->imgOffHook2,
                            form->imgCalling, form->imgRing, form->imgRing2})
            if (!img->isHidden()) shown << img->objectName();
        EXPECT_EQ(shown.join(' '), c.images);
        EXPECT_EQ("dial=" + look(form->cmdDial) + " answer=" + look(form->cmdOffhook) + " hangup=" +
                      look(form->cmdHangUp) + " play=" + look(form->cmdPlay) + " stopplay=" + look(form->cmdStopPlay),
                  c.buttons);
        EXPECT_EQ(form->tmrFlapImages->Enabled(), c.blinking);
        loop.Advance(100);
    }
}

// The buttons of the main window: what each does to the line in each state.
TEST_F(CallState, TheButtonsOfTheWindow) {
    struct Case {
        const char* name;
        std::int32_t device, state;
        const char* typed;     // the number box
        const char* incoming;  // the call's numbers before the click
        const char* outgoing;
        void (FServer::*click)();
        QStringList calls;  // the box's hook and general calls
        std::int32_t stateAfter;
        const char* outgoingAfter;
    };
    // A hangup row expects the state it began with: the click clears the number and works the
    // hook, but does not itself change mState. Dialling while waiting for the handset replaces the
    // number, 10086 by 10010, whereas dialling during a call keeps it. Handing off clears the
    // number on the soft-phone but not on the box.
    const Case cases[] = {
        {"dial, no number typed", 1, 2, "", "", "", &FServer::cmdDial_Click, {}, 2, ""},
        {"dial from Ready", 1, 2, "10086", "", "", &FServer::cmdDial_Click, {}, 3, "10086"},
        {"dial waiting for the handset", 1, 3, "10010", "", "10086", &FServer::cmdDial_Click, {}, 3, "10010"},
        {"dial off-hook", 1, 4, "10086", "", "", &FServer::cmdDial_Click, {R"(QNV_General(0,1,0,"10086")=1)"}, 4,
         "10086"},
        {"dial during a call", 1, 5, "10010", "", "10086", &FServer::cmdDial_Click, {}, 5, "10086"},
        {"dial while initializing", 1, 0, "10010", "", "", &FServer::cmdDial_Click, {}, 0, ""},
        {"hand on", 1, 2, "", "", "", &FServer::cmdHandOn_Click, {"QNV_SetDevCtrl(0,2,1)=1"}, 4, ""},
        {"hand off, box", 1, 8, "", "", "10086", &FServer::cmdHandOff_Click, {"QNV_SetDevCtrl(0,2,0)=1"}, 8, "10086"},
        {"hand off, soft-phone", 4, 8, "", "", "10086", &FServer::cmdHandOff_Click, {}, 8, ""},
        {"hang up", 1, 8, "", "", "10086", &FServer::cmdHangUp_Click,
         {"QNV_SetDevCtrl(0,2,1)=1", "QNV_SetDevCtrl(0,2,0)=1"}, 8, ""},
        {"hang up a dialled call", 1, 5, "", "", "10086", &FServer::cmdHangUp_Click,
         {"QNV_SetDevCtrl(0,2,1)=1", "QNV_SetDevCtrl(0,2,0)=1"}, 5, ""},
        {"hang up a ringing call", 1, 6, "", "13800000000", "", &FServer::cmdHangUp_Click,
         {"QNV_SetDevCtrl(0,2,1)=1", "QNV_SetDevCtrl(0,2,0)=1"}, 6, ""},
        {"hang up while initializing", 1, 0, "", "", "10086", &FServer::cmdHangUp_Click, {"QNV_SetDevCtrl(0,2,1)=1"}, 0,
         ""},
        {"answer", 1, 6, "", "13800000000", "", &FServer::cmdOffhook_Click,
         {"QNV_SetDevCtrl(0,7,-1)=1", "QNV_SetDevCtrl(0,2,1)=1"}, 8, ""},
        {"answer on the soft-phone with no call coming in", 4, 5, "", "", "10086", &FServer::cmdOffhook_Click, {}, 5,
         "10086"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MMain::DeviceKind = c.device;
        MMain::SipMode = false;
        // The state is written directly and not through SetState, so that the preparation does not
        // run a state change of its own. The fields reset around it are those an earlier row may
        // have changed, such as the conversation that answering starts.
        form->mState = c.state;
        form->mLastState = 2;
        form->mInConversation = false;
        if (form->mRecording) form->DoStopCallRecord(false);
        form->mIncomingNumber = c.incoming;
        form->mOutgoingNumber = c.outgoing;
        form->txtNumber->setText(c.typed);
        // Switched on for each row, so that finding it off after cmdHandOn_Click shows that the
        // click stopped it.
        form->tmrLineCheck->SetEnabled(true);
        loop.Advance(100);
        // Drops the calls of the preparation and of anything that ran during the 100 ms, leaving
        // only the click's own.
        boxCalls();
        const std::uint32_t before = plat::GetTickCount();
        (form.get()->*c.click)();
        // The hook pulse of a call holds the line off-hook for 500 ms.
        if (c.click == &FServer::cmdHangUp_Click && c.calls.size() == 2) {
            // The click itself takes this virtual time, as the test does not advance the loop in
            // between. A row with two hook calls has the full pulse; hanging up while initializing
            // has one call and is not timed.
            EXPECT_GE(plat::GetTickCount() - before, 500u);
            EXPECT_LT(plat::GetTickCount() - before, 550u);
        }
        EXPECT_EQ(boxCalls(), c.calls);
        EXPECT_EQ(form->mState, c.stateAfter);
        EXPECT_EQ(form->mOutgoingNumber, c.outgoingAfter);
        if (c.click == &FServer::cmdHandOn_Click) {
            EXPECT_FALSE(form->tmrLineCheck->Enabled());
        }
        // The window names the incoming number when there is one, else the outgoing: the ringing
        // row expects 13800000000 and the plain hangup 10086. The text must appear for a hangup,
        // and for handing off only on the soft-phone; on the box its absence is what is checked.
        if (c.click == &FServer::cmdHangUp_Click || c.click == &FServer::cmdHandOff_Click) {
            const QString said = U("正在挂断当前电话, ") + (*c.incoming ? U("来电号码:") + c.incoming
                                                                        : U("去电号码:") + c.outgoing);
            EXPECT_EQ(form->txtOutput->toPlainText().contains(said), c.device == 4 || c.click == &FServer::cmdHangUp_Click);
        }
        // Emptied so that one row's text is not found again in the next.
        form->txtOutput->clear();
    }
}

TEST_F(CallState, SipDialWithoutTheSoftPhoneDoesNotLeaveReady) {
    MMain::DeviceKind = 4;
    form->SetState(1, "0");
    form->CallTo("10086");  // not Ready: ignored
    EXPECT_TRUE(form->mOutgoingNumber.isEmpty());
    // From Ready the call goes on to the soft-phone, which is not there: no
    // dial, and nothing is said to be uncallable.
    form->SetState(2, "0");
    MMain::SipMode = true;
    // The refused call above may have traced this text already, so the count is taken anew and
    // must stay the same.
    const int refused = log().count(U("\t处于不可呼叫状态\r\n"));
    form->CallTo("10086");
    EXPECT_EQ(log().count(U("\t处于不可呼叫状态\r\n")), refused);
    // The number is stored although no call comes about, and the state stays Ready.
    EXPECT_EQ(form->mOutgoingNumber, "10086");
    EXPECT_EQ(form->mState, 2);
}

}  // namespace
