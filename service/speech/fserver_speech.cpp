// The main form's speech handlers: the cloud recognizer's events and the
// engine options of its frame.
#include <QRadioButton>

#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/speech/dial_result.h"
#include "service/speech/modaliyunasr.h"
#include "service/speech/mxunfei.h"

void FServer::OnAliyunResult(const QString& text, const QString& id) {
    QString parsed;
    // Without UseAli20, a result is parsed just when it contains "finish":1 written exactly so,
    // with no space. Interim results therefore leave `parsed` empty.
    if (MMain::UseAli20 || text.contains(QStringLiteral("\"finish\":1"))) {
        bool final = false;
        parsed = modAliyunASR::ParseAliyunResult(text, final);
    }
    // An empty result leaves the session open; a later result or the closed event ends it.
    if (parsed.isEmpty()) return;
    OnRecognizedText(parsed, id);
    modAliyunASR::AliyunSessionDone(true, parsed);
}

void FServer::OnAliyunError(const QString& text) { modTrace::Trace({QStringLiteral("aliyun error"), text}); }

// Ends the session as failed, with no text.
void FServer::OnAliyunClosed() { modAliyunASR::AliyunSessionDone(false, QString()); }

// The callbacks capture this form, so the receiver must not raise events after the form is
// destroyed.
void FServer::ConnectAliyunEvents(cAliyunASR& receiver) {
    receiver.OnResult = [this](const QString& text, const QString& id) { OnAliyunResult(text, id); };
    receiver.OnError = [this](const QString& text) { OnAliyunError(text); };
    receiver.OnClosed = [this](const QString&) { OnAliyunClosed(); };
}

void FServer::OnRecognizedText(const QString&, const QString&) {}

// LineReady works on a local copy of the state, so both flags are copied in and then written back
// to the form.
void FServer::DialResultLineReady() {
    DialResult::FormPart part;
    part.ringbackDetected = mRingBackDetected;
    part.dialResultReported = mDialResultReported;
    DialResult::LineReady(part);
    mRingBackDetected = part.ringbackDetected;
    mDialResultReported = part.dialResultReported;
}

// Fills a fresh FormPart from the form's members on each call. The reported flag returns to the
// form through notifyDialResult alone; without that callback the next label would be reported
// again.
bool FServer::OnDialResultDetected(const QString& text) {
    DialResult::FormPart part;
    part.fastHangoffBaseOnDAR = fastHangoffBaseOnDAR;
    part.ringbackDetected = mRingBackDetected;
    part.dialResultReported = mDialResultReported;
    part.showMsg = [this](const QString& t, bool show) { showMsg(t, show); };
    part.notifyDialResult = [this](const QString& label) {
        // Set before the notification lets messages run, so a reaction
        // inside it reports nothing more.
        mDialResultReported = true;
        NotifyDialResult(label);
    };
    part.stopDialRecord = [this] { DoStopDialRecord(); };
    part.hangup = [this] { DoHangup(false, false); };
    return DialResult::OnDialResultDetected(part, text);
}

bool FServer::DetectDialResultOfFailedCall() {
    // All four conditions must hold: recognition enabled, its delayed mode on, a dial recording
    // named and recording under way.
    if (!MMain::enableDAR || !delayDAR || mDialRecordFile.isEmpty() || !mRecording) return false;
    // The recognition already open on the recording; none is opened here.
    const QString text = MXunFei::RecognizeRecordedAudio(false);
    // Nothing recognised is no dial result: the call failure is reported.
    if (text.isEmpty()) return false;
    // Also false when this call's dial result was reported earlier.
    return OnDialResultDetected(text);
}

void FServer::optXunfei_Click() {}

void FServer::optAli_Click() {}

// Uses clicked, not toggled, so setting an option from code does not call the handlers. Call it
// once per form, as a second call would connect each handler twice.
void FServer::ConnectSpeechEvents() {
    connect(optXunfei, &QRadioButton::clicked, this, [this] { optXunfei_Click(); });
    connect(optAli, &QRadioButton::clicked, this, [this] { optAli_Click(); });
}
