// The voice box's events: the hook on the main window that receives them and
// the main form's ProcEvent that turns each into window texts, state changes
// and client notifications.
#include "service/telephony/voicebox_events.h"

#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/telephony/qnv_sdk.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
}  // namespace

// ---- the receiver ---------------------------------------------------------------------------------

namespace windowmsg {
// Null at start. Until a form is put here, ZpWindowProc still takes the box's message but drops
// its event.
FServer* MainFormObject = nullptr;

// Returns 0 for the box's message without calling previous, so no procedure lower in the chain
// sees it. For other messages the result is that of previous, or 0 when previous is empty.
plat::LRESULT ZpWindowProc(const plat::Msg& m, const plat::WndProc& previous) {
    if (m.message == kDeviceEventMessage) {
        if (MainFormObject) MainFormObject->ProcEvent(m.lParam, m.record);
        return 0;
    }
    return previous ? previous(m) : 0;
}
}  // namespace windowmsg

CZpWindowMsg::CZpWindowMsg() { modTrace::Trace("cZPWindowsMsg initialize"); }

CZpWindowMsg::~CZpWindowMsg() {
    modTrace::Trace("cZPWindowsMsg Terminate");
    ShutDown();
}

// The result is 0 in every case. A second call while hooked keeps the first window, since HookZp
// returns before it stores the new handle.
std::int32_t CZpWindowMsg::Init(plat::HWND hwnd) {
    HookZp(hwnd);
    mActive = true;
    return 0;
}

// The destructor calls this too; after an explicit ShutDown that second call ends at the mActive
// test.
void CZpWindowMsg::ShutDown() {
    if (!mActive) return;
    mActive = false;
    UnHookZp();
}

void CZpWindowMsg::HookZp(plat::HWND hwnd) {
    modTrace::Trace("HookZp");
    if (mHookToken != 0) return;  // hooked once per receiver
    mHwnd = hwnd;
    // The hook keeps its own copy of the procedure below it, so it stays
    // valid whatever happens to this object while a message is handled.
    auto below = std::make_shared<plat::WndProc>();
    // The lambda is built before the previous procedure is known, so it captures the pointer and
    // reads the function behind it at call time. Until the next statement stores hook.previous,
    // that function is empty and ZpWindowProc answers 0 for other messages.
    plat::Hook hook = plat::InstallWndProc(hwnd, [below](const plat::Msg& m) {
        return windowmsg::ZpWindowProc(m, *below);
    });
    *below = hook.previous;
    mHookToken = hook.token;
}

void CZpWindowMsg::UnHookZp() {
    modTrace::Trace("UnHookZp");
    if (mHookToken == 0) return;
    plat::RemoveWndProc(mHwnd, mHookToken);
    // Zero makes Hooked() false and lets a later Init install a new hook.
    mHookToken = 0;
}

// ---- ProcEvent ----------------------------------------------------------------------------------------

void FServer::ProcEvent(plat::LPARAM lParam, const plat::Record& bytes) {
    if (MMain::Quitting) return;
    const QString param = QString::number(lParam);
    MMain::LogDebug("Enter ProcEvent, lParam=" + param);
    auto leave = [&] { MMain::LogDebug("Leave ProcEvent, lParam=" + param); };

    DeviceEventRecord ev;
    if (!DecodeDeviceEvent(bytes, ev)) {
        modTrace::Trace("ProcEvent: event record of " + QString::number(bytes.size()) + " bytes refused");
        leave();
        return;
    }
    // Channels count from 0 but are shown one higher: 0 appears as 通道1 and 8 as 通道9. A refused
    // record leaves the state and the window texts alone.
    if (ev.channel < 0 || ev.channel > 8) {
        modTrace::Trace("ProcEvent: channel " + QString::number(ev.channel) + " refused");
        leave();
        return;
    }
    const QString prefix = U("通道") + QString::number(ev.channel + 1) + ": ";
    auto show = [&](const QString& text) { showMsg(prefix + text, true); };
    const QString result = QString::number(ev.result);

    switch (ev.eventType) {
    case 1:
        show(U("话机摘机"));
        SetState(4, "-1");
        BoxControl(5, -1);
        ConnectMicToLine(true);
        // Without a microphone this is sent, and case 2 sends the counterpart BoxControl(2, 0)
        // under the same test, so the two cases have to be changed together.
        if (!mMicIn) BoxControl(2, 1);
        break;
    case 2:
        show(U("话机挂机"));
        BoxGeneral(4, 0, "0");
        BoxControl(5, 0);
        if (!mMicIn) {
            BoxControl(2, 0);
            plat::DoEvents();
        }
        DoSetReady();
        break;
    case 3:
        if (mIgnoreRing) {
            BoxControl(2, 0);
        } else {
            show(U("来电振铃 ") + ev.data);
            SetState(6, "-1");
        }
        break;
    case 4:
        show(U("接收到来电号码 ") + ev.data);
        SetCallerNumber(ev.data);
        break;
    case 5:
        show(U("对方停止呼入，产生一个未接电话"));
        DoSetReady();
        break;
    case 6:
        show(U("软拨号结束"));
        BoxGeneral(80, 0, "0");
        // closeMicAfterDial decides here, closeMicBeforeDial in case 106. An answer (case 16)
        // connects the microphone whatever these two say.
        ConnectMicToLine(!closeMicAfterDial);
        // A dial without an outgoing number skips DoCallOutFinish, but DoDialRecord runs either
        // way. Its counterpart DoStopDialRecord is called in cases 16 and 18.
        if (!mOutgoingNumber.isEmpty()) DoCallOutFinish();
        DoDialRecord();
        break;
    case 7:
        show(U("播放文件结束"));
        DoStopPlay(QString(), false);
        break;
    case 8: show(U("连续多文件播放结束")); break;
    case 9: show(U("播放字符结束")); break;
    case 10: show(U("重复播放文件")); break;
    case 11: show(U("给本地phone口设备模拟振铃是发送号码结束")); break;
    case 12: show(U("给本地phone口设备模拟振铃超时")); break;
    case 13: show(U("给本地phone口设备正在振铃 ") + ev.data); break;
    case 14: show(U("通话中一定时间的静音了")); break;
    case 15:
        show(U("通话中接收到DTMF按键:") + ev.data);
        NotifyOnDTMF(ev.data);
        break;
    case 16:
        ConnectMicToLine(true);
        show(U("呼出后对方接听开始通话, lResult:") + result);
        DoStopDialRecord();
        DoConversation();
        break;
    case 17:
        show(U("呼出后对方接听通话后挂机了, lResult:") + result);
        DoStopPlay(QString(), false);
        DoHangup(false, false);
        break;
    case 18:
        show(U("PSTN线路已经断开"));
        // Cuts are counted in states 0, 1 and 4. Counting from 0, the first six go on to the
        // microphone handling below; the seventh makes 7 > 6 true, enables tmrStartCheck and
        // returns, so neither BoxControl nor DoStopDialRecord runs for it.
        if (mState == 0 || mState == 1 || mState == 4) {
            ++mLineCutCount;
            if (mLineCutCount > 6) {
                // Detection runs from the timer, outside this handler.
                mChecking = false;
                tmrStartCheck->SetEnabled(true);
                return;
            }
        }
        if (mMicIn) {
            BoxControl(2, 0);
            plat::DoEvents();
        } else {
            BoxControl(3, 1);
        }
        DoStopDialRecord();
        break;
    case 19:
        show(U("检测拨号音了, result=") + result);
        if (mState == 0 || mState == 1) {
            // The flag is cleared before DoSetReady, in the same order as in case 70. In other
            // states the result is shown and the flag stays as it was.
            mLineProbePending = false;
            DoSetReady();
            plat::DoEvents();
            BoxControl(2, 0);
        }
        break;
    case 20: show(U("检测到话机拨号 ") + ev.data); break;
    case 21:
        show(U("检测到回铃了 result=") + result + " data=" + ev.data);
        mRingBackDetected = true;
        break;
    case 22:
        show(U("检测到麦克风插入了"));
        mMicIn = true;
        NotifyMicIn(true);
        break;
    case 23:
        show(U("检测到麦克风拔掉了"));
        BoxControl(17, 1);
        NotifyMicIn(false);
        // With OptAi on, mMicIn keeps its value although NotifyMicIn has reported false, so cases
        // 1, 2 and 18 go on choosing the same microphone branch as before.
        if (!MMain::OptAi) mMicIn = false;
        break;
    case 24: show(U("拍插簧完成，可以拨分机了")); break;
    case 25: show(U("拒接来电完成")); break;
    case 26: show(U("语音识别完成")); break;
    case 27: show(U("线路已空闲")); break;
    case 36: show(U("产生一个呼叫日志")); break;
    case 37:
        show(U("检测到线路静音了"));
        if (MMain::OptAi && !MMain::OptAc) DoStopCallRecord(false);
        break;
    case 38: show(U("检测到线路有话音了")); break;
    case 70:
        show(U("线路状态:") + result);
        mLineProbePending = false;
        if (ev.result == 2 || ev.result == 3) {
            showMsg(U("重置线路状态"), true);
            DoSetReady();
        }
        break;
    case 100:
        show(U("软摘挂机状态变化了 ") + result);
        // Without this test a hook change during a line probe could set state 4 or make the line
        // ready while the probe still waits for its result.
        if (LineProbePending()) return;
        // 1 and 255 both count as off hook. For example, 255 in state 6 with mHangupGuard off
        // leads to state 4, 0 in state 4 leads to DoSetReady, and a value such as 7 has no effect
        // beyond the text.
        if (ev.result == 1 || ev.result == 255) {
            if (!MMain::OptAi) BoxControl(5, -1);
            // The service's own hook pulse (hang-up running) answers nothing.
            if (mState == 6 && !mHangupGuard) {
                SetState(4, "-1");
                MMain::WaitMs(500);
            }
        } else if (ev.result == 0) {
            // A hang-up in WaitOffHook has cleared the number before its own
            // pulse comes back: with nothing to dial the line goes back to
            // Ready instead of Offhook.
            if (mState == 3 && !mOutgoingNumber.isEmpty()) {
                SetState(4, "-1");
            } else {
                BoxControl(5, 0);
                DoSetReady();
            }
        }
        break;
    case 106:
        ConnectMicToLine(!closeMicBeforeDial);
        show(U("正在尝试拨号:") + ev.data + ", lResult=" + result);
        // Result 3 means the dial failed for want of a dial tone, so the line is checked. With 2
        // the dialling goes on and a text is enough.
        if (ev.result == 3) {
            show(U("拨号失败，未检查到拨号音"));
            CheckLineState();
        } else if (ev.result == 2) {
            show(U("未检测到拨号音，系统强制拨号"));
        }
        break;
    case 195:
        show(U("设备USB连接已断开，请重新插入"));
        SetState(0, "-1");
        break;
    case 198: show(U("接收来电号码信号，可能是本次来电，也可能是多次接收到来电号码 (保留功能)") + ev.data); break;
    case 199: show(U("设备通讯出错")); break;
    default: break;
    }
    leave();
}
