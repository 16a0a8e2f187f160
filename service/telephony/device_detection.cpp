// Device detection: which telephony device the service works with (the voice
// box or the SIP soft-phone), started by the client, the option buttons, the
// serial list and repeated line cuts.
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QRadioButton>
#include <functional>

#include "service/foundation/dictionary.h"
#include "service/foundation/errors.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/qnv_sdk.h"
#include "service/telephony/voicebox_events.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }

// Raises a control's DblClick: Qt's option buttons have no double-click
// signal, so a filter on the button sees the event and lets it go on.
class DblClickFilter : public QObject {
public:
    DblClickFilter(QObject* parent, std::function<void()> onDblClick)
        : QObject(parent), onDblClick_(std::move(onDblClick)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonDblClick) onDblClick_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onDblClick_;
};
}  // namespace

bool FServer::CheckDevice() {
    MMain::LogDebug("Enter CheckDevice");
    bool found = CheckDeviceImp();
    MMain::LogDebug("Leave CheckDevice");
    return found;
}

bool FServer::OptionSelected(int index) const {
    QRadioButton* o = optDeviceOpts(index);
    return o && o->isChecked();
}

void FServer::SelectOption(int index) {
    if (OptionSelected(index)) return;
    for (int i = 0; i <= 4; ++i)
        if (QRadioButton* o = optDeviceOpts(i)) o->setChecked(i == index);
    optDeviceOpts_Click(static_cast<std::int16_t>(index));
}

QString FServer::SettingText(const QString& key) const {
    const rt::Value k(key);
    return SessionConfig && SessionConfig->Exists(k) ? SessionConfig->Item(k).ToText() : QString();
}

bool FServer::CheckDeviceImp() {
    if (mChecking) return false;
    mChecking = true;
    // Whatever way the check ends, the next one can run.
    struct ClearOnExit {
        bool& flag;
        ~ClearOnExit() { flag = false; }
    } clearChecking{mChecking};
    lblPrompt->setText(U("设备检测中"));
    LayoutRefresh();
    plat::DoEvents();
    modTrace::Trace("CheckDeviceImp");

    CloseDevice();
    try {
        ApplySettings(false);
    } catch (const rt::VbError& e) {
        modTrace::Trace({"CheckDeviceImp", "ApplySettings", e.Description()});  // the check goes on
    }

    constexpr int kBoth = -1;
    int choice = 0;
    if (OptionSelected(0)) {
        choice = kBoth;
    } else {
        for (int i = 4; i >= 1; --i)
            if (OptionSelected(i)) {
                choice = i;
                break;
            }
    }
    SetState(0, "0");
    if (sipAsDevice) choice = 4;

    if (choice == kBoth || choice == 2) {
        SelectOption(2);
        lblDevice->setText(U("正在检测子佩语音盒..."));
        LayoutRefresh();
        MMain::DeviceKind = 1;
        if (!sipAsDevice) MMain::SipMode = false;
        if (InitDevice(true)) {
            mDeviceName = optDeviceOpts(2)->text();
            lblDevice->setText(U("已连接子佩语音盒"));
            mChecking = false;
            return true;
        }
        MMain::WaitMs(1000);
    }
    if (choice == kBoth || choice == 4) {
        SelectOption(4);
        MMain::DeviceKind = 4;
        lblDevice->setText(U("正在检测SIP软电话"));
        LayoutRefresh();
        MMain::SipMode = true;
        if (CheckSipDevice()) {
            mDeviceName = optDeviceOpts(4)->text();
            lblDevice->setText(U("已检测到SIP软电话"));
            // The setting itself: local SIP mode derives mSipPassword from
            // the user name, yet has no registration result to wait for.
            if (SettingText(QStringLiteral("softPhonePassword")).isEmpty()) {
                NotifyState(7, "4", true);
                if (MMain::localSipMode) {
                    DoSetReady();
                    showMsg(U("软电话控制已开启"), true);
                }
            }
            mChecking = false;
            return true;
        }
        MMain::SipMode = false;
    }

    NotifyState(7, "0", false);
    mChecking = false;
    if (MMain::Quitting) return false;
    MMain::DeviceKind = 0;
    lblDevice->setText(U("未检测到设备"));
    if (mState != 0) SetState(0, "-1");
    return false;
}

void FServer::CloseDevice() {
    if (!MMain::Quitting) {
        tmrLineCheck->SetEnabled(false);
        tmrWavBufferRead->SetEnabled(false);
    }
    if (MMain::DeviceKind == 4) showMsg(U("软电话控制已关闭"), true);
    if (MMain::DeviceKind == 1) {
        QnvSdk::QNV_CloseDevice(255, 0);
        if (mZpWindowMsg) {
            mZpWindowMsg->ShutDown();
            mZpWindowMsg.reset();
        }
        showMsg(U("设备已关闭"), true);
    }
}

void FServer::CloseDeviceForExit() {
    CloseRecordingsForExit();
    // The library runs for the device account or only for the clients'
    // logins (the device being the box): either way it ends here.
    if (mPjSip) {
        mPjSip->StopPlay();
        mPjSip->ShutDown();  // hangs up, unregisters, ends the library's threads
    }
}

void FServer::DeviceOptionChosen(std::int16_t index) {
    if (index == 2) MMain::SipMode = false;
    if (index == 4) {
        sipAsDevice = true;
        MMain::SipMode = true;
    }
}

void FServer::optDeviceOpts_Click(std::int16_t index) {
    modTrace::Trace("optDeviceOpts_Click");
    DeviceOptionChosen(index);
    if (!mChecking) tmrStartCheck->SetEnabled(true);
}

void FServer::optDeviceOpts_DblClick(std::int16_t index) {
    if (mChecking) return;
    DeviceOptionChosen(index);
    tmrStartCheck->SetEnabled(true);
}

void FServer::tmrStartCheck_Timer() {
    modTrace::Trace("tmrStartCheck_Timer");
    if (mChecking) return;  // tried again at the next tick
    tmrStartCheck->SetEnabled(false);
    CheckDevice();
}

void FServer::cboDevices_Click() {
    if (mChecking) return;
    modTrace::Trace("cboDevices_Click");
    MMain::DeviceSn = cboDevices->currentText();
    CheckDeviceImp();
}

void FServer::ConnectDeviceEvents() {
    for (int i = 0; i <= 4; ++i)
        if (QRadioButton* o = optDeviceOpts(i))
        {
            connect(o, &QRadioButton::clicked, this, [this, i] { optDeviceOpts_Click(static_cast<std::int16_t>(i)); });
            o->installEventFilter(
                new DblClickFilter(o, [this, i] { optDeviceOpts_DblClick(static_cast<std::int16_t>(i)); }));
        }
    connect(cboDevices, &QComboBox::activated, this, [this](int) { cboDevices_Click(); });
    tmrStartCheck->SetOnTimer([this] { tmrStartCheck_Timer(); });
}
