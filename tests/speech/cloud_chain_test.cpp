// The cloud result as one chain: the cloud library posts its result message
// to the main form's window, the receiver hooked there decodes it, and the
// form's handlers end the utterance while the recording streams on.
#include <QRegularExpression>

#include "asr_event_record.h"
#include "recognizer_fixture.h"
#include "service/host/fserver.h"
#include "tests/host_form/qt_app.h"

using namespace speechtest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

class CloudChainTest : public RecognizerTest {
protected:
    SimLib v1{"libsorvik.so"};
    SimLib v2{"libsorvik20.so"};
    std::unique_ptr<FServer> form;
    std::unique_ptr<cAliyunASR> receiver;

    static void SetUpTestSuite() { TestApp(); }
    void SetUp() override {
        RecognizerTest::SetUp();
        ASSERT_TRUE(v1.ok() && v2.ok());
        for (const char* f : {"config-asr.txt", "config-asr-16k.txt", "config-speechRecognizer.txt"})
            writeAll(p(f), "sample_rate=8000\n");
        useSource("chain.wav");
        form = std::make_unique<FServer>();
    }
    void TearDown() override {
        receiver.reset();
        form.reset();
        RecognizerTest::TearDown();
    }
    // The engines as new with the test window's cloud switches, and a
    // receiver on the form's window connected to its handlers.
    void freshChain(bool ali20, bool autoSession, const QString& completion) {
        receiver.reset();
        mASR::CloseRecordHandle();
        modAliyunASR::ResetState();
        mASR::ResetState();
        v1.Reset();
        v2.Reset();
        VBRandom::SetSeed(VBRandom::kInitialSeed);
        modAliyunASR::SetDefaultKeyPair("LTAI4Gdefault001", QString(30, 's'));
        modAliyunASR::SetDefaultKeyPair20("LTAI4Gdefault020", QString(30, 't'));
        MMain::UseAli20 = ali20;
        MMain::AsrEngine = mASR::AsrAliyun;
        mASR::saveFineRecord = mASR::removeNoise = mASR::asrSilenceSkip = mASR::saveSplitFineRecord = true;
        modAliyunASR::SetWaits(false, 800, 1500);
        modAliyunASR::SetAutoSession(autoSession);
        (ali20 ? v2 : v1).Control(completion);
        receiver = std::make_unique<cAliyunASR>();
        receiver->Init(form->hWnd());
        form->ConnectAliyunEvents(*receiver);
    }
    // The recognition loop over the recording, a chunk every 200 ms; the
    // last result.
    int runLoop() {
        mASR::InitRecognizers();
        mASR::AsrSourceFile = source;
        mASR::OpenRecordHandle();
        return recognizeAll(200, [](int result, const QString&) { EXPECT_NE(result, 1); });
    }
    // The final texts of the "-asr.log", in order.
    QStringList finalTexts() {
        QStringList out;
        const QString log = plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log"));
        for (const QString& e : log.split("\r\n\r\n", Qt::SkipEmptyParts))
            if (e.section(';', 1, 1) == "5") out << e.section(';', 2);
        return out;
    }
};

// Two utterances, each with its text, whatever the interface, the session
// use and when the cloud's result arrives: in the pause after the speech
// (the cloud hears the end of speech before the filter here judges the
// utterance over), with the end of audio, or late, after it. Every result
// ends its utterance through the form's handlers, no write is refused and
// the whole recording is heard.
TEST_F(CloudChainTest, EachUtterancesResultEndsItWhileTheRecordingStreamsOn) {
    struct Case {
        const char* name;
        bool ali20;
        bool autoSession;
        const char* completion;
    };
    const Case cases[] = {
        {"1.0, kept, in the pause", false, false, "complete on speech"},
        {"2.0, kept, in the pause", true, false, "complete on speech"},
        {"1.0, closed, in the pause", false, true, "complete on speech"},
        {"2.0, kept, with the end of audio", true, false, "complete at end"},
        {"1.0, closed, with the end of audio", false, true, "complete at end"},
        {"1.0, kept, late", false, false, "complete after 20 writes"},
        {"2.0, closed, late", true, true, "complete after 20 writes"},
    };
    const QByteArray audio = silence(0.6) + voice("hello cloud") + silence(2.4) + voice("second part") + silence(2.4);
    makeSource(audio, {u("你好"), u("第二句")});
    const std::int32_t wholeChunks = 80 + (static_cast<std::int32_t>(audio.size()) / 3200) * 3200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshChain(c.ali20, c.autoSession, c.completion);
        SimLib& lib = c.ali20 ? v2 : v1;
        const int before = static_cast<int>(logLines().size());
        EXPECT_EQ(runLoop(), 0);
        EXPECT_EQ(mASR::ReadOffset, wholeChunks);
        EXPECT_EQ(finalTexts(), (QStringList{u("你好"), u("第二句")}));
        const QStringList lines = logLines().mid(before);
        EXPECT_TRUE(lines.filter(u("语音流写入失败")).isEmpty()) << lines.filter(u("失败")).join('\n').toStdString();
        // Each utterance in a session of its own: a kept session is given up
        // when its result comes in the utterance's trailing silence; a
        // closed one is ended by the result, and its close reaches the form.
        EXPECT_EQ(lib.CallsStarting("ASRSessionBegin").size(), 2);
        EXPECT_EQ(lib.CallsStarting("ASRSessionEnd").size(), c.autoSession ? 2 : 0);
        EXPECT_EQ(lines.filter(QRegularExpression("^asr closed\t")).size(), c.autoSession ? 2 : 0);
        const QString done = u("阿里语音") + (c.ali20 ? "2.0" : "1.0") +
                             (c.autoSession ? u("识别会话关闭成功") : u("识别会话成功,后台会话不关闭"));
        EXPECT_EQ(lines.count(done), c.autoSession ? 4 : 2);
        EXPECT_FALSE(mASR::UtteranceActive);
        mASR::CloseRecordHandle();
        mASR::ShutdownRecognizers();
        plat::DoEvents();  // the close of a kept session, before the next case's receiver
    }
}

// The result of an utterance that the filter here still hears (the cloud
// judged its end first) while the session is kept: the utterance is done
// here without a write of its own, and the next block goes into the same
// session as a first block, which the cloud takes as the next utterance.
TEST_F(CloudChainTest, AResultBeforeThePauseKeepsTheSessionAndTheNextBlockBeginsTheNextUtterance) {
    makeSource(silence(0.6) + voice("hello cloud") + silence(2.4), {u("你好")});
    freshChain(false, false, "complete on speech");
    int resultAt = -1;  // writes before the result arrived
    bool trailing = true;
    receiver->OnResult = [&](const QString& text, const QString& id) {
        resultAt = static_cast<int>(v1.CallsStarting("ASRAudioWrite").size());
        trailing = mASR::TrailingSilenceStart != 0;
        form->OnAliyunResult(text, id);
    };
    EXPECT_EQ(runLoop(), 0);
    ASSERT_GT(resultAt, 0);
    EXPECT_FALSE(trailing);  // the filter had not judged the utterance over
    const QStringList writes = v1.CallsStarting("ASRAudioWrite");
    ASSERT_GT(writes.size(), resultAt + 1);
    const QString id = writes[0].section(' ', 1, 1);
    EXPECT_EQ(writes[resultAt], "ASRAudioWrite " + id + " len=3200 status=1");
    EXPECT_EQ(writes.mid(0, resultAt).filter("status=4").size(), 0);
    EXPECT_EQ(v1.CallsStarting("ASRSessionBegin").size(), 1);
    EXPECT_TRUE(logLines().filter(u("语音流写入失败")).isEmpty());
    EXPECT_EQ(finalTexts(), QStringList{u("你好")});
    mASR::CloseRecordHandle();
    mASR::ShutdownRecognizers();
}

// The cloud's errors reach the form's handler too, which only traces them.
TEST_F(CloudChainTest, AnErrorOfTheCloudIsTracedByTheForm) {
    freshChain(false, false, "complete on speech");
    mASR::UtteranceActive = true;
    plat::PostMessage(form->hWnd(), 3053, 0, 0, AsrEventRecord(2, "bad key", "x", 7, 1));
    plat::DoEvents();
    EXPECT_EQ(logLines().mid(logLines().size() - 2),
              (QStringList{"asr err\tbad key", "aliyun error\tbad key"}));
    EXPECT_TRUE(mASR::UtteranceActive);  // an error ends nothing
}

}  // namespace
