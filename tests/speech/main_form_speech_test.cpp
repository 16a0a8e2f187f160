// The main form's cloud-recognizer procedures and engine options.
#include <QPlainTextEdit>
#include <QRadioButton>

#include "service/client_server/client_texts.h"
#include "service/host/fserver.h"
#include "service/speech/modaliyunasr.h"
#include "speech_fixture.h"
#include "tests/host_form/qt_app.h"

using namespace speechtest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

class MainFormSpeechTest : public SpeechTest {
protected:
    std::unique_ptr<FServer> form;

    static void SetUpTestSuite() { TestApp(); }
    void SetUp() override {
        SpeechTest::SetUp();
        // The recognizer module keeps its state outside the form, so it is reset before the form
        // is built and again after the form is gone; otherwise a setting such as
        // SetAutoSession(false) could reach the next test.
        modAliyunASR::ResetState();
        form = std::make_unique<FServer>();
    }
    void TearDown() override {
        form.reset();
        modAliyunASR::ResetState();
        SpeechTest::TearDown();
    }
};

TEST_F(MainFormSpeechTest, AResultEndsTheSessionOnlyWhenItCarriesAFinalText) {
    struct Case {
        bool ali20;
        const char* json;
        const char* message;  // the session's end message, nullptr: none
    };
    // Version 1.0 carries the text in results.asr_out.result and needs both a text and finish 1 to
    // end the session. Version 2.0 carries it in payload.result, so a message with a header alone
    // leaves the session open.
    const Case cases[] = {
        {false, R"({"finish":1,"results":{"asr_out":{"result":"你好"}}})", "阿里语音1.0识别会话成功,后台会话不关闭"},
        {false, R"({"finish":0,"results":{"asr_out":{"result":"你好"}}})", nullptr},  // not final yet
        {false, R"({"finish":1,"results":{"asr_out":{"result":""}}})", nullptr},     // final but empty
        {true, R"({"payload":{"result":"好的"}})", "阿里语音2.0识别会话成功,后台会话不关闭"},
        {true, R"({"header":{"status":20000000}})", nullptr},
    };
    for (const Case& c : cases) {
        MMain::UseAli20 = c.ali20;
        // A case that ends the session clears this flag, so it is set again for each one; a case
        // without an end message must leave it true.
        mASR::UtteranceActive = true;
        const int before = static_cast<int>(logLines().size());
        form->OnAliyunResult(u(c.json), QStringLiteral("sess-1"));
        const QStringList added = logLines().mid(before);
        if (c.message) {
            // A message: the plain line, then the stamped one.
            EXPECT_EQ(added.value(0), u(c.message)) << c.json;
            EXPECT_EQ(added.size(), 2) << c.json;
            EXPECT_FALSE(mASR::UtteranceActive) << c.json;
        } else {
            EXPECT_TRUE(added.isEmpty()) << c.json;
            EXPECT_TRUE(mASR::UtteranceActive) << c.json;
        }
    }
}

TEST_F(MainFormSpeechTest, AnErrorIsTracedAndACloseEndsTheSessionWithoutText) {
    form->OnAliyunError(QStringLiteral("connection lost"));
    EXPECT_EQ(logLines().last(), QStringLiteral("aliyun error\tconnection lost"));
    mASR::UtteranceActive = true;
    modAliyunASR::SetAutoSession(false);
    // A close logs the same line as a final 1.0 result, though no text has come, and clears the
    // active utterance likewise.
    form->OnAliyunClosed();
    EXPECT_FALSE(mASR::UtteranceActive);
    EXPECT_TRUE(logLines().contains(u("阿里语音1.0识别会话成功,后台会话不关闭")));
}

// The notifications sent so far (NotifyClient traces each one).
QStringList notes(const QStringList& log) {
    QStringList out;
    for (const QString& line : log)
        if (line.startsWith("NotifyClient:")) out << line.mid(13);
    return out;
}

TEST_F(MainFormSpeechTest, ADialResultIsReportedOncePerCallAndHangsUpWhenAsked) {
    struct Case {
        const char* text;
        bool ringback, fastHangoff;
        bool reportedBefore;
        bool result;
        const char* shown;   // the label shown
        const char* sent;    // the label reported, nullptr: nothing sent
        bool hangsUp;
    };
    // The first two rows differ in ringback alone: "da:busy" becomes busy-refuse after a ringback
    // and stays busy without one. In the third row the label is still shown, but the earlier
    // report blocks the notification and makes the call return false.
    const Case cases[] = {
        {"da:busy", true, false, false, true, "busy-refuse", "busy-refuse", false},
        {"da:busy", false, false, false, true, "busy", "busy", false},
        {"da:empty", false, false, true, false, "empty", nullptr, false},  // one per call
        {"da:shutdown", false, true, false, true, "shutdown", "shutdown", true},
        {"", false, false, false, true, nullptr, nullptr, false},  // nothing shown, nothing sent, yet reported
    };
    for (const Case& c : cases) {
        form->mRingBackDetected = c.ringback;
        form->fastHangoffBaseOnDAR = c.fastHangoff;
        form->mDialResultReported = c.reportedBefore;
        form->txtOutput->clear();
        const int before = static_cast<int>(logLines().size());
        EXPECT_EQ(form->OnDialResultDetected(u(c.text)), c.result) << c.text;
        EXPECT_TRUE(form->mDialResultReported) << c.text;
        const QString box = form->txtOutput->toPlainText();
        // The line break after the label tells busy from busy-refuse; without it, a search for the
        // shorter label would also match the longer one. A case with no label looks for the bare
        // prefix and expects not to find it.
        EXPECT_EQ(box.contains(u("检测识别出被叫号码状态为:") + (c.shown ? u(c.shown) : QString()) + "\n"),
                  c.shown != nullptr)
            << c.text;
        const QStringList sent = notes(logLines().mid(before));
        EXPECT_EQ(sent, c.sent ? QStringList{ClientText::DialResult(u(c.sent))} : QStringList{}) << c.text;
        EXPECT_EQ(box.contains(u("检测到被叫号码状态异常:shutdown, 主动挂断!")), c.hangsUp) << c.text;
        // This text, which says the call is already down, shows that the hangup was reached
        // although no call is up on this form.
        EXPECT_EQ(box.contains(u("通话已断开，无需再次挂断")), c.hangsUp) << c.text;
    }
}

TEST_F(MainFormSpeechTest, RecognitionNotificationsCarryTheUtteranceAndItsStart) {
    loop.SetTick(600000);
    loop.SetLocalTime({2024, 3, 5, 14, 7, 9, 0});
    // The clock has to be set before this line, as the start is counted back from it: 14:07:09
    // less 2500 ms.
    mASR::SegmentStart = MMain::GetTimeMs() - 2500;  // began at 14:07:06.5
    mASR::SegmentPath = "/tmp/rec/1-ss.pcm";
    form->mOwnNumber = "13800138000";
    form->mOutgoingNumber = "10086";
    form->mCid = "c9";
    const int before = static_cast<int>(logLines().size());
    // The split record and the recognised text carry the same encoded text for the same utterance,
    // while an empty text goes out in a plain text field. The start 1709647626 is 1709596800,
    // midnight of that day in UTC, plus 50826 seconds for 14:07:06.
    form->NotifyStartRecognize();
    form->NotifyOnSplitRecorded(u("你好"));
    form->NotifyRecognized(u("你好"));
    form->NotifyRecognized(QString());
    // 2024-03-05 14:07:06 as Unix seconds, the seconds alone.
    EXPECT_EQ(notes(logLines().mid(before)),
              (QStringList{
                  R"({"type":4,"route":"onStartRecognize", "code":200, "body":{"startTime":1709647626}})",
                  R"({"type":4,"route":"onSplitRecorded", "code":200, "body":{"from":"13800138000", "to":"10086", )"
                  R"("cid":"c9","url64":"ZmlsZTovLy90bXAvcmVjLzEtc3MucGNt","result64":"5L2g5aW9","startTime":1709647626}})",
                  R"({"type":4,"route":"onRecognized", "code":200, "body":{"text64":"5L2g5aW9"}})",
                  R"({"type":4,"route":"onRecognized", "code":200, "body":{"text":""}})"}));
}

// The options of the same names in FServer2 do set MMain::AsrEngine and start a run; here a click
// must leave both the engine and the log as they were.
TEST_F(MainFormSpeechTest, TheMainFormsEngineOptionsChangeNothing) {
    MMain::AsrEngine = 0;
    const int lines = static_cast<int>(logLines().size());
    form->optAli->click();
    form->optXunfei->click();
    EXPECT_EQ(MMain::AsrEngine, 0);
    EXPECT_EQ(logLines().size(), lines);
}

}  // namespace
