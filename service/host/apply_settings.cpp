// Applying the session settings: config.ini is merged again, then every
// known key goes, in a fixed order, into the form, the program-wide state,
// the recognizers and the voice box.
#include <QDir>
#include <QRadioButton>
#include <cmath>

#include "platform/core/process.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/mfile.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/setting_values.h"
#include "service/host/trace.h"
#include "service/speech/masr.h"
#include "service/speech/modaliyunasr.h"
#include "service/speech/mpcm.h"
#include "service/speech/mxunfei.h"
#include "service/telephony/qnv_sdk.h"

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// Every character of a text replaced by "*".
QString hidden(const QString& text) { return QString(text.size(), QChar('*')); }

}  // namespace

namespace {

// Sets voice-box value `number` (a parameter or a device control, by `set`)
// from the session setting `key` when it is present and 0 or more, else to
// the default when that is above 0.
void setFromSetting(Dictionary& cfg, std::int32_t channel, const QString& key, std::int32_t number,
                    std::int32_t defaultValue, std::int32_t (*set)(std::int32_t, std::int32_t, std::int32_t)) {
    if (cfg.Exists(key)) {
        rt::Value v = cfg.Item(key);
        // Compared as a double before rounding, so -0.4 counts as negative and goes to the default
        // instead of being sent as 0. A setting of 0 is sent; -1 has the same effect as leaving
        // the key out.
        if (v.ToDouble() >= 0) {
            set(channel, number, v.ToLong());
            return;
        }
    }
    // With a default of -1 nothing is sent and the box keeps its value. An absent dialSpeed, whose
    // default is 150, does send 150.
    if (defaultValue > 0) set(channel, number, defaultValue);
}

}  // namespace

void FServer::ApplyParamSetting(const QString& key, std::int32_t number, std::int32_t defaultValue,
                                const QString& label, bool show) {
    setFromSetting(*SessionConfig, mChannel, key, number, defaultValue, QnvSdk::QNV_SetParam);
    // Read back from the box, so the message shows the value it reports rather than the one asked
    // for.
    if (!label.isEmpty() && show) showMsg(label + QString::number(QnvSdk::QNV_GetParam(mChannel, number)), true);
}

void FServer::ApplyDevCtrlSetting(const QString& key, std::int32_t number, std::int32_t defaultValue,
                                  const QString& label, bool show) {
    setFromSetting(*SessionConfig, mChannel, key, number, defaultValue, QnvSdk::QNV_SetDevCtrl);
    // The state is read back as well, and a reply other than 1 is shown as disabled.
    if (!label.isEmpty() && show)
        showMsg(label + (QnvSdk::QNV_GetDevCtrl(mChannel, number) == 1 ? U(" 已启用") : U(" 已禁用")), true);
}

// Steps run in a fixed order because later ones read or override what earlier ones stored. With
// show false the settings still go to the box and the program. A missing key usually leaves its
// setting alone; closeMicBeforeDial, closeMicAfterDial, enableDAR and, in SIP mode, the account
// name and password are instead reset on each call.
void FServer::ApplySettings(bool show) {
    // Bound before config.ini is merged in step 1, so the steps after it see the merged values
    // only while MergeSessionConfig fills this same dictionary in place.
    Dictionary& cfg = *SessionConfig;
    auto has = [&cfg](const char* key) { return cfg.Exists(QString::fromLatin1(key)); };
    auto item = [&cfg](const char* key) { return cfg.Item(QString::fromLatin1(key)); };
    // An absent key leaves the target untouched, so it must already hold a usable value.
    auto number = [&](const char* key, std::int32_t& target) {
        if (has(key)) target = item(key).ToLong();
    };
    auto flag = [&](const char* key, bool& target) {
        if (has(key)) target = item(key).ToBoolean();
    };
    auto say = [&](const QString& text) {
        if (show) showMsg(text, true);
    };
    // A null label becomes an empty text, which ApplyParamSetting takes as a request to stay
    // silent. The ctrl helper below has no such case and needs a label.
    auto param = [&](const char* key, std::int32_t n, std::int32_t def, const char* label) {
        ApplyParamSetting(QString::fromLatin1(key), n, def, label ? U(label) : QString(), show);
    };
    auto ctrl = [&](const char* key, std::int32_t n, std::int32_t def, const char* label) {
        ApplyDevCtrlSetting(QString::fromLatin1(key), n, def, U(label), show);
    };

    // 1. config.ini again, so its values win over the client's; a value that
    // does not convert is traced and leaves its setting as it was.
    const QString ini = MMain::AppPath() + "config.ini";
    if (MFile::FileExists(ini)) MergeSessionConfig(*SettingValues::Convertible(*LoadConfig(ini)));

    // 2. #1 to #5.
    number("filePlayVolumn", mFilePlayVolumn);
    number("fileRecordVolumn", mFileRecordVolumn);
    number("checkVoiceMs", mCheckVoiceMs);
    number("checkSilcenceMs", mCheckSilcenceMs);
    number("speechTimeout", mSpeechTimeout);

    // 3. #6: the data and record folders.
    QString folder = has("recordSavePath") ? item("recordSavePath").ToText() : QString();
    if (folder.isEmpty() && !MMain::SavePath.isEmpty()) folder = MMain::SavePath;
    if (!folder.isEmpty()) {
        // Backslashes are turned first so that one test for the final slash is enough: "D:\data"
        // becomes "D:/data/", with records in "D:/data/records/".
        folder.replace('\\', '/');
        MMain::ConfigFolder = folder.endsWith('/') ? folder : folder + '/';
        mRecordFolder = MMain::ConfigFolder + "records/";
        if (!MFile::IsFolder(mRecordFolder)) MFile::CreatePrivateFolderTree(mRecordFolder);
    }
    say(U("录音文件保存路径:") + mRecordFolder);
    say(U("文件播放音量:") + QString::number(mFilePlayVolumn));
    say(U("文件录音音量:") + QString::number(mFileRecordVolumn));

    // 4. #7 to #20.
    param("speechThreshold", 31, -1, "内置语音识别相似度阀值:");
    param("connectSilence", 11, -1, "内部通话时静音检测时长秒数:");
    param("echoThreshold", 33, -1, "回音抵消倍数:");
    param("echoDecValue", 34, -1, "全回音缩小倍数:");
    param("sigSilenceAM", 35, -1, "静音幅度大小:");
    param("lineInAM", 52, -1, "录音音量等级:");
    param("lineOutAM", 53, -1, "播放音量等级:");
    // These three were stored in step 2 and are kept by the program, so nothing is read back from
    // the box.
    say(U("检测线路话声毫秒数:") + QString::number(mCheckVoiceMs));
    say(U("检测线路静音毫秒数:") + QString::number(mCheckSilcenceMs));
    say(U("线路对话静音超时秒数:") + QString::number(mSpeechTimeout));
    param("dialtonTimeout", 21, -1, "检测拨号音超时毫秒秒:");
    param("playAM", 54, -1, "喇叭音量:");
    param("spkAM", 51, -1, "耳机音量:");
    param("micAM", 50, -1, "麦克音量:");
    param("busyCount", 1, 8, "检测忙音个数:");
    param("ringbackCount", 12, 2, "检测回铃音个数:");

    // 5. #21.
    param("dialtonResultMethod", 28, -1, nullptr);
    // The parameter was set without a label because its number is shown as words here. The test on
    // show also spares the box a query whose answer nobody would see.
    if (show) {
        std::int32_t method = QnvSdk::QNV_GetParam(mChannel, 28);
        say(method == 2   ? U("检测拨号音失败处理方式: 继续强制拨号")
            : method == 3 ? U("检测拨号音失败处理方式: 检测线路状态后再自动重拨")
                          : U("检测拨号音失败后动作配置出错"));
    }

    // 6. #22 to #38.
    param("dialSpeed", 7, 150, "DTMF拨号时间长度毫秒数:");
    param("dialSilence", 8, -1, "DTMF拨号时间静音间隔长度毫秒数:");
    param("dialVol", 9, -1, "拨号音量大小:");
    param("ringThreshold", 80, -1, "来电响铃信号分析门限:");
    // The value 15 is both sent to the box and taken as a switch for the program; other values
    // leave mIgnoreRing as it is.
    if (has("ringThreshold") && item("ringThreshold").ToLong() == 15) mIgnoreRing = true;
    param("ringHighElapse", 26, -1, "检测来电震铃时响铃的至少时间长度毫秒数:");
    param("ringLowElapse", 27, -1, "检测来电震铃时不响铃的至少时间长度毫秒数:");
    param("dtmfLevel", 2, -1, "通话中DTMF检测时允许的性噪声级别:");
    param("dtmfVol", 3, -1, "通话中DTMF检测时允许的音量大小:");
    param("dtmfCallIdLevel", 100, -1, "来电号码DTMF检测时允许的性噪声级别:");
    param("dtmfCallIdVol", 102, -1, "来电号码DTMF检测时允许的音量大小:");
    param("flashELapse", 14, -1, "拍插簧间隔毫秒数:");
    param("flashEndElaspse", 15, -1, "拍插簧后延迟间隔毫秒数");
    ctrl("ctrlEcho", 8, 1, "硬件回音抵消");
    ctrl("ctrlRecvFSK", 9, -1, "接收FSK来电号码");
    ctrl("ctrlRecvDTMF", 10, -1, "接收DTMF");
    // This 28 is a device control number. The 28 in step 5 is a parameter number, and the two go
    // through different calls.
    ctrl("ctrlDTMFCallId", 28, -1, "DTMF模式接收来电号码");
    ctrl("ctrlWatchDog", 12, -1, "关门狗状态");

    // 7. #39 to #57.
    mPolaritySupported = IsPolarityDetectSupported();
    say(U("设备反极检测支持:") + (mPolaritySupported ? U("支持") : U("不支持")));
    // Cleared first, so removing the key from the settings turns the option off at the next call.
    // playOnLoudspeaker below has no such reset and keeps its last value.
    closeMicBeforeDial = false;
    flag("closeMicBeforeDial", closeMicBeforeDial);
    say(closeMicBeforeDial ? U("拨号前关闭麦克风 已开启") : U("拨号前关闭麦克风 已关闭"));
    closeMicAfterDial = false;
    flag("closeMicAfterDial", closeMicAfterDial);
    say(closeMicAfterDial ? U("拨号后关闭麦克风 已开启") : U("拨号后关闭麦克风 已关闭"));
    if (has("playOnLoudspeaker")) {
        playOnLoudspeaker = item("playOnLoudspeaker").ToBoolean();
        if (playOnLoudspeaker) say(U("线路声音已转到盒子喇叭上播放，开启无耳机监听模式"));
    }
    if (has("userWordsFile")) userWordsFile = item("userWordsFile").ToText();
    say(U("用户词典文件路径:") + userWordsFile);
    number("asrEngineType", MMain::AsrEngine);
    if (has("useSystemLocalASR")) mASR::SetUseSystemLocalASR(item("useSystemLocalASR").ToBoolean());
    // On unless the key says otherwise; the message appears only when the key is present.
    MMain::enableDAR = true;
    if (has("enableDAR")) {
        MMain::enableDAR = item("enableDAR").ToBoolean();
        say(MMain::enableDAR ? U("已开启本地拨号后语音识别") : U("已关闭本地拨号后语音识别"));
    }
    flag("delayDAR", delayDAR);
    say(delayDAR ? U("延后拨号后录音识别") : U("延后拨号后录音实时识别"));
    flag("asrTimeoutEnable", asrTimeoutEnable);
    number("allASRTimeoutMs", allASRTimeoutMs);
    number("lastASRTimeoutMs", lastASRTimeoutMs);
    if (asrTimeoutEnable) {
        say(U("语音识别结果等待超时检测开启"));
        say(U("语音识别最大断句超时毫秒数:") + QString::number(allASRTimeoutMs));
        say(U("语音识别最近断句超时毫秒数:") + QString::number(lastASRTimeoutMs));
    } else {
        say(U("语音识别结果等待超时检测未开启"));
    }
    if (has("removeNoise")) mASR::SetRemoveNoise(item("removeNoise").ToBoolean());
    if (mASR::removeNoise) {
        say(U("是否启用语音流消噪: 开启"));
    } else {
        say(U("是否启用语音流消噪: 关闭"));
        say(U("注意，消噪功能关闭好，自动过滤静音数据段等各种功能将失效，仅用于测试对比"));
    }
    // The value comes in by reference because it is read after the setter has run. Passed by
    // value, the message would show the number from before the change.
    auto power = [&](const char* key, void (*set)(float), const float& value, const char* label) {
        if (has(key)) set(item(key).ToSingle());
        say(U(label) + QString::number(static_cast<double>(value), 'f', 2));
    };
    power("lowPowerValue", mPCM::SetLowPowerValue, mPCM::LowPower, "消噪低音量阈值:");
    power("midPowerValue", mPCM::SetMidPowerValue, mPCM::MidPower, "消噪中音量阈值:");
    power("highPowerValue", mPCM::SetHighPowerValue, mPCM::HighPower, "消噪高音量阈值:");
    if (has("saveFineRecord")) mASR::SetSaveFineRecord(item("saveFineRecord").ToBoolean());
    say(mASR::saveFineRecord ? U("是否保存语音消噪或超采样后的录音文件: 保存")
                             : U("是否保存语音消噪或超采样后的录音文件: 不保存"));
    if (has("asrSilenceSkip")) {
        mASR::SetAsrSilenceSkip(item("asrSilenceSkip").ToBoolean());
        // Filtering silence depends on noise removal, so this comes after the removeNoise setting
        // and overrides it.
        mASR::SetRemoveNoise(true);
    }
    say(mASR::asrSilenceSkip ? U("调用讯飞识别处理时自动过滤掉用户语音前面的静音，节省调用次数")
                             : U("静音数据也传给识别处理，会增加识别接口的数据调用量，仅用于测试对比"));
    if (has("saveSplitFineRecord")) mASR::SetSaveSplitFineRecord(item("saveSplitFineRecord").ToBoolean());
    say(mASR::saveSplitFineRecord ? U("自动过滤静音数据后分段保存用户语音录音文件") : U("不分段保存用户语音录音文件"));

    // 8. #58: the AppId is never shown in clear.
    if (has("xfyunAppId")) {
        QString appId = item("xfyunAppId").ToText();
        // An empty ID falls back to the built-in one, while a missing key leaves the current ID in
        // place.
        MXunFei::SetAppId(appId.isEmpty() ? MXunFei::DefaultAppId : appId);
        say(U("讯飞识别引擎所使用AppId:") + hidden(MXunFei::xfyunAppId));
    } else {
        say(U("使用内部测试AppId，注意，若更改此AppId后需要更新相应资源文件"));
    }

    // 9. #59 to #66.
    if (has("xfyunEOSTimeoutMs")) MXunFei::SetEosTimeoutMs(item("xfyunEOSTimeoutMs").ToLong());
    say(U("讯飞识别引擎尾部静音超时毫秒数:") + QString::number(MXunFei::xfyunEOSTimeoutMs));
    if (has("aliyunKeyID")) {
        // The ID is taken whether or not its secret is given; the secret is
        // read only with an ID and keeps its value without one.
        QString id = item("aliyunKeyID").ToText();
        modAliyunASR::SetKeyId(id);
        say(U("阿里识别引擎所使用AccessKeyID:") + hidden(id));
        if (has("aliyunKeySecret"))
            modAliyunASR::SetKeySecret(item("aliyunKeySecret").ToText());
        else
            say(U("阿里识别引擎还需要配置和AccessKeyID相应的AccessKeySecret"));
    } else {
        say(U("使用内部测试阿里云AccessKeyID，注意可能会超过并发限制而不能使用"));
    }
    // The cloud self test's recording; a relative path lies in the program folder.
    if (has("aliyunSelfTestFile")) {
        // An absolute path passes through unchanged. The empty name is kept apart because joining
        // it would yield the program folder itself.
        const QString name = item("aliyunSelfTestFile").ToText();
        modAliyunASR::SelfTestFile = name.isEmpty() ? QString() : QDir(MMain::AppPath()).absoluteFilePath(name);
    }
    if (has("ali20")) modAliyunASR::SetUseAli20(item("ali20").ToBoolean());
    say(MMain::UseAli20 ? U("使用阿里识别引擎2.0版") : U("使用阿里识别引擎1.0版"));
    // The locals start from the values in force, so keys that are absent hand the same values back
    // to SetWaits.
    bool waitFinish = modAliyunASR::aliWaitFinish;
    std::int32_t maxWait = modAliyunASR::aliMaxWaitMs, minWait = modAliyunASR::aliMinWaitMs;
    flag("aliWaitFinish", waitFinish);
    number("aliMaxWaitMs", maxWait);
    number("aliMinWaitMs", minWait);
    // Zero means not set here and is replaced by 800 and 1500 ms, whether it came from the
    // settings or from the values in force.
    if (minWait == 0) minWait = 800;
    if (maxWait == 0) maxWait = 1500;
    bool autoSession = modAliyunASR::aliyunAutoSession;
    flag("aliyunAutoSession", autoSession);
    modAliyunASR::SetAutoSession(autoSession);
    if (show && !autoSession) waitFinish = false;
    modAliyunASR::SetWaits(waitFinish, minWait, maxWait);
    say(U("阿里云识别自动重启会话模式: ") + (autoSession ? U("开启") : U("关闭")));
    // Shown as on only when automatic sessions are on too, since waiting for the end of a sentence
    // is reported as part of that mode.
    say(U("阿里云识别等待断句结束: ") + (autoSession && waitFinish ? U("开启") : U("关闭")));
    say(U("阿里云识别结果等待最短毫秒数: ") + QString::number(minWait));
    say(U("阿里云识别结果等待最长毫秒数: ") + QString::number(maxWait));

    // 10. The local kinds cannot be chosen through the settings.
    if (MMain::AsrEngine < 0) MMain::AsrEngine = 0;

    // 11. #67.
    if (has("fastHangoffBaseOnDAR")) {
        fastHangoffBaseOnDAR = item("fastHangoffBaseOnDAR").ToBoolean();
        say(fastHangoffBaseOnDAR ? U("已开启本地拨号后语音识别到空号、占线、挂断、关机后主动快速挂断")
                                 : U("已关闭本地拨号后语音后主动快速挂断"));
    }

    // 12. The offline grammar engine's values, every time.
    mASR::SetLocalEngineValues(true, true, 200);

    // 13. #68.
    flag("record16k", modPjSip::record16k);

    // 14. #69.
    if (has("sipAsDevice")) {
        sipAsDevice = item("sipAsDevice").ToBoolean();
        // Selected as a user's click selects it: a change of option runs its
        // click handler (the device check).
        QRadioButton* sip = optDeviceOpts(4);
        // The test for a button already checked keeps a repeated call from running the device
        // check again.
        if (sipAsDevice && sip && !sip->isChecked()) {
            // The other options are cleared by hand, and a button that does not exist is skipped.
            for (int i = 1; i <= 3; ++i)
                if (auto* o = optDeviceOpts(i)) o->setChecked(false);
            sip->setChecked(true);
            // In Qt, setChecked does not emit clicked, so the handler has to be called directly.
            optDeviceOpts_Click(4);
        }
        modPjSip::LogSip = true;
        MMain::Verbose = true;
    }

    // 15. #70 to #72.
    if (has("localSipMode")) {
        // Step 16 takes this back when SIP serves as the device, but an InstanceNo read from
        // robotIndex stays.
        MMain::localSipMode = item("localSipMode").ToBoolean();
        if (MMain::localSipMode && has("robotIndex")) MMain::InstanceNo = item("robotIndex").ToLong();
    }
    flag("roundRobin", roundRobin);

    // 16.
    if (sipAsDevice) MMain::localSipMode = false;

    // 17. The SIP account (shown whether show is on or not).
    if (MMain::SipMode) {
        if (has("softPhoneSipUrl")) {
            QString server = item("softPhoneSipUrl").ToText();
            if (server != mSipServer) mSipServer = server;
            showMsg(U("sip客户端连接的设备或服务器ip地址:") + mSipServer, true);
        }
        // Without its key the name is emptied, and so is the password below, whereas the server
        // address keeps its last value. The password is not shown.
        mSipUserName = has("softPhoneUserName") ? item("softPhoneUserName").ToText() : QString();
        if (has("softPhoneUserName")) showMsg(U("sip客户端连接的sip服务器帐户:") + mSipUserName, true);
        mSipPassword = has("softPhonePassword") ? item("softPhonePassword").ToText() : QString();
        flag("localDataInAppPath", MMain::OptLocal);
        number("rtpPort", MMain::RtpPort);
        // Comes after the account has been read, so that direct mode can discard whatever name and
        // password the settings gave.
        if (MMain::localSipMode) {
            showMsg(U("sip客户端使用内网语音设备直连模式"), true);
            mSipUserName.clear();
            mSipPassword.clear();
        } else {
            showMsg(U("sip客户端使用sip服务器帐户模式"), true);
        }
        // Last in this step, so that the reconnect finds the new server, account and port in
        // place.
        ReconnectPJSip();
    }

    // 18.
    ConnectMicToLine(true);

    // 19.
    if (sipAsDevice) {
        // The test keeps the title from growing with each call: the suffix is added only while the
        // title does not yet contain the SIP mark.
        if (!windowTitle().contains(U("sip模式")))
            setWindowTitle(windowTitle() + U(" 版本:") + QString::number(modTrace::Revision()) + U(" sip模式, 帐户:") +
                           mSipUserName);
        // Must follow the call in step 18, which would otherwise have the last word and leave the
        // microphone connected to the line.
        if (mPjSip) ConnectMicToLine(false);
    }
}
