// The call and line state machine of the main form: every change of the
// line's state goes through SetState, and the procedures here move a call
// forward (dial, answer, connect, hang up, back to Ready).
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "service/client_server/client_texts.h"
#include "service/client_server/deferred_calls.h"
#include "service/foundation/dictionary.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/speech/masr.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/qnv_sdk.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
const QString kDefaultOwnNumber = QStringLiteral("00000000000");
// The reason of onCallFailed for a SIP call the library could not start
// (no socket for its audio, say): the call fails here, not at the far end.
constexpr std::int32_t kCallNotMadeReason = 500;

// Sets a re-entry guard for the life of a scope.
class Guard {
public:
    // The destructor clears the flag on every way out of the scope, early returns and exceptions
    // included. It sets false and does not restore the old value, so a nested guard on the same
    // flag would open it too soon; users therefore test the flag before making a guard.
    explicit Guard(bool& flag) : flag_(flag) { flag_ = true; }
    ~Guard() { flag_ = false; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    bool& flag_;
};

// Counts a running Offhook action for the life of a scope.
class OffhookAction {
public:
    // A count and not a flag, because the event pumps inside one Offhook action can lead to
    // another SetState(4). Held reports wait until the outermost action has ended.
    explicit OffhookAction(int& count) : count_(count) { ++count_; }
    ~OffhookAction() { --count_; }
    OffhookAction(const OffhookAction&) = delete;
    OffhookAction& operator=(const OffhookAction&) = delete;

private:
    int& count_;
};
}  // namespace

// ---- voice-box shorthands ------------------------------------------------------------

void FServer::BoxControl(std::int32_t control, std::int32_t value) {
    QnvSdk::QNV_SetDevCtrl(mChannel, control, value);
}

void FServer::BoxGeneral(std::int32_t operation, std::int32_t value, const QString& text) {
    QnvSdk::QNV_General(mChannel, operation, value, text);
}

// An outgoing number takes precedence; with neither number set the result is empty. NotifyState
// calls this when it sends, so a deferred report carries the number of that moment and not the one
// at the change of state.
QString FServer::CurrentNumber() const { return mOutgoingNumber.isEmpty() ? mIncomingNumber : mOutgoingNumber; }

void FServer::LayoutRefresh() { Form_Resize(); }

// ---- SetState ----------------------------------------------------------------------------

void FServer::HideStateImages(std::int32_t state) {
    switch (state) {
    case 0:
    case 1: imgPhoneBad->setVisible(false); break;
    case 2: imgPhoneGood->setVisible(false); break;
    case 3:
        imgOffhook->setVisible(false);
        imgOffHook2->setVisible(false);
        break;
    case 4: imgOffhook->setVisible(false); break;
    case 5: imgCalling->setVisible(false); break;
    case 6:
        imgRing->setVisible(false);
        imgRing2->setVisible(false);
        break;
    default: break;
    }
}

// The pictures share the place of imgPhoneBad, so moving that label in the form moves them all.
void FServer::ShowStateImage(QLabel* image) {
    image->move(imgPhoneBad->pos());
    image->setVisible(true);
}

// Moves the line to a new state: the old state's pictures go, mLastState and mState are set, and
// then the state's own buttons, prompt and follow-up work come. State 4 reports itself in its
// branch; for the others the report is deferred and events are pumped. Those events may change the
// state again, so on return mState need not equal `state`, and callers have to read it afresh.
void FServer::SetState(std::int32_t state, const QString& number) {
    MMain::LogDebug("Enter SetState, state:" + QString::number(state));
    LayoutRefresh();
    // After a failed SIP registration just state 1 gets through. For the rest mState keeps its
    // value, so a caller cannot take the change for granted.
    if (modPjSip::SipRegisterError && state != 1) {
        MMain::LogDebug("Leave SetState, Pjsip Register Error, ignore state:" + QString::number(state));
        return;
    }
    tmrFlapImages->SetEnabled(false);
    HideStateImages(mState);
    mLastState = mState;
    mState = state;
    modTrace::Trace("mState " + mStateNames.value(mLastState) + " change to " + mStateNames.value(mState));
    cmdOffhook->move(cmdDial->pos());

    switch (state) {
    case 0:
        lblPrompt->setText(U("准备初始化设备..."));
        ShowStateImage(imgPhoneBad);
        cmdDial->setEnabled(false);
        cmdDial->setVisible(true);
        cmdOffhook->setVisible(false);
        cmdHangUp->setEnabled(false);
        cmdPlay->setEnabled(true);
        cmdStopPlay->setEnabled(false);
        mInConversation = false;
        if (mPlaying) DoStopPlay(QString(), false);
        if (mRecording) DoStopCallRecord(false);
        LayoutRefresh();
        plat::DoEvents();
        break;
    case 1:
        lblPrompt->setText(U("未检测到拨号音，设备无法正常工作！"));
        ShowStateImage(imgPhoneBad);
        break;
    case 2:
        lblPrompt->setText(U("设备正常待命..."));
        // All of them are hidden, whatever state the line comes from: DoCall can set mState
        // without going through here, and then HideStateImages clears the pictures of a state that
        // was never shown.
        for (QLabel* img : {imgPhoneBad, imgOffhook, imgOffHook2, imgCalling, imgRing, imgRing2}) img->setVisible(false);
        ShowStateImage(imgPhoneGood);
        cmdDial->setEnabled(true);
        cmdDial->setVisible(true);
        cmdOffhook->setVisible(false);
        cmdHangUp->setEnabled(false);
        cmdStopPlay->setEnabled(false);
        cmdPlay->setEnabled(true);
        StartLineCheck();
        // An incoming number still present without mAnswered is a missed call. The test has to
        // come before the numbers are cleared below, and mAnswered is reset for the next call.
        if (!mIncomingNumber.isEmpty()) {
            if (mAnswered)
                mAnswered = false;
            else
                ShowMissedCall();
        }
        mIncomingNumber.clear();
        mOutgoingNumber.clear();
        mInConversation = false;
        break;
    case 3:
        lblPrompt->setText(U("请摘机..."));
        ShowStateImage(imgOffhook);
        ShowStateImage(imgOffHook2);
        cmdHangUp->setEnabled(true);
        tmrFlapImages->SetEnabled(true);
        break;
    case 4:
        ShowStateImage(imgOffhook);
        cmdHangUp->setEnabled(true);
        if (!mPlaying) {
            cmdPlay->setEnabled(true);
            cmdStopPlay->setEnabled(false);
        }
        LayoutRefresh();
        // Reported at once; a report of an earlier state still pending would
        // arrive after it, so it is dropped (before answering, whose
        // Conversation report must stay).
        mDeferred->Cancel(QStringLiteral("NotifyState"));
        mHeldStateReport = false;
        {
            // The action's pumps may run long enough for the report of a
            // state it moves the line on to: that report follows this one.
            OffhookAction action(mOffhookActions);
            // Coming from a ring this answers; otherwise it dials, and DoCall places no call when
            // there is no outgoing number. Answering a ring runs through DoConversation to a
            // nested SetState(8). If its deferred report comes due while that is still pumping
            // events, it is held, and the clients hear 4 first and then 8.
            if (mLastState == 6) {
                DoAnwserCall();
            } else {
                lblPrompt->setText(U("已摘机"));
                DoCall();
            }
        }
        NotifyState(4, number, false);
        // A count above 0 means that an outer Offhook action is still running; the held report is
        // left for that one to send. The flag is cleared before sending so that the report goes
        // out once.
        if (mOffhookActions == 0 && mHeldStateReport) {
            mHeldStateReport = false;
            NotifyState(mHeldState, mHeldStateText, false);
        }
        break;
    case 5:
        if (!mIncomingNumber.isEmpty())
            lblPrompt->setText(U("等待接听，来电号码:") + mIncomingNumber);
        else if (!mOutgoingNumber.isEmpty())
            lblPrompt->setText(U("等待对方接听, 去电号码:") + mOutgoingNumber);
        ShowStateImage(imgCalling);
        cmdHangUp->setEnabled(true);
        cmdPlay->setEnabled(true);
        cmdStopPlay->setEnabled(false);
        mInConversation = false;
        break;
    case 6:
        if (!lblPrompt->text().contains(U("来电振铃中"))) lblPrompt->setText(U("来电振铃中"));
        ShowStateImage(imgRing);
        ShowStateImage(imgRing2);
        cmdDial->setVisible(false);
        cmdOffhook->setVisible(true);
        // A ringing call can be answered or declined from the form just when a microphone is
        // present.
        cmdOffhook->setEnabled(mMicIn);
        cmdHangUp->setEnabled(mMicIn);
        tmrFlapImages->SetEnabled(true);
        break;
    case 8: ShowStateImage(imgCalling); break;
    default: break;
    }

    if (state != 4) {
        mDeferred->DeferNotifyState(state, number);
        plat::DoEvents();
    }
    LayoutRefresh();
    MMain::LogDebug("Leave SetState, state:" + QString::number(state));
}

// ---- reports to the clients ---------------------------------------------------------------

void FServer::DeferredNotifyState(std::int32_t state, const QString& type) {
    if (mOffhookActions > 0) {
        // Its 50 ms are over: it goes right after the Offhook report.
        mHeldStateReport = true;
        mHeldState = state;
        mHeldStateText = type;
        return;
    }
    NotifyState(state, type, false);
}

// `type` and `success` matter for the device report, 7, alone. The call states send the state and
// the current number, and 0 sends just the state.
void FServer::NotifyState(std::int32_t state, const QString& type, bool success) {
    MMain::LogDebug("Enter NotifyState, state=" + QString::number(state));
    switch (state) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 8: NotifyClient(ClientText::CallState(state, CurrentNumber())); break;
    case 7: {
        QString version = GetServiceVersion();
        showMsg(U("服务版本:") + version, true);
        NotifyClient(ClientText::DeviceState(mDeviceSerial, type, success, version));
        break;
    }
    case 0: NotifyClient(ClientText::StateOnly(0)); break;
    default: break;  // 6: the ring is announced by SetCallerNumber
    }
    MMain::LogDebug("Leave NotifyState, state=" + QString::number(state));
}

// The first number of a ring counts. Later ones are dropped until mIncomingNumber is cleared, so
// the clients get one ringing message for the call.
void FServer::SetCallerNumber(const QString& number) {
    if (!mIncomingNumber.isEmpty()) return;
    lblPrompt->setText(lblPrompt->text() + U(",来电号码:") + number);
    mIncomingNumber = number;
    NotifyClient(ClientText::Ringing(number));
    LayoutRefresh();
}

void FServer::ShowMissedCall() { showMsg(U("未接来电，来电号码:") + mIncomingNumber, true); }

// ---- outgoing calls --------------------------------------------------------------------------

void FServer::CallTo(const QString& number) {
    // The soft-phone can call from Ready alone. The voice box also accepts 3 and 4, where the
    // handset is being lifted or is off the hook already.
    bool busy = MMain::DeviceKind == 4 ? mState != 2
                                       : (MMain::DeviceKind == 1 && mState != 2 && mState != 3 && mState != 4);
    if (busy) {
        // No call can be made now: the call under way keeps its number and
        // its playback.
        modTrace::Trace(U("处于不可呼叫状态"));
        MMain::LogDebug("Leave CallTo, not callable in state " + mStateNames.value(mState) + ", number " + number);
        return;
    }
    if (mPlaying) DoStopPlay(QString(), false);
    // Stored before the line is touched: going off the hook leads to SetState(4), whose DoCall
    // dials whatever number stands here. For the same reason the DoHangup calls below pass true
    // for keepNumbers. In state 3 the number just waits for that change.
    mOutgoingNumber = number;
    if (MMain::OptAi) mMicIn = true;
    if (MMain::DeviceKind == 1) {
        if (mState == 2) {
            SetState(3, "-1");
            if (MMain::OptAi) {
                DoHangup(true, false);  // the hook pulse: the box reports the off-hook change
            } else {
                CheckMicIn();
                if (mMicIn) DoHangup(true, false);
            }
        }
        if (mState == 4) DoCall();
    } else if (MMain::DeviceKind == 4) {
        DoCall();
    }
}

void FServer::DoCall() {
    MMain::LogDebug("Enter DoCall");
    // The event pumps below can bring another dial request; it returns here and does not place a
    // second call.
    if (mDialGuard) return;
    Guard guard(mDialGuard);
    if (MMain::DeviceKind == 4 && mState != 2) {
        modTrace::Trace(U("处于不可呼叫状态"));
        MMain::LogDebug("Leave DoCall, not in ready state");
        return;
    }
    if (mOwnNumber.trimmed().isEmpty()) mOwnNumber = kDefaultOwnNumber;
    // Without a number nothing is dialled: that is the handset lifted by hand, with the number
    // still to come.
    if (!mOutgoingNumber.isEmpty()) {
        if (MMain::DeviceKind == 4 && MMain::SipMode) {
            if (!mPjSip) return;
            mSipCallFailed = false;
            // Set before MakeCall, so that an event raised during the call finds 5 and not Ready.
            // The failure branch depends on it as well, since DoSetReady returns at once in state
            // 2 and would skip its clean-up.
            mState = 5;  // no report: the library's dial event reports it
            if (!mPjSip->MakeCall(mPjSip->acc_id(), mOutgoingNumber)) {
                // Ends as a failed call does; the library's error event
                // names the cause.
                modTrace::Trace(U("pjsip呼叫失败"));
                mOutgoingNumber.clear();
                NotifyClient(ClientText::CallFailed(kCallNotMadeReason));
                DoSetReady();
                NotifyState(2, QString(), false);
                return;
            }
        }
        if (MMain::DeviceKind == 1) {
            plat::DoEvents();
            plat::DoEvents();
            BoxGeneral(1, 0, mOutgoingNumber);
        }
        lblPrompt->setText(U("正在拨打:") + mOutgoingNumber);
        showMsg(U("正在拨打:") + mOutgoingNumber, true);
        cmdDial->setEnabled(false);
        cmdHangUp->setEnabled(true);
        LayoutRefresh();
    }
    MMain::LogDebug("Leave DoCall");
}

void FServer::DoCallOutFinish() {
    MMain::LogDebug("Enter DoCallOutFinish");
    mDialEndTick = MMain::GetTimeMs();
    SetState(5, "-1");
    MMain::LogDebug("Leave DoCallOutFinish");
}

// ---- answering and connecting ----------------------------------------------------------------

void FServer::DoOffhook() {
    // Numbers belong to the current call just in states 5 and 6. In any other state they are left
    // over, and an old outgoing number would be dialled by the DoCall that SetState(4) runs.
    if (mState != 6 && mState != 5) {
        mIncomingNumber.clear();
        mOutgoingNumber.clear();
    }
    if (MMain::DeviceKind == 1) {
        ConnectMicToLine(true);
        BoxControl(2, 1);
        SetState(4, "-1");
    } else if (MMain::DeviceKind == 4 && !mIncomingNumber.isEmpty()) {
        if (MMain::SipMode && mPjSip) mPjSip->Answer(mPjSip->acc_id(), mSipCallId, 200);
        DoAnwserCall();
    }
}

void FServer::DoAnwserCall() {
    MMain::LogDebug("Enter DoAnwserCall");
    if (mOwnNumber.trimmed().isEmpty()) mOwnNumber = kDefaultOwnNumber;
    showMsg(U("已接听来电，来电号码:") + mIncomingNumber, true);
    lblPrompt->setText(U("已接听来电，来电号码:") + mIncomingNumber);
    cmdOffhook->setVisible(false);
    cmdDial->setVisible(true);
    cmdDial->setEnabled(false);
    cmdHangUp->setEnabled(true);
    plat::DoEvents();
    LayoutRefresh();
    plat::DoEvents();
    // Set before the conversation starts, because SetState(2) uses it to tell an answered call
    // from a missed one.
    mAnswered = true;
    DoConversation();
    MMain::LogDebug("Leave DoAnwserCall");
}

// Turns an answered or connected call into a conversation, once for each call: audio settings,
// recording, then state 8. A second report of the same connection returns at the first test.
void FServer::DoConversation() {
    auto flag = [this] { return QString(mInConversation ? "True" : "False"); };
    MMain::LogDebug("Enter DoConversation, mInConversation=" + flag());
    if (mInConversation) return;
    // The caller may have hung up while DoAnwserCall was pumping events; the line is then Ready
    // again and no recording may start.
    if (mState == 2) {
        MMain::LogDebug("Leave DoConversation, mState is ready");
        return;
    }
    // Has to precede DoCallRecord, which refuses to record outside a conversation.
    mInConversation = true;
    mASR::Upsample16k = false;
    SessionConfig->Item(rt::Value("overSampleTo16k"), rt::Value(false));
    if (MMain::OptAi) {
        // The folder comes before the recording, since DoCallRecord puts the query file into it.
        // In AI mode a recording starts here just with OptAc set; without AI it starts for each
        // conversation.
        MakeConversationFolder();
        WriteConfigLog(*SessionConfig);
        if (MMain::OptAc) DoCallRecord();
    } else {
        DoCallRecord();
    }
    showMsg(U("开始新通话"), true);
    if (MMain::SipMode && !MMain::OptAi && mPjSip) {
        mPjSip->ConnectMic(true);
        mPjSip->ConnectSpk(true);
        mPjSip->SetMicLevel(mMicLevel);
        mPjSip->SetSpkLevel(mSpkLevel);
    }
    if (!mIncomingNumber.isEmpty()) {
        lblPrompt->setText(U("通话中，来电号码:") + mIncomingNumber);
        modTrace::Trace(lblPrompt->text());
        SetState(8, QString());
    } else if (!mOutgoingNumber.isEmpty()) {
        lblPrompt->setText(U("通话中, 去电号码:") + mOutgoingNumber);
        modTrace::Trace(lblPrompt->text());
        // If the call failed in the meantime the line is not moved to state 8, so no connected
        // call is reported.
        if (!mSipCallFailed) SetState(8, QString());
    }
    MMain::LogDebug("Leave DoConversation, mInConversation=" + flag());
}

// ---- ending a call -------------------------------------------------------------------------------

void FServer::DoHangup(bool keepNumbers, bool reset) {
    MMain::LogDebug("Enter DoHangup");
    if (mHangupGuard) {
        MMain::LogDebug("Leave DoHangup");
        return;
    }
    Guard guard(mHangupGuard);
    if (mIncomingNumber.isEmpty() && mOutgoingNumber.isEmpty())
        showMsg(U("通话已断开，无需再次挂断"), true);
    else
        showMsg(U("正在挂断当前电话, ") + (!mIncomingNumber.isEmpty() ? U("来电号码:") + mIncomingNumber
                                                                    : U("去电号码:") + mOutgoingNumber),
                true);
    if (MMain::DeviceKind == 4 && MMain::SipMode) {
        // A ringing call (6) is one too: a hang-up that comes while the
        // ring is being reported declines it.
        if (mState != 2 && (mInConversation || mState == 5 || mState == 6)) {
            mInConversation = false;
            if (mPjSip) mPjSip->HangUp(mPjSip->acc_id(), mSipCallId);
            MMain::WaitMs(1000);
        }
    }
    // Cleared after the messages above, which name the party, but before a reset, so DoSetReady
    // then finds no number and reports no missed call.
    if (!keepNumbers) {
        mIncomingNumber.clear();
        mOutgoingNumber.clear();
    }
    if (MMain::DeviceKind == 1) {
        if (reset) {
            // DoSetReady goes first because it ends the recordings through the box, which needs
            // the device to be open still. mChecking is raised for the length of InitDevice alone.
            DoSetReady();
            CloseDevice();
            mChecking = true;
            InitDevice(false);
            mChecking = false;
            return;
        }
        if (mState == 3 || mState == 4) {
            BoxGeneral(4, 0, "0");
            plat::DoEvents();
            BoxControl(2, 1);
            plat::DoEvents();
            BoxControl(2, 0);
            plat::DoEvents();
        } else if (mState == 5 || mState == 6 || mState == 8) {
            // Control 2 takes the line with 1 and releases it with 0, as DoOffhook and
            // cmdHandOff_Click use it. A ringing call is thus taken for 500 ms and dropped, and a
            // connected one is released after the same wait.
            BoxControl(2, 1);
            MMain::WaitMs(500);
            BoxControl(2, 0);
            plat::DoEvents();
        } else {
            BoxControl(2, 1);
        }
    }
    MMain::LogDebug("Leave DoHangup");
}

// Cleans up after a call and brings the line back to Ready. A line already in state 2 has nothing
// to clean, so several ends of one call do the work once.
void FServer::DoSetReady() {
    MMain::LogDebug("Enter DoSetReady");
    if (mState == 2) {
        MMain::LogDebug("Leave DoSetReady, alreay in ready state");
        return;
    }
    if (modPjSip::SipRegisterError) {
        MMain::LogDebug("Leave DoSetReady, Pjsip Register Error");
        return;
    }
    // An exception is logged and does not reach the caller, but the steps after the failing one
    // are skipped; before SetState that means the line keeps its state.
    try {
        // Cleared first, so that DoCallRecord refuses a new recording while the old ones are being
        // ended.
        mSipCallFailed = mInConversation = false;
        DialResultLineReady();
        mLineCutCount = 0;
        DoStopPlay(QString(), false);
        // The whole-call recorder stops first: outside AI mode the soft-phone writes the call file
        // through it, and DoStopCallRecord may have to measure that file. Both stops precede
        // SetState(2).
        DoStopCallAllRecord();
        DoStopCallRecord(false);
        SetState(2, "0");
        if (mPjSip) {
            mPjSip->ConnectMic(false);
            mPjSip->ConnectSpk(false);
            if (MMain::SipMode) {
                // Without a card the library runs on its null device: still no microphone.
                NotifyMicIn(!mSipNoSoundCard);
                ConnectMicToLine(false);
            }
        }
        if (MMain::DeviceKind == 1) {
            if (MMain::OptAi) {
                if (playOnLoudspeaker) {
                    BoxControl(5, 0);
                    BoxControl(6, 0);
                    QnvSdk::QNV_SetParam(mChannel, 54, 153);
                    BoxControl(13, 1);
                    BoxControl(4, -1);
                } else {
                    BoxControl(5, -1);
                    BoxControl(6, -1);
                    BoxControl(4, 0);
                }
                MMain::LogDebug("Leave DoSetReady");
                return;
            }
            BoxControl(5, -1);
            BoxControl(6, -1);
            BoxControl(4, 0);
            ConnectMicToLine(true);
        }
        MMain::RollLogFile();
    } catch (const std::exception& e) {
        MMain::LogText(QStringLiteral("DoSetReady: ") + QString::fromUtf8(e.what()));
    }
    MMain::LogDebug("Leave DoSetReady");
}

void FServer::OnFatalError(const QString& message) {
    NotifyFatalError(message);
    // Just a call still being placed is given up; in other states the error is reported and the
    // line left as it is. The hang-up goes first because DoHangup chooses its steps by mState,
    // which DoSetReady sets to 2.
    if (mState == 5) {
        DoHangup(false, false);
        DoSetReady();
    }
}

// ---- buttons ---------------------------------------------------------------------------------------

void FServer::cmdDial_Click() {
    if (txtNumber->text().isEmpty()) {
        txtNumber->setFocus();
        return;
    }
    if (mState == 2 || mState == 3 || mState == 4) CallTo(txtNumber->text());
}

void FServer::cmdHandOn_Click() {
    // The line check stays off until the next return to Ready, where SetState(2) starts it again.
    tmrLineCheck->SetEnabled(false);
    BoxControl(2, 1);
    SetState(4, "-1");
}

void FServer::cmdHandOff_Click() {
    // On the voice box this just releases the line and leaves mState untouched; other devices go
    // through the full hang-up.
    if (MMain::DeviceKind == 1)
        BoxControl(2, 0);
    else
        DoHangup(false, false);
}

void FServer::cmdHangUp_Click() { DoHangup(false, false); }

void FServer::cmdOffhook_Click() { DoOffhook(); }

// To be called once for a form: a second call would connect the buttons again and run each handler
// twice per click. With `this` as context the connections end with the form.
void FServer::ConnectCallStateEvents() {
    connect(cmdDial, &QPushButton::clicked, this, [this] { cmdDial_Click(); });
    connect(cmdHandOn, &QPushButton::clicked, this, [this] { cmdHandOn_Click(); });
    connect(cmdHandOff, &QPushButton::clicked, this, [this] { cmdHandOff_Click(); });
    connect(cmdHangUp, &QPushButton::clicked, this, [this] { cmdHangUp_Click(); });
    connect(cmdOffhook, &QPushButton::clicked, this, [this] { cmdOffhook_Click(); });
}
