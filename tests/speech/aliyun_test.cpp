#include <QFileInfo>
#include <QRegularExpression>
#include <cstring>
#include <dlfcn.h>

#include "asr_event_record.h"
#include "recognizer_fixture.h"
#include "service/speech/build_defaults.h"

using namespace speechtest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Gives each test both versions of the cloud library with empty call records, a built-in key pair
// for each version and the configuration files a session begin names. MMain::UseAli20 decides
// which of v1 and v2 the recognizer talks to, so a test can also check that the other one stayed
// silent.
class AliyunTest : public RecognizerTest {
protected:
    SimLib v1{"libsorvik.so"};
    SimLib v2{"libsorvik20.so"};
    // Needed where the other engine logs in with its built-in id; SetUp does not insist that it
    // loaded, unlike the two cloud libraries.
    SimLib msc{"libmsc.so"};

    void SetUp() override {
        RecognizerTest::SetUp();
        ASSERT_TRUE(v1.ok() && v2.ok());
        v1.Reset();
        v2.Reset();
        msc.Reset();
        // With built-in pairs in place a login works although a test configures none. A test about
        // missing keys has to empty them again.
        modAliyunASR::SetDefaultKeyPair("LTAI4Gdefault001", QString(30, 's'));
        modAliyunASR::SetDefaultKeyPair20("LTAI4Gdefault020", QString(30, 't'));
        for (const char* f : {"config-asr.txt", "config-asr-16k.txt", "config-speechRecognizer.txt"})
            writeAll(p(f), "sample_rate=8000\n");
        useSource("cloud.wav");
    }
    void cloudSwitches() {
        MMain::AsrEngine = mASR::AsrAliyun;
        mASR::saveFineRecord = mASR::removeNoise = mASR::asrSilenceSkip = mASR::saveSplitFineRecord = true;
        // The first two values show up in the login's parameter text as "false|800|".
        modAliyunASR::SetWaits(false, 800, 1500);
    }
    // The test window's loop with the chunks of a live recording.
    int runLoop() {
        // Logs in and opens the recording, but leaves both open on return, so a test can go on
        // writing to the same session. Closing the handle and shutting down the recognizers is
        // left to the caller. The result is 0 when the data ran out and -1 when a step failed.
        mASR::InitRecognizers();
        mASR::AsrSourceFile = source;
        mASR::OpenRecordHandle();
        // The cloud text never comes back through the audio calls.
        return recognizeAll(200, [](int result, const QString&) { EXPECT_NE(result, 1); });
    }
    // Compares whole log lines, since the list is searched for an equal entry; a part of a line
    // does not match.
    bool logHas(const QString& t) { return logLines().contains(t); }
};

// Version 1.0 takes the configured pair and falls back to the built-in one when the id is blank;
// version 2.0 uses its built-in pair even when a pair is configured. A login answered with 3 still
// counts as success, while 17 is a failure that is logged with its number.
TEST_F(AliyunTest, LoginChoosesTheKeyPairAndTheLibrary) {
    // usedKey is the id the login is expected to take; it is checked for its absence from the log,
    // where the success message shows 16 asterisks, as many as the ids here have characters.
    struct Case { bool ali20; const char* keyId; const char* usedKey; int inject; bool ok; const char* message; };
    const Case cases[] = {
        {false, "LTAIconfigured01", "LTAIconfigured01", 0, true, "初始化阿里语音引擎1.0成功, appkey:****************"},
        {false, "  ", "LTAI4Gdefault001", 0, true, "初始化阿里语音引擎1.0成功, appkey:****************"},
        {true, "LTAIconfigured01", "LTAI4Gdefault020", 0, true, "初始化阿里语音引擎2.0成功, appkey:****************"},
        {false, "LTAIconfigured01", "LTAIconfigured01", 3, true, "初始化阿里语音引擎1.0成功, appkey:****************"},
        {false, "LTAIconfigured01", "LTAIconfigured01", 17, false, "初始化阿里语音引擎1.0错误，错误代码:17"},
    };
    for (const Case& c : cases) {
        v1.Reset();
        v2.Reset();
        // Cleared so that the check after the login sees what this case set and not the previous
        // case's result.
        modAliyunASR::LoggedIn = false;
        MMain::UseAli20 = c.ali20;
        modAliyunASR::SetKeyPair(c.keyId, "secret-configured");
        SimLib& lib = c.ali20 ? v2 : v1;
        if (c.inject) lib.Inject("AliyunLogin", 1, c.inject);
        EXPECT_EQ(modAliyunASR::InitAliyunEngine(), c.ok) << c.keyId;
        EXPECT_EQ(modAliyunASR::LoggedIn, c.ok);
        EXPECT_TRUE(logHas(u(c.message))) << c.message;
        // Exactly one login is made. No wait has been set and no window receives results, hence
        // the two zeros.
        EXPECT_EQ(lib.CallsStarting("AliyunLogin"), QStringList{"AliyunLogin params=false|0|0|logs/log-recognizer.log|false"});
        EXPECT_TRUE((c.ali20 ? v1 : v2).Calls().isEmpty());
        // No key text reaches the log.
        for (const QString& l : logLines()) EXPECT_FALSE(l.contains(c.usedKey)) << l.toStdString();
    }
    // The parameter text follows the settings.
    MMain::SavePath = "/data/save/";
    // The first argument of SetWaits and record16k together turn the first and the last field to
    // true. 900 fills the second field, the third stays 0 without a receiving window, and the save
    // path goes in front of the log's name. The 1500 does not appear.
    modPjSip::record16k = true;
    modAliyunASR::SetWaits(true, 900, 1500);
    EXPECT_EQ(modAliyunASR::AliyunParamText(), "true|900|0|/data/save/logs/log-recognizer.log|true");
}

// A pair counts only when both halves are there: an id with a blank secret is treated like no
// pair. For version 2.0 even a complete configured pair does not help, so its message names the
// build values alone.
TEST_F(AliyunTest, WithoutAKeyPairNoLoginIsTriedAndTheMessageNamesTheSetting) {
    struct Case {
        bool ali20;
        const char* keyId;
        const char* secret;
        const char* defaultId;  // the default pair of the version in use
        const char* message;
    };
    const char* v1Message = "阿里语音引擎1.0未登录：没有AccessKey，请配置设置aliyunKeyID和aliyunKeySecret（或在构建时给出"
                            "VOSTREL_ALIYUN_KEY_ID和VOSTREL_ALIYUN_KEY_SECRET）";
    const Case cases[] = {
        {false, "", "", "", v1Message},                    // nothing configured, nothing built in
        {false, "LTAIconfigured01", " ", "", v1Message},   // a key id without its secret
        {true, "LTAIconfigured01", "secret", "",
         "阿里语音引擎2.0未登录：没有AccessKey，请在构建时给出VOSTREL_ALIYUN20_KEY_ID和VOSTREL_ALIYUN20_KEY_SECRET"},
    };
    for (const Case& c : cases) {
        v1.Reset();
        v2.Reset();
        modAliyunASR::LoggedIn = false;
        MMain::UseAli20 = c.ali20;
        modAliyunASR::SetKeyPair(c.keyId, c.secret);
        // Both built-in pairs are emptied, undoing what SetUp installed; otherwise the login would
        // fall back to them and succeed.
        modAliyunASR::SetDefaultKeyPair(c.defaultId, "");
        modAliyunASR::SetDefaultKeyPair20(c.defaultId, "");
        // The log grows over the cases, so only lines after this mark are looked at. value(0)
        // gives an empty text when nothing was added, which fails the comparison instead of
        // reading past the end.
        const int before = static_cast<int>(logLines().size());
        EXPECT_FALSE(modAliyunASR::InitAliyunEngine()) << c.keyId;
        EXPECT_FALSE(modAliyunASR::LoggedIn);
        // The missing pair is noticed before the library is reached: not even a login is recorded
        // in either version.
        EXPECT_TRUE(v1.Calls().isEmpty() && v2.Calls().isEmpty()) << c.keyId;
        EXPECT_EQ(logLines().mid(before).value(0), u(c.message)) << c.keyId;
    }
}

TEST_F(AliyunTest, TheBuildsDefaultsAreTheRecognizersDefaults) {
    // The test build links the test values of the installation defaults.
    MXunFei::ResetState();
    // SetUp has already stored these same values for the key pairs. Without the reset the checks
    // below would pass even if Install did nothing.
    modAliyunASR::ResetState();
    BuildDefaults::Install();
    EXPECT_EQ(MXunFei::DefaultAppId, "5f3a9c21");
    EXPECT_EQ(modAliyunASR::DefaultKeyID, "LTAI4Gdefault001");
    EXPECT_EQ(modAliyunASR::DefaultKeySecret20, QString(30, 't'));
    MXunFei::InitXunFei();
    EXPECT_EQ(msc.CallsStarting("MSPLogin"), QStringList{"MSPLogin appid=5f3a9c21"});
    MMain::UseAli20 = false;
    EXPECT_TRUE(modAliyunASR::InitAliyunEngine());
    MXunFei::EndXunFei();
    modAliyunASR::CloseAliyunEngine();
}

// A session begins with the configuration of the interface and the rate,
// takes the chunk at the rate the reader gave it, and its end, the logout
// and their refusals show the version.
TEST_F(AliyunTest, TheSessionTakesTheConfigurationAndTheRateOfItsSettings) {
    // config is the file the session begin must name, and write is the length and status of the
    // chunk as the library receives it.
    struct Case {
        bool ali20, record16k, upsample;
        const char* config;
        const char* write;  // the chunk's write
        int endCode;        // ASRSessionEnd's refusal, 0: none
        int logoutCode;     // AliyunLogout's refusal, 0: none
        const char* ended;  // the session end's message
        const char* loggedOut;
    };
    // The file follows the version first: 2.0 has one file, 1.0 chooses by record16k. Upsampling
    // changes the bytes written but not the file: in the third case 3200 bytes of the source
    // become a write of 6400 with config-asr.txt still in use.
    const Case cases[] = {
        {false, false, false, "config-asr.txt", "len=3200 status=1", 0, 0, "结束阿里语音识别1.0会话成功",
         "结束阿里语音引擎1.0成功"},
        {false, true, false, "config-asr-16k.txt", "len=3200 status=1", 0, 0, "结束阿里语音识别1.0会话成功",
         "结束阿里语音引擎1.0成功"},
        {false, false, true, "config-asr.txt", "len=6400 status=1", 40000007, 0,
         "结束阿里语音识别1.0会话失败，错误代码:40000007", "结束阿里语音引擎1.0成功"},
        {true, true, false, "config-speechRecognizer.txt", "len=3200 status=1", 0, 40000009,
         "结束阿里语音识别2.0会话成功", "结束阿里语音引擎2.0失败，错误代码:40000009"},
    };
    // Room for an 80-byte header and two chunks of 3200 bytes.
    writeAll(source, QByteArray(80 + 6400, '\0'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config + std::string(c.upsample ? " upsampled" : ""));
        v1.Reset();
        v2.Reset();
        modAliyunASR::ResetState();
        // ResetState drops the pairs that SetUp stored, so they are given again before the login.
        modAliyunASR::SetDefaultKeyPair("LTAI4Gdefault001", QString(30, 's'));
        modAliyunASR::SetDefaultKeyPair20("LTAI4Gdefault020", QString(30, 't'));
        MMain::UseAli20 = c.ali20;
        modPjSip::record16k = c.record16k;
        mASR::Upsample16k = c.upsample;
        mASR::UtteranceActive = false;
        MMain::AsrEngine = mASR::AsrAliyun;
        mASR::AsrSourceFile = source;
        mASR::OpenRecordHandle();
        ASSERT_TRUE(modAliyunASR::InitAliyunEngine());
        SimLib& lib = c.ali20 ? v2 : v1;
        QString text;
        // No session yet: the end of data ends nothing.
        EXPECT_EQ(modAliyunASR::AliyunWriteAudio(false, 0, QByteArray(), 0, text), 0);
        // A zero-length write with no session returns 0 and leaves no END line. With a session
        // open the same call logs END and returns -1.
        EXPECT_FALSE(plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log")).contains(";3;END"));
        // Puts the reading position on the first audio byte after the header, since no reader runs
        // here.
        mASR::ReadOffset = 80;
        // The length argument counts the source's bytes and moves ReadOffset, while the array
        // holds what goes to the library. With upsampling they differ: 3200 against 6400.
        EXPECT_EQ(modAliyunASR::AliyunWriteAudio(false, 3200, QByteArray(c.upsample ? 6400 : 3200, '\x20'), 0, text), 0);
        EXPECT_EQ(mASR::ReadOffset, 80 + 3200);  // the source's bytes, whatever was written
        EXPECT_EQ(lib.CallsStarting("ASRSessionBegin"), QStringList{"ASRSessionBegin " + p(c.config)});
        // Kept in a copy because closing the engine empties AsrSessionId, and the id is needed
        // afterwards to check the end call and the log.
        const QString id = mASR::AsrSessionId;
        ASSERT_FALSE(id.isEmpty());
        EXPECT_EQ(lib.CallsStarting("ASRAudioWrite"), QStringList{"ASRAudioWrite " + id + " " + c.write});
        // The refusals are set up only now, after login, begin and write have gone through, so
        // they hit the closing calls.
        if (c.endCode) lib.Inject("ASRSessionEnd", 1, c.endCode);
        if (c.logoutCode) lib.Inject("AliyunLogout", 1, c.logoutCode);
        const int before = static_cast<int>(logLines().size());
        modAliyunASR::CloseAliyunEngine();
        const QStringList shown = logLines().mid(before);
        EXPECT_EQ(shown.value(0), u(c.ended));
        EXPECT_TRUE(shown.contains(u(c.loggedOut))) << shown.join('\n').toStdString();
        EXPECT_FALSE(modAliyunASR::LoggedIn);  // off whatever the logout said
        EXPECT_TRUE(mASR::AsrSessionId.isEmpty());
        // The session has to be ended before the logout, and the logout is still made when the end
        // was refused, as in the third case.
        EXPECT_EQ(lib.Calls().mid(lib.Calls().size() - 2), (QStringList{"ASRSessionEnd " + id, "AliyunLogout"}));
        // The end is in the recognition's log with its session.
        const QString log = plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log"));
        EXPECT_TRUE(log.contains(u(";3;END, 会话id:") + id + "\r\n")) << log.toStdString();
        EXPECT_TRUE(log.contains(u(";-1;启动阿里") + (c.ali20 ? "2.0" : "1.0") + u("语音会话成功, 会话id:") + id + "\r\n"))
            << log.toStdString();
        EXPECT_TRUE(log.contains(";1;BEGIN\r\n"));
        mASR::CloseRecordHandle();
        // A session end that follows another within 200 ms is skipped, so the clock is moved past
        // that gap before the next case ends its own.
        loop.Advance(300);
    }
    // The last case leaves this static at true.
    modPjSip::record16k = false;
}

// Finishing an utterance: the session is ended with automatic sessions and
// kept without them, forgotten (not ended) once trailing silence began; a
// text goes into the recognition's log and, with split copies, beside the
// segment, named with the engine kind.
TEST_F(AliyunTest, FinishingAnUtteranceEndsOrKeepsItsSession) {
    // The expectations are separate because they do not go together: with trailing silence and no
    // automatic session the id is gone although the library was not asked to end anything.
    struct Case {
        bool autoSession, hasText, trailing, split;
        const char* message;
        bool ended;      // ASRSessionEnd called
        bool forgotten;  // the session id gone
        bool textFile;
    };
    // The automatic session outranks trailing silence: the last case has both and ends the session
    // through the library. The text file needs a text and split copies together, so the fourth
    // case lacks it for want of a text and the fifth for want of the split setting.
    const Case cases[] = {
        {true, true, false, true, "阿里语音1.0识别会话关闭成功", true, true, true},
        {false, true, false, true, "阿里语音1.0识别会话成功,后台会话不关闭", false, false, true},
        {false, true, true, true, "阿里语音1.0识别会话成功,后台会话不关闭", false, true, true},
        {false, false, false, true, "阿里语音1.0识别会话成功,后台会话不关闭", false, false, false},
        {false, true, false, false, "阿里语音1.0识别会话成功,后台会话不关闭", false, false, false},
        {true, false, true, true, "阿里语音1.0识别会话关闭成功", true, true, false},
    };
    writeAll(source, QByteArray(80 + 6400, '\0'));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n);
        v1.Reset();
        modAliyunASR::ResetState();
        modAliyunASR::SetDefaultKeyPair("LTAI4Gdefault001", QString(30, 's'));
        MMain::UseAli20 = false;
        MMain::AsrEngine = mASR::AsrAliyun;
        modAliyunASR::SetAutoSession(c.autoSession);
        mASR::asrSilenceSkip = false;
        mASR::UtteranceActive = false;
        mASR::AsrSourceFile = source;
        mASR::OpenRecordHandle();
        ASSERT_TRUE(modAliyunASR::InitAliyunEngine());
        QString text;
        ASSERT_EQ(modAliyunASR::AliyunWriteAudio(false, 3200, QByteArray(3200, '\x20'), 0, text), 0);
        const QString id = mASR::AsrSessionId;
        ASSERT_FALSE(id.isEmpty());
        // From here the state of an utterance about to finish is built by hand: an open segment
        // and, for the trailing cases, the time its silence began.
        mASR::asrSilenceSkip = true;
        mASR::saveSplitFineRecord = c.split;
        // The number differs for each case (1000, 1001 and so on), so a text file left by an
        // earlier case cannot satisfy a later check.
        mASR::SegmentPath = mASR::WorkFolder + QString::number(1000 + n) + "-ss.pcm";
        mASR::SegmentHandle = MFile::OpenFile(mASR::SegmentPath, 1);
        // 0 means that no trailing silence has begun.
        mASR::TrailingSilenceStart = c.trailing ? MMain::GetTimeMs() : 0;
        const int before = static_cast<int>(logLines().size());
        modAliyunASR::AliyunSessionDone(c.hasText, c.hasText ? u("你好") : QString());
        EXPECT_TRUE(logLines().mid(before).contains(u(c.message)));
        EXPECT_FALSE(mASR::UtteranceActive);
        EXPECT_EQ(v1.CallsStarting("ASRSessionEnd").size(), c.ended ? 1u : 0u);
        EXPECT_EQ(mASR::AsrSessionId.isEmpty(), c.forgotten);
        const QString log = plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log"));
        EXPECT_EQ(log.contains(u(";5;你好\r\n")), c.hasText);
        EXPECT_EQ(log.contains(u(";6;reco, 会话id:") + id + "," + mASR::SegmentPath + "\r\n"), c.hasText);
        // The text takes the segment's name with the engine's number added: 1000-ss.pcm gives
        // 1000-ss-1.txt.
        const QString txt = mASR::WorkFolder + QString::number(1000 + n) + "-ss-1.txt";
        EXPECT_EQ(QFileInfo::exists(txt), c.textFile);
        if (c.textFile) {
            EXPECT_EQ(plat::FromAnsi(readAll(txt)), u("你好\r\n"));
            EXPECT_EQ(mASR::SegmentHandle, 0);  // the segment is closed
        } else {
            EXPECT_NE(mASR::SegmentHandle, 0);
        }
        modAliyunASR::CloseAliyunEngine();
        mASR::CloseRecordHandle();
        // Lets more than 200 ms pass, so that the next case's session end is not held back by this
        // one.
        loop.Advance(300);
        ++n;
    }
}

TEST_F(AliyunTest, AFailedFirstVersionSessionSwitchesToTheSecondForGood) {
    cloudSwitches();
    // Without its file the first version's session begin is refused, which sets off the switch.
    QFile::remove(p("config-asr.txt"));
    makeSource(silence(0.6) + voice("hello cloud") + silence(2), {u("你好")});
    runLoop();
    EXPECT_TRUE(MMain::UseAli20);
    // The list is compared as a whole: after the refused begin nothing is written and no session
    // end is called, as there is no session, but the first version is still logged out.
    EXPECT_EQ(v1.Calls(), (QStringList{"AliyunLogin params=false|800|0|logs/log-recognizer.log|false",
                                       "ASRSessionBegin " + p("config-asr.txt"), "AliyunLogout"}));
    QStringList c2 = v2.Calls();
    // Stops the test here when calls are missing, because the lines below index the list.
    ASSERT_GE(c2.size(), 3);
    EXPECT_TRUE(c2[0].startsWith("AliyunLogin"));
    EXPECT_EQ(c2[1], "ASRSessionBegin " + p("config-speechRecognizer.txt"));
    // The second version's first write has status 1, so the utterance is begun anew there and not
    // continued.
    EXPECT_TRUE(c2[2].startsWith("ASRAudioWrite sv20-0000000000001 len=3200 status=1"));
    EXPECT_TRUE(logHas(u("启动阿里2.0语音会话成功, 会话id:sv20-0000000000001")));
    mASR::CloseRecordHandle();
    mASR::ShutdownRecognizers();
    EXPECT_TRUE(logHas(u("结束阿里语音引擎2.0成功")));
    // The second version failing too stops the loop, an error in the recognition's log.
    QFile::remove(p("config-speechRecognizer.txt"));
    // UseAli20 is still true from the first run, so this run starts with the second version. There
    // is no way back to the first, and the loop returns -1.
    EXPECT_EQ(runLoop(), -1);
    QString log = plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log"));
    EXPECT_TRUE(log.contains(u(";-9;启动阿里2.0会话失败，错误代码:40000003\r\n"))) << log.toStdString();
    mASR::CloseRecordHandle();
    mASR::ShutdownRecognizers();
}

TEST_F(AliyunTest, WithoutAReceiverAudioIsStreamedAndUtterancesEndAfterSilence) {
    cloudSwitches();
    makeSource(silence(0.6) + voice("hello cloud") + silence(2.4) + voice("second part") + silence(2.4),
               {u("你好"), u("第二句")});
    EXPECT_EQ(runLoop(), 0);  // the end of data stops the loop before a 0-length chunk
    QStringList writes = v1.CallsStarting("ASRAudioWrite");
    // One session; each utterance opened with status 1 and closed with 4.
    EXPECT_EQ(v1.CallsStarting("ASRSessionBegin").size(), 1);
    EXPECT_GE(writes.filter("status=1").size(), 2);
    EXPECT_GE(writes.filter("status=4").size(), 2);
    // Only whole chunks are read. With 10000 bytes of audio, 10000 / 3200 gives 3 chunks, so the
    // offset would stop at 80 + 9600 = 9680 and the last 400 bytes stay unread.
    EXPECT_EQ(mASR::ReadOffset, 80 + (QFileInfo(source).size() - 80) / 3200 * 3200);
    // The end of data: END is logged and -1 comes back; no end block
    // without automatic sessions.
    QString text;
    int before = v1.CallsStarting("ASRAudioWrite").size();
    EXPECT_EQ(modAliyunASR::AliyunWriteAudio(false, 0, QByteArray(), 0, text), -1);
    EXPECT_EQ(v1.CallsStarting("ASRAudioWrite").size(), before);
    modAliyunASR::SetAutoSession(true);
    EXPECT_EQ(modAliyunASR::AliyunWriteAudio(false, 0, QByteArray(), 0, text), -1);
    // With automatic sessions the end of data also sends an empty block with status 4, which
    // closes the utterance at the library. The return value is -1 either way.
    EXPECT_EQ(v1.CallsStarting("ASRAudioWrite").last(), "ASRAudioWrite " + mASR::AsrSessionId + " len=0 status=4");
    QString log = plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log"));
    // One END for each of the two calls above; the loop itself added none, as it stopped before a
    // zero-length chunk.
    EXPECT_EQ(log.count(";3;END\r\n"), 2);
    EXPECT_EQ(log.count(";1;BEGIN\r\n"), 1);
    // A refused end block is logged with its own number; the step ends as before.
    v1.Inject("ASRAudioWrite", 1, 40000098);
    EXPECT_EQ(modAliyunASR::AliyunWriteAudio(false, 0, QByteArray(), 0, text), -1);
    EXPECT_TRUE(logHas(u("阿里1.0语音流写入失败，错误号:40000098, 错误:injected failure")));
}

TEST_F(AliyunTest, AHookedReceiverDeliversTheResultsToTheSessionEnd) {
    cloudSwitches();
    // Makes each finished utterance end its session, which is why the close message is expected
    // below.
    modAliyunASR::SetAutoSession(true);
    plat::HWND window = plat::CreateMessageWindow();
    int otherMessages = 0;
    // Installed before the receiver hooks the window, so the receiver sits on top and this
    // procedure sees what it passes on.
    plat::InstallWndProc(window, [&](const plat::Msg& m) {
        if (m.message == 1234) ++otherMessages;
        return 0;
    });
    QStringList results;
    {
        cAliyunASR receiver;
        // Must come before the login in runLoop: the window's handle goes into the login's
        // parameter text, and the library posts its results there.
        receiver.Init(window);
        // What the main form's result handler does with a result.
        receiver.OnResult = [&](const QString& json, const QString& id) {
            EXPECT_EQ(id.size(), 19);
            // Version 1.0 also sends unfinished results; finishing the utterance on one of those
            // would cut it short. Results of version 2.0 are let through without this test.
            if (!MMain::UseAli20 && !json.contains("\"finish\":1")) return;
            bool final = false;
            QString text = modAliyunASR::ParseAliyunResult(json, final);
            if (text.isEmpty()) return;
            results << text;
            modAliyunASR::AliyunSessionDone(true, text);
        };
        EXPECT_TRUE(modAliyunASR::AliyunParamText().contains('|' + QString::number(window) + '|'));
        makeSource(silence(0.6) + voice("hello cloud") + silence(2.4) + voice("second part") + silence(2.4),
                   {u("你好"), u("第二句")});
        runLoop();
        plat::SendMessage(window, 1234);
        EXPECT_EQ(otherMessages, 1);  // passed on to the procedure below
        // Takes the hook off again; the message sent after this block must still reach the
        // procedure installed above.
        receiver.ShutDown();
    }
    EXPECT_EQ(results, (QStringList{u("你好"), u("第二句")}));
    QStringList lines = logLines();
    EXPECT_TRUE(lines.contains("cAliasr initialize"));
    EXPECT_TRUE(lines.contains("HookAliasr"));
    EXPECT_TRUE(lines.contains("UnHookAliasr"));
    EXPECT_TRUE(lines.contains("cAliasr Terminate"));
    EXPECT_EQ(lines.filter(QRegularExpression("^asr result\t")).size(), 2);
    EXPECT_TRUE(lines.contains(u("阿里语音1.0识别会话关闭成功")));
    // Each utterance's text lies beside its segment, named with the engine kind.
    QStringList texts = QDir(mASR::WorkFolder).entryList({"*-ss-1.txt"}, QDir::Files);
    ASSERT_EQ(texts.size(), 2);
    QString log = plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log"));
    EXPECT_TRUE(log.contains(u(";5;你好\r\n")));
    EXPECT_TRUE(log.contains(u(";6;reco, 会话id:sv10-0000000000001,") + mASR::WorkFolder));
    // After the receiver is gone, the window's messages go on as before.
    plat::SendMessage(window, 1234);
    EXPECT_EQ(otherMessages, 2);
    plat::DestroyWindow(window);
}

// Builds the library's records by hand with type, text, id and the two lengths. Types 1, 2 and 3
// reach a callback, while type 0 (a partial result) and an unknown type are only logged.
TEST_F(AliyunTest, EventRecordsAreDispatchedByType) {
    plat::HWND window = plat::CreateMessageWindow();
    cAliyunASR receiver;
    receiver.Init(window);
    QStringList events;
    receiver.OnResult = [&](const QString& t, const QString& id) { events << "result:" + t + ":" + id; };
    receiver.OnError = [&](const QString& t) { events << "error:" + t; };
    receiver.OnClosed = [&](const QString& t) { events << "closed:" + t; };
    QByteArray id40 = "0123456789012345678-abcdefghijklmnopqrst";
    ASSERT_EQ(id40.size(), 40);
    QByteArray hello = plat::ToAnsi(u("你好世界"));
    // The text length counts characters, not bytes: 2 of the four Chinese characters arrive. The
    // id is logged with all its 40 characters, but the callback gets the first 19.
    plat::SendMessage(window, 3053, 0, 0, AsrEventRecord(1, hello, id40, 2, 40));
    plat::SendMessage(window, 3053, 0, 0, AsrEventRecord(0, "partial", "x", 7, 1));
    // The stated length of 100 is longer than the text, and what arrives ends where the text ends.
    plat::SendMessage(window, 3053, 0, 0, AsrEventRecord(2, "bad key", "x", 100, 1));
    plat::SendMessage(window, 3053, 0, 0, AsrEventRecord(3, "bye", "x", 3, 1));
    plat::SendMessage(window, 3053, 0, 0, AsrEventRecord(9, "odd", "", 3, 0));
    // The closed callback gets an empty text although the record carried "bye", which appears in
    // the log alone.
    EXPECT_EQ(events, (QStringList{u("result:你好:0123456789012345678"), "error:bad key", "closed:"}));
    QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(u("asr result\t你好\tid\t") + QString::fromLatin1(id40)));
    EXPECT_TRUE(lines.contains("asr result change\tpartial"));
    EXPECT_TRUE(lines.contains("asr err\tbad key"));
    EXPECT_TRUE(lines.contains("asr closed\tbye"));
    EXPECT_TRUE(lines.contains("Unknown Message\todd"));
    receiver.ShutDown();
    plat::DestroyWindow(window);
}

TEST_F(AliyunTest, ResultJsonIsReadByInterfaceVersion) {
    // In version 2.0 a readable object is final even when it holds no text; in version 1.0 only
    // "finish":1 makes it so. Input that is not JSON, or is empty, gives no text and is not final.
    struct Case { bool ali20; const char* json; const char* text; bool final; } cases[] = {
        {true, R"({"header":{"name":"SentenceEnd"},"payload":{"result":"你好"}})", "你好", true},
        {true, R"({"payload":{}})", "", true},
        {false, R"({"finish":1,"results":{"asr_out":{"result":"明天见"}}})", "明天见", true},
        {false, R"({"finish":0,"results":{"asr_out":{"result":"明天"}}})", "明天", false},
        {false, R"({"results":{"asr_out":{}}})", "", false},
        {false, "not json", "", false},
        {true, "", "", false},
    };
    for (const Case& c : cases) {
        MMain::UseAli20 = c.ali20;
        bool final = false;
        EXPECT_EQ(modAliyunASR::ParseAliyunResult(u(c.json), final), u(c.text)) << c.json;
        EXPECT_EQ(final, c.final) << c.json;
    }
}

// Works through the recognizer step by step instead of with the loop, to place a refused write and
// the session ends at exact moments.
TEST_F(AliyunTest, SessionEndsAreSpacedAndWriteFailuresStopTheStep) {
    cloudSwitches();
    makeSource(silence(0.4) + voice("hello cloud, this is a longer sentence") + silence(1), {u("你好")});
    mASR::InitRecognizers();
    mASR::AsrSourceFile = source;
    mASR::OpenRecordHandle();
    bool silent = false;
    std::int32_t length = 0;
    QByteArray bytes;
    QString text;
    // Feed until a session is open.
    for (int i = 0; i < 20 && mASR::AsrSessionId.isEmpty(); ++i) {
        // Nothing is sent until speech is found, so the leading silence takes some rounds before
        // an id appears. The limit of 20 keeps a failure to open a session from looping on.
        ASSERT_EQ(mASR::ReadRecordChunk(silent, length, bytes, false), 0);
        ASSERT_EQ(mASR::RecognizeChunk(silent, length, bytes, 0, text), 0);
    }
    ASSERT_FALSE(mASR::AsrSessionId.isEmpty());
    v1.Inject("ASRAudioWrite", 1, 40000099);
    ASSERT_EQ(mASR::ReadRecordChunk(silent, length, bytes, false), 0);
    std::int32_t offset = mASR::ReadOffset;
    EXPECT_EQ(mASR::RecognizeChunk(silent, length, bytes, 0, text), -1);
    // The offset moves on although the write was refused: the chunk is not offered again.
    EXPECT_EQ(mASR::ReadOffset, offset + 3200);
    EXPECT_TRUE(logHas(u("阿里1.0语音流写入失败，错误号:40000099, 错误:injected failure")));
    EXPECT_TRUE(plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log"))
                    .contains(u(";-9;阿里1.0语音流写入失败，错误号:40000099, 错误:injected failure\r\n")));
    // Two ends within 200 ms: the second leaves the session open.
    QString id = mASR::AsrSessionId;
    modAliyunASR::EndAliyunSession();
    EXPECT_TRUE(mASR::AsrSessionId.isEmpty());
    // The id is put back by hand so that there is a session to end again. 150 ms after the first
    // end the call is skipped without reaching the library; 60 ms later, at 210 ms, the gap of 200
    // ms is over and it goes through.
    mASR::AsrSessionId = id;
    loop.Advance(150);
    modAliyunASR::EndAliyunSession();
    EXPECT_EQ(mASR::AsrSessionId, id);
    EXPECT_EQ(v1.CallsStarting("ASRSessionEnd").size(), 1);
    loop.Advance(60);
    modAliyunASR::EndAliyunSession();
    // The id is cleared even though the library refused this end, so a dead session is not kept.
    EXPECT_TRUE(mASR::AsrSessionId.isEmpty());
    EXPECT_EQ(v1.CallsStarting("ASRSessionEnd").size(), 2);
    EXPECT_TRUE(logHas(u("结束阿里语音识别1.0会话失败，错误代码:40000004")));  // it had ended already
    mASR::CloseRecordHandle();
    mASR::ShutdownRecognizers();
}

// A missing setting and a setting that names no existing file both stop the self-test before any
// audio is written, with no file left open and no login left. The second message adds the path
// that was not found.
TEST_F(AliyunTest, TheSelfTestWithoutItsRecordingSaysWhichSettingNamesIt) {
    const struct Case {
        QString file;
        QString message;
    } cases[] = {
        {"", u("阿里语音自测未运行：没有测试录音，请配置设置aliyunSelfTestFile")},
        {p("rec/none.wav"), u("阿里语音自测未运行：没有测试录音，请配置设置aliyunSelfTestFile（找不到文件:") + p("rec/none.wav") + u("）")},
    };
    for (const Case& c : cases) {
        v2.Reset();
        modAliyunASR::SelfTestFile = c.file;
        const int before = static_cast<int>(logLines().size());
        modAliyunASR::AliyunSelfTest();
        const QStringList added = logLines().mid(before);
        EXPECT_EQ(added.filter(u("aliyunSelfTestFile")).value(0), c.message) << c.file.toStdString();
        EXPECT_TRUE(added.filter(QRegularExpression("^AliyunSelfTest\t")).isEmpty()) << c.file.toStdString();
        EXPECT_TRUE(v2.CallsStarting("ASRAudioWrite").isEmpty());
        EXPECT_EQ(MFile::TrackedCount(), 0);
        EXPECT_FALSE(modAliyunASR::LoggedIn);
    }
}

TEST_F(AliyunTest, TheSelfTestStreamsTheTestRecordingAndWritesTheNoiseLog) {
    makeSource(silence(0.6) + voice("self test") + silence(1.2), {u("自检")});
    modAliyunASR::SelfTestFile = source;
    // Set to the opposite of what the self-test leaves behind, so that the check for true below
    // shows its effect.
    MMain::SipMode = false;
    std::uint32_t before = plat::GetTickCount();
    MMain::WaitMs(50);
    // The waits are measured on the test's clock instead of being taken as 50 and 2000, since a
    // wait may last a little longer than asked. The expected time is then built from the measured
    // values.
    const std::uint32_t fiftyMs = plat::GetTickCount() - before;
    before = plat::GetTickCount();
    MMain::WaitMs(2000);
    const std::uint32_t twoSeconds = plat::GetTickCount() - before;
    before = plat::GetTickCount();
    modAliyunASR::AliyunSelfTest();
    // 50 ms after each whole chunk streamed, then 2 s before the noise log
    // (and the priming's short waits at each utterance).
    const std::uint32_t fullChunks = static_cast<std::uint32_t>((QFileInfo(source).size() - 80) / 3200);
    const std::uint32_t elapsed = plat::GetTickCount() - before;
    EXPECT_GE(elapsed, fullChunks * fiftyMs + twoSeconds);
    // The 100 ms of slack make room for the short priming waits and would not hide a second wait
    // of 2 s.
    EXPECT_LT(elapsed, fullChunks * fiftyMs + twoSeconds + 100);
    EXPECT_TRUE(MMain::SipMode);
    EXPECT_TRUE(MMain::UseAli20);
    EXPECT_EQ(modAliyunASR::aliMinWaitMs, 800);
    EXPECT_EQ(MMain::AsrEngine, 1);
    EXPECT_FALSE(v2.CallsStarting("ASRAudioWrite").isEmpty());
    EXPECT_TRUE(v1.Calls().isEmpty());
    QString noise = plat::FromAnsi(readAll(p("cloud-noise.log")));
    // Rounded up, so a short last chunk counts here though not in fullChunks. With 10000 bytes of
    // audio there are 3 full chunks but 4 frames, and so 3 lines of noise.
    int frames = static_cast<int>((QFileInfo(source).size() - 80 + 3199) / 3200);
    EXPECT_EQ(noise.count("\r\n"), frames - 1);  // one line per pair of measured chunks
    EXPECT_TRUE(noise.startsWith(u("0秒:(")));
    EXPECT_EQ(MFile::TrackedCount(), 0);
    EXPECT_FALSE(modAliyunASR::LoggedIn);
}

}  // namespace

// The cloud stand-ins' calls, reached as the vendor's library would be.
struct CloudCalls {
    using LoginFn = int (*)(const char*, const char*, const char*);
    using BeginFn = int (*)(const char*, int*, char*);
    using WriteFn = int (*)(const char*, const void*, int, int, int*, int*, char*);
    void* handle = nullptr;
    LoginFn login = nullptr;
    BeginFn begin = nullptr;
    WriteFn write = nullptr;
    // A missing library leaves the three pointers null, which ok() reports, so a test must ask it
    // before calling. Opening a file that is already loaded gives the same instance, so what
    // SimLib scripts also holds for the calls made here.
    explicit CloudCalls(const char* file) {
        handle = dlopen((QString(VOSTREL_BIN_DIR) + "/" + file).toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        login = reinterpret_cast<LoginFn>(dlsym(handle, "AliyunLogin"));
        begin = reinterpret_cast<BeginFn>(dlsym(handle, "ASRSessionBegin"));
        write = reinterpret_cast<WriteFn>(dlsym(handle, "ASRAudioWrite"));
    }
    ~CloudCalls() {
        if (handle) dlclose(handle);
    }
    bool ok() const { return login && begin && write; }
    // Returns an empty id when the begin is refused. The error starts at -1, so a begin that never
    // fills it in counts as refused too.
    std::string Begin(const QString& config) {
        int err = -1;
        char id[20] = {};
        begin(config.toUtf8().constData(), &err, id);
        return err == 0 ? std::string(id) : std::string();
    }
    // One write of 20 ms of silence or of a loud tone (no data for the end
    // of audio); its result and error text.
    int Write(const std::string& id, int status, std::string* error = nullptr, bool speech = false) {
        // 320 bytes are 160 samples of 16 bits, which is 20 ms at 8 kHz. Both buffers are static,
        // so the tone is generated once.
        static const QByteArray zeros(320, '\0');
        static const QByteArray tone = soxRaw({"0.02", "square", "400"}, -6).left(320);
        const QByteArray& audio = speech ? tone : zeros;
        char buffer[512] = {};
        int o1 = 0, o2 = 0;
        int r = write(id.c_str(), status == 4 ? nullptr : audio.constData(), status == 4 ? 0 : 320, status, &o1,
                      &o2, buffer);
        if (error) *error = buffer;
        return r;
    }
};

// What the cloud recognizer refuses: audio out of an utterance's order
// (begun with 1, going on with 2, ended with 4) and unknown sessions. A
// first block into an open utterance begins the next one.
TEST_F(AliyunTest, TheStandInsRefuseAudioOutOfAnUtterancesOrder) {
    // results holds the return value for each status in the same position. A refused block does
    // not spoil the session: after the refused 2 of the second case, the 1 is taken.
    struct Case {
        std::vector<int> statuses;
        std::vector<int> results;
    };
    const Case cases[] = {
        {{1, 2, 2, 4, 1, 2, 4}, {0, 0, 0, 0, 0, 0, 0}},  // one utterance after another
        {{2, 1}, {40000005, 0}},                        // going on before the first
        {{4}, {40000005}},                              // an end with nothing begun
        {{1, 1, 2, 4}, {0, 0, 0, 0}},                   // a first into an open utterance: the next one
        {{1, 2, 1, 4, 4}, {0, 0, 0, 0, 40000005}},      // ... which one end closes
        {{1, 4, 4}, {0, 0, 40000005}},
        {{1, 4, 2}, {0, 0, 40000005}},                  // nothing goes on after the end
        {{1, 3}, {0, 40000005}},                        // no such status
    };
    for (const char* file : {"libsorvik.so", "libsorvik20.so"}) {
        SCOPED_TRACE(file);
        CloudCalls lib(file);
        ASSERT_TRUE(lib.ok());
        // The 0 in the third field stands where the window's handle would be, so no results are
        // posted in this test.
        ASSERT_EQ(lib.login("LTAI4Gdefault001", "secret", "false|800|0|x.log|false"), 0);
        for (const Case& c : cases) {
            // A new session for each case, because some end with an utterance still open, as {2,
            // 1} does, and that would change what the next case may send.
            std::string id = lib.Begin(p("config-asr.txt"));
            ASSERT_FALSE(id.empty());
            std::vector<int> got;
            for (int status : c.statuses) got.push_back(lib.Write(id, status));
            EXPECT_EQ(got, c.results);
        }
        std::string error;
        EXPECT_EQ(lib.Write(lib.Begin(p("config-asr.txt")), 2, &error), 40000005);
        EXPECT_EQ(error, "audio status 2 out of order");
        // An id that was never handed out has its own number, 40000004, apart from the 40000005
        // for a block out of order.
        EXPECT_EQ(lib.Write("sv00-0000000000099", 1, &error), 40000004);
        EXPECT_EQ(error, "invalid session id");
    }
}

// When the cloud stand-ins complete an utterance is the test's choice: when
// the speech ends (the default), after the n-th write of the utterance (so
// also late, in the next one) or with its end of audio. An utterance without
// speech gets no result.
TEST_F(AliyunTest, TheStandInsCompleteAnUtteranceWhenTheTestSays) {
    struct Case {
        const char* command;
        std::vector<int> statuses;
        bool speech;          // the writes carry a tone, else silence
        QStringList results;  // "<write>:<text>" of each result posted
    };
    // In "complete after 2 writes" the first utterance completes at write 2; the second begins at
    // write 5 and so completes at write 6. In "complete after 6 writes" the count of the first
    // utterance runs on into the second, giving "6:甲", and the writes end before the second text
    // is due.
    const Case cases[] = {
        {"complete at end", {1, 2, 2, 4, 1, 2, 4}, true, {u("4:甲"), u("7:乙")}},
        {"complete after 2 writes", {1, 2, 2, 4, 1, 2}, true, {u("2:甲"), u("6:乙")}},
        {"complete after 6 writes", {1, 2, 2, 4, 1, 2, 2}, true, {u("6:甲")}},  // late: in the second utterance
        {"complete at end", {1, 2, 2, 4}, false, {}},
        {"complete after 2 writes", {1, 2, 2, 4}, false, {}},
        {"complete on speech", {1, 2, 2, 4}, true, {u("4:甲")}},  // the burst ends with the audio
        {"complete on speech", {1, 2, 2, 4}, false, {}},
        // a first block into an open utterance ends it as its end of audio would
        {"complete at end", {1, 2, 1, 2, 4}, true, {u("3:甲"), u("5:乙")}},
        {"complete on speech", {1, 2, 2, 1, 2, 2, 4}, true, {u("4:甲"), u("7:乙")}},
        {"complete after 0 writes", {1, 2, 2, 4}, false, {}},  // refused: the default stays
    };
    plat::HWND window = plat::CreateMessageWindow();
    QStringList posted;
    int writes = 0;
    plat::InstallWndProc(window, [&](const plat::Msg& m) {
        // The type lies at byte 4 of the record, and 1 is a result. The text starts at byte 24 and
        // is read up to its zero byte.
        if (m.message == 3053 && le32(QByteArray(reinterpret_cast<const char*>(m.record.data()), 8), 4) == 1) {
            const QString json = plat::FromAnsi(QByteArray(reinterpret_cast<const char*>(m.record.data()) + 24));
            bool final = false;
            posted << QString::number(writes) + ":" + modAliyunASR::ParseAliyunResult(json, final);
        }
        return 0;
    });
    const QString params = "false|800|" + QString::number(window) + "|x.log|false";
    for (bool ali20 : {false, true}) {
        // Also needed for reading the results, as ParseAliyunResult chooses the JSON layout by
        // this setting.
        MMain::UseAli20 = ali20;
        SimLib& sim = ali20 ? v2 : v1;
        CloudCalls lib(ali20 ? "libsorvik20.so" : "libsorvik.so");
        ASSERT_TRUE(lib.ok());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.command) + (c.speech ? " speech" : " silence") + (ali20 ? " 2.0" : " 1.0"));
            sim.Reset();
            // Only the command with 0 writes contains " 0 " and must be refused with -1.
            EXPECT_EQ(sim.Control(c.command), QString(c.command).contains(" 0 ") ? -1 : 0);
            sim.Script({u("甲"), u("乙")});
            ASSERT_EQ(lib.login("LTAI4Gdefault001", "secret", params.toUtf8().constData()), 0);
            std::string id = lib.Begin(p("config-asr.txt"));
            posted.clear();
            writes = 0;
            for (int status : c.statuses) {
                ASSERT_EQ(lib.Write(id, status, nullptr, c.speech), 0);
                ++writes;
                // Delivers what the write posted before the next one is made. As the counter has
                // already gone up, a result carries the number of the write that completed it,
                // counted from 1.
                plat::DoEvents();
            }
            EXPECT_EQ(posted, c.results);
        }
    }
    plat::DestroyWindow(window);
}
