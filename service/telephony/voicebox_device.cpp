// The voice box as a device: opening it on the right channel, its start
// values, and the small operations the calls and the client routes use
// (microphone test, line probe, levels, DTMF, microphone-to-line link).
#include <QComboBox>

#include "service/foundation/dictionary.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/qnv_sdk.h"
#include "service/telephony/voicebox_events.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
QString N(std::int64_t v) { return QString::number(v); }

// The number value of a serial text: its leading digits (0 when none).
std::int64_t SerialValue(const QString& text) {
    // Reads an optional sign and the digits after it: "12345-A" gives 12345, "-7x" gives -7. Text
    // without leading digits, or a number too large for 64 bits, gives 0.
    QString t = text.trimmed();
    int i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    while (i < t.size() && t[i].isDigit()) ++i;
    bool ok = false;
    std::int64_t v = t.left(i).toLongLong(&ok);
    return ok ? v : 0;
}

// The channels the service can work on.
constexpr std::int32_t kMaxChannels = 9;
// A line-state probe without an answer for this long is given up.
constexpr std::int32_t kProbeGiveUpMs = 5000;
}  // namespace

// Opens the box, picks the channel whose serial was asked for or else channel 0, then applies the
// start values. False means that nothing could be opened; a serial that is not found is only a
// warning.
bool FServer::InitDevice(bool showMessages) {
    windowmsg::MainFormObject = this;
    std::int32_t opened = 0;
    std::int32_t index = 0;
    if (MMain::OptMp) {
        // Makes up to eleven attempts. `index` ends as the number of failed ones: if the third
        // succeeds it is 2, and channel 2 is then asked for the channel count.
        for (index = 0; index <= 10; ++index) {
            opened = QnvSdk::QNV_OpenDevice(0, 1, QString());
            if (opened > 0) {
                PrintInForm(U("通道") + N(index + 1) + U("空闲"));
                break;
            }
            PrintInForm(U("通道") + N(index + 1) + U("已被占用"));
        }
        if (opened < 1) index = 0;
    } else {
        opened = QnvSdk::QNV_OpenDevice(0, 0, QString());
    }
    if (opened < 1) {
        if (showMessages)
            PrintInForm(U("初始化设备失败,请检查设备是否已正常插入USB口，并安装了驱动！") + "\r\n" +
                        U("如何语音盒灯亮着，请确认已关闭其他使用设备的程序或重启系统后再尝试。"));
        return false;
    }
    // Created once and kept, so opening the device again reuses the same message receiver.
    if (!mZpWindowMsg) {
        mZpWindowMsg = std::make_unique<CZpWindowMsg>();
        mZpWindowMsg->Init(hWnd());
    }

    std::int32_t n = QnvSdk::QNV_DevInfo(index, 7);
    showMsg(U("初始化设备成功 通道数:") + N(n), showMessages);
    cboDevices->clear();
    bool found = false;
    const bool wanted = !MMain::DeviceSn.isEmpty();
    const std::int64_t wantedSerial = SerialValue(MMain::DeviceSn);
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t serial = QnvSdk::QNV_DevInfo(i, 6);
        showMsg(U("通道") + N(i + 1) + U(" 序列号:") + N(serial), showMessages);
        cboDevices->addItem(N(serial));
        // Serials are compared as numbers, so "0123" matches 123.
        if (wanted && serial == wantedSerial) {
            // Channels 0 to 8 can be chosen; a match at 9 or above is traced and the search goes
            // on.
            if (i >= kMaxChannels) {
                modTrace::Trace("InitDevice: channel " + N(i) + " is beyond the channels served, not chosen");
                continue;
            }
            mDeviceSerial = serial;
            mChannel = i;
            found = true;  // a later match replaces an earlier one
        }
    }
    if (found) {
        if (cboDevices->currentIndex() != mChannel) cboDevices->setCurrentIndex(mChannel);
        QnvSdk::QNV_Event(mChannel, 30, hWnd(), "0", "0", 0);
        showMsg(U("设备序列号:") + N(mDeviceSerial), showMessages);
        if (SessionConfig) SessionConfig->Item(rt::Value("serial"), rt::Value(mDeviceSerial));
    } else {
        mDeviceSerial = QnvSdk::QNV_DevInfo(0, 6);
        mChannel = 0;
        showMsg(U("设备序列号:") + N(mDeviceSerial), showMessages);
        if (cboDevices->count() > 0 && cboDevices->currentIndex() != 0) cboDevices->setCurrentIndex(0);
        if (wanted && MMain::DeviceSn != N(mDeviceSerial))
            showMsg(U("设备序列号和调度指定序列号不一致，可能会造成自动拨号任务处理异常！"), showMessages);
        QnvSdk::QNV_Event(0, 30, hWnd(), "0", "0", 0);
    }

    // These settings go to mChannel, so they must follow the choice above.
    BoxControl(5, 0);
    BoxControl(6, -1);
    QnvSdk::QNV_SetParam(mChannel, 9, 50);  // dial volume
    QnvSdk::QNV_SetParam(mChannel, 1, 8);   // busy count
    CheckMicIn();
    NotifyState(7, "2", true);
    // A probe left over from an earlier opening would otherwise hold back the CheckLineState that
    // follows.
    mLineProbePending = false;
    CheckLineState();
    return true;
}

bool FServer::CheckMicIn() {
    // Only 1 counts as plugged in. Without the library the call returns 0, which reads as no
    // microphone.
    bool in = QnvSdk::QNV_GetDevCtrl(mChannel, 31) == 1;
    mMicIn = in;
    NotifyMicIn(in);
    return in;
}

// Asking also expires the probe: one sent at 1000 ms is pending at 5999 and given up at 6000.
// Without this, a single lost answer would block later probes for good.
bool FServer::LineProbePending() {
    if (mLineProbePending && MMain::GetTimeMs() - mLineProbeSentMs >= kProbeGiveUpMs) {
        modTrace::Trace("line state probe unanswered, given up");
        mLineProbePending = false;
    }
    return mLineProbePending;
}

void FServer::CheckLineState() {
    if (MMain::DeviceKind != 1 || LineProbePending()) return;
    // Flag and time are set before the request, so an answer that arrives during the call already
    // finds the probe pending.
    mLineProbePending = true;
    mLineProbeSentMs = MMain::GetTimeMs();
    QnvSdk::QNV_General(mChannel, 85, 3000, "0");
}

std::int32_t FServer::GetSpkVolumn() {
    // In SIP mode the form's own level is the answer; otherwise the box is asked, and a missing
    // library gives 0. Either way the session gets the value as "spkAM".
    std::int32_t level = MMain::SipMode ? mSpkLevel : QnvSdk::QNV_GetParam(mChannel, 51);
    if (SessionConfig) SessionConfig->Item(rt::Value("spkAM"), rt::Value(level));
    showMsg(U("耳机音量:") + N(level), true);
    return level;
}

std::int32_t FServer::GetMicVolumn() {
    std::int32_t level = MMain::SipMode ? mMicLevel : QnvSdk::QNV_GetParam(mChannel, 50);
    if (SessionConfig) SessionConfig->Item(rt::Value("micAM"), rt::Value(level));
    showMsg(U("麦克音量:") + N(level), true);
    return level;
}

void FServer::SetSpkVolumn(std::int32_t level) {
    if (MMain::SipMode) {
        // The level is kept even without a phone, so GetSpkVolumn still returns what was set.
        mSpkLevel = level;
        if (mPjSip) mPjSip->SetSpkLevel(level);
    } else {
        QnvSdk::QNV_SetParam(mChannel, 51, level);
    }
    showMsg(U("设置耳机音量值到:") + N(level), true);
}

void FServer::SetMicVolumn(std::int32_t level) {
    if (MMain::SipMode) {
        mMicLevel = level;
        if (mPjSip) mPjSip->SetMicLevel(level);
    } else {
        QnvSdk::QNV_SetParam(mChannel, 50, level);
    }
    showMsg(U("设置麦克音量值到:") + N(level), true);
}

void FServer::BoxSendDTMF(const QString& digits) { QnvSdk::QNV_General(mChannel, 2, 0, digits); }

void FServer::ConnectMicToLine(bool connect) {
    // With OptAi a request to connect is turned into a disconnect, in both modes.
    if (MMain::OptAi) connect = false;
    if (MMain::SipMode) {
        // Without a started phone nothing is switched, and no message claims otherwise.
        if (!mPjSip || !mPjSip->Initialized()) return;
        mPjSip->ConnectMic(connect);
    }
    BoxControl(7, connect ? -1 : 0);
    showMsg(connect ? U("麦克和线路已连接") : U("麦克和线路的连接已断开"), true);
}

// Tests a single bit: 2049 has it, 2047 does not. Without the library the value is 0, so the
// answer is no.
bool FServer::IsPolarityDetectSupported() { return (QnvSdk::QNV_DevInfo(mChannel, 4) & 2048) != 0; }
