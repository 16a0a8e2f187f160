#include <QFileInfo>
#include <QRegularExpression>

#include "recognizer_fixture.h"
#include "service/speech/speech_dll.h"
#include "tests/support/vb_error.h"

using namespace speechtest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Holds the run helpers shared by the dictation and grammar tests. A run is split in two:
// `runLoop` leaves the recording open and the engine logged in, so that a test can look at the
// state a run ended in, and `finishRun` then takes both down.
class XunFeiTest : public RecognizerTest {
protected:
    // Opened from the build folder and not through the links in the program folder, so scripting
    // and call lists keep working in the test that removes those links. `msc` records login, audio
    // writes and session ends; `tandrel` records session begins, result fetches and grammar
    // builds.
    SimLib msc{"libmsc.so"};
    SimLib tandrel{"libtandrel.so"};
    QByteArray speech1, speech2;

    void SetUp() override {
        RecognizerTest::SetUp();
        ASSERT_TRUE(msc.ok() && tandrel.ok());
        msc.Reset();
        tandrel.Reset();
        MXunFei::SetDefaultAppId("5f3a9c21");
        useSource("call.wav");
    }
    // The stand-ins and the engine as new, with the test window's switches
    // and the random sequence from its start, for the next run of a table.
    void freshEngines() {
        msc.Reset();
        tandrel.Reset();
        MXunFei::ResetState();
        MXunFei::SetDefaultAppId("5f3a9c21");
        testSwitches();
        // The number of silence blocks sent ahead of an utterance is drawn from this sequence.
        // Starting it anew gives each row the same number of writes, which the tests that address
        // a call by its position rely on, such as "the 8th QISRAudioWrite".
        VBRandom::SetSeed(VBRandom::kInitialSeed);
    }
    // The test window's switches for a run.
    void testSwitches() {
        mASR::saveFineRecord = mASR::removeNoise = mASR::asrSilenceSkip = mASR::saveSplitFineRecord = true;
        // Differs on purpose from the offline values used further down (200, 350, 0), so that a
        // test can tell whether entering the offline mode replaced it.
        MXunFei::xfyunEOSTimeoutMs = 800;
    }
    // The recognition loop, one chunk per `stepMs` as a live recording.
    QStringList runLoop(int stepMs = 200, int* lastResult = nullptr) {
        // Logs in, opens `source`, feeds it to the end of data or to a result of -1, and collects
        // the text of each result of 1. An empty text counts too, so a dropped result shows up as
        // "" and not as a missing entry. `lastResult` is the only way to see a -1, since it adds
        // nothing to the list. One chunk is 200 ms of audio (3200 bytes at 8000 samples of 2 bytes
        // a second), so the default step plays the recording at its natural speed.
        QStringList results;
        mASR::InitRecognizers();
        mASR::AsrSourceFile = source;
        mASR::OpenRecordHandle();
        // Negative engine numbers are the offline choices; they need their switches and grammar
        // set before the first chunk, and are left again before the results are returned. Online
        // engines skip both calls.
        if (MMain::AsrEngine < 0) mASR::EnterLocalEngineMode();
        int r = recognizeAll(stepMs, [&](int result, const QString& text) {
            if (result == 1) results << text;
        });
        if (lastResult) *lastResult = r;
        if (MMain::AsrEngine < 0) mASR::LeaveLocalEngineMode();
        return results;
    }
    // Needed after each `runLoop`: without the logout the next row would start with the engine
    // logged in, and `InitXunFei` then makes no login call to count.
    void finishRun() {
        mASR::CloseRecordHandle();
        mASR::ShutdownRecognizers();
    }
    QString asrLog() { return plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log")); }
    // Entries are separated by an empty line, and the part before an entry's first semicolon is
    // dropped, so what remains starts with the code: "1;BEGIN" or "5;" and the text. Tests can
    // then compare entries whole, whatever stands in that first part.
    QStringList asrLogCodes() {
        QStringList out;
        for (const QString& e : asrLog().split("\r\n\r\n", Qt::SkipEmptyParts)) out << e.section(';', 1);
        return out;
    }
};

// Follows two utterances through one recording at 16 kHz. The 2.5 s pauses are long enough to end
// each utterance, so the two transcript lines must come back as two results from two sessions,
// each with its own segment file and log entries.
TEST_F(XunFeiTest, OnlineDictationGivesOneTextPerUtterance) {
    testSwitches();
    mASR::Upsample16k = true;
    makeSource(silence(1) + voice("hello there, how are you") + silence(2.5) + voice("see you tomorrow") + silence(2.5),
               {u("你好，最近怎么样"), u("明天见")});
    QStringList results = runLoop();
    EXPECT_EQ(results, (QStringList{u("你好，最近怎么样"), u("明天见")}));
    // One session per utterance, with the 16 kHz parameters.
    QStringList begins = tandrel.CallsStarting("XFSessionBegin");
    ASSERT_EQ(begins.size(), 2);
    EXPECT_EQ(begins[0], "XFSessionBegin sub = iat, domain = iat, language = zh_cn, vad_enable = 0, vad_eos = 10000, "
                         "accent = mandarin, sample_rate = 16000, result_type = plain, asr_denoise = 1, "
                         "result_encoding = gb2312");
    EXPECT_EQ(begins[1], begins[0]);
    EXPECT_EQ(msc.CallsStarting("QISRSessionEnd").size(), 2);
    // The leading silence was never sent, but it was consumed.
    QStringList writes = msc.CallsStarting("QISRAudioWrite");
    ASSERT_FALSE(writes.isEmpty());
    EXPECT_TRUE(writes[0].endsWith("status=1"));
    // A 200 ms chunk of the 8 kHz recording is 3200 bytes; raised to 16 kHz it has twice the
    // samples, hence 6400. The runs without upsampling expect 3200 in the same place.
    EXPECT_TRUE(writes[0].contains("len=6400"));
    QStringList codes = asrLogCodes();
    EXPECT_EQ(codes.first(), "0;START");
    EXPECT_TRUE(codes.contains("1;BEGIN"));
    EXPECT_TRUE(codes.contains(u("5;你好，最近怎么样")));
    // Each session's start is information, with its id.
    EXPECT_EQ(codes.filter(QRegularExpression(u("^-1;启动讯飞会话成功, 会话id:\\S+$"))).size(), 2);
    // The text was fetched, and logged as a partial one, in the trailing silence.
    EXPECT_TRUE(codes.contains(u("2;你好，最近怎么样")));
    EXPECT_TRUE(codes.contains(u("2;明天见")));
    EXPECT_TRUE(codes.contains(u("5;明天见")));
    EXPECT_EQ(codes.count("3;END"), 2);
    // Each utterance's segment got its text beside it.
    QStringList texts = QDir(mASR::WorkFolder).entryList({"*-ss.txt"}, QDir::Files);
    // The names are used as indexes below: entry i of this sorted listing has to be the segment of
    // utterance i, which holds because the listing comes back in the order the segments were made.
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(plat::FromAnsi(readAll(mASR::WorkFolder + texts[0])), u("你好，最近怎么样\r\n"));
    // While it ran only its segments were closed, each once.
    const QStringList closed = logLines().filter(QRegularExpression("^close file handle:"));
    EXPECT_EQ(closed.size(), 2) << closed.join('\n').toStdString();
    for (const QString& c : closed) EXPECT_TRUE(c.section(", name:", 1).endsWith("-ss.pcm")) << c.toStdString();
    // Each text follows its segment's line in the recognition's log.
    QStringList segmentLines = codes.filter(QRegularExpression("^6;"));
    ASSERT_EQ(segmentLines.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QString pcm = texts[i];
        pcm.replace(".txt", ".pcm");
        EXPECT_EQ(segmentLines[i], "6;reco:" + mASR::WorkFolder + pcm);
    }
    finishRun();
    EXPECT_FALSE(MXunFei::LoggedIn);
}


// Results are fetched only once trailing silence began, never while the
// speech goes on.
TEST_F(XunFeiTest, ResultsAreFetchedOnlyInTheTrailingSilence) {
    // Does by hand what the loop helper does, because the fetches have to be counted chunk by
    // chunk. Reading a chunk and recognizing it are separate steps here, so the count can be taken
    // right before and after the recognition.
    testSwitches();
    makeSource(silence(1) + voice("hello there, how are you") + silence(2.5), {u("你好")});
    mASR::InitRecognizers();
    mASR::AsrSourceFile = source;
    mASR::OpenRecordHandle();
    int fetchesInSpeech = 0, fetchesInSilence = 0, results = 0;
    for (int guard = 0; guard < 200; ++guard) {
        bool silent = false;
        std::int32_t length = 0;
        QByteArray bytes;
        if (mASR::ReadRecordChunk(silent, length, bytes, false) != 0) break;
        const qsizetype before = tandrel.CallsStarting("XFGetResult").size();
        // Taken before the call, since `RecognizeChunk` may open or end the session itself.
        // `TrailingSilenceStart` below is read after the call, so a chunk that begins the trailing
        // silence already counts as silence.
        const bool streaming = !mASR::AsrSessionId.isEmpty();
        QString text;
        const int r = mASR::RecognizeChunk(silent, length, bytes, 0, text);
        const qsizetype fetched = tandrel.CallsStarting("XFGetResult").size() - before;
        // The chunk that completes the utterance is left out of both counts: it also runs the
        // polling after the end of audio, whose fetches say nothing about when fetching began.
        if (r == 1) {
            ++results;
        } else if (streaming && mASR::TrailingSilenceStart == 0) {
            fetchesInSpeech += static_cast<int>(fetched);
        } else {
            fetchesInSilence += static_cast<int>(fetched);
        }
        MMain::WaitMs(200);
    }
    EXPECT_EQ(results, 1);
    EXPECT_EQ(fetchesInSpeech, 0);
    EXPECT_GT(fetchesInSilence, 0);
    mASR::CloseRecordHandle();
    mASR::ShutdownRecognizers();
}

// Tests of single calls going wrong, and of the login, the logout and the end of an utterance.
// They share a recording with one utterance and one transcript line, so a run that goes well gives
// exactly one text.
class XunFeiFailureTest : public XunFeiTest {
protected:
    void SetUp() override {
        XunFeiTest::SetUp();
        testSwitches();
        makeSource(silence(0.6) + voice("hello there, how are you") + silence(2.5), {u("你好")});
    }
    // The write index (1-based) of the first end-of-audio write of a clean run.
    int firstEndWrite() {
        // Does a whole run to find the position, as the number of chunks depends on the length of
        // the synthesized speech. The engines are used afterwards, so a caller renews them before
        // its own run; with the random sequence restarted there, the position found here holds for
        // that run too.
        runLoop();
        finishRun();
        QStringList writes = msc.CallsStarting("QISRAudioWrite");
        for (int i = 0; i < writes.size(); ++i)
            if (writes[i].endsWith("status=4")) return i + 1;
        return -1;
    }
    bool logHas(const QString& text) { return logLines().contains(text); }
};

// With silence skipping on, a session opens with blocks of silence before the speech. Five blocks
// of 3200 bytes are one second of audio; the first carries status 1 and the other four status 2,
// so the utterance's own audio, from the sixth write on, continues with 2 and never opens a second
// time.
TEST_F(XunFeiFailureTest, ACleanRunPrimesTheSessionWithSilence) {
    QStringList results = runLoop();
    EXPECT_EQ(results, QStringList{u("你好")});
    QStringList writes = msc.CallsStarting("QISRAudioWrite");
    // The runtime's first Rnd (0.7055475) gives 2 + round(3.12) = 5 blocks.
    ASSERT_GE(writes.size(), 6);
    EXPECT_TRUE(writes[0].endsWith("len=3200 status=1"));
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(writes[i].endsWith("len=3200 status=2")) << i;
    EXPECT_TRUE(writes[5].endsWith("status=2"));  // the utterance was opened by the priming
    EXPECT_EQ(writes.filter("status=1").size(), 1);
    // 8 kHz audio: the online parameters of that rate, word for word.
    EXPECT_EQ(tandrel.CallsStarting("XFSessionBegin"),
              QStringList{"XFSessionBegin sub = iat, domain = iat,  language = zh_cn, vad_enable = 0, vad_eos = 10000, "
                          "accent = mandarin, sample_rate = 8000, result_type = plain, asr_denoise = 1, "
                          "result_encoding = gb2312"});
}

// Fails one chosen call per row and checks what becomes of the utterance, the session and the
// login. The positions are picked by phase: write 2 lies within the five silence blocks, write 8
// within the speech, and `endWrite` is the one that closes the audio, which is why it has to lie
// beyond 8.
TEST_F(XunFeiFailureTest, InjectedErrorsEndTheUtteranceAsTheEngineDemands) {
    const int endWrite = firstEndWrite();
    ASSERT_GT(endWrite, 8);
    struct Case {
        const char* lib; const char* call; int nth; int code;
        int lastResult; QStringList results; const char* message; bool sessionEnded; bool relogin;
    };
    // The code decides what follows, not just the failure. For the same 8th write, 10108 stops the
    // run and leaves the session without an end call, 10114 stops it and ends the session, and
    // 10212 logs out and in again and still yields the text. A 10108 on the last write loses the
    // text but doesn't stop the loop, so the last result is 0.
    const Case cases[] = {
        {"msc", "QISRAudioWrite", 2, 10108, -1, {}, "讯飞语音流写入失败，错误代码:10108", false, false},
        {"msc", "QISRAudioWrite", 8, 10108, -1, {}, "讯飞语音流写入失败，错误代码:10108", false, false},
        {"msc", "QISRAudioWrite", 8, 10114, -1, {}, "讯飞语音流写入失败，错误代码:10114", true, false},
        {"msc", "QISRAudioWrite", 8, 10212, 0, {u("你好")}, "讯飞语音流写入失败，错误代码:10212", true, true},
        {"msc", "QISRAudioWrite", endWrite, 10108, 0, {}, "讯飞语音流写入失败，错误代码:10108", false, false},
        {"tandrel", "XFSessionBegin", 1, 10107, -1, {}, "启动讯飞会话失败，错误代码:10107\r\n", true, false},
        {"tandrel", "XFGetResult", 1, 10114, -1, {}, "讯飞识别结果获取失败，错误代码:10114", true, false},
    };
    for (const Case& c : cases) {
        freshEngines();
        loop.Advance(10);
        (QString(c.lib) == "msc" ? msc : tandrel).Inject(c.call, c.nth, c.code);
        int last = 0;
        QStringList results = runLoop(200, &last);
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth) + " " + std::to_string(c.code));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(last, c.lastResult);
        EXPECT_TRUE(logHas(u(c.message).trimmed()));
        EXPECT_TRUE(asrLog().contains(";-9;" + u(c.message))) << "logged as an error";
        QStringList ends = msc.CallsStarting("QISRSessionEnd");
        if (c.sessionEnded) {
            EXPECT_FALSE(ends.isEmpty());
        } else if (!c.relogin) {
            EXPECT_TRUE(ends.isEmpty()) << ends.join(',').toStdString();
        }
        // Each run logs in once through `InitRecognizers`; a second login can only come from the
        // recovery after the error.
        EXPECT_EQ(msc.CallsStarting("MSPLogin").size(), c.relogin ? 2 : 1);
        if (c.relogin) {
            EXPECT_TRUE(MXunFei::LoggedIn);
            EXPECT_EQ(msc.CallsStarting("MSPLogout").size(), 1);
        }
        if (QString(c.call) == "XFSessionBegin") {
            // The id buffer, all NULs, stood as the session that got ended.
            EXPECT_EQ(ends, QStringList{"QISRSessionEnd "});
        }
        finishRun();
    }
}

// The code -1 is the only refusal that is tried again. The order logout, then login is part of the
// check, and so is the pause: one wait of 100 ms, compared with a wait measured just before so
// that the loop's own granularity doesn't matter.
TEST_F(XunFeiFailureTest, ALoginOfMinusOneIsRetriedOnceAfterLoggingOut) {
    msc.Inject("MSPLogin", 1, -1);
    std::uint32_t before = plat::GetTickCount();
    MMain::WaitMs(100);
    const std::uint32_t hundredMs = plat::GetTickCount() - before;  // one wait of 100 ms as the loop runs it
    before = plat::GetTickCount();
    MXunFei::InitXunFei();
    EXPECT_TRUE(MXunFei::LoggedIn);
    EXPECT_EQ(msc.Calls(), (QStringList{"MSPLogin appid=5f3a9c21", "MSPLogout", "MSPLogin appid=5f3a9c21"}));
    EXPECT_EQ(plat::GetTickCount() - before, hundredMs);
    EXPECT_TRUE(logHas(u("初始化讯飞语音引擎成功, appid=********")));
    MXunFei::InitXunFei();  // logged in already: nothing
    EXPECT_EQ(msc.CallsStarting("MSPLogin").size(), 2);
}

// An engine that is not logged in must leave the recording where it is. The offset stays at 80,
// just behind the header `writeRecording` puts in front, through three rounds of reading and
// recognizing, so no audio is lost while there is no login.
TEST_F(XunFeiFailureTest, WithoutALoginChunksAreNotConsumed) {
    MXunFei::SetDefaultAppId("");
    // A blank configured id counts as none and falls back to the default, which the line above has
    // emptied; both are needed to get to the state without an id.
    MXunFei::SetAppId("  ");
    mASR::InitRecognizers();
    EXPECT_FALSE(MXunFei::LoggedIn);
    // No AppId at all: no login is tried, and the message names the setting.
    EXPECT_TRUE(msc.CallsStarting("MSPLogin").isEmpty());
    EXPECT_TRUE(logHas(u("讯飞语音引擎未登录：没有AppId，请配置设置xfyunAppId（或在构建时给出VOSTREL_XFYUN_APP_ID）")));
    EXPECT_TRUE(logLines().filter(u("错误代码")).isEmpty());
    mASR::AsrSourceFile = source;
    mASR::OpenRecordHandle();
    for (int i = 0; i < 3; ++i) {
        bool silent = false;
        std::int32_t length = 0;
        QByteArray bytes;
        ASSERT_EQ(mASR::ReadRecordChunk(silent, length, bytes, false), 0);
        QString text;
        EXPECT_EQ(mASR::RecognizeChunk(silent, length, bytes, 0, text), 0);
        EXPECT_EQ(mASR::ReadOffset, 80);
    }
    EXPECT_TRUE(tandrel.Calls().isEmpty());
    finishRun();
}

// What the login, the logout and a session's end show, the offline engine's
// messages naming its mode.
TEST_F(XunFeiFailureTest, LoginLogoutAndSessionEndsShowTheirOutcome) {
    struct Case {
        std::int32_t engine;
        const char* call;  // the call that fails, with `code`
        int code;
        const char* sessionEnd;  // the message of ending an open session
        const char* logout;      // the message of the logout
        bool loggedInAfter;
    };
    // Three rules show in the rows. Ending a session with 10108 is reported as a success, while
    // 10114 is reported as a failure. A failed session end doesn't keep the logout from going
    // ahead. A failed logout leaves the engine marked as logged in, so a later call can try again.
    const Case cases[] = {
        {0, "", 0, "结束讯飞语音识别会话成功", "结束讯飞语音引擎成功", false},
        {0, "QISRSessionEnd", 10114, "结束讯飞语音识别会话失败，错误代码:10114", "结束讯飞语音引擎成功", false},
        {0, "QISRSessionEnd", 10108, "结束讯飞语音识别会话成功", "结束讯飞语音引擎成功", false},
        {0, "MSPLogout", 10117, "结束讯飞语音识别会话成功", "结束讯飞语音引擎失败，错误代码:10117", true},
        {-2, "", 0, "结束讯飞离线识别语音识别会话成功", "结束讯飞离线识别语音引擎成功", false},
        {-2, "QISRSessionEnd", 10114, "结束讯飞离线识别语音识别会话失败，错误代码:10114", "结束讯飞离线识别语音引擎成功",
         false},
        {-2, "MSPLogout", 10117, "结束讯飞离线识别语音识别会话成功", "结束讯飞离线识别语音引擎失败，错误代码:10117", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.code) + " engine " + std::to_string(c.engine));
        freshEngines();
        MMain::AsrEngine = c.engine;
        MXunFei::InitXunFei();
        ASSERT_TRUE(MXunFei::LoggedIn);
        if (*c.call) msc.Inject(c.call, 1, c.code);
        // A session is made up by hand, without any audio. The end has to pass this id to the
        // library and clear both the id and the utterance flag, even in the rows where the library
        // refuses the call.
        mASR::AsrSessionId = "sess-9";
        mASR::UtteranceActive = true;
        const int before = static_cast<int>(logLines().size());
        MXunFei::EndXunFei();
        const QStringList shown = logLines().mid(before);
        EXPECT_EQ(shown.value(0), u(c.sessionEnd));
        EXPECT_TRUE(shown.contains(u(c.logout))) << shown.join('\n').toStdString();
        EXPECT_TRUE(mASR::AsrSessionId.isEmpty());
        EXPECT_FALSE(mASR::UtteranceActive);
        // The first call is the login; after it the session must end before the logout.
        EXPECT_EQ(msc.Calls().mid(1), (QStringList{"QISRSessionEnd sess-9", "MSPLogout"}));
        EXPECT_EQ(MXunFei::LoggedIn, c.loggedInAfter);
        // No session open: the logout ends none.
        if (c.loggedInAfter) {
            // The injected failure was for the first logout only, so this second one succeeds. The
            // session id was cleared the first time, which is why the count of session ends stays
            // at 1.
            MXunFei::EndXunFei();
            EXPECT_EQ(msc.CallsStarting("QISRSessionEnd").size(), 1);
            EXPECT_FALSE(MXunFei::LoggedIn);
        }
        MXunFei::EndXunFei();  // logged out: nothing
        EXPECT_EQ(msc.CallsStarting("MSPLogout").size(), c.loggedInAfter ? 2 : 1);
    }
    // A refused login shows its code and leaves the engine logged out.
    freshEngines();
    MMain::AsrEngine = 0;
    msc.Inject("MSPLogin", 1, 10407);
    MXunFei::InitXunFei();
    EXPECT_FALSE(MXunFei::LoggedIn);
    EXPECT_TRUE(logHas(u("初始化讯飞语音引擎错误。错误代码:10407")));
    EXPECT_EQ(msc.Calls(), QStringList{"MSPLogin appid=5f3a9c21"});  // no second try but for -1
}

// The login takes one string of parameters, where a comma would start a new one. The comma,
// blanks, equals sign and slash are taken out and letters, digits and the underscore stay, so the
// whole setting ends up as one odd id.
TEST_F(XunFeiFailureTest, AConfiguredAppIdCannotAddLoginParameters) {
    MXunFei::SetAppId("ab12, work_dir = /etc");
    MXunFei::InitXunFei();
    EXPECT_EQ(msc.Calls(), QStringList{"MSPLogin appid=ab12work_diretc"});
    // The logout has to come first: `InitXunFei` does nothing while logged in, and the changed id
    // would not be used.
    MXunFei::EndXunFei();
    MXunFei::SetAppId("   ");  // blank: the default
    MXunFei::InitXunFei();
    EXPECT_EQ(msc.Calls().last(), "MSPLogin appid=5f3a9c21");
}

// Removes the links from the program folder and expects the login to report error 53, which is
// VB's "File not found"; 453 is its "Can't find DLL entry point". Once the links are back the same
// library resolves as far as the missing call, so a failed load is not remembered.
TEST_F(XunFeiFailureTest, MissingLibrariesAreReportedAtLogin) {
    for (const char* f : {"libmsc.so", "libtandrel.so", "libsorvik.so", "libsorvik20.so"}) QFile::remove(p(f));
    modAliyunASR::SetDefaultKeyPair("LTAI4Gdefault001", QString(30, 's'));  // so that the login reaches the library
    mASR::InitRecognizers();
    EXPECT_TRUE(logHas(u("阿里组件初始化失败！err:53")));
    EXPECT_TRUE(logHas(u("讯飞组件初始化失败！err:53")));
    EXPECT_FALSE(MXunFei::LoggedIn);
    EXPECT_EQ(ErrorOf([&] { speechdll::Resolve("msc.dll", "MSPLogin"); }), 53);
    LinkSpeechLibraries(dir.path());
    EXPECT_EQ(ErrorOf([&] { speechdll::Resolve("msc.dll", "NoSuchCall"); }), 453);
    mASR::ShutdownRecognizers();
}

// The engine's completion after the end of audio, scripted in the stand-in:
// the poll sends the end once more at poll 10 (which the engine refuses:
// nothing may follow the end), stops at poll 20 dropping a text that holds
// "[{", and a failed fetch ends it with the text collected so far.
TEST_F(XunFeiFailureTest, ThePollAfterTheEndOfAudioFollowsTheEnginesCompletion) {
    // A clean run completing at the 5th fetch after the end: its fetch count.
    msc.Control("complete after 5");
    ASSERT_EQ(runLoop(), QStringList{u("你好")});
    finishRun();
    const int fetches = static_cast<int>(tandrel.CallsStarting("XFGetResult").size());
    ASSERT_GE(fetches, 5);
    struct Case {
        const char* name;
        int completeAfter;
        const char* heard;
        int failFetch;  // the XFGetResult call that fails, 0: none
        const char* finish;
        int endWrites;  // writes with status 4
        QStringList results;
    };
    // The number in the FINISH entry is the count of polls made. Completion at poll 9 leaves one
    // end write, completion at poll 10 already has two, because the end is repeated before that
    // poll's fetch. Where the text is dropped at poll 20 the utterance still finishes with a
    // result of 1, so the list holds one empty text.
    const Case cases[] = {
        {"complete in the end write", 0, "你好", 0, "4;FINISH_0x100", 1, {u("你好")}},
        {"complete at the third poll", 3, "你好", 0, "4;FINISH_3x100", 1, {u("你好")}},
        {"complete at poll 9: no second end", 9, "你好", 0, "4;FINISH_9x100", 1, {u("你好")}},
        {"complete at poll 10: the end sent again first", 10, "你好", 0, "4;FINISH_10x100", 2, {u("你好")}},
        {"the end sent again at poll 10", 12, "你好", 0, "4;FINISH_12x100", 2, {u("你好")}},
        {"complete at poll 19", 19, "你好", 0, "4;FINISH_19x100", 2, {u("你好")}},
        {"poll 20 stops and keeps a plain text", 100, "你好", 0, "4;FINISH_20x100", 2, {u("你好")}},
        {"poll 20 stops and drops a text with [{", 100, "[{\"w\":1}]", 0, "4;FINISH_20x100", 2, {u("")}},
        {"a failed fetch ends the poll", 5, "你好", fetches - 2, "4;FINISH_3x100", 1, {u("你好")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshEngines();
        loop.Advance(10);
        msc.Control(QString("complete after %1").arg(c.completeAfter));
        msc.Script({u(c.heard)});
        if (c.failFetch) tandrel.Inject("XFGetResult", c.failFetch, 10114);
        // Entries from an earlier row must not satisfy the check below; FINISH_3x100 and
        // FINISH_20x100 are each expected by two rows.
        QFile::remove(mASR::FilePrefix + "-asr.log");
        EXPECT_EQ(runLoop(), c.results);
        const QStringList codes = asrLogCodes();
        EXPECT_TRUE(codes.contains(c.finish)) << codes.join(" | ").toStdString();
        const QStringList writes = msc.CallsStarting("QISRAudioWrite");
        EXPECT_EQ(writes.filter("status=4").size(), c.endWrites);
        EXPECT_EQ(asrLog().contains(u("讯飞识别结果获取失败，错误代码:10114")), c.failFetch != 0);
        finishRun();
    }
}

// After the end of audio each poll waits 100 ms before the next.
TEST_F(XunFeiFailureTest, EachPollAfterTheEndOfAudioWaits100ms) {
    std::uint32_t before = plat::GetTickCount();
    MMain::WaitMs(100);
    const std::uint32_t hundredMs = plat::GetTickCount() - before;
    for (int polls : {0, 1, 3, 7}) {
        SCOPED_TRACE(polls);
        freshEngines();
        // Set after `freshEngines`, which turns silence skipping on. With priming the single write
        // expected below would be preceded by silence blocks.
        mASR::asrSilenceSkip = false;  // no priming
        MMain::AsrEngine = mASR::AsrXunfeiOnline;
        MXunFei::InitXunFei();
        msc.Control(QString("complete after %1").arg(polls));
        QString text;
        ASSERT_EQ(MXunFei::XunFeiRecognize(false, 3200, QByteArray(3200, '\x20'), 0, text), 0);
        ASSERT_FALSE(mASR::AsrSessionId.isEmpty());
        // Without silence skipping no silence goes ahead of the first chunk.
        const QStringList writes = msc.CallsStarting("QISRAudioWrite");
        ASSERT_EQ(writes.size(), 1);
        EXPECT_TRUE(writes[0].endsWith(" len=3200 status=1"));
        before = plat::GetTickCount();
        EXPECT_EQ(MXunFei::XunFeiRecognize(false, 0, QByteArray(), 0, text), 1);
        EXPECT_EQ(plat::GetTickCount() - before, hundredMs * static_cast<std::uint32_t>(polls));
        EXPECT_EQ(tandrel.CallsStarting("XFGetResult").size(), static_cast<qsizetype>(polls));
        MXunFei::EndXunFei();
    }
}

// What the engine refuses: audio statuses out of their order.
TEST_F(XunFeiFailureTest, TheStandInRefusesAudioStatusesOutOfOrder) {
    using Login = int (*)(const char*, const char*, const char*);
    using Begin = const char* (*)(const char*, const char*, int*);
    using Write = int (*)(const char*, const void*, unsigned, int, int*, int*);
    // The library is open already through `msc`, so this gives another reference to the same
    // instance, and the dlclose at the end drops only that one.
    void* h = dlopen((QString(VOSTREL_BIN_DIR) + "/libmsc.so").toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto login = reinterpret_cast<Login>(dlsym(h, "MSPLogin"));
    auto begin = reinterpret_cast<Begin>(dlsym(h, "QISRSessionBegin"));
    auto write = reinterpret_cast<Write>(dlsym(h, "QISRAudioWrite"));
    ASSERT_EQ(login(nullptr, nullptr, "appid = a1"), 0);
    const char zeros[320] = {};
    struct Case {
        std::vector<int> statuses;
        std::vector<int> results;
    };
    // In the second row the write with status 2 is refused and the following 1 is accepted: a
    // refused write leaves the session as it was. After a 4 nothing is accepted, not even another
    // 4.
    const Case cases[] = {
        {{1, 2, 2, 4}, {0, 0, 0, 0}},
        {{2, 1}, {10132, 0}},          // continuing before the first
        {{1, 1}, {0, 10132}},          // a second first
        {{1, 4, 2, 4}, {0, 0, 10132, 10132}},  // nothing after the end
        {{1, 3}, {0, 10132}},          // no such status
    };
    for (const Case& c : cases) {
        int err = 0;
        std::string id = begin(nullptr, "sample_rate = 8000", &err);
        ASSERT_EQ(err, 0);
        std::vector<int> got;
        for (int status : c.statuses) {
            int ep = 0, rec = 0;
            got.push_back(write(id.c_str(), zeros, sizeof zeros, status, &ep, &rec));
        }
        EXPECT_EQ(got, c.results);
    }
    dlclose(h);
}

// ---- offline grammar and dial results ------------------------------------------------

class GrammarTest : public XunFeiTest {
protected:
    // The three values are those the offline mode takes over on entry: noise removal, silence
    // skipping and an end-of-speech time of 200 ms. The engine is chosen here, and being negative
    // it makes `runLoop` enter and leave that mode.
    void SetUp() override {
        XunFeiTest::SetUp();
        testSwitches();
        mASR::SetLocalEngineValues(true, true, 200);
        MMain::AsrEngine = mASR::AsrXunfeiGrammar;
    }
};

TEST_F(GrammarTest, TheOfflineEngineTurnsAnAnnouncementIntoItsLabel) {
    // Plain lines are announcements as heard; a line with a leading "=" gives the engine's answer
    // in full, so that its confidence can be set. The same words pass at 60 and come back as an
    // empty text at 3.
    struct Case { const char* heard; const char* result; } cases[] = {
        {"您拨打的电话已关机", "da:shutdown"},
        {"您拨打的用户正在通话中", "da:busy"},
        {"您拨打的号码是空号", "da:empty"},
        {"=confidence=60 input=您的电话已停机", "da:suspended"},
        {"=confidence=3 input=您的电话已停机", ""},
    };
    for (const Case& c : cases) {
        msc.Reset();
        tandrel.Reset();
        MXunFei::ResetState();  // the grammar is built again in the reset engine
        MXunFei::SetDefaultAppId("5f3a9c21");
        testSwitches();
        makeSource(silence(0.6) + voice("the number you dialed is not available") + silence(1.5), {u(c.heard)});
        QStringList results = runLoop();
        EXPECT_EQ(results, QStringList{u(c.result)}) << c.heard;
        EXPECT_FALSE(mASR::OfflineGrammarMode);  // left again
        QStringList begins = tandrel.CallsStarting("XFSessionBegin");
        // Only the first session is checked. The speech spoken here need not match the transcript,
        // as the answer comes from the scripted line.
        ASSERT_GE(begins.size(), 1);
        EXPECT_EQ(begins[0], "XFSessionBegin sub = asr, domain = asr, asr_denoise = 1, vad_eos = 300, engine_type = local, "
                             "asr_res_path = fo|res/asr/common.jet, sample_rate = 16000, "
                             "grm_build_path = res/asr/GrmBuilld_0, local_grammar = call3, result_type = plain, "
                             "result_encoding = json");
        EXPECT_TRUE(msc.CallsStarting("QISRAudioWrite").first().contains("len=6400"));  // 16 kHz
        QStringList codes = asrLogCodes();
        EXPECT_TRUE(codes.contains("1;BEGIN"));
        EXPECT_TRUE(codes.filter(QRegularExpression("^4;FINISH_\\d+x100$")).size() == 1);
        EXPECT_GE(codes.filter(QRegularExpression(u("^-1;启动讯飞离线识别会话成功, 会话id:\\S+$"))).size(), 1);
        finishRun();
        loop.Advance(10);
    }
    EXPECT_TRUE(logLines().contains(u("讯飞离线语法构建成功！语法ID:call3")));
    EXPECT_EQ(logLines().filter(u("构建失败")), QStringList()) << "a grammar that was built shows no failure";
}

// The recording holds two utterances and the call must return with the first one's label, never
// reaching the second. The limit of 15 chunks of 3200 bytes is 3 s of audio behind the header.
TEST_F(GrammarTest, RecognizeRecordedAudioStopsAtTheFirstText) {
    makeSource(silence(0.6) + voice("the number you dialed is busy") + silence(1.5) + voice("again") + silence(1),
               {u("您拨打的用户正在通话中"), u("您拨打的号码是空号")});
    mASR::InitRecognizers();
    mASR::AsrSourceFile = source;
    mASR::OpenRecordHandle();
    mASR::EnterLocalEngineMode();
    EXPECT_TRUE(mASR::OfflineGrammarMode);
    EXPECT_EQ(mASR::removeNoise && mASR::asrSilenceSkip && mASR::Upsample16k, true);
    EXPECT_EQ(MXunFei::xfyunEOSTimeoutMs, 200);
    EXPECT_EQ(MXunFei::RecognizeRecordedAudio(false), "da:busy");
    EXPECT_LT(mASR::ReadOffset, 80 + 3200 * 15);
    mASR::LeaveLocalEngineMode();
    // Leaving the offline mode rewinds the offset, so a recording can be gone through again from
    // its start by another engine.
    EXPECT_EQ(mASR::ReadOffset, 0);
    finishRun();
}

// Entering the offline engines takes the offline values and the rate the
// grammar engine needs; the system's own choice takes nothing.
TEST_F(GrammarTest, EnteringTheOfflineEnginesSetsItsSwitches) {
    struct Case {
        bool systemLocal, record16k;
        bool localNoise, localSkip;
        int localEos;
        int buildFails;  // BuildGrammer's refusal, 0: none
        // what follows
        std::int32_t engine;
        bool noise, upsample, skip;
        int eos;
        bool grammarMode;
    };
    // Upsampling is the opposite of `record16k`: a recording made at 16 kHz already has the rate
    // the grammar needs. A refused grammar build still takes the engine and all the switches, and
    // only grammar mode stays off. With the system's own choice the engine becomes -1 and nothing
    // else changes.
    const Case cases[] = {
        {false, false, true, true, 200, 0, -2, true, true, true, 200, true},
        {false, true, true, false, 350, 0, -2, true, false, false, 350, true},
        {false, false, false, true, 0, 0, -2, false, true, true, 0, true},
        {false, false, true, true, 200, 23002, -2, true, true, true, 200, false},
        // untouched: what was there before
        {true, false, true, true, 200, 0, -1, false, false, false, 777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "system " << c.systemLocal << " 16k " << c.record16k << " build " << c.buildFails);
        freshEngines();
        MMain::AsrEngine = mASR::AsrXunfeiGrammar;
        MXunFei::InitXunFei();
        if (c.buildFails) tandrel.Inject("BuildGrammer", 1, c.buildFails);
        mASR::SetUseSystemLocalASR(c.systemLocal);
        modPjSip::record16k = c.record16k;
        mASR::SetLocalEngineValues(c.localNoise, c.localSkip, c.localEos);
        // Starting from false and from 777, a time no row asks for, makes a value that was set
        // distinguishable from one left alone.
        mASR::removeNoise = mASR::Upsample16k = mASR::asrSilenceSkip = false;
        MXunFei::xfyunEOSTimeoutMs = 777;
        mASR::OfflineGrammarMode = false;
        mASR::EnterLocalEngineMode();
        EXPECT_EQ(MMain::AsrEngine, c.engine);
        EXPECT_EQ(mASR::removeNoise, c.noise);
        EXPECT_EQ(mASR::Upsample16k, c.upsample);
        EXPECT_EQ(mASR::asrSilenceSkip, c.skip);
        EXPECT_EQ(MXunFei::xfyunEOSTimeoutMs, c.eos);
        EXPECT_EQ(mASR::OfflineGrammarMode, c.grammarMode);
        EXPECT_EQ(tandrel.CallsStarting("BuildGrammer").size(), c.systemLocal ? 0u : 1u);
        // Leaving: grammar mode off; the offline engine's offset back to 0.
        mASR::ReadOffset = 3280;
        mASR::LeaveLocalEngineMode();
        EXPECT_FALSE(mASR::OfflineGrammarMode);
        EXPECT_EQ(mASR::ReadOffset, c.engine == mASR::AsrXunfeiGrammar ? 0 : 3280);
        MXunFei::EndXunFei();
    }
    // The last row leaves the system's own choice switched on, which would turn the offline engine
    // off for whatever runs next.
    mASR::SetUseSystemLocalASR(false);
    modPjSip::record16k = false;
}

// Both recognizers log in, the cloud first, and out, dictation first.
TEST_F(GrammarTest, TheRecognizersLogInCloudFirstAndOutDictationFirst) {
    SimLib cloud{"libsorvik.so"};
    cloud.Reset();
    MMain::AsrEngine = mASR::AsrXunfeiOnline;
    MMain::UseAli20 = false;
    modAliyunASR::SetDefaultKeyPair("LTAI4Gdefault001", QString(30, 's'));
    const int before = static_cast<int>(logLines().size());
    mASR::InitRecognizers();
    mASR::ShutdownRecognizers();
    QStringList order;
    // Keeps only the lines that begin with the words for initializing or ending, so other log
    // output in between doesn't disturb the comparison of the order.
    for (const QString& l : logLines().mid(before))
        if (l.startsWith(u("初始化")) || l.startsWith(u("结束"))) order << l;
    EXPECT_EQ(order, (QStringList{u("初始化阿里语音引擎1.0成功, appkey:****************"),
                                  u("初始化讯飞语音引擎成功, appid=********"), u("结束讯飞语音引擎成功"),
                                  u("结束阿里语音引擎1.0成功")}));
    EXPECT_FALSE(MXunFei::LoggedIn);
    EXPECT_FALSE(modAliyunASR::LoggedIn);
}

// With the system's own recognizer chosen, entering the offline mode gives engine -1. Chunks are
// then read but neither recognized nor consumed, and no session call reaches the library.
TEST_F(GrammarTest, TheSystemLocalChoiceMeansNoEngine) {
    mASR::SetUseSystemLocalASR(true);
    makeSource(voice("hello"), {u("你好")});
    mASR::InitRecognizers();
    mASR::AsrSourceFile = source;
    mASR::OpenRecordHandle();
    mASR::EnterLocalEngineMode();
    EXPECT_EQ(MMain::AsrEngine, -1);
    bool silent = false;
    std::int32_t length = 0;
    QByteArray bytes;
    QString text;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(mASR::ReadRecordChunk(silent, length, bytes, false), 0);
        EXPECT_EQ(mASR::RecognizeChunk(silent, length, bytes, 0, text), 0);
    }
    EXPECT_EQ(mASR::ReadOffset, 58);  // the header only: the same chunk again and again
    EXPECT_TRUE(tandrel.Calls().isEmpty());
    finishRun();
}

TEST_F(GrammarTest, TheGrammarIsBuiltOnceFromTheTable) {
    MMain::InstanceNo = 3;
    // Leftovers of an earlier build: the folder of this instance, nested so that only a recursive
    // removal clears it, and three files of which just the one ending in lowercase ".log" may go.
    QDir().mkpath(p("msc/res/asr/GrmBuilld_3/sub"));
    writeAll(p("msc/res/asr/GrmBuilld_3/sub/old.bin"), "x");
    writeAll(p("msc/a.log"), "x");
    writeAll(p("msc/b.LOG"), "x");
    writeAll(p("msc/c.log.txt"), "x");
    MXunFei::InitXunFei();
    tandrel.Inject("BuildGrammer", 1, 23002);
    EXPECT_FALSE(MXunFei::BuildCallStateGrammar(0));
    EXPECT_TRUE(logLines().contains(u("讯飞离线语法构建失败，错误代码:23002")));
    EXPECT_TRUE(logLines().contains(u("讯飞离线语法构建失败")));
    // The build is tried once per reset, whether or not it worked. A true from a later call
    // therefore only means that there is nothing left to do, not that a grammar exists.
    EXPECT_TRUE(MXunFei::BuildCallStateGrammar(0));  // never again, and true
    EXPECT_EQ(tandrel.CallsStarting("BuildGrammer"), QStringList{"BuildGrammer res/asr/GrmBuilld_3"});
    EXPECT_FALSE(QFileInfo::exists(p("msc/res/asr/GrmBuilld_3")));
    EXPECT_FALSE(QFileInfo::exists(p("msc/a.log")));
    EXPECT_TRUE(QFileInfo::exists(p("msc/b.LOG")));
    EXPECT_TRUE(QFileInfo::exists(p("msc/c.log.txt")));
    EXPECT_TRUE(logLines().contains("Delete msc log file:" + p("msc/a.log")));
    EXPECT_EQ(MXunFei::GrammarBuildPath(), "res/asr/GrmBuilld_3");
    EXPECT_EQ(MXunFei::CallStateGrammarText(),
              u("#BNF+IAT 1.0;\r\n!grammar call3;\r\n\r\n!start <callstart>;\r\n"
                "<callstart>:<busy>|<empty>|<shutdown>|<needzero>|<noneedzero>|<overdue>|<suspended>;\r\n"
                "<busy>:您拨打的电话正在通话中;\r\n<empty>:您拨打的号码是空号;\r\n<shutdown>:您拨打的电话已关机;\r\n"
                "<needzero>:请在外地手机号码前加0;\r\n<noneedzero>:请直接拨打对方手机号码无需加0;\r\n"
                "<overdue>:您的电话已欠费请您续交话费;\r\n<suspended>:您的手机号码已暂停服务;"));
    ASSERT_TRUE(MXunFei::PhraseMap());
    EXPECT_EQ(MXunFei::PhraseMap()->Count(), 14);
    // Positions count from 0, so 2 is the third phrase and 13 the last of the 14. Several phrases
    // share a label, which is why the table is longer than the seven rules of the grammar.
    EXPECT_EQ(MXunFei::PhraseMap()->KeyAt(2).ToText(), u("正在通话中"));
    EXPECT_EQ(MXunFei::PhraseMap()->ItemAt(2).ToText(), "busy");
    EXPECT_EQ(MXunFei::PhraseMap()->ItemAt(13).ToText(), "suspended");
}

TEST_F(GrammarTest, ResultsMapToLabelsByTheFirstPhraseFound) {
    MXunFei::InitXunFei();
    ASSERT_TRUE(MXunFei::BuildCallStateGrammar(0));
    // A confidence counts only when it stands before "input="; placed after it, or absent, it
    // rejects nothing. Values of 7 and below give an empty text, 7.6 and 8 pass. A phrase may
    // stand anywhere within the input, and a text without any phrase comes back as it is, without
    // the "da:" in front.
    struct Case { const char* text; const char* mapped; } cases[] = {
        {"confidence=60 input=您拨打的电话已关机", "da:shutdown"},
        {"confidence=5 input=您拨打的电话已关机", ""},
        {"input=您拨打的电话已关机 confidence=5", "da:shutdown"},
        {"confidence=60 grammar=call3 input=喂您拨打的用户正在通话中请稍后", "da:busy"},
        {"confidence=8 input=您的电话已停机", "da:suspended"},
        {"confidence=7 input=您的电话已停机", ""},  // the last value below the limit
        {"confidence=7.6 input=手机号码前加0", "da:needzero"},
        {"confidence=60 input=请直接拨打对方手机号码无需加0", "da:noneedzero"},
        {"confidence=60 input=今天天气不错", "今天天气不错"},
        {"confidence=60", ""},
        {"", ""},
        {"  input=号码是空号  ", "da:empty"},
        // Every phrase of the table, in its order, to its label.
        {"input=您拨打的电话正在通话中", "da:busy"},
        {"input=您拨打的用户正在通话中", "da:busy"},
        {"input=正在通话中", "da:busy"},
        {"input=您拨打的号码是空号", "da:empty"},
        {"input=号码是空号", "da:empty"},
        {"input=您拨打的电话已关机", "da:shutdown"},
        {"input=您拨打的用户已关机", "da:shutdown"},
        {"input=请在外地手机号码前加0", "da:needzero"},
        {"input=手机号码前加0", "da:needzero"},
        {"input=请直接拨打对方手机号码无需加0", "da:noneedzero"},
        {"input=无需加0", "da:noneedzero"},
        {"input=您的电话已欠费请您续交话费", "da:overdue"},
        {"input=您的手机号码已暂停服务", "da:suspended"},
        {"input=您的电话已停机", "da:suspended"},
        // Two phrases in one text: the table's order decides, not the text's.
        {"input=无需加0号码是空号", "da:empty"},
        {"input=您的电话已停机您拨打的用户已关机", "da:shutdown"},
        // A phrase cut short is no phrase.
        {"input=用户已关机", "用户已关机"},
    };
    for (const Case& c : cases) EXPECT_EQ(MXunFei::MapGrammarResult(u(c.text)), u(c.mapped)) << c.text;
    // A confidence that is not a number raises error 13, VB's "Type mismatch", and is not taken
    // for a low one.
    EXPECT_EQ(ErrorOf([&] { MXunFei::MapGrammarResult("confidence=high input=x"); }), 13);
}


// The offline utterance ends as soon as the engine holds more than four
// characters or reports the end of speech, whichever comes first.
TEST_F(GrammarTest, TheOfflineUtteranceEndsOnALongTextOrTheEnginesEndOfSpeech) {
    struct Case {
        const char* heard;
        bool endpoint;  // the engine reports the end of speech
        bool endsAtTheBurst;
    };
    // The leading "=" is not part of the text: "=abcd" counts as four characters and lets the
    // utterance go on, "=abcde" counts as five and ends it. The Chinese pair does the same with
    // characters of three UTF-8 bytes each, where a count of bytes would end both.
    const Case cases[] = {
        {"您拨打的用户正在通话中", true, true},
        {"您拨打的用户正在通话中", false, true},  // the text alone ends it
        {"=ab", true, true},                       // the end of speech alone ends it
        {"=ab", false, false},
        // Characters, not bytes: four do not end it, five do.
        {"=您拨打的", false, false},
        {"=您拨打的电", false, true},
        {"=abcd", false, false},
        {"=abcde", false, true},
    };
    // The write that ends the audio, counted from the session's first.
    auto endWrite = [this] {
        const QStringList writes = msc.CallsStarting("QISRAudioWrite");
        // The position counts from 0; without any end write it is the number of writes, which
        // still compares as later than an early end.
        for (int i = 0; i < writes.size(); ++i)
            if (writes[i].endsWith("status=4")) return i;
        return static_cast<int>(writes.size());
    };
    int atTheBurst = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.heard) + (c.endpoint ? " endpoint" : " no endpoint"));
        freshEngines();  // the same priming each time
        msc.Control(c.endpoint ? "endpoint on" : "endpoint off");
        // The 3 s of silence are 15 chunks, room enough for an utterance that neither signal ends
        // to run visibly longer before the trailing silence closes it.
        makeSource(silence(0.6) + voice("the number you dialed is busy") + silence(3), {u(c.heard)});
        runLoop();
        const int end = endWrite();
        // The first row, where both signals are present, sets the position the others are measured
        // against. An early end must fall on exactly that write, a late one more than three
        // writes, over 600 ms of audio, behind it.
        if (atTheBurst < 0) atTheBurst = end;
        if (c.endsAtTheBurst) {
            EXPECT_EQ(end, atTheBurst);
        } else {
            EXPECT_GT(end, atTheBurst + 3);
        }
        finishRun();
        loop.Advance(10);
    }
}

}  // namespace
