// The main form's SIP side: starting the library on the main window,
// registering the device account, the client's extra SIP logins, the
// soft-phone's ten event handlers and the four volume buttons.
#include <QPushButton>
#include <cstdlib>

#include "platform/core/prompter.h"
#include "service/client_server/client_texts.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/mfile.h"
#include "service/foundation/net_probes.h"
#include "service/foundation/sound_check.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/modpjsip.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }

// A text setting of the session, empty when absent.
QString sessionText(const std::shared_ptr<Dictionary>& config, const char* key) {
    // A missing session and a missing key give the same empty text, which the callers read as "not
    // configured".
    if (!config) return QString();
    rt::Value k{QString::fromLatin1(key)};
    if (!config->Exists(k)) return QString();
    return config->Item(k).ToText();
}

// What the window shows for a registration that failed with `code`.
QString failureText(std::int32_t code, const QString& account, bool idle) {
    // `account` appears only in the 403 and 407 text. For 408 `idle` decides: on a free line it is
    // told as a likely network loss, during a call as something to ignore. Other codes, say 404,
    // are shown as the bare number.
    if (code == 403 || code == 407) return U("pjsip帐户{") + account + U("}登录失败，用户名或密码可能有误");
    if (code == 408)
        return idle ? U("返回408超时，很可能是临时断网")
                    : U("通话中返回408超时，可能是媒体连接后带宽或设备cpu占用较大，忽略此错误号");
    return U("其他sip注册登录异常, 代码:") + QString::number(code);
}

// An exception from the check counts as a failed check, so InitDevicePjsip asks the user instead
// of breaking off the start.
bool soundDriverOk() {
    try {
        return modSysInfo::CheckSoundDriver();
    } catch (const std::exception& e) {
        modTrace::Trace({"sound driver check failed:", QString::fromUtf8(e.what())});
        return false;
    }
}
}  // namespace

// ---- overrides and defaults that stand in for built-in values --------------------------------

QString FServer::SipOverrideServer() const { return sessionText(SessionConfig, "sipOverrideServer"); }
QString FServer::SipOverridePassword() const { return sessionText(SessionConfig, "sipOverridePassword"); }
// Takes effect in step 9 of InitDevicePjsip, when the account has no password of its own.
QString FServer::DefaultSipPassword() const { return sessionText(SessionConfig, "defaultSipPassword"); }

// ---- starting the library and the device account ---------------------------------------------------

bool FServer::CheckSipDevice() {
    if (MMain::SipMode) return InitDevicePjsip();
    return false;
}

// Has to run before Init, since events can already arrive while Init waits. The handlers capture
// the form itself and work on mPjSip, so after a restart they act on the current phone and not on
// `p`.
void FServer::ConnectPjsipEvents(cPjsip& p) {
    p.OnRing = [this](const QString& number, std::int32_t callId) { mPjSip_OnRing(number, callId); };
    p.OnDial = [this](const QString& text) { mPjSip_OnDial(text); };
    p.OnFailConnected = [this](const QString& text, std::int32_t callId, std::int32_t reason) {
        mPjSip_OnFailConnected(text, callId, reason);
    };
    p.OnEarlyConnected = [this](const QString& text, std::int32_t callId) { mPjSip_OnEarlyConnected(text, callId); };
    p.OnRegState = [this](std::int32_t account, std::int32_t code, const QString& text) {
        mPjSip_OnRegState(account, code, text);
    };
    p.OnConnected = [this](const QString& text, std::int32_t callId) { mPjSip_OnConnected(text, callId); };
    p.OnDisconnected = [this](const QString& text, std::int32_t callId) { mPjSip_OnDisconnected(text, callId); };
    p.OnDTMF = [this](std::int32_t callId, const QString& digit) { mPjSip_OnDTMF(callId, digit); };
    p.OnFilePlayed = [this](const QString& file) { mPjSip_OnFilePlayed(file); };
    p.OnError = [this](const QString& message) { mPjSip_OnError(message); };
}

bool FServer::InitPjsip() {
    // Makes repeated calls harmless: DoSipLogin and InitDevicePjsip can both ask for the library.
    // ReconnectPJSip has to clear the flag to get past this line.
    if (SipLibReady) return true;
    // A positive RtpPort wins over the saved port; with RtpPort 0 the value of GetSipPort() is
    // used.
    const std::int32_t port = MMain::RtpPort > 0 ? MMain::RtpPort : modPjSip::GetSipPort();
    // The local pointer keeps this phone alive while Init runs, even if a restart resets mPjSip
    // meanwhile, and it is what the check after Init compares against.
    auto phone = std::make_shared<cPjsip>();
    mPjSip = phone;
    mSipNoSoundCard = false;  // the new start tells again
    ConnectPjsipEvents(*phone);
    const std::int32_t result = phone->Init(hWnd(), port);
    if (mPjSip != phone) {
        // A restart handled inside this start's waits replaced the phone:
        // its outcome stands.
        return SipLibReady;
    }
    // A positive result is the bound port, anything else a failure, with -3 standing for no sound
    // card. mPjSip keeps the failed phone, so a non-null mPjSip does not prove a usable library;
    // DoSipLogin tests SipLibReady as well.
    if (result <= 0) {
        if (result == -3) {
            mSipNoSoundCard = true;
            NotifyMicIn(false);
        }
        showMsg(U("pjsip初始化失败!"), true);
        NotifyState(7, QStringLiteral("4"), false);
        return false;
    }
    showMsg(modPjSip::LogSip ? U("pjsip日志已开启") : U("pjsip日志未开启"), true);
    // The port the library bound (a retry may have moved it).
    showMsg(U("pjsip初始化成功，本地SIP端口:") + QString::number(result), true);
    // The port really bound is saved, so the next start without an RtpPort begins from it.
    // SipLibReady is raised after that, when the start is complete.
    modPjSip::SetSipPort(result);
    modPjSip::SaveSipConfig();
    SipLibReady = true;
    return true;
}

// Runs the numbered steps in order and stops with false at the first that fails. True means that
// the login request was submitted, not that the server accepted it: that answer arrives later in
// mPjSip_OnRegState. Handlers can run inside the waits, so members such as mPjSip must be tested
// again after each one.
bool FServer::InitDevicePjsip() {
    // 1.
    if (!soundDriverOk()) {
        plat::Prompt p;
        p.text = U("声卡驱动检测异常，可能会影响通话质量，是否忽略此问题并继续使用?") + QStringLiteral("\r\n") +
                 U("确认已安装驱动请点击'是'，点击'取消'将忽略此错误并继续运行");
        p.buttons = plat::MB_YESNOCANCEL;
        p.defaultAnswer = plat::IDNO;
        p.icon = plat::MB_ICONWARNING;
        const int answer = plat::MessageBox(p);
        // Yes writes the marker file and goes on, Cancel goes on without it, and any other answer
        // gives up the start.
        if (answer == plat::IDYES)
            MFile::WriteTextFile(MMain::AppPath() + QStringLiteral("sound_ok.txt"), QStringLiteral("1"));
        else if (answer != plat::IDCANCEL)
            return false;
    }
    // 2.
    modTrace::Trace("InitDevicePjsip");
    // CheckLineState probes only for kind 1, so this also keeps the voice box's line probe off.
    MMain::DeviceKind = 4;
    modPjSip::LoadSipConfig();
    // 3.
    if (!InitPjsip()) return false;
    // 4. The --sa= account lives on the override server alone: without that
    // setting there is nothing to register with.
    if (!MMain::OptSa.isEmpty()) {
        mSipUserName = MMain::OptSa;
        mSipPassword = SipOverridePassword();
        mSipServer = SipOverrideServer();
        // Only the server is required. An empty override password is let through, because step 9
        // replaces it with the default one.
        if (mSipServer.isEmpty()) {
            showMsg(U("pjsip注册失败，--sa=帐户没有服务器，请配置设置sipOverrideServer"), true);
            NotifyState(7, QStringLiteral("4"), false);
            return false;
        }
    }
    // 5.
    if (mSipUserName.isEmpty()) {
        // Without a configured name the account follows the instance: InstanceNo 3 gives "1003".
        // In local mode its password equals the name, except in round-robin mode, where it stays
        // empty and so selects the branch at the end of this method.
        mSipUserName = QString::number(MMain::InstanceNo + 1000);
        if (MMain::localSipMode) mSipPassword = roundRobin ? QString() : mSipUserName;
        showMsg(roundRobin ? U("pjsip采用轮拨模式") : U("pjsip采用坐席帐户模式"), true);
    } else if (MMain::localSipMode && mSipUserName.length() == 4 && mSipUserName.startsWith(QStringLiteral("10"))) {
        // A four-character name starting with "10", such as "1003", is treated as a local seat
        // account, so its own name replaces whatever password was loaded.
        mSipPassword = mSipUserName;
    }
    // 6.
    if (MMain::localSipMode) {
        // The second probe runs only when the first fails, so one lost connection attempt does not
        // stop the start.
        if (!modIpMac::CanConnect(mSipServer, 80) && !modIpMac::CanConnect(mSipServer, 80)) {
            showMsg(U("pjsip注册失败，无法访问设备服务器，服务器Ip:") + mSipServer, true);
            NotifyState(7, QStringLiteral("4"), false);
            return false;
        }
    }
    // 7.
    if (mSipUserName.isEmpty() || !mPjSip) return false;
    // 8.
    if (MMain::SipAccountId >= 0) {
        // The previous device account is logged out before a new one is made. Account 0 is a valid
        // id, hence the comparison with >= 0; -1 means none.
        mPjSip->Logout(MMain::SipAccountId);
        showMsg(U("pjsip帐户已登出,帐户:{") + QString::number(MMain::SipAccountId) + QLatin1Char('}'), true);
        MMain::WaitMs(200);
        if (!mPjSip) return false;  // a handler inside the wait restarted the phone
    }
    // 9.
    modPjSip::SipRegisterError = false;
    const QString password = mSipPassword.isEmpty() ? DefaultSipPassword() : mSipPassword;
    MMain::SipAccountId = RegisterDeviceAccount(password);
    // 10.
    if (MMain::SipAccountId < 0) {
        showMsg(U("pjsip注册失败，服务器Ip:") + mSipServer, true);
        NotifyState(7, QStringLiteral("4"), false);
        return false;
    }
    // 11.
    const QString localIp = modIpMac::GetLocalIP();
    if (localIp != modPjSip::GetSipIp()) {
        modPjSip::SetSipIp(localIp);
        modPjSip::SaveSipConfig();
    }
    // A refusal that has already come in ends the start here, before success is announced.
    if (modPjSip::SipRegisterError) return false;
    showMsg(U("pjsip已成功提交登录请求，服务器Ip:") + mSipServer + U("，用户名:") + mSipUserName + U(", 帐户:{") +
                QString::number(MMain::SipAccountId) + QLatin1Char('}'),
            true);
    // Without an account password, round-robin mode opens the line at once instead of waiting for
    // the server's 200. The test looks at mSipPassword, so it also holds when the default password
    // was sent.
    if (roundRobin && mSipPassword.isEmpty()) {
        NotifyState(7, QStringLiteral("4"), true);
        mState = 7;
        MMain::WaitMs(200);
        DoSetReady();
        showMsg(U("软电话控制已开启"), true);
    }
    return true;
}

// Step 9's call: one that raises an error is made once more; a second error
// leaves no account.
std::int32_t FServer::RegisterDeviceAccount(const QString& password) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            // A negative id that is returned normally ends the loop too; only an exception leads
            // to the second attempt.
            return mPjSip->Register(mSipServer, mSipUserName, password);
        } catch (const std::exception& e) {
            modTrace::Trace({"sip Register raised an error, attempt", attempt, QString::fromUtf8(e.what())});
        } catch (...) {
            modTrace::Trace({"sip Register raised an error, attempt", attempt});
        }
    }
    return -1;
}

// The order matters: the flag is cleared first so that InitPjsip does not take its early return,
// and the old phone is shut down before it is released.
void FServer::ReconnectPJSip() {
    SipLibReady = false;
    if (mPjSip) {
        mPjSip->ShutDown();
        mPjSip.reset();
    }
    // The library was shut down: its accounts went with it.
    MMain::SipAccountId = -1;
    // A new library can hand out the same ids again. A stale entry would make IsSipLoginAccount
    // take the device's account for a client's.
    if (mSipLoginAccounts) mSipLoginAccounts->RemoveAll();
    InitDevicePjsip();
}

// ---- the client's SIP logins -----------------------------------------------------------------------------

std::int32_t FServer::DoSipLogin(const QString& sipUrl, const QString& userName, const QString& password) {
    // Starts the library if needed and submits a login for a client. The client gets 0 for a
    // failure, while the library counts id 0 as valid, so ids are translated with ClientAccountId
    // on the way out and LibraryAccountId on the way back.
    if (!SipLibReady) InitPjsip();
    if (!SipLibReady || !mPjSip) return 0;
    const std::int32_t id = mPjSip->TestRegister(sipUrl, userName, password);
    if (id < 0) {
        showMsg(U("pjsip测试登录请求失败，服务器Ip:") + sipUrl + U("，用户名:") + userName, true);
        return 0;
    }
    // Its results wait for its answer (the library may have one already).
    mLoginsUnanswered.insert(id);
    showMsg(U("pjsip已成功提交测试登录请求，服务器Ip:") + sipUrl + U("，用户名:") + userName + U(", 帐户:{") +
                QString::number(ClientAccountId(id)) + QLatin1Char('}'),
            true);
    if (!mSipLoginAccounts) mSipLoginAccounts = std::make_shared<Dictionary>();
    rt::Value key(id);
    // The id may have been used by an earlier login; the old entry is removed so that the key
    // holds the latest user and server. This entry is what marks the account as a client's in
    // mPjSip_OnRegState.
    if (mSipLoginAccounts->Exists(key)) mSipLoginAccounts->Remove(key);
    mSipLoginAccounts->Add(key, rt::Value(userName + QLatin1Char('@') + sipUrl));
    return ClientAccountId(id);
}

// Releases the results held for a login once its client has been given the account id. A second
// call for the same id finds nothing to remove and does nothing.
void FServer::SipLoginAnswered(std::int32_t accId) {
    const std::int32_t id = LibraryAccountId(accId);
    if (!mLoginsUnanswered.remove(id)) return;
    // The matching results are taken out first and sent after the loop, in their original order,
    // so a change to mHeldLoginResults during a notice cannot invalidate the iterator.
    std::vector<std::pair<std::int32_t, bool>> due;
    for (auto it = mHeldLoginResults.begin(); it != mHeldLoginResults.end();) {
        if (it->first == id) {
            due.push_back(*it);
            it = mHeldLoginResults.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [account, success] : due) NotifySipLoginResult(account, success);
}

void FServer::DoSipLogout(std::int32_t accId) {
    // The entry is removed after the logout, so a registration event raised during it is still
    // recognised as a client's. It is removed even when there is no phone.
    const std::int32_t id = LibraryAccountId(accId);
    if (mPjSip) mPjSip->LogoutServing(id);
    if (mSipLoginAccounts && mSipLoginAccounts->Exists(rt::Value(id))) mSipLoginAccounts->Remove(rt::Value(id));
}

bool FServer::IsSipLoginAccount(std::int32_t account) {
    return mSipLoginAccounts && mSipLoginAccounts->Exists(rt::Value(account));
}

// ---- the soft-phone's events ------------------------------------------------------------------------------

void FServer::mPjSip_OnRegState(std::int32_t account, std::int32_t code, const QString& text) {
    Q_UNUSED(text);
    // These are the states in which a registration result may move the line; any other counts as
    // busy.
    const bool idle = mState == 0 || mState == 1 || mState == 2 || mState == 7;
    if (IsSipLoginAccount(account)) {
        // A client's own account: every failure is its answer (a refused
        // password, an unknown user, a time-out, a REGISTER that could not
        // be sent, and each failed retry), and so is its success in any
        // state of the line: a login made during a call is answered too.
        // The device's line is not its business. Its lines name it as its
        // client knows it.
        const QString acc = QString::number(ClientAccountId(account));
        if (code == 200) {
            showMsg(U("pjsip帐户{") + acc + U("}已成功登录"), true);
            NotifySipLoginResult(account, true);
        } else {
            showMsg(failureText(code, acc, idle), true);
            NotifySipLoginResult(account, false);
        }
        return;
    }
    const QString acc = QString::number(account);
    if (code == 403 || code == 407) {
        showMsg(failureText(code, acc, idle), true);
        // Tells an InitDevicePjsip that is still running to give up.
        modPjSip::SipRegisterError = true;
        SetState(1, "-1");
    } else if (code == 200) {
        // A 200 can also arrive during a call. Going on would set state 7 and make the line ready
        // in the middle of it.
        if (!idle) return;
        showMsg(U("pjsip帐户{") + acc + U("}已成功登录"), true);
        NotifyState(7, QStringLiteral("4"), true);
        mState = 7;
        MMain::WaitMs(200);
        DoSetReady();
        showMsg(U("软电话控制已开启"), true);
    } else if (code == 408) {
        // A time-out is only shown; the line state stays as it is, unlike with the other failures.
        showMsg(failureText(code, acc, idle), true);
    } else {
        SetState(1, QString());
        showMsg(failureText(code, acc, idle), true);
    }
}

void FServer::mPjSip_OnRing(const QString& number, std::int32_t callId) {
    mSipCallId = callId;
    // Keeps the part before the "@": "1003@host" gives "1003".
    const QString user = number.section(QLatin1Char('@'), 0, 0);
    if (number.isEmpty()) {
        DoSetReady();
    } else {
        SetState(6, "-1");
        if (mState != 6) {
            // A request handled while the ring was reported (a hang-up, an
            // answer) moved the line on: the ring is over.
            modTrace::Trace({"OnRing", user, "ended while reported, now in state", mState});
            return;
        }
        QString caller = user;
        // Callers of five characters or fewer are replaced by zeros: "1003" is, "100345" is kept.
        // The number is set before state 5, so it is in place when that state is entered.
        if (caller.contains(QStringLiteral("unknown")) || caller.length() <= 5) caller = QStringLiteral("00000000000");
        SetCallerNumber(caller);
        SetState(5, "-1");
    }
    modTrace::Trace({"OnRing", user});
}

void FServer::mPjSip_OnDial(const QString& text) {
    modTrace::Trace("OnDial:" + text);
    // The call already failed, as noted by mPjSip_OnFailConnected or mPjSip_OnError, so the line
    // goes to state 2 and the call-out is not finished.
    if (mSipCallFailed) {
        SetState(2, "-1");
        return;
    }
    if (mPjSip) mPjSip->ConnectSpk(true);
    DoCallOutFinish();
}

void FServer::mPjSip_OnEarlyConnected(const QString&, std::int32_t callId) {
    mSipCallId = callId;
    // Recording of the dialling phase starts before the call is answered; mPjSip_OnConnected stops
    // it.
    DoDialRecord();
}

void FServer::mPjSip_OnConnected(const QString&, std::int32_t callId) {
    modTrace::Trace("OnConnected");
    mSipCallId = callId;
    // From any other state the answer starts no conversation, though the call id is still taken
    // over. The dial recording is stopped first, so it does not run on into the conversation.
    if (mState == 2 || mState == 4 || mState == 5 || mState == 6) {
        DoStopDialRecord();
        DoConversation();
    }
}

void FServer::mPjSip_OnDisconnected(const QString&, std::int32_t) {
    modTrace::Trace("OnDisConnected");
    if (MMain::SipMode) DoSetReady();
}

void FServer::mPjSip_OnFailConnected(const QString&, std::int32_t, std::int32_t reason) {
    modTrace::Trace("OnFailConnected");
    // Runs before the flags are tested, so a result it reports can take the place of the general
    // failure notice.
    DetectDialResultOfFailedCall();
    if (!mDialResultReported && !mInConversation) {
        if (reason == 486) {
            const std::int32_t elapsed = std::abs(MMain::GetTimeMs() - mDialEndTick);
            modTrace::Trace({"callfailed timer", elapsed});
            // 486 is SIP's "busy here". After 1200 ms it is reported to the client as a failed
            // call; after 4500 ms it is only shown in the window as a disconnection.
            if (elapsed >= 3000) {
                showMsg(U("呼叫已断开，错误号:") + QString::number(reason), true);
            } else {
                NotifyClient(ClientText::CallFailed(reason));
                showMsg(U("呼叫失败, 线路仍被占用，比如上通电话还未完全拆线，或者正碰到来电，断开错误号:") +
                            QString::number(reason),
                        true);
            }
        } else {
            NotifyClient(ClientText::CallFailed(reason));
        }
    }
    DoSetReady();
    mSipCallFailed = true;
}

void FServer::mPjSip_OnDTMF(std::int32_t, const QString& digit) { modTrace::Trace({"onDTMF", digit}); }

void FServer::mPjSip_OnFilePlayed(const QString& file) { DoStopPlay(file, true); }

// Sorts errors by their English wording, so the literals here must match the texts the phone
// reports. The blocks are independent, and one message can pass through several of them.
void FServer::mPjSip_OnError(const QString& message) {
    showMsg(message, true);
    // A recorder whose writes failed (a size limit, a full disk) keeps what
    // it wrote; the recording's notices give that time.
    if (message.startsWith(QStringLiteral("Error write All Recorder")))
        mAllRecWriteFailed = true;
    else if (message.startsWith(QStringLiteral("Error write Recorder")))
        mRecWriteFailed = true;
    if (message.contains(QStringLiteral("deleting account")) || message.contains(QStringLiteral("pjsua_call_hangup()"))) {
        // Only a line in use is moved to state 2, after two seconds; a line in state 0, 2 or 7 is
        // left alone.
        if (mState != 0 && mState != 2 && mState != 7) {
            MMain::WaitMs(2000);
            SetState(2, "-1");
        }
    } else {
        modTrace::Trace("fuck3, unknown pjsip erorr:" + message);
    }
    // No sound card: the library runs on its null device, without a microphone.
    if (message.contains(QStringLiteral("Error in check sound device"))) {
        mSipNoSoundCard = true;
        NotifyMicIn(false);
    }
    if (message.contains(QStringLiteral("Error making call"))) {
        if (message.contains(U("使用的设备标识号"))) NotifyMicIn(false);
        // Makes mPjSip_OnDial end the attempt if it is still to come.
        mSipCallFailed = true;
    }
}

// ---- volume buttons ---------------------------------------------------------------------------------------

void FServer::ShowSipLevels() {
    std::int32_t mic = 0, spk = 0;
    // The levels are read back from the phone, so the message shows what it reports and not the
    // form's own counters. The caller must have checked mPjSip.
    mPjSip->GetAdjustLevel(mic, spk);
    showMsg("micLevel:" + QString::number(mic) + ", spkLevel:" + QString::number(spk), true);
}

void FServer::cmdMicVolmeUp_Click() {
    if (!mPjSip) return;
    // The counter is shared with SetMicVolumn and GetMicVolumn, so a click continues from the
    // level a client set. Without a phone the handler returns first and the counter stays
    // unchanged.
    ++mMicLevel;
    mPjSip->SetMicLevel(mMicLevel);
    ShowSipLevels();
}

void FServer::cmdMicVolumeDown_Click() {
    if (!mPjSip) return;
    --mMicLevel;
    mPjSip->SetMicLevel(mMicLevel);
    ShowSipLevels();
}

void FServer::cmdSpkVolumnUp_Click() {
    if (!mPjSip) return;
    // Shared in the same way with SetSpkVolumn and GetSpkVolumn.
    ++mSpkLevel;
    mPjSip->SetSpkLevel(mSpkLevel);
    ShowSipLevels();
}

void FServer::cmdSpkVolumeDown_Click() {
    if (!mPjSip) return;
    --mSpkLevel;
    mPjSip->SetSpkLevel(mSpkLevel);
    ShowSipLevels();
}

// Call it once per form: a second call would connect each button twice and move the level by two
// per click.
void FServer::ConnectSipEvents() {
    connect(cmdMicVolmeUp, &QPushButton::clicked, this, [this] { cmdMicVolmeUp_Click(); });
    connect(cmdMicVolumeDown, &QPushButton::clicked, this, [this] { cmdMicVolumeDown_Click(); });
    connect(cmdSpkVolumnUp, &QPushButton::clicked, this, [this] { cmdSpkVolumnUp_Click(); });
    connect(cmdSpkVolumeDown, &QPushButton::clicked, this, [this] { cmdSpkVolumeDown_Click(); });
}
