// The recognizer side of mASR: dispatch of chunks, logging the recognizers
// in and out, and the switch to the offline engines.
#include "platform/core/winmsg.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/speech/masr.h"
#include "service/speech/modaliyunasr.h"
#include "service/speech/mxunfei.h"
#include "service/speech/speech_dll.h"

namespace mASR {

// For an engine kind without a recognizer the chunk is not consumed: ReadOffset stays where it is.
std::int32_t RecognizeChunk(bool silent, std::int32_t length, const QByteArray& bytes, std::int32_t unused,
                            QString& text) {
    switch (MMain::AsrEngine) {
    case AsrXunfeiOnline:
    case AsrXunfeiGrammar:
        return MXunFei::XunFeiRecognize(silent, length, bytes, unused, text);
    case AsrAliyun:
        return modAliyunASR::AliyunWriteAudio(silent, length, bytes, unused, text);
    default:
        return AsrResultMore;
    }
}

// When this returns false, result and text keep the caller's values, and end of data looks the
// same as a read error.
bool RecognizeNextChunk(std::int32_t& result, QString& text, ChunkRecognizer recognize) {
    bool silent = false;
    std::int32_t length = 0;
    QByteArray bytes;
    if (ReadRecordChunk(silent, length, bytes, false) != 0) return false;
    result = recognize(silent, length, bytes, 0, text);
    return true;
}

// Each engine has its own try block, so a failure of the first does not keep the second from being
// set up.
void InitRecognizers() {
    try {
        modAliyunASR::InitAliyunEngine();
    } catch (const std::exception& e) {
        MMain::ShowMessage(QString::fromUtf8("阿里组件初始化失败！err:") + QString::number(speechdll::ErrorNumber(e)));
    }
    try {
        MXunFei::InitXunFei();
    } catch (const std::exception& e) {
        MMain::ShowMessage(QString::fromUtf8("讯飞组件初始化失败！err:") + QString::number(speechdll::ErrorNumber(e)));
    }
}

bool RecognizerLoggedIn() {
    switch (MMain::AsrEngine) {
    case AsrXunfeiOnline:
    case AsrXunfeiGrammar:
        return MXunFei::LoggedIn;
    case AsrAliyun:
        return modAliyunASR::LoggedIn;
    default:
        return true;
    }
}

void ShutdownRecognizers() {
    // A library that could not be loaded left nobody logged in; its error
    // here is only traced.
    try {
        MXunFei::EndXunFei();
    } catch (const std::exception& e) {
        modTrace::Trace({"EndXunFei", QString::number(speechdll::ErrorNumber(e))});
    }
    try {
        modAliyunASR::CloseAliyunEngine();
    } catch (const std::exception& e) {
        modTrace::Trace({"CloseAliyunEngine", QString::number(speechdll::ErrorNumber(e))});
    }
}

// Overwrites the shared switches with the offline values. With useSystemLocalASR on only the
// engine kind changes and the switches stay as they are.
void EnterLocalEngineMode() {
    if (useSystemLocalASR) {
        MMain::AsrEngine = AsrSystemLocal;
        return;
    }
    removeNoise = LocalRemoveNoise;
    Upsample16k = !modPjSip::record16k;  // the grammar engine takes 16 kHz audio
    MMain::AsrEngine = AsrXunfeiGrammar;
    asrSilenceSkip = LocalSilenceSkip;
    MXunFei::xfyunEOSTimeoutMs = LocalEosTimeoutMs;
    // OfflineGrammarMode depends on the grammar being built, but the engine kind has already
    // changed by then and stays changed if that fails.
    if (MXunFei::BuildCallStateGrammar(0)) OfflineGrammarMode = true;
}

// The engine kind and the switches are not put back here. Setting ReadOffset to 0 makes the next
// read start at the beginning of the recording as a first chunk; CopiedTo keeps its value, so
// audio already in the fine records is not written to them twice.
void LeaveLocalEngineMode() {
    OfflineGrammarMode = false;
    if (MMain::AsrEngine == AsrXunfeiGrammar) ReadOffset = 0;
}

}  // namespace mASR
