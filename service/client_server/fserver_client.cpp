// The main form's side of the client server: starting it, the interpreter's
// calls on the form, the notifications and the service version.
#include <QFileInfo>
#include <QRadioButton>

#include "platform/core/process.h"
#include "platform/core/winmsg.h"
#include "service/client_server/client_messages.h"
#include "service/client_server/client_texts.h"
#include "service/client_server/deferred_calls.h"
#include "service/client_server/socket_server.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/file_version.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"

namespace {


// What the interpreter calls on the form.
class FormRequests : public ClientRequestHost {
public:
    // Keeps only a reference, so the form must outlive this adapter; the form owns it through
    // mRequests.
    explicit FormRequests(FServer& f) : f_(f) {}
    // Without a running socket server the text is dropped silently, and the interpreter gets no
    // sign of it. CloseClient and SetHandshaked do nothing in the same case.
    void SendData(std::int32_t sox, const QString& text) override {
        if (f_.mSocketServer && f_.mSocketServer->Sox) f_.mSocketServer->Sox->SendData(sox, text);
    }
    void CloseClient(std::int32_t sox) override {
        if (f_.mSocketServer && f_.mSocketServer->Sox) f_.mSocketServer->Sox->Shut(sox);
    }
    void SetHandshaked() override {
        if (f_.mSocketServer && f_.mSocketServer->Sox) f_.mSocketServer->Sox->Handshaked = true;
    }
    void showMsg(const QString& msg, bool show) override { f_.showMsg(msg, show); }
    void NotifyClient(const QString& text) override { f_.NotifyClient(text); }
    QString GetServiceVersion() override { return f_.GetServiceVersion(); }
    void ApplyPlayVolumn(std::int32_t level) override { f_.ApplyPlayVolumn(level); }
    void SetDeviceSn(const QString& serial) override { MMain::DeviceSn = serial; }
    void CheckDeviceOption(std::int16_t n) override {
        for (int i = 1; i <= 4; ++i)
            if (auto* o = f_.optDeviceOpts(i)) o->setChecked(false);
        // In Qt, setChecked emits toggled but not clicked, so the click handler has to be called
        // explicitly below.
        if (auto* o = f_.optDeviceOpts(n)) o->setChecked(true);
        // Set before the handler runs, so that the handler already sees the flag for option 4.
        if (n == 4) f_.sipAsDevice = true;
        f_.optDeviceOpts_Click(n);
    }
    void SetCid(const QString& cid) override { f_.mCid = cid; }
    // Only schedules the call, so the request goes on before dialling starts. An rt::VbError
    // raised later is logged by DeferredCalls and cannot appear in the reply. The same holds for
    // DeferPlay, DeferPausePlay and DeferResumePlay.
    void DeferCallTo(const QString& number) override { f_.mDeferred->DeferCallTo(number); }
    std::int32_t GetSpkVolumn() override { return f_.GetSpkVolumn(); }
    std::int32_t GetMicVolumn() override { return f_.GetMicVolumn(); }
    void MergeSessionConfig(const Dictionary& config) override { f_.MergeSessionConfig(config); }
    void ApplySettings(bool show) override { f_.ApplySettings(show); }
    void SetMicVolumn(std::int32_t level) override { f_.SetMicVolumn(level); }
    void SetSpkVolumn(std::int32_t level) override { f_.SetSpkVolumn(level); }
    void BoxSendDTMF(const QString& digits) override { f_.BoxSendDTMF(digits); }
    void DeferPlay(const QString& file, bool online, bool overlap) override { f_.mDeferred->DeferPlay(file, online, overlap); }
    void DeferPausePlay() override { f_.mDeferred->DeferPausePlay(); }
    void DeferResumePlay() override { f_.mDeferred->DeferResumePlay(); }
    // Runs at once, unlike starting, pausing and resuming, so an error it raises reaches the
    // request itself.
    void DoStopPlay(const QString& file, bool noDelay) override { f_.DoStopPlay(file, noDelay); }
    std::int32_t DoSipLogin(const QString& url, const QString& user, const QString& password) override {
        return f_.DoSipLogin(url, user, password);
    }
    void DoSipLogout(std::int32_t accId) override { f_.DoSipLogout(accId); }
    void SipLoginAnswered(std::int32_t accId) override { f_.SipLoginAnswered(accId); }
    void DoHangup(bool keepNumbers, bool reset) override { f_.DoHangup(keepNumbers, reset); }
    void DoOffhook() override { f_.DoOffhook(); }
    void HideWindow() override { f_.hide(); }
    void ShowWindow() override { f_.Show(); }
    void CloseService() override {
        // Other events are served during this wait, so the form's state may have changed by the
        // time it unloads.
        MMain::WaitMs(500);
        f_.Unload(FServer::vbFormCode);
    }

private:
    FServer& f_;
};

}  // namespace

// Wires the client protocol to the form and must run before client lines can be handled. The
// handlers capture the form's pointer, so mDeferred must not outlive it. FormRequests has to exist
// before ClientMessages, which keeps a reference to it, and its deferring methods use mDeferred
// without a check.
void FServer::CreateClientProtocol() {
    DeferredCalls::Handlers h;
    h.CallTo = [this](const QString& n) { CallTo(n); };
    h.DoPlay = [this](const QString& f, bool online, bool overlap) { DoPlay(f, online, overlap); };
    h.optDeviceOpts_Click = [this](std::int16_t o) { optDeviceOpts_Click(o); };
    h.DoResumePlay = [this] { DoResumePlay(); };
    h.DoPausePlay = [this] { DoPausePlay(); };
    h.NotifyState = [this](std::int32_t s, const QString& t) { DeferredNotifyState(s, t); };
    h.showMsg = [this](const QString& m, bool show) { showMsg(m, show); };
    mDeferred = std::make_unique<DeferredCalls>(h);
    mRequests = std::make_unique<FormRequests>(*this);
    mMessages = std::make_unique<ClientMessages>(*mRequests);
}

// Lines that arrive before CreateClientProtocol has run are dropped.
void FServer::ProcessMessage(std::int32_t inSox, const QString& line) {
    if (mMessages) mMessages->ProcessMessage(inSox, line);
}

// Reads the version from the program's own file on first use and keeps it in mServiceVersion, so
// later calls do not touch the file.
QString FServer::GetServiceVersion() {
    if (mServiceVersion.isEmpty()) {
        try {
            CFileVersion v;
            QString self = plat::ProgramFolder() + '/' + plat::ProgramName();
            if (v.Init(self)) mServiceVersion = v.FileVersion();
        } catch (const std::exception&) {
        }
        // The fallback is returned but not stored, so a failed read is tried again on the next
        // call.
        if (mServiceVersion.isEmpty()) return QStringLiteral("0.0.0.0");
    }
    return mServiceVersion;
}

// Sends one notification to each registered client, adding the line end that the ClientText
// functions leave out. Events are served between the sends, so other handlers may run before this
// returns; callers should not rely on form state read before the call.
void FServer::NotifyClient(const QString& text) {
    modTrace::Trace("NotifyClient:" + text);
    if (!mSocketServer || !mSocketServer->Sox) return;
    // A copy of the keys, because clients may come or go while DoEvents runs and would change the
    // collection under the loop. A client that registers meanwhile does not get this notification.
    const std::vector<std::int32_t> keys = mSocketServer->mNotifyClients.Keys();
    for (std::int32_t sox : keys) {
        // Checked again on each pass, since an event served by DoEvents may have taken the server
        // down.
        if (!mSocketServer || !mSocketServer->Sox) return;
        mSocketServer->Sox->SendData(sox, text + "\r\n");
        plat::DoEvents();
    }
}

void FServer::NotifyMicIn(bool plugged) {
    // This spelling is for the log only; the message itself carries the JSON words true and false.
    const QString flag = plugged ? QStringLiteral("True") : QStringLiteral("False");
    MMain::LogDebug("Enter NotifyMicIn, isIn=" + flag);
    NotifyClient(ClientText::MicIn(plugged));
    MMain::LogDebug("Leave NotifyMicIn, isIn=" + flag);
}

void FServer::NotifyFatalError(const QString& message) {
    MMain::LogDebug("Enter NotifyFatalError");
    NotifyClient(ClientText::FatalError(message));
    MMain::LogDebug("Leave NotifyFatalError");
}

void FServer::NotifyOnDTMF(const QString& digits) {
    MMain::LogDebug("Enter NotifyOnDTMF, dtmf=" + digits);
    NotifyClient(ClientText::OnDTMF(digits));
    MMain::LogDebug("Leave NotifyOnDTMF, dtmf=" + digits);
}

void FServer::NotifyDialResult(const QString& label) {
    MMain::LogDebug("Enter NotifyDialResult");
    // DialResult gives an empty text for an empty label, and without this test the clients would
    // receive a bare line end.
    if (!label.isEmpty()) NotifyClient(ClientText::DialResult(label));
    MMain::LogDebug("Leave NotifyDialResult");
}

// Keeps the order that clients rely on: first the answer to a login, which tells them the account
// number, then the result for that account. If account 3 is still unanswered, the pair 3 and true
// is put in mHeldLoginResults and nothing is sent now.
void FServer::NotifySipLoginResult(std::int32_t accountId, bool success) {
    MMain::LogDebug("Enter NotifySipLoginResult");
    if (mLoginsUnanswered.contains(accountId)) {
        // Its login's answer has not gone yet: the result follows it.
        mHeldLoginResults.emplace_back(accountId, success);
        MMain::LogDebug("Leave NotifySipLoginResult, held until the login is answered");
        return;
    }
    // The number is converted to the clients' form only on sending. Held entries keep the
    // unconverted accountId, the same one that mLoginsUnanswered is searched for.
    NotifyClient(ClientText::SipLoginResult(ClientAccountId(accountId), success));
    MMain::LogDebug("Leave NotifySipLoginResult");
}
