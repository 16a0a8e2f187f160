#include <QFileInfo>

#include "service/speech/mxunfei.h"
#include "service/speech/modaliyunasr.h"
#include "service/speech/speech_dll.h"
#include "service/foundation/vb_random.h"
#include "sim_driver.h"
#include "speech_fixture.h"

using namespace speechtest;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

class XunFeiTest : public SpeechTest {
protected:
    SimLib msc{"libmsc.so"};
    SimLib tandrel{"libtandrel.so"};
    QString source;
    QByteArray speech1, speech2;

    void SetUp() override {
        SpeechTest::SetUp();
        ASSERT_TRUE(msc.ok() && tandrel.ok());
        msc.Reset();
        tandrel.Reset();
        MXunFei::ResetState();
        modAliyunASR::ResetState();
        LinkSpeechLibraries(dir.path());
        MXunFei::SetDefaultAppId("5f3a9c21");
        VBRandom::SetSeed(VBRandom::kInitialSeed);
        QDir().mkpath(p("rec"));
        source = p("rec/call.wav");
    }
    void TearDown() override {
        mASR::CloseRecordHandle();
        MXunFei::ResetState();
        SpeechTest::TearDown();
    }
    QByteArray silence(double s) { return soxRaw({QString::number(s), "sine", "300"}, -200); }
    QByteArray voice(const char* text) { return espeakRaw(text, dir.path()); }
    // A voice-box recording: 80 header bytes, then the audio.
    void makeSource(const QByteArray& pcm, const QStringList& transcript) {
        writeAll(source, QByteArray(80, 'H') + pcm);
        if (!transcript.isEmpty()) writeAll(source + ".txt", transcript.join('\n').toUtf8());
    }
    // The test window's switches for a run.
    void testSwitches() {
        mASR::saveFineRecord = mASR::removeNoise = mASR::asrSilenceSkip = mASR::saveSplitFineRecord = true;
        MXunFei::xfyunEOSTimeoutMs = 800;
    }
    // The recognition loop, one chunk per `stepMs` as a live recording.
    QStringList runLoop(int stepMs = 200, int* lastResult = nullptr) {
        QStringList results;
        mASR::InitRecognizers();
        mASR::AsrSourceFile = source;
        mASR::OpenRecordHandle();
        if (MMain::AsrEngine < 0) mASR::EnterLocalEngineMode();
        int r = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            bool silent = false;
            std::int32_t length = 0;
            QByteArray bytes;
            if (mASR::ReadRecordChunk(silent, length, bytes, false) != 0) break;
            QString text;
            r = mASR::RecognizeChunk(silent, length, bytes, 0, text);
            if (r == -1) break;
            if (r == 1) results << text;
            MMain::WaitMs(stepMs);
        }
        if (lastResult) *lastResult = r;
        if (MMain::AsrEngine < 0) mASR::LeaveLocalEngineMode();
        return results;
    }
    void finishRun() {
        mASR::CloseRecordHandle();
        mASR::ShutdownRecognizers();
    }
    QString asrLog() { return plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log")); }
    QStringList asrLogCodes() {
        QStringList out;
        for (const QString& e : asrLog().split("\r\n\r\n", Qt::SkipEmptyParts)) out << e.section(';', 1);
        return out;
    }
};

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
    EXPECT_TRUE(begins[0].contains("sample_rate = 16000")) << begins[0].toStdString();
    EXPECT_TRUE(begins[0].contains("vad_eos = 10000"));
    EXPECT_EQ(msc.CallsStarting("QISRSessionEnd").size(), 2);
    // The leading silence was never sent, but it was consumed.
    QStringList writes = msc.CallsStarting("QISRAudioWrite");
    ASSERT_FALSE(writes.isEmpty());
    EXPECT_TRUE(writes[0].endsWith("status=1"));
    EXPECT_TRUE(writes[0].contains("len=6400"));
    QStringList codes = asrLogCodes();
    EXPECT_EQ(codes.first(), "0;START");
    EXPECT_TRUE(codes.contains("1;BEGIN"));
    EXPECT_TRUE(codes.contains(u("5;你好，最近怎么样")));
    EXPECT_TRUE(codes.contains(u("5;明天见")));
    EXPECT_EQ(codes.count("3;END"), 2);
    // Each utterance's segment got its text beside it.
    QStringList texts = QDir(mASR::WorkFolder).entryList({"*-ss.txt"}, QDir::Files);
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(plat::FromAnsi(readAll(mASR::WorkFolder + texts[0])), u("你好，最近怎么样\r\n"));
    finishRun();
    EXPECT_FALSE(MXunFei::LoggedIn);
}

}  // namespace
