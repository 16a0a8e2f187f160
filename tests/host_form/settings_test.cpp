// The settings: config.ini, the merge into the session settings, their
// application to the form, the program-wide state, the recognizers and the
// simulated voice box, and configs.log.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <functional>
#include <sys/stat.h>

#include "service/foundation/dictionary.h"
#include "service/foundation/json.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/speech/masr.h"
#include "service/speech/modaliyunasr.h"
#include "service/speech/mpcm.h"
#include "service/speech/mxunfei.h"
#include "service/telephony/modpjsip.h"
#include "service/telephony/qnv_sdk.h"
#include "tests/telephony/box_form_fixture.h"

// googletest finds PrintTo by looking in the namespace of the argument's type, so it has to sit in
// Qt's own namespace when Qt was built with one. With it a failed comparison prints the text in
// quotes instead of a list of characters.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The Chinese literals are UTF-8 bytes; expected text goes through here before it is compared with
// a QString.
QString U(const char* s) { return QString::fromUtf8(s); }

// Fixture for the settings tests: a form with its voice box open and a program folder of its own
// under the test's temporary folder. A test writes config.ini with writeIni(), merges a client's
// values with MergeSessionConfig(), calls ApplySettings() and then reads the form, the statics,
// the box or the window. Recognizer state is static and outlives the form, so it is reset both
// before and after a test.
class Settings : public BoxFormTest {
protected:
    QString app;  // the program folder: config.ini lives here

    // Puts the program folder in place and resets the recognizers. The folder must be set before a
    // test applies settings, as config.ini is looked for there.
    void BeforeLoad() override {
        // The voice-box library is loaded already; the program folder from
        // here on is the test's own.
        app = dir.path() + "/app";
        // A failed ASSERT leaves just this function; the HasFatalFailure() check in SetUp() is
        // what then stops the rest.
        ASSERT_TRUE(QDir().mkpath(app));
        plat::SetProgramFolderForTests(app);
        mASR::ResetState();
        mPCM::ResetState();
        MXunFei::ResetState();
        modAliyunASR::ResetState();
    }
    // The order matters: the base fixture first, then the device opened, and fresh() last, so that
    // neither the messages nor the session values of the opening reach the test.
    void SetUp() override {
        BoxFormTest::SetUp();
        // An ASSERT that failed inside the base SetUp() returned from that function alone. Without
        // this check the lines below would go on to use a form that may not exist.
        if (HasFatalFailure()) return;
        // Exactly one of the five device options is left chosen, number 2, whatever the form
        // started with.
        for (int i = 0; i <= 4; ++i) form->optDeviceOpts(i)->setChecked(i == 2);
        ASSERT_TRUE(form->CheckDeviceImp());  // the box open: its values read back
        loop.Advance(2000);
        // A static that several tests switch on and leave on, so it is put back here for the next
        // one.
        MMain::SipMode = false;
        fresh();
    }
    // The base fixture is taken down first and the statics are reset after it, so that nothing its
    // closing steps may still set is carried into the next test.
    void TearDown() override {
        BoxFormTest::TearDown();
        mASR::ResetState();
        mPCM::ResetState();
        MXunFei::ResetState();
        modAliyunASR::ResetState();
    }
    // Empty session settings and window, no config.ini.
    void fresh() {
        // Gives the form a new, empty store, so keys merged earlier are gone. The form's fields,
        // the statics and the box's parameters are not touched: a test that needs those at a known
        // value must set them itself.
        form->SessionConfig = std::make_shared<Dictionary>();
        // Mode 1 compares keys as text, without regard to case: it is what lets "fileplayvolumn"
        // find the entry filePlayVolumn.
        form->SessionConfig->CompareMode(1);
        // The result is ignored because the file is often not there. This does not remove a folder
        // of that name; the test that makes one clears it away itself.
        QFile::remove(app + "/config.ini");
        // shown() reads the whole window, so it has to start empty for the messages of one
        // application to be told from earlier ones.
        form->txtOutput->clear();
    }
    // Replaces config.ini with exactly these bytes, so a test controls the line ends and the
    // encoding. The file is closed on return, which puts the bytes on disk before ApplySettings()
    // reads them.
    void writeIni(const QByteArray& bytes) {
        QFile f(app + "/config.ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // The window's messages without their time stamps.
    QStringList shown() {
        // Cuts each line at its first space and keeps the rest whole, so a message with spaces of
        // its own, such as "硬件回音抵消 已启用", comes back complete. Empty parts are skipped because the
        // text ends in a line end, which would otherwise give one more, empty entry.
        QStringList out;
        for (const QString& line : form->txtOutput->toPlainText().split('\n', Qt::SkipEmptyParts))
            out << line.section(' ', 1);
        return out;
    }
    // Asks the box library, not the form, so a check shows that the value got as far as the
    // device.
    std::int32_t param(int n) { return QnvSdk::QNV_GetParam(form->mChannel, n); }
    std::int32_t ctrl(int n) { return QnvSdk::QNV_GetDevCtrl(form->mChannel, n); }
    // The text must hold a JSON object: for another kind of value the cast gives null, and the
    // callers dereference the result without a check.
    std::shared_ptr<Dictionary> json(const char* text) {
        return std::dynamic_pointer_cast<Dictionary>(JSON::ParseJson(QString::fromUtf8(text)));
    }
};

// num and flag turn values into text, so one table column can hold the expected value of a number,
// a Boolean or a joined pair.
QString num(std::int32_t v) { return QString::number(v); }
QString flag(bool v) { return v ? "true" : "false"; }

// ---- every key: what a value in config.ini gives and what the window shows ----------------

TEST_F(Settings, EachKeyFromTheFileReachesItsTargetAndShowsItsMessage) {
    using Read = std::function<QString(FServer&)>;
    // P(n) makes a reader for box parameter n, and C(n) below one for device control n. The number
    // is captured by value because the reader is called long after P has returned.
    auto P = [](int n) -> Read { return [n](FServer& f) { return num(QnvSdk::QNV_GetParam(f.mChannel, n)); }; };
    auto C = [](int n) -> Read { return [n](FServer& f) { return num(QnvSdk::QNV_GetDevCtrl(f.mChannel, n)); }; };
    // Joins the ID and the secret, so one comparison covers both: "LTAIabc/" means the ID was
    // taken while the secret is still empty.
    const Read keyPair = [](FServer&) { return modAliyunASR::aliyunKeyID + "/" + modAliyunASR::aliyunKeySecret; };
    struct Case {
        const char* ini;     // the file's text (lines end in CR LF)
        Read read;           // the target's value after ApplySettings(true)
        const char* value;   // expected
        const char* message; // a window line expected, nullptr: none checked
        const char* absent;  // a window line not expected, nullptr: none
    };
    // The rows run in this order on one form, and some build on those before them. The empty row
    // after xfyunAppId=5f1e2d expects that ID to remain, and aliyunKeyID=LTAIabc expects no
    // secret, so it has to come before the row that gives s3cr3t. Other values to note: a wait of
    // 0 ms counts as not given (800 and 1500 result), asrSilenceSkip=1 switches noise removal on
    // in spite of removeNoise=0, 0.333 is shown as 0.33, and a masked ID shows one star for each
    // character.
    const Case cases[] = {
        {"filePlayVolumn=80", [](FServer& f) { return num(f.mFilePlayVolumn); }, "80", "文件播放音量:80", nullptr},
        {"FILERECORDVOLUMN=70", [](FServer& f) { return num(f.mFileRecordVolumn); }, "70", "文件录音音量:70", nullptr},
        {"checkVoiceMs=120", [](FServer& f) { return num(f.mCheckVoiceMs); }, "120", "检测线路话声毫秒数:120", nullptr},
        {"checkSilcenceMs=130", [](FServer& f) { return num(f.mCheckSilcenceMs); }, "130", "检测线路静音毫秒数:130", nullptr},
        // a fraction rounds to the nearest, halves to even
        {"speechTimeout=2.5", [](FServer& f) { return num(f.mSpeechTimeout); }, "2", "线路对话静音超时秒数:2", nullptr},
        {"speechTimeout=3.5", [](FServer& f) { return num(f.mSpeechTimeout); }, "4", "线路对话静音超时秒数:4", nullptr},
        {"speechThreshold=40", P(31), "40", "内置语音识别相似度阀值:40", nullptr},
        {"connectSilence=41", P(11), "41", "内部通话时静音检测时长秒数:41", nullptr},
        {"echoThreshold=42", P(33), "42", "回音抵消倍数:42", nullptr},
        {"echoDecValue=43", P(34), "43", "全回音缩小倍数:43", nullptr},
        {"sigSilenceAM=44", P(35), "44", "静音幅度大小:44", nullptr},
        {"lineInAM=5", P(52), "5", "录音音量等级:5", nullptr},
        {"lineOutAM=6", P(53), "6", "播放音量等级:6", nullptr},
        {"dialtonTimeout=3500", P(21), "3500", "检测拨号音超时毫秒秒:3500", nullptr},
        {"playAM=7", P(54), "7", "喇叭音量:7", nullptr},
        {"spkAM=8", P(51), "8", "耳机音量:8", nullptr},
        {"micAM=9", P(50), "9", "麦克音量:9", nullptr},
        {"busyCount=5", P(1), "5", "检测忙音个数:5", nullptr},
        {"busyCount=0", P(1), "0", "检测忙音个数:0", nullptr},
        {"busyCount=-3", P(1), "8", "检测忙音个数:8", nullptr},  // below 0 counts as absent: the default
        {"", P(1), "8", "检测忙音个数:8", nullptr},
        {"ringbackCount=4", P(12), "4", "检测回铃音个数:4", nullptr},
        {"", P(12), "2", "检测回铃音个数:2", nullptr},
        {"dialtonResultMethod=2", P(28), "2", "检测拨号音失败处理方式: 继续强制拨号", nullptr},
        {"dialtonResultMethod=3", P(28), "3", "检测拨号音失败处理方式: 检测线路状态后再自动重拨", nullptr},
        {"dialtonResultMethod=5", P(28), "5", "检测拨号音失败后动作配置出错", nullptr},
        {"dialSpeed=90", P(7), "90", "DTMF拨号时间长度毫秒数:90", nullptr},
        {"", P(7), "150", "DTMF拨号时间长度毫秒数:150", nullptr},
        {"dialSilence=91", P(8), "91", "DTMF拨号时间静音间隔长度毫秒数:91", nullptr},
        {"dialVol=10", P(9), "10", "拨号音量大小:10", nullptr},
        {"ringThreshold=12", P(80), "12", "来电响铃信号分析门限:12", nullptr},
        {"ringThreshold=15", [](FServer& f) { return flag(f.mIgnoreRing); }, "true", "来电响铃信号分析门限:15", nullptr},
        {"ringThreshold=14", [](FServer& f) { return flag(f.mIgnoreRing); }, "false", nullptr, nullptr},
        {"ringHighElapse=200", P(26), "200", "检测来电震铃时响铃的至少时间长度毫秒数:200", nullptr},
        {"ringLowElapse=201", P(27), "201", "检测来电震铃时不响铃的至少时间长度毫秒数:201", nullptr},
        {"dtmfLevel=11", P(2), "11", "通话中DTMF检测时允许的性噪声级别:11", nullptr},
        {"dtmfVol=12", P(3), "12", "通话中DTMF检测时允许的音量大小:12", nullptr},
        {"dtmfCallIdLevel=13", P(100), "13", "来电号码DTMF检测时允许的性噪声级别:13", nullptr},
        {"dtmfCallIdVol=14", P(102), "14", "来电号码DTMF检测时允许的音量大小:14", nullptr},
        {"flashELapse=300", P(14), "300", "拍插簧间隔毫秒数:300", nullptr},
        {"flashEndElaspse=301", P(15), "301", "拍插簧后延迟间隔毫秒数301", nullptr},
        {"ctrlEcho=0", C(8), "0", "硬件回音抵消 已禁用", nullptr},
        {"", C(8), "1", "硬件回音抵消 已启用", nullptr},
        {"ctrlRecvFSK=1", C(9), "1", "接收FSK来电号码 已启用", nullptr},
        {"ctrlRecvDTMF=1", C(10), "1", "接收DTMF 已启用", nullptr},  // values the box does not have already
        {"ctrlDTMFCallId=1", C(28), "1", "DTMF模式接收来电号码 已启用", nullptr},
        {"ctrlWatchDog=1", C(12), "1", "关门狗状态 已启用", nullptr},
        {"closeMicBeforeDial=true", [](FServer& f) { return flag(f.closeMicBeforeDial); }, "true", "拨号前关闭麦克风 已开启", nullptr},
        {"closeMicBeforeDial=0", [](FServer& f) { return flag(f.closeMicBeforeDial); }, "false", "拨号前关闭麦克风 已关闭", nullptr},
        {"closeMicAfterDial=TRUE", [](FServer& f) { return flag(f.closeMicAfterDial); }, "true", "拨号后关闭麦克风 已开启", nullptr},
        {"playOnLoudspeaker=1", [](FServer& f) { return flag(f.playOnLoudspeaker); }, "true", "线路声音已转到盒子喇叭上播放，开启无耳机监听模式", nullptr},
        {"playOnLoudspeaker=false", [](FServer& f) { return flag(f.playOnLoudspeaker); }, "false", nullptr, "线路声音已转到盒子喇叭上播放，开启无耳机监听模式"},
        {"userWordsFile=words.txt", [](FServer& f) { return f.userWordsFile; }, "words.txt", "用户词典文件路径:words.txt", nullptr},
        {"asrEngineType=1", [](FServer&) { return num(MMain::AsrEngine); }, "1", nullptr, nullptr},
        {"asrEngineType=-2", [](FServer&) { return num(MMain::AsrEngine); }, "0", nullptr, nullptr},  // local kinds cannot be chosen
        {"useSystemLocalASR=1", [](FServer&) { return flag(mASR::useSystemLocalASR); }, "true", nullptr, nullptr},
        {"enableDAR=false", [](FServer&) { return flag(MMain::enableDAR); }, "false", "已关闭本地拨号后语音识别", nullptr},
        {"enableDAR=true", [](FServer&) { return flag(MMain::enableDAR); }, "true", "已开启本地拨号后语音识别", nullptr},
        {"", [](FServer&) { return flag(MMain::enableDAR); }, "true", nullptr, "已开启本地拨号后语音识别"},
        {"delayDAR=False", [](FServer& f) { return flag(f.delayDAR); }, "false", "延后拨号后录音实时识别", nullptr},
        {"delayDAR=True", [](FServer& f) { return flag(f.delayDAR); }, "true", "延后拨号后录音识别", nullptr},
        {"asrTimeoutEnable=1\r\nallASRTimeoutMs=5000\r\nlastASRTimeoutMs=700", [](FServer& f) { return num(f.allASRTimeoutMs) + "," + num(f.lastASRTimeoutMs); }, "5000,700", "语音识别最近断句超时毫秒数:700", nullptr},
        {"asrTimeoutEnable=1\r\nallASRTimeoutMs=5000", [](FServer& f) { return flag(f.asrTimeoutEnable); }, "true", "语音识别最大断句超时毫秒数:5000", "语音识别结果等待超时检测未开启"},
        {"asrTimeoutEnable=0\r\nallASRTimeoutMs=5000", [](FServer& f) { return flag(f.asrTimeoutEnable); }, "false", "语音识别结果等待超时检测未开启", "语音识别最大断句超时毫秒数:5000"},
        {"removeNoise=0", [](FServer&) { return flag(mASR::removeNoise); }, "false", "注意，消噪功能关闭好，自动过滤静音数据段等各种功能将失效，仅用于测试对比", nullptr},
        {"removeNoise=1", [](FServer&) { return flag(mASR::removeNoise); }, "true", "是否启用语音流消噪: 开启", nullptr},
        {"lowPowerValue=0.25", [](FServer&) { return QString::number(mPCM::LowPower); }, "0.25", "消噪低音量阈值:0.25", nullptr},
        {"midPowerValue=0.333", [](FServer&) { return QString::number(mPCM::MidPower); }, "0.333", "消噪中音量阈值:0.33", nullptr},
        {"highPowerValue=0.8", [](FServer&) { return QString::number(mPCM::HighPower); }, "0.8", "消噪高音量阈值:0.80", nullptr},
        {"saveFineRecord=1", [](FServer&) { return flag(mASR::saveFineRecord); }, "true", "是否保存语音消噪或超采样后的录音文件: 保存", nullptr},
        {"removeNoise=0\r\nasrSilenceSkip=1", [](FServer&) { return flag(mASR::asrSilenceSkip) + "," + flag(mASR::removeNoise); }, "true,true", "调用讯飞识别处理时自动过滤掉用户语音前面的静音，节省调用次数", nullptr},
        {"saveSplitFineRecord=1", [](FServer&) { return flag(mASR::saveSplitFineRecord); }, "true", "自动过滤静音数据后分段保存用户语音录音文件", nullptr},
        // the AppId and the AccessKey ID are shown masked, the secret never
        {"xfyunAppId=5f1e2d", [](FServer&) { return MXunFei::xfyunAppId; }, "5f1e2d", "讯飞识别引擎所使用AppId:******", nullptr},
        {"", [](FServer&) { return MXunFei::xfyunAppId; }, "5f1e2d", "使用内部测试AppId，注意，若更改此AppId后需要更新相应资源文件", nullptr},
        {"xfyunEOSTimeoutMs=900", [](FServer&) { return num(MXunFei::xfyunEOSTimeoutMs); }, "900", "讯飞识别引擎尾部静音超时毫秒数:900", nullptr},
        // the AccessKey ID is taken with or without its secret; a secret
        // is read only with an ID, and a missing one keeps what it was
        {"aliyunKeyID=LTAIabc", keyPair, "LTAIabc/", "阿里识别引擎还需要配置和AccessKeyID相应的AccessKeySecret", nullptr},
        {"aliyunKeyID=LTAIabc\r\naliyunKeySecret=s3cr3t", keyPair, "LTAIabc/s3cr3t", "阿里识别引擎所使用AccessKeyID:*******", "阿里识别引擎还需要配置和AccessKeyID相应的AccessKeySecret"},
        {"aliyunKeyID=LTAIxyz9", keyPair, "LTAIxyz9/s3cr3t", "阿里识别引擎所使用AccessKeyID:********", nullptr},
        {"aliyunKeySecret=other", keyPair, "LTAIxyz9/s3cr3t", "使用内部测试阿里云AccessKeyID，注意可能会超过并发限制而不能使用", nullptr},
        {"", keyPair, "LTAIxyz9/s3cr3t", "使用内部测试阿里云AccessKeyID，注意可能会超过并发限制而不能使用", nullptr},
        {"ali20=1", [](FServer&) { return flag(MMain::UseAli20); }, "true", "使用阿里识别引擎2.0版", nullptr},
        {"ali20=0", [](FServer&) { return flag(MMain::UseAli20); }, "false", "使用阿里识别引擎1.0版", nullptr},
        {"aliMinWaitMs=0\r\naliMaxWaitMs=0", [](FServer&) { return num(modAliyunASR::aliMinWaitMs) + "," + num(modAliyunASR::aliMaxWaitMs); }, "800,1500", "阿里云识别结果等待最长毫秒数: 1500", nullptr},
        {"aliMinWaitMs=300\r\naliMaxWaitMs=2000", [](FServer&) { return num(modAliyunASR::aliMinWaitMs) + "," + num(modAliyunASR::aliMaxWaitMs); }, "300,2000", "阿里云识别结果等待最短毫秒数: 300", nullptr},
        {"aliyunAutoSession=1\r\naliWaitFinish=1", [](FServer&) { return flag(modAliyunASR::aliyunAutoSession) + "," + flag(modAliyunASR::aliWaitFinish); }, "true,true", "阿里云识别等待断句结束: 开启", nullptr},
        // with the show on, no automatic session also switches the wait off
        {"aliyunAutoSession=0\r\naliWaitFinish=1", [](FServer&) { return flag(modAliyunASR::aliWaitFinish); }, "false", "阿里云识别自动重启会话模式: 关闭", nullptr},
        {"fastHangoffBaseOnDAR=1", [](FServer& f) { return flag(f.fastHangoffBaseOnDAR); }, "true", "已开启本地拨号后语音识别到空号、占线、挂断、关机后主动快速挂断", nullptr},
        {"fastHangoffBaseOnDAR=0", [](FServer& f) { return flag(f.fastHangoffBaseOnDAR); }, "false", "已关闭本地拨号后语音后主动快速挂断", nullptr},
        {"record16k=1", [](FServer&) { return flag(modPjSip::record16k); }, "true", nullptr, nullptr},
        {"sipAsDevice=0", [](FServer& f) { return flag(f.sipAsDevice) + "," + flag(MMain::Verbose) + "," + flag(modPjSip::LogSip); }, "false,true,true", nullptr, nullptr},
        {"localSipMode=0", [](FServer&) { return flag(MMain::localSipMode); }, "false", nullptr, nullptr},
        {"localSipMode=1\r\nrobotIndex=7", [](FServer&) { return num(MMain::InstanceNo); }, "7", nullptr, nullptr},
        {"localSipMode=0\r\nrobotIndex=7", [](FServer&) { return num(MMain::InstanceNo); }, "0", nullptr, nullptr},
        {"roundRobin=1", [](FServer& f) { return flag(f.roundRobin); }, "true", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        fresh();
        // The settings do not put this back: the row with localSipMode=0 and robotIndex=7 expects
        // 0 and would find the 7 left by the row before it.
        MMain::InstanceNo = 0;
        // Set by a ring threshold of 15 and not cleared by a later one, so without this the row
        // with 14 would read the true of the row with 15.
        form->mIgnoreRing = false;
        // The added line end closes the row's last line. An empty row thus gives a file with one
        // empty line, which stands for "no key given".
        writeIni(QByteArray(c.ini) + "\r\n");
        // With the show on, so that one call yields both the value at its target and the message
        // in the window.
        form->ApplySettings(true);
        EXPECT_EQ(c.read(*form), U(c.value));
        const QStringList lines = shown();
        if (c.message) {
            // contains() matches a whole line, not a part of one, so a message with a wrong number
            // fails. The window's lines are printed to show what came instead.
            EXPECT_TRUE(lines.contains(U(c.message))) << lines.join('\n').toStdString();
        }
        if (c.absent) {
            EXPECT_FALSE(lines.contains(U(c.absent))) << lines.join('\n').toStdString();
        }
    }
}

// Without any setting: every message of the table, in the order applied,
// with the defaults they show (the box's own values where there is none).
TEST_F(Settings, WithoutSettingsEveryMessageShowsInTheOrderApplied) {
    // SetUp() ended with fresh(), so there is neither a config.ini nor a client's value here.
    form->ApplySettings(true);
    const QStringList want = {
        U("录音文件保存路径:") + dir.path() + "/data/Pelvanto/Records/",
        U("文件播放音量:100"),
        U("文件录音音量:100"),
        U("内置语音识别相似度阀值:0"),
        U("内部通话时静音检测时长秒数:0"),
        U("回音抵消倍数:0"),
        U("全回音缩小倍数:0"),
        U("静音幅度大小:0"),
        U("录音音量等级:0"),
        U("播放音量等级:0"),
        U("检测线路话声毫秒数:100"),
        U("检测线路静音毫秒数:100"),
        U("线路对话静音超时秒数:10"),
        U("检测拨号音超时毫秒秒:3000"),
        U("喇叭音量:5"),
        U("耳机音量:5"),
        U("麦克音量:5"),
        U("检测忙音个数:8"),
        U("检测回铃音个数:2"),
        U("检测拨号音失败处理方式: 继续强制拨号"),
        U("DTMF拨号时间长度毫秒数:150"),
        U("DTMF拨号时间静音间隔长度毫秒数:100"),
        U("拨号音量大小:50"),
        U("来电响铃信号分析门限:0"),
        U("检测来电震铃时响铃的至少时间长度毫秒数:0"),
        U("检测来电震铃时不响铃的至少时间长度毫秒数:0"),
        U("通话中DTMF检测时允许的性噪声级别:0"),
        U("通话中DTMF检测时允许的音量大小:0"),
        U("来电号码DTMF检测时允许的性噪声级别:0"),
        U("来电号码DTMF检测时允许的音量大小:0"),
        U("拍插簧间隔毫秒数:0"),
        U("拍插簧后延迟间隔毫秒数0"),
        U("硬件回音抵消 已启用"),
        U("接收FSK来电号码 已禁用"),
        U("接收DTMF 已禁用"),
        U("DTMF模式接收来电号码 已禁用"),
        U("关门狗状态 已禁用"),
        U("设备反极检测支持:支持"),
        U("拨号前关闭麦克风 已关闭"),
        U("拨号后关闭麦克风 已关闭"),
        U("用户词典文件路径:"),
        U("延后拨号后录音识别"),
        U("语音识别结果等待超时检测未开启"),
        U("是否启用语音流消噪: 关闭"),
        U("注意，消噪功能关闭好，自动过滤静音数据段等各种功能将失效，仅用于测试对比"),
        U("消噪低音量阈值:0.00"),
        U("消噪中音量阈值:0.00"),
        U("消噪高音量阈值:0.00"),
        U("是否保存语音消噪或超采样后的录音文件: 不保存"),
        U("静音数据也传给识别处理，会增加识别接口的数据调用量，仅用于测试对比"),
        U("不分段保存用户语音录音文件"),
        U("使用内部测试AppId，注意，若更改此AppId后需要更新相应资源文件"),
        U("讯飞识别引擎尾部静音超时毫秒数:0"),
        U("使用内部测试阿里云AccessKeyID，注意可能会超过并发限制而不能使用"),
        U("使用阿里识别引擎1.0版"),
        U("阿里云识别自动重启会话模式: 关闭"),
        U("阿里云识别等待断句结束: 关闭"),
        U("阿里云识别结果等待最短毫秒数: 800"),
        U("阿里云识别结果等待最长毫秒数: 1500"),
        U("麦克和线路已连接"),
    };
    // The whole list is compared at once: a message that is missing, added or moved fails, which
    // the table test above cannot notice. A new setting with a message needs its line at the
    // matching place in the list.
    EXPECT_EQ(shown(), want);
}

// ---- config.ini -----------------------------------------------------------------------------

TEST_F(Settings, TheFileIsReadByItsLineRules) {
    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList entries;  // key=value in the dictionary's order
    };
    // The first row traced: "#x=1" is a comment, x=2 is kept and x=3 dropped as a repeat, "y" has
    // no '=' and is skipped, and "z=4=5" gives 4, since the value ends at the second '='. In the
    // mark's row the literal is split before busyCount because 'b' is a hexadecimal digit and
    // would otherwise be read as part of the escape \xbf.
    const Case cases[] = {
        {"first of equal keys, comments, no '=', a second '='", "#x=1\r\nx=2\r\nx=3\r\ny\r\nz=4=5\r\n", {"x=2", "z=4"}},
        // The line ends of the editors: LF (Linux), CR LF (Windows), both in one file.
        {"LF, a comment first", "# the registrar\nsoftPhoneSipUrl=192.0.2.10:5060\nrtpPort=5070\n",
         {"softPhoneSipUrl=192.0.2.10:5060", "rtpPort=5070"}},
        {"CR LF, a comment first", "# the registrar\r\nsoftPhoneSipUrl=192.0.2.10:5060\r\nrtpPort=5070\r\n",
         {"softPhoneSipUrl=192.0.2.10:5060", "rtpPort=5070"}},
        {"mixed, a CR inside a line is text", "a=1\r\nb=2\n\nc=3\r\n\r\nx=1\ry=2\nz=4", {"a=1", "b=2", "c=3", "x=1\ry", "z=4"}},
        {"blanks are kept, keys compare case-sensitively", "a = 1\r\nA=2\r\na=3\r\n", {"a = 1", "A=2", "a=3"}},
        {"empty lines and a section line", "\r\n[Setting]\r\n\r\nk=v", {"k=v"}},
        {"only the first character makes a comment", " #k=1\r\n#\r\n", {" #k=1"}},
        {"a key without a value", "k=\r\n", {"k="}},
        {"GBK text", QByteArray("userWordsFile=\xd7\xd6.txt\r\n"), {U("userWordsFile=字.txt")}},
        {"a UTF-8 mark becomes part of the first key", "\xef\xbb\xbf" "busyCount=3\r\n", {}},
        {"an empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeIni(c.bytes);
        // Calls the reader directly, without the merge into the session, so the entries are seen
        // as the file gives them.
        auto d = form->LoadConfig(app + "/config.ini");
        QStringList got;
        // Key and value are joined without adding blanks, so the expected "a = 1" means the key "a
        // " with a blank after it and the value " 1" with one before it.
        for (std::int32_t i = 0; i < d->Count(); ++i) got << d->KeyAt(i).ToText() + "=" + d->ItemAt(i).ToText();
        // How the mark's bytes come out as text is not pinned down here. The row asks for one
        // entry whose key is no longer busyCount, and its own list of entries stays unused.
        if (QByteArray(c.name).startsWith("a UTF-8")) {
            ASSERT_EQ(got.size(), 1);
            EXPECT_NE(got[0].section('=', 0, 0), "busyCount");
            // Mode 0 compares keys exactly, unlike the session's store with its mode 1. This is
            // why a and A are two entries in the file but would be one after the merge.
            EXPECT_EQ(d->CompareMode(), 0);
        } else {
            EXPECT_EQ(got, c.entries);
        }
    }
    // A file that is not there gives an empty dictionary rather than null, so the result can be
    // used without a check.
    EXPECT_EQ(form->LoadConfig(app + "/missing.ini")->Count(), 0);
}

// Follows one key through both sources: the client sends 80, the file says 90, and 90 is applied
// although the client's value was merged first.
TEST_F(Settings, TheFileWinsOverSetConfigAndKeysStayWhenTheFileDropsThem) {
    writeIni("filePlayVolumn=90\r\n");
    form->MergeSessionConfig(*json(R"({"filePlayVolumn":80,"fileRecordVolumn":60})"));
    form->ApplySettings(true);
    EXPECT_EQ(form->mFilePlayVolumn, 90);
    EXPECT_EQ(form->mFileRecordVolumn, 60);  // only the client's
    // The entry itself now holds the file's value, found here under a key in another case. So it
    // is the merge that lets the file win, not a choice made while applying.
    EXPECT_EQ(form->SessionConfig->Item("fileplayvolumn").ToText(), "90");
    // The key removed from the file keeps its last value.
    writeIni("busyCount=4\r\n");
    // config.ini is read anew on each application, so the new busyCount arrives without any other
    // call, while 90 comes from the session's store.
    form->ApplySettings(false);
    EXPECT_EQ(form->mFilePlayVolumn, 90);
    EXPECT_EQ(param(1), 4);
    // Keys merge case-blind into their first place.
    QStringList keys;
    for (std::int32_t i = 0; i < form->SessionConfig->Count(); ++i) keys << form->SessionConfig->KeyAt(i).ToText();
    // filePlayVolumn keeps the first place the client's merge gave it even though the file
    // replaced its value; busyCount, new with the second file, goes to the end.
    EXPECT_EQ(keys, QStringList({"filePlayVolumn", "fileRecordVolumn", "busyCount"}));
}

TEST_F(Settings, AMissingOrUnreadableFileLeavesTheClientsValuesAndTheDefaults) {
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "a folder named config.ini" : "no config.ini");
        fresh();
        if (unreadable) {
            // A folder in the file's place cannot be opened for reading by any user. Taking the
            // read permission from a file would not stop a test that runs as root.
            ASSERT_TRUE(QDir().mkpath(app + "/config.ini"));
        }
        form->MergeSessionConfig(*json(R"({"dialSpeed":95})"));
        form->ApplySettings(true);
        EXPECT_EQ(param(7), 95);
        EXPECT_EQ(param(1), 8);
        // The client's dialSpeed is the one entry: the default of 8 for busyCount reached the box
        // without being stored in the session.
        EXPECT_EQ(form->SessionConfig->Count(), 1);
        // The removal in fresh() works on files, so the folder has to go here. In the first pass
        // there is nothing to remove, which does no harm.
        QDir(app + "/config.ini").removeRecursively();
    }
}

// ---- values that do not convert -------------------------------------------------------------

TEST_F(Settings, AValueThatDoesNotConvertInTheFileIsTracedAndKeepsTheSettingsValue) {
    struct Case {
        const char* ini;
        std::function<QString(FServer&)> read;
        const char* value;
    };
    // What remains after a refusal depends on the key. busyCount has no client value, so the
    // default 8 applies; dialVol falls back to the client's 10. 99999999999 consists of digits
    // alone but does not fit 32 bits, and "12abc" is refused as a whole, not read as 12.
    const Case cases[] = {
        {"busyCount=abc", [](FServer& f) { return num(QnvSdk::QNV_GetParam(f.mChannel, 1)); }, "8"},             // the default
        {"dialVol=12abc", [](FServer& f) { return num(QnvSdk::QNV_GetParam(f.mChannel, 9)); }, "10"},           // the client's
        {"filePlayVolumn=99999999999", [](FServer& f) { return num(f.mFilePlayVolumn); }, "70"},
        {"closeMicBeforeDial=yes", [](FServer& f) { return flag(f.closeMicBeforeDial); }, "false"},
        {"lowPowerValue=low", [](FServer&) { return QString::number(mPCM::LowPower); }, "0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        fresh();
        // Every row gets the same client values, merged before the file is read, so that there is
        // something to fall back on.
        form->MergeSessionConfig(*json(R"({"dialVol":10,"filePlayVolumn":70,"lowPowerValue":0.2})"));
        // ringbackCount=3 comes after the bad line and differs from its default of 2, so reading 3
        // proves that the lines behind a refused one still count.
        writeIni(QByteArray(c.ini) + "\r\nringbackCount=3\r\n");
        // The log grows over all rows, so the number of traces is taken before and compared as a
        // difference.
        const int before = log().count("\tsetting ");
        form->ApplySettings(true);
        EXPECT_EQ(c.read(*form), U(c.value));
        EXPECT_EQ(param(12), 3) << "the rest of the file is applied";
        EXPECT_TRUE(shown().contains(U("阿里云识别结果等待最长毫秒数: 1500"))) << "the rest is applied to its end";
        // Exactly one more: the refused value is traced once, and the good line beside it not at
        // all.
        EXPECT_EQ(log().count("\tsetting "), before + 1);
        EXPECT_TRUE(log().contains("\tsetting " + QString::fromUtf8(c.ini) + " is not ")) << log().toStdString();
    }
}

// Every setting of a number, a Boolean or a real (their kinds as the table
// of the settings gives them) refuses a value of another kind in the file.
TEST_F(Settings, EverySettingRefusesAValueThatIsNotOfItsKind) {
    struct Kind {
        const char* name;
        const char* bad;
        QStringList keys;
    };
    // The lists name the keys by the kind of value they take, and name is also the wording
    // expected in the trace. A new setting with a number, Boolean or real value belongs in the
    // list of its kind.
    const Kind kinds[] = {
        {"a whole number", "abc",
         {"filePlayVolumn", "fileRecordVolumn", "checkVoiceMs", "checkSilcenceMs", "speechTimeout", "speechThreshold",
          "connectSilence", "echoThreshold", "echoDecValue", "sigSilenceAM", "lineInAM", "lineOutAM", "dialtonTimeout",
          "playAM", "spkAM", "micAM", "busyCount", "ringbackCount", "dialtonResultMethod", "dialSpeed", "dialSilence",
          "dialVol", "ringThreshold", "ringHighElapse", "ringLowElapse", "dtmfLevel", "dtmfVol", "dtmfCallIdLevel",
          "dtmfCallIdVol", "flashELapse", "flashEndElaspse", "ctrlEcho", "ctrlRecvFSK", "ctrlRecvDTMF", "ctrlDTMFCallId",
          "ctrlWatchDog", "asrEngineType", "allASRTimeoutMs", "lastASRTimeoutMs", "xfyunEOSTimeoutMs", "aliMaxWaitMs",
          "aliMinWaitMs", "robotIndex", "rtpPort"}},
        {"a Boolean", "maybe",
         {"closeMicBeforeDial", "closeMicAfterDial", "playOnLoudspeaker", "useSystemLocalASR", "enableDAR", "delayDAR",
          "asrTimeoutEnable", "removeNoise", "saveFineRecord", "asrSilenceSkip", "saveSplitFineRecord", "ali20",
          "aliWaitFinish", "aliyunAutoSession", "fastHangoffBaseOnDAR", "record16k", "sipAsDevice", "localSipMode",
          "roundRobin", "localDataInAppPath"}},
        {"a number", "low", {"lowPowerValue", "midPowerValue", "highPowerValue"}},
    };
    // One file with a bad value for each key, built side by side with the traces it should cause,
    // so both are in the same order.
    QByteArray ini;
    QStringList want;
    for (const Kind& k : kinds)
        for (const QString& key : k.keys) {
            ini += key.toLatin1() + "=" + k.bad + "\r\n";
            want << "setting " + key + "=" + k.bad + " is not " + k.name + ": the setting keeps its value";
        }
    writeIni(ini);
    form->ApplySettings(true);
    QStringList refused;
    // Trace lines end in CR LF and have their fields parted by tabs; the message begins at the
    // third field, after which "setting " picks out the refusals.
    for (const QString& line : log().split("\r\n"))
        if (line.section('\t', 2).startsWith("setting ")) refused << line.section('\t', 2);
    // Comparing the lists as a whole also catches a key that is refused twice, refused as another
    // kind, or taken without a trace.
    EXPECT_EQ(refused, want);
    // A refused value is not stored in the session either, so it cannot come back at the next
    // application.
    EXPECT_EQ(form->SessionConfig->Count(), 0);
    EXPECT_EQ(param(1), 8);
    EXPECT_TRUE(shown().contains(U("阿里云识别结果等待最长毫秒数: 1500")));  // applied to its end
}

// Here a bad value is treated differently from one in the file: the client's whole set is refused
// with an error, not just the one key.
TEST_F(Settings, ASetConfigWithAValueThatDoesNotConvertChangesNothing) {
    // Each set begins with a good dialSpeed of 90, which would get through if keys were stored one
    // by one as they are checked. The bad ones cover text for a number or Boolean, an object or
    // array where text is expected, a number too large for 32 bits, and null.
    const char* configs[] = {
        R"({"dialSpeed":90,"busyCount":"abc"})",
        R"({"dialSpeed":90,"enableDAR":"maybe"})",
        R"({"dialSpeed":90,"recordSavePath":{"a":1}})",
        R"({"dialSpeed":90,"softPhonePassword":["x"]})",
        R"({"dialSpeed":90,"rtpPort":1e12})",
        R"({"dialSpeed":90,"aliMaxWaitMs":null})",
    };
    for (const char* config : configs) {
        SCOPED_TRACE(config);
        fresh();
        // A value from before, different from the 90 in the sets, so an untouched session can be
        // told from a partly merged one.
        form->MergeSessionConfig(*json(R"({"dialSpeed":100})"));
        try {
            form->MergeSessionConfig(*json(config));
            // Reached when no error was thrown. ADD_FAILURE notes it and lets the loop go on with
            // the remaining sets.
            ADD_FAILURE() << "merged";
        } catch (const rt::VbError& e) {
            // Number 13 is Visual Basic's "Type mismatch".
            EXPECT_EQ(e.Number(), 13);
        }
        EXPECT_EQ(form->SessionConfig->Count(), 1);
        // Still 100 and not 90: the good key of the refused set was left out too.
        EXPECT_EQ(form->SessionConfig->Item("dialSpeed").ToLong(), 100);
    }
    // A key the service does not read takes anything; a JSON true is a Boolean.
    form->MergeSessionConfig(*json(R"({"myOwn":{"a":1},"enableDAR":false,"speechTimeout":"7"})"));
    form->ApplySettings(false);
    EXPECT_FALSE(MMain::enableDAR);
    // The client sent the text "7", not a number. Text is accepted as long as it converts.
    EXPECT_EQ(form->mSpeechTimeout, 7);
}

TEST_F(Settings, ADeviceCheckWithABadFileValueRunsToItsEndAndCanRunAgain) {
    // The box is open since SetUp(); closing it makes the check below go through the opening
    // again, with the bad file in place.
    form->CloseDevice();
    writeIni("busyCount=abc\r\n");
    EXPECT_TRUE(form->CheckDeviceImp());
    // The flag marks a check in progress. Were it left set by the refused value, a later check
    // could take the first one to be still running; the second call below tests that.
    EXPECT_FALSE(form->mChecking);
    EXPECT_TRUE(form->CheckDeviceImp());
    EXPECT_FALSE(log().contains("start exit process"));
}

// ---- what the window shows without the show, the SIP account, masking -----------------------

TEST_F(Settings, WithoutTheShowOnlyTheSipAccountMessagesAppear) {
    // The account keys are read in SIP mode alone, so this must be set before the settings are
    // applied.
    MMain::SipMode = true;
    writeIni("softPhoneSipUrl=127.0.0.1\r\nsoftPhoneUserName=1001\r\nsoftPhonePassword=pw1\r\nlocalSipMode=0\r\n"
             "busyCount=5\r\n");
    // The show is off: busyCount=5 gives no message here, yet the last check finds it in the box.
    form->ApplySettings(false);
    // (the soft-phone's restart that follows reports on its own)
    EXPECT_EQ(shown().mid(0, 3), QStringList({U("sip客户端连接的设备或服务器ip地址:127.0.0.1"), U("sip客户端连接的sip服务器帐户:1001"),
                                    U("sip客户端使用sip服务器帐户模式")}));
    EXPECT_EQ(form->mSipServer, "127.0.0.1");
    EXPECT_EQ(form->mSipUserName, "1001");
    EXPECT_EQ(form->mSipPassword, "pw1");
    // Without the show the values are still applied; it is the messages that are left out.
    EXPECT_EQ(param(1), 5);
}

// Covers two conditions together: whether the service is in SIP mode, and whether localSipMode
// asks for the direct mode, which empties the user and password but keeps the server.
TEST_F(Settings, SipAccountSettingsApplyOnlyInSipModeAndTheLocalModeClearsTheAccount) {
    struct Case {
        bool sipMode;
        const char* ini;
        const char* server;
        const char* user;
        const char* password;
        const char* mode;  // the mode message, nullptr: none
        std::int32_t rtpPort;
    };
    const Case cases[] = {
        {false, "softPhoneSipUrl=10.0.0.1\r\nsoftPhoneUserName=u\r\nrtpPort=4000", "", "", "", nullptr, 0},
        {true, "softPhoneSipUrl=127.0.0.2\r\nsoftPhoneUserName=u\r\nsoftPhonePassword=p\r\nrtpPort=4000", "127.0.0.2", "", "",
         "sip客户端使用内网语音设备直连模式", 4000},
        {true, "softPhoneUserName=u\r\nsoftPhonePassword=p\r\nlocalSipMode=false", "", "u", "p", "sip客户端使用sip服务器帐户模式", 0},
        {true, "localSipMode=false", "", "", "", "sip客户端使用sip服务器帐户模式", 0},
        {true, "sipAsDevice=0\r\nlocalSipMode=1\r\nlocalDataInAppPath=1", "", "", "", "sip客户端使用内网语音设备直连模式", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        fresh();
        // These outlive a row, and fresh() does not touch them. Without the reset, the false of
        // one row would decide the mode of the next row that leaves the key out.
        MMain::localSipMode = true;
        MMain::RtpPort = 0;
        form->mSipServer.clear();
        // A value no row sets, so that "left alone" (still "before") can be told from "cleared"
        // (empty).
        form->mSipUserName = "before";
        MMain::SipMode = c.sipMode;
        writeIni(QByteArray(c.ini) + "\r\n");
        form->ApplySettings(true);
        EXPECT_EQ(form->mSipServer, U(c.server));
        EXPECT_EQ(form->mSipUserName, c.sipMode ? U(c.user) : U("before"));
        EXPECT_EQ(form->mSipPassword, U(c.password));
        EXPECT_EQ(MMain::RtpPort, c.rtpPort);
        if (c.mode) {
            EXPECT_TRUE(shown().contains(U(c.mode)));
        }
    }
    // Comes from localDataInAppPath=1, which just the last row has, so it is checked once after
    // the loop.
    EXPECT_TRUE(MMain::OptLocal);
}

// The SIP soft-phone as the device: chosen as a click on its option would
// choose it (the device check is asked for), the server account mode
// whatever localSipMode says, and the caption says so, once.
TEST_F(Settings, SipAsDeviceChoosesTheSipOptionTheAccountModeAndNamesItInTheCaption) {
    // Set to the opposite of what sipAsDevice=1 should bring about, so the checks below cannot
    // pass on values left from before.
    MMain::Verbose = false;
    modPjSip::LogSip = false;
    MMain::localSipMode = true;
    // Stopped first, so that a device check seen later is one the option's click asked for.
    form->tmrStartCheck->SetEnabled(false);
    // Kept to build the expected caption from, and to restore it for the second half.
    const QString caption = form->windowTitle();
    // (the option chosen puts the service in SIP mode: the account is read)
    writeIni("sipAsDevice=1\r\nlocalSipMode=1\r\nsoftPhoneUserName=1001\r\n");
    form->ApplySettings(false);
    EXPECT_TRUE(form->sipAsDevice);
    // The options are exclusive: choosing number 4 must also take the mark from number 2, which
    // SetUp() had chosen.
    EXPECT_TRUE(form->optDeviceOpts(4)->isChecked());
    EXPECT_FALSE(form->optDeviceOpts(2)->isChecked());
    // The click's device check, 500 ms later (inside the soft-phone's
    // restart, which waits).
    const QString text = log();
    const qsizetype click = text.indexOf("\toptDeviceOpts_Click\r\n");
    // Ends the test when the click was not traced: indexOf() gave -1 then, and the next search
    // would start from the log's last character.
    ASSERT_GE(click, 0);
    // Searching from the click's position on leaves out any timer trace from before it.
    EXPECT_GT(text.indexOf("\ttmrStartCheck_Timer\r\n", click), click);
    // The file says localSipMode=1, but sipAsDevice overrules it.
    EXPECT_FALSE(MMain::localSipMode);
    EXPECT_TRUE(MMain::Verbose);
    EXPECT_TRUE(modPjSip::LogSip);
    EXPECT_EQ(form->mSipUserName, "1001");  // the server account mode keeps it
    const QString withSip = caption + U(" 版本:") + QString::number(modTrace::Revision()) + U(" sip模式, 帐户:1001");
    EXPECT_EQ(form->windowTitle(), withSip);
    // The microphone linked to the line, then cut again on the soft-phone.
    EXPECT_EQ(shown().mid(shown().size() - 2), (QStringList{U("麦克和线路已连接"), U("麦克和线路的连接已断开")}));
    // The same file once more: the version and account must not be added to the caption a second
    // time.
    form->ApplySettings(true);
    EXPECT_EQ(form->windowTitle(), withSip);
    // Without the key, or with it false, nothing of it.
    for (const char* ini : {"localSipMode=1\r\n", "sipAsDevice=0\r\nlocalSipMode=1\r\n"}) {
        SCOPED_TRACE(ini);
        fresh();
        // The first half left the form in SIP mode with option 4 chosen and the caption changed.
        // All of it is put back by hand, since fresh() resets none of it and an application
        // without the key would not either.
        form->sipAsDevice = false;
        MMain::SipMode = false;
        for (int i = 0; i <= 4; ++i) form->optDeviceOpts(i)->setChecked(i == 2);
        form->tmrStartCheck->SetEnabled(false);
        form->setWindowTitle(caption);
        writeIni(ini);
        // The log still holds the click from the first half, so only the text added after this
        // point is searched.
        const qsizetype before = log().size();
        form->ApplySettings(false);
        EXPECT_FALSE(form->sipAsDevice);
        // Both files give localSipMode=1, and without sipAsDevice it is obeyed: the flag goes from
        // the false left above back to true.
        EXPECT_TRUE(MMain::localSipMode);
        EXPECT_TRUE(form->optDeviceOpts(2)->isChecked());
        EXPECT_FALSE(form->optDeviceOpts(4)->isChecked());
        EXPECT_FALSE(form->tmrStartCheck->Enabled());
        EXPECT_FALSE(log().mid(before).contains("\toptDeviceOpts_Click\r\n"));
        EXPECT_EQ(form->windowTitle(), caption);
    }
}

TEST_F(Settings, TheResetsRunOnEveryApplication) {
    writeIni("closeMicBeforeDial=1\r\ncloseMicAfterDial=1\r\nenableDAR=0\r\n");
    form->ApplySettings(false);
    // Makes sure the three values really moved away from their defaults; otherwise the reset
    // checked below would prove nothing.
    ASSERT_TRUE(form->closeMicBeforeDial);
    ASSERT_FALSE(MMain::enableDAR);
    // The keys leave the session only with a new session store: the next
    // application without them resets the three.
    fresh();
    // No file and an empty session: what the form holds now comes from the resets alone.
    form->ApplySettings(false);
    EXPECT_FALSE(form->closeMicBeforeDial);
    EXPECT_FALSE(form->closeMicAfterDial);
    EXPECT_TRUE(MMain::enableDAR);
    // What the settings never reset: the ignored ring (set only by a ring
    // threshold of 15), the loudspeaker without its key.
    writeIni("ringThreshold=15\r\nplayOnLoudspeaker=1\r\n");
    form->ApplySettings(false);
    ASSERT_TRUE(form->mIgnoreRing);
    fresh();
    // A threshold other than 15 reaches the box but does not clear the ignored ring, and the
    // missing playOnLoudspeaker key leaves the loudspeaker as it was.
    writeIni("ringThreshold=20\r\n");
    form->ApplySettings(false);
    EXPECT_EQ(param(80), 20);
    EXPECT_TRUE(form->mIgnoreRing);
    EXPECT_TRUE(form->playOnLoudspeaker);
    // Only with the show on does no automatic session switch the wait for
    // the sentence's end off.
    fresh();
    writeIni("aliyunAutoSession=0\r\naliWaitFinish=1\r\n");
    form->ApplySettings(false);
    EXPECT_TRUE(modAliyunASR::aliWaitFinish);
    // Same file, same session, and just the show differs: the wait found true above turns false.
    form->ApplySettings(true);
    EXPECT_FALSE(modAliyunASR::aliWaitFinish);
    // The offline grammar values are put back every time.
    mASR::SetLocalEngineValues(false, false, 1);
    // The values were changed to false, false and 1 just before. The application puts back true,
    // true and 200 although no key was given for them.
    form->ApplySettings(false);
    EXPECT_TRUE(mASR::LocalRemoveNoise);
    EXPECT_TRUE(mASR::LocalSilenceSkip);
    EXPECT_EQ(mASR::LocalEosTimeoutMs, 200);
}

// recordSavePath decides when it is not empty, otherwise MMain::SavePath. The folder ends up with
// a closing slash, and "records/" is added to it for the recordings.
TEST_F(Settings, TheRecordFolderComesFromTheSettingOrTheSavePath) {
    struct Case {
        const char* ini;
        QString savePath;
        QString config;  // ConfigFolder after, relative to the test folder
    };
    const QString d = dir.path();
    // %D stands for the test's folder, which is not known until the test runs. The rows cover a
    // path without its closing slash, one with it, the key missing, the key empty, and a
    // backslash, which becomes a slash: "%D\f" gives "/f/".
    const Case cases[] = {
        {"recordSavePath=%D/a", "", "/a/"},
        {"recordSavePath=%D/b/", "", "/b/"},
        {"", d + "/c/", "/c/"},
        {"recordSavePath=", d + "/e/", "/e/"},
        {"recordSavePath=%D\\f", "", "/f/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        fresh();
        MMain::SavePath = c.savePath;
        writeIni(QString::fromUtf8(c.ini).replace("%D", d).toUtf8() + "\r\n");
        form->ApplySettings(true);
        // For the first row, recordSavePath ends in "/a", ConfigFolder becomes "/a/" and the
        // record folder "/a/records/", each below the test's folder.
        EXPECT_EQ(MMain::ConfigFolder, d + c.config);
        EXPECT_EQ(form->mRecordFolder, d + c.config + "records/");
        struct stat st {};
        // Stops the test if the folder was not made, as the mode checked next would then be the
        // zeros of the empty struct.
        ASSERT_EQ(::stat(QFile::encodeName(d + c.config + "records").constData(), &st), 0);
        // The mask drops the bits for the file type and keeps the permissions. Under a usual umask
        // a plain mkdir would give 0755, so 0700 has to be asked for.
        EXPECT_EQ(st.st_mode & 0777, 0700u);  // made for the user alone
        EXPECT_TRUE(shown().contains(U("录音文件保存路径:") + d + c.config + "records/"));
    }
    // Nothing given: both stay.
    fresh();
    // With the key gone and the save path empty there is no source for a folder, so the one from
    // the last row must remain.
    MMain::SavePath.clear();
    const QString before = MMain::ConfigFolder;
    form->ApplySettings(false);
    EXPECT_EQ(MMain::ConfigFolder, before);
}

TEST_F(Settings, ConfigsLogHoldsEveryKeyInOrderWithTheSecretsMasked) {
    // WriteConfigLog() writes into this folder; the test names it and creates it before the call.
    form->mConversationFolder = dir.path() + "/conv/";
    ASSERT_TRUE(QDir().mkpath(form->mConversationFolder));
    // ALIYUNKEYSECRET is in capitals to show that a secret is recognized whatever its case. The
    // object in d and the real number in e show how values other than plain text are written.
    auto d = json(R"({"a":1,"b":true,"c":"x y","softPhonePassword":"pw1","ALIYUNKEYSECRET":"s3","aliyunKeyID":"id9",)"
                  R"("xfyunAppId":"ap7","d":{"n":1},"e":1.5})");
    form->WriteConfigLog(*d);
    QFile f(form->mConversationFolder + "configs.log");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Compared byte for byte, so order and CR LF count as well. A Boolean is written as True, and
    // a nested object by the name of its type, without what is in it.
    EXPECT_EQ(f.readAll(), QByteArray("a=1\r\nb=True\r\nc=x y\r\nsoftPhonePassword=***\r\nALIYUNKEYSECRET=***\r\n"
                                      "aliyunKeyID=***\r\nxfyunAppId=***\r\nd=Dictionary\r\ne=1.5\r\n"));
    // The application traces none of the secrets either.
    MMain::SipMode = true;
    // The same keys now take the other route, through the merge and the application in SIP mode,
    // where the password is read too.
    form->MergeSessionConfig(*d);
    form->ApplySettings(true);
    const QString text = log();
    // "s3" is short enough to turn up in the log by chance, so it is searched with the tab or CR
    // that would follow it at the end of a field.
    for (const char* secret : {"pw1", "s3\t", "s3\r", "id9", "ap7"}) EXPECT_FALSE(text.contains(secret)) << secret;
}

}  // namespace
