// A failed SIP call whose dial phase was recorded: the announcement in the
// recording becomes the call's dial result in place of onCallFailed.
#include <QPlainTextEdit>

#include "recognizer_fixture.h"
#include "service/client_server/client_texts.h"
#include "service/host/fserver.h"
#include "tests/host_form/qt_app.h"

using namespace speechtest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Drives the form's failed-call path against simulated recognizer libraries: a test opens
// recognition, sets the form's call state, fails the call and reads the outcome from the log.
class FailedCallDialResultTest : public RecognizerTest {
protected:
    SimLib msc{"libmsc.so"};
    SimLib tandrel{"libtandrel.so"};
    std::unique_ptr<FServer> form;

    static void SetUpTestSuite() { TestApp(); }
    void SetUp() override {
        RecognizerTest::SetUp();
        // A failed assertion here ends SetUp and skips the test body, yet TearDown still runs;
        // form is then null and its reset does nothing.
        ASSERT_TRUE(msc.ok() && tandrel.ok());
        useSource("dial.wav");
        MMain::RollLogFile();  // the daily log from the start: a change of state rolls to it
        form = std::make_unique<FServer>();
    }
    void TearDown() override {
        form.reset();
        RecognizerTest::TearDown();
    }
    // The offline grammar engine open on a fresh dial-phase recording.
    void openRecognition(const QStringList& transcript) {
        // One test runs all its cases in a single fixture, so the libraries and the recognizer
        // state are reset before each opening.
        msc.Reset();
        tandrel.Reset();
        MXunFei::ResetState();
        MXunFei::SetDefaultAppId("5f3a9c21");
        mASR::saveFineRecord = mASR::removeNoise = mASR::asrSilenceSkip = mASR::saveSplitFineRecord = true;
        mASR::SetLocalEngineValues(true, true, 200);
        MMain::AsrEngine = mASR::AsrXunfeiGrammar;
        // The transcript is passed apart from the audio, so the same spoken phrase serves the
        // cases with a recognised announcement and the one without.
        makeSource(silence(0.6) + voice("the number you dialed is busy") + silence(1.5), transcript);
        mASR::InitRecognizers();
        mASR::AsrSourceFile = source;
        mASR::OpenRecordHandle();
        mASR::EnterLocalEngineMode();
    }
    // Undoes openRecognition in reverse order, so the record handle is closed before the
    // recognizers shut down.
    void closeRecognition() {
        mASR::LeaveLocalEngineMode();
        mASR::CloseRecordHandle();
        mASR::ShutdownRecognizers();
    }
    // The prefix "NotifyClient:" is 13 characters long, so mid(13) leaves just the notification's
    // own text.
    QStringList notes(const QStringList& log) {
        QStringList out;
        for (const QString& line : log)
            if (line.startsWith("NotifyClient:")) out << line.mid(13);
        return out;
    }
};

}  // namespace

TEST_F(FailedCallDialResultTest, TheRecordedAnnouncementIsReportedInPlaceOfTheFailure) {
    struct Case {
        const char* name;
        bool enableDAR, delayDAR, recording;
        const char* path;
        const char* heard;  // the announcement's transcript, "": nothing recognised
        const char* label;  // the dial result sent, nullptr: onCallFailed instead
    };
    // Only the first row meets all the conditions. Each later row changes one input of it, such as
    // the empty path in the fourth, so a wrong outcome points at that one condition.
    const Case cases[] = {
        {"all on", true, true, true, "dial.pcm", "您拨打的用户正在通话中", "busy"},
        {"dial results off", false, true, true, "dial.pcm", "您拨打的用户正在通话中", nullptr},
        {"recognition not delayed", true, false, true, "dial.pcm", "您拨打的用户正在通话中", nullptr},
        {"no dial-phase recording", true, true, true, "", "您拨打的用户正在通话中", nullptr},
        {"not recording", true, true, false, "dial.pcm", "您拨打的用户正在通话中", nullptr},
        {"nothing recognised", true, true, true, "dial.pcm", "", nullptr},
    };
    for (const Case& c : cases) {
        // A case with nothing recognised passes a list of one empty transcript, not an empty list.
        openRecognition(*c.heard ? QStringList{u(c.heard)} : QStringList{u("")});
        MMain::enableDAR = c.enableDAR;
        form->delayDAR = c.delayDAR;
        form->mRecording = c.recording;
        form->mDialRecordFile = QString::fromLatin1(c.path);
        form->mState = 5;
        // The log grows through all the cases, so its length is noted here and mid(before) picks
        // out what this failure added.
        const int before = static_cast<int>(logLines().size());
        form->mPjSip_OnFailConnected(QStringLiteral("Busy Here"), 1, 404);
        const QStringList sent = notes(logLines().mid(before));
        if (c.label) {
            EXPECT_TRUE(sent.contains(ClientText::DialResult(u(c.label)))) << c.name << ": " << sent.join(" | ").toStdString();
            EXPECT_FALSE(sent.contains(ClientText::CallFailed(404))) << c.name;
            EXPECT_TRUE(form->txtOutput->toPlainText().contains(u("检测识别出被叫号码状态为:") + u(c.label))) << c.name;
        } else {
            EXPECT_TRUE(sent.contains(ClientText::CallFailed(404))) << c.name << ": " << sent.join(" | ").toStdString();
            // The filter takes the route name as a substring, so a dial result with any label
            // would fail the case.
            EXPECT_TRUE(sent.filter("onDialResult").isEmpty()) << c.name;
        }
        // The line is ready again: the next call reports its own result.
        EXPECT_FALSE(form->mDialResultReported) << c.name;
        EXPECT_FALSE(form->mRingBackDetected) << c.name;
        closeRecognition();
        loop.Advance(10);
    }
}
