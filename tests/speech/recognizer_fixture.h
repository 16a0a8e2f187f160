// Base of the recognizer tests: the speech library stand-ins linked into the
// program folder, the recognizers' state reset around each test, the random
// sequence from its start, voice-box recordings made of sox tones and
// espeak-ng speech, and the recognition loop over a recording (closed after
// the test).
#pragma once

#include <QStringList>
#include <functional>

#include "service/foundation/vb_random.h"
#include "service/speech/masr.h"
#include "service/speech/modaliyunasr.h"
#include "service/speech/mxunfei.h"
#include "sim_driver.h"
#include "speech_fixture.h"

namespace speechtest {

class RecognizerTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        MXunFei::ResetState();
        modAliyunASR::ResetState();
        LinkSpeechLibraries(dir.path());
        VBRandom::SetSeed(VBRandom::kInitialSeed);
    }
    void TearDown() override {
        mASR::CloseRecordHandle();
        MXunFei::ResetState();
        modAliyunASR::ResetState();
        SpeechTest::TearDown();
    }
    // A tone quiet enough for the filter to take it for silence.
    QByteArray silence(double seconds) { return soxRaw({QString::number(seconds), "sine", "300"}, -200); }
    QByteArray voice(const char* text) { return espeakRaw(text, dir.path()); }
    // A voice-box recording: 80 header bytes, then the audio; the stand-ins'
    // transcript beside it unless there is none.
    void writeRecording(const QString& path, const QByteArray& pcm, const QStringList& transcript) {
        writeAll(path, QByteArray(80, 'H') + pcm);
        if (!transcript.isEmpty()) writeAll(path + ".txt", transcript.join('\n').toUtf8());
    }
    // The recording a test makes and recognizes: rec/<name> in the program folder.
    QString source;
    void useSource(const QString& name) {
        QDir().mkpath(p("rec"));
        source = p("rec/" + name);
    }
    void makeSource(const QByteArray& pcm, const QStringList& transcript) { writeRecording(source, pcm, transcript); }
    // The recognition loop over the open recording as a live one, a chunk
    // every `stepMs`: each chunk's result and text go to `seen`; it stops at
    // the end of data or a result of -1 and returns the last result.
    int recognizeAll(int stepMs, const std::function<void(int result, const QString& text)>& seen) {
        int r = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            QString text;
            if (!mASR::RecognizeNextChunk(r, text)) break;
            seen(r, text);
            if (r == -1) break;
            MMain::WaitMs(static_cast<std::uint32_t>(stepMs));
        }
        return r;
    }
};

}  // namespace speechtest
