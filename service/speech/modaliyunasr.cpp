/*
 * Runs Aliyun speech recognition through one of two libraries, for interface 1.0 or 2.0, chosen by
 * MMain::UseAli20. InitAliyunEngine logs in, then AliyunWriteAudio opens a session when the first
 * chunk worth sending arrives and writes the audio into it. Results do not come back from the
 * writes: they arrive as window messages, which cAliyunASR decodes and passes to its callbacks.
 * AliyunSessionDone closes the books on a finished utterance. The session id, utterance flag,
 * pause tick and read position live in mASR and are changed from here, so the order of these
 * updates matters.
 */
#include "service/speech/modaliyunasr.h"

#include <QFileInfo>
#include <cmath>

#include "platform/core/codec.h"
#include "service/foundation/dictionary.h"
#include "service/foundation/json.h"
#include "service/foundation/mfile.h"
#include "service/foundation/vb_random.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/speech/asr_event.h"
#include "service/speech/masr.h"
#include "service/speech/mpcm.h"
#include "service/speech/speech_dll.h"

namespace modAliyunASR {

// One flag serves both interface versions.
bool LoggedIn = false;
QString aliyunKeyID;
QString aliyunKeySecret;
bool aliWaitFinish = false;
// Length of pause in milliseconds after which AliyunWriteAudio ends the utterance; it is also part
// of the login parameters.
std::int32_t aliMinWaitMs = 0;
std::int32_t aliMaxWaitMs = 0;
// When on, the session is ended after its result; when off, it is normally kept for the next
// utterance.
bool aliyunAutoSession = false;
// Used for interface 1.0 when aliyunKeyID is blank. Interface 2.0 takes its own default pair below
// and ignores the configured one.
QString DefaultKeyID;
QString DefaultKeySecret;
QString DefaultKeyID20;
QString DefaultKeySecret20;
QString SelfTestFile;

namespace {

using AliyunLoginFn = int(const char*, const char*, const char*);
using AliyunLogoutFn = int();
using ASRSessionBeginFn = int(const char*, int*, char*);
using ASRAudioWriteFn = int(const char*, const void*, int, int, int*, int*, char*);
using ASRSessionEndFn = int(const char*, const char*);

// Position of a block within an utterance. The last mark is sent without audio.
constexpr int kAudioFirst = 1, kAudioContinue = 2, kAudioLast = 4;

// Whether BEGIN has been logged for the current session.
bool g_began = false;
bool g_ended = false;           // a session end happened in this process
std::int32_t g_lastEnd = 0;     // tick of the last session end

QString u(const char* s) { return QString::fromUtf8(s); }
// Evaluated at each call, because AliyunWriteAudio can switch the version while running.
const char* dll() { return MMain::UseAli20 ? "sorvik20.dll" : "sorvik.dll"; }
// Hides the key id in messages and shows only its length.
QString stars(const QString& s) { return QString(s.size(), '*'); }

// The library fills fixed-size buffers, so the text ends at the first NUL: "abc" in a 20-byte
// buffer gives "abc". Without a NUL the whole buffer is taken.
QString fromBuffer(const QByteArray& buffer) {
    int nul = buffer.indexOf('\0');
    return plat::FromAnsi(nul < 0 ? buffer : buffer.left(nul));
}

// One write; the error text in `error` on failure.
int audioWrite(const char* library, const QByteArray* data, int bytes, int status, QString& error) {
    // The id comes from the shared state at the time of the write, so it must be set before this
    // is called.
    QByteArray id = plat::ToAnsi(mASR::AsrSessionId);
    QByteArray errorBuffer(512, '\0');
    int o1 = 0, o2 = 0;
    int r = speechdll::Fn<ASRAudioWriteFn>(library, "ASRAudioWrite")(
        id.constData(), data ? data->constData() : nullptr, bytes, status, &o1, &o2, errorBuffer.data());
    error = MFile::StripNulls(fromBuffer(errorBuffer));
    return r;
}

void logWriteFailure(int code, const QString& error) {
    mASR::AsrLogAndTrace(u("阿里") + VersionWord() + u("语音流写入失败，错误号:") + QString::number(code) +
                             u(", 错误:") + error,
                         true);
}

// A failure is logged and goes no further; the session id is not touched.
void writeEnd() {
    QString error;
    int r = audioWrite(dll(), nullptr, 0, kAudioLast, error);
    if (r != 0) logWriteFailure(r, error);
}



}  // namespace

void SetKeyPair(const QString& keyId, const QString& keySecret) {
    SetKeyId(keyId);
    SetKeySecret(keySecret);
}
void SetKeyId(const QString& keyId) { aliyunKeyID = keyId; }
void SetKeySecret(const QString& keySecret) { aliyunKeySecret = keySecret; }
void SetDefaultKeyPair(const QString& keyId, const QString& keySecret) {
    DefaultKeyID = keyId;
    DefaultKeySecret = keySecret;
}
void SetDefaultKeyPair20(const QString& keyId, const QString& keySecret) {
    DefaultKeyID20 = keyId;
    DefaultKeySecret20 = keySecret;
}
void SetWaits(bool waitFinish, std::int32_t minWaitMs, std::int32_t maxWaitMs) {
    aliWaitFinish = waitFinish;
    aliMinWaitMs = minWaitMs;
    aliMaxWaitMs = maxWaitMs;
}
void SetAutoSession(bool on) { aliyunAutoSession = on; }
// Set this before logging in. LoggedIn does not record the version, so after a change during a
// login the calls would go to the other library.
void SetUseAli20(bool on) { MMain::UseAli20 = on; }

QString VersionWord() { return MMain::UseAli20 ? "2.0" : "1.0"; }

// Login parameters joined by bars: wait flag, pause, window, log path, 16 kHz flag. With a pause
// of 800 and no window the text starts with false|800|0. A cAliyunASR has to be initialized before
// the login for its window to be included.
QString AliyunParamText() {
    cAliyunASR* c = cAliyunASR::Registered();
    return QString(aliWaitFinish ? "true" : "false") + '|' + QString::number(aliMinWaitMs) + '|' +
           QString::number(c ? c->HookedHwnd : 0) + '|' + MMain::SavePath + "logs/log-recognizer.log" + '|' +
           (modPjSip::record16k ? "true" : "false");
}

// Calling this again while logged in does nothing. A missing key pair or a library error code is
// shown as a message and returns false.
bool InitAliyunEngine() {
    if (LoggedIn) return true;
    QString keyId = aliyunKeyID, secret = aliyunKeySecret;
    // Id and secret are replaced together, so a configured id is never combined with the default
    // secret. A configured id with a blank secret gets no default and ends in the message below.
    if (keyId.trimmed().isEmpty()) {
        keyId = DefaultKeyID;
        secret = DefaultKeySecret;
    }
    if (MMain::UseAli20) {
        keyId = DefaultKeyID20;
        secret = DefaultKeySecret20;
    }
    if (keyId.trimmed().isEmpty() || secret.trimmed().isEmpty()) {
        // No key pair configured and none built in: say which setting is missing.
        MMain::ShowMessage(u("阿里语音引擎") + VersionWord() + u("未登录：没有AccessKey，请") +
                           (MMain::UseAli20 ? u("在构建时给出VOSTREL_ALIYUN20_KEY_ID和VOSTREL_ALIYUN20_KEY_SECRET")
                                            : u("配置设置aliyunKeyID和aliyunKeySecret（或在构建时给出"
                                                "VOSTREL_ALIYUN_KEY_ID和VOSTREL_ALIYUN_KEY_SECRET）")));
        LoggedIn = false;
        return false;
    }
    // The converted strings are held in variables because the library receives pointers into them.
    QByteArray k = plat::ToAnsi(keyId), s = plat::ToAnsi(secret), p = plat::ToAnsi(AliyunParamText());
    int r = speechdll::Fn<AliyunLoginFn>(dll(), "AliyunLogin")(k.constData(), s.constData(), p.constData());
    if (r == 3) r = 0;  // already logged in
    if (r == 0) {
        MMain::ShowMessage(u("初始化阿里语音引擎") + VersionWord() + u("成功, appkey:") + stars(keyId));
        LoggedIn = true;
        return true;
    }
    MMain::ShowMessage(u("初始化阿里语音引擎") + VersionWord() + u("错误，错误代码:") + QString::number(r));
    LoggedIn = false;
    return false;
}

void CloseAliyunEngine() {
    if (!LoggedIn) return;
    // Must come before LoggedIn is cleared, since EndAliyunSession does nothing when logged out.
    EndAliyunSession();
    int r = 0;
    try {
        r = speechdll::Fn<AliyunLogoutFn>(dll(), "AliyunLogout")();
    } catch (...) {
        // The flag is cleared before the exception goes on, so a later InitAliyunEngine tries a
        // new login instead of returning early.
        LoggedIn = false;
        throw;
    }
    if (r == 0)
        MMain::ShowMessage(u("结束阿里语音引擎") + VersionWord() + u("成功"));
    else
        MMain::ShowMessage(u("结束阿里语音引擎") + VersionWord() + u("失败，错误代码:") + QString::number(r));
    // Cleared even when the library reports a failed logout.
    LoggedIn = false;
}

// Does nothing without a login or an open session.
void EndAliyunSession() {
    if (!LoggedIn || mASR::AsrSessionId.isEmpty()) return;
    std::int32_t now = MMain::GetTimeMs();
    // Ends closer together than 200 ms are skipped and the id is kept: after an end at tick 10000
    // a call at 10150 returns here, one at 10200 goes on. g_ended is needed because a g_lastEnd of
    // 0 does not say whether an end has happened.
    if (g_ended && now - g_lastEnd < 200) return;  // the session stays open
    g_ended = true;
    // Noted before the library call, so an attempt that throws also counts for the 200 ms.
    g_lastEnd = now;
    QByteArray id = plat::ToAnsi(mASR::AsrSessionId);
    int r = speechdll::Fn<ASRSessionEndFn>(dll(), "ASRSessionEnd")(id.constData(), nullptr);
    mASR::AsrLog(u("END, 会话id:") + mASR::AsrSessionId, mASR::AsrLogEnd);
    if (r == 0)
        MMain::ShowMessage(u("结束阿里语音识别") + VersionWord() + u("会话成功"));
    else
        MMain::ShowMessage(u("结束阿里语音识别") + VersionWord() + u("会话失败，错误代码:") + QString::number(r));
    // The id is dropped even if the library reported an error, which makes the next chunk open a
    // new session. It happens last because the log entry above still needs the id.
    mASR::AsrSessionId.clear();
}

// Returns 0 to go on and -1 to stop. A positive length carries audio, 0 finishes an open session's
// input, and a negative one is ignored.
std::int32_t AliyunWriteAudio(bool silent, std::int32_t length, const QByteArray& bytes, std::int32_t unused,
                              QString& text) {
    (void)unused;
    (void)text;
    // length counts source bytes while bytes already holds the upsampled audio, so 3200 source
    // bytes are written as 6400.
    const int writeLength = mASR::Upsample16k ? length * 2 : length;
    if (length >= 1) {
        if (mASR::AsrSessionId.isEmpty()) {
            if (mASR::asrSilenceSkip && silent) {
                // Silence before speech opens no session, but it still has to be consumed, or the
                // same chunk would be read again.
                mASR::ReadOffset += length;
                return 0;
            }
            g_began = false;
            QString config;
            int err = 0;
            QByteArray idBuffer(20, '\0');
            int ret = 0;
            bool open = false;
            if (!MMain::UseAli20) {
                config = MMain::AppPath() + (modPjSip::record16k ? "config-asr-16k.txt" : "config-asr.txt");
                QByteArray c = plat::ToAnsi(config);
                ret = speechdll::Fn<ASRSessionBeginFn>("sorvik.dll", "ASRSessionBegin")(c.constData(), &err,
                                                                                      idBuffer.data());
                if (err == 0) {
                    open = true;
                } else {
                    // Interface 1.0 failed: 2.0 from now on, for good.
                    CloseAliyunEngine();
                    // The flag may change only after the logout above, because dll() picks the
                    // library by it. The login below then goes to the 2.0 library.
                    MMain::UseAli20 = true;
                    InitAliyunEngine();
                    config = MMain::AppPath() + "config-speechRecognizer.txt";
                    // A fresh buffer keeps anything the failed call wrote out of the new id.
                    idBuffer = QByteArray(20, '\0');
                }
            } else {
                config = MMain::AppPath() + "config-speechRecognizer.txt";
            }
            // Reached both when 2.0 was selected from the start and after the fallback from 1.0.
            if (!open) {
                err = 0;
                QByteArray c = plat::ToAnsi(config);
                ret = speechdll::Fn<ASRSessionBeginFn>("sorvik20.dll", "ASRSessionBegin")(c.constData(), &err,
                                                                                        idBuffer.data());
                if (err != 0) {
                    mASR::AsrLogAndTrace(u("启动阿里") + VersionWord() + u("会话失败，错误代码:") +
                                             QString::number(err) + "\r\n",
                                         true);
                    mASR::AsrSessionId = ret != 0 ? QString(20, QChar(0)) : fromBuffer(idBuffer);
                    return -1;
                }
            }
            mASR::AsrSessionId = fromBuffer(idBuffer);
            mASR::AsrLogAndTrace(u("启动阿里") + VersionWord() + u("语音会话成功, 会话id:") + mASR::AsrSessionId, false);
            // A new session must not inherit a pause from the previous one, which could end its
            // utterance at once.
            mASR::TrailingSilenceStart = 0;
            if (mASR::asrSilenceSkip && !silent) {
                // Set now because the zero blocks below open the utterance; the real chunk then
                // follows as a continuation.
                mASR::UtteranceActive = true;
                // Gives one to three blocks of zeros ahead of the speech: a random value of 0.2
                // gives 1.4 and so 1, 0.5 gives 2, and 0.8 gives 2.6 and so 3.
                int n = static_cast<int>(std::nearbyint(static_cast<double>(VBRandom::Rnd()) * 2 + 1));
                QByteArray zeros(writeLength, '\0');
                for (int i = 0; i < n; ++i) {
                    if (mASR::AsrSessionId.isEmpty()) return -1;
                    QString error;
                    int r = audioWrite(dll(), &zeros, writeLength, i == 0 ? kAudioFirst : kAudioContinue, error);
                    if (r != 0) {
                        logWriteFailure(r, error);
                        // ReadOffset has not moved yet, so the voiced chunk is not lost and can be
                        // read again.
                        return -1;
                    }
                    MMain::WaitMs(10);
                }
            }
        }
        // A block outside an utterance goes out as a first one. Within an utterance speech cancels
        // the pause, and the first silent block notes its start; later silent blocks leave that
        // tick alone so the pause keeps growing.
        int status = kAudioContinue;
        if (!mASR::UtteranceActive) {
            mASR::UtteranceActive = true;
            status = kAudioFirst;
        } else if (!silent) {
            mASR::TrailingSilenceStart = 0;
        } else if (mASR::TrailingSilenceStart == 0) {
            mASR::TrailingSilenceStart = MMain::GetTimeMs();
        }
        // The id is shared state that other methods clear, and a write needs one.
        if (mASR::AsrSessionId.isEmpty()) return -1;
        QString error;
        int r = audioWrite(dll(), &bytes, writeLength, status, error);
        // Moves by the source length, not writeLength, and before the result is checked, so a
        // block whose write failed is not sent a second time.
        mASR::ReadOffset += length;
        if (r != 0) {
            logWriteFailure(r, error);
            return -1;
        }
        // With aliMinWaitMs at 800 and a pause from tick 5000, a check at 5800 does not end the
        // utterance but one at 5801 does.
        if (mASR::TrailingSilenceStart != 0 && MMain::GetTimeMs() - mASR::TrailingSilenceStart > aliMinWaitMs) {
            QString endError;
            int e = audioWrite(dll(), nullptr, 0, kAudioLast, endError);
            // After a successful end mark the next block starts a new utterance in the same
            // session. After a failure the flag stays set, so the next silent block tries again.
            if (e == 0)
                mASR::UtteranceActive = false;  // the session stays open
            else
                logWriteFailure(e, endError);
        }
        // Logged once per session, after the first chunk has been written without error.
        if (!g_began) {
            mASR::AsrLog("BEGIN", mASR::AsrLogBegin);
            g_began = true;
        }
        return 0;
    }
    if (length == 0 && !mASR::AsrSessionId.isEmpty()) {
        // The end mark goes out only in automatic session mode, but the input is logged as ended
        // and -1 stops the caller in either mode.
        if (aliyunAutoSession) writeEnd();
        mASR::AsrLog("END", mASR::AsrLogEnd);
        return -1;
    }
    return 0;
}

// Finishes an utterance when its result has arrived: closes the session if that is wanted, then
// logs and stores the text.
void AliyunSessionDone(bool hasText, const QString& text) {
    // Copied first, because EndAliyunSession can clear the shared id before the log entry below
    // uses it.
    const QString id = mASR::AsrSessionId;
    if (aliyunAutoSession) {
        EndAliyunSession();
        MMain::ShowMessage(u("阿里语音") + VersionWord() + u("识别会话关闭成功"));
    } else {
        MMain::ShowMessage(u("阿里语音") + VersionWord() + u("识别会话成功,后台会话不关闭"));
    }
    // A result that comes before the pause that ends the utterance here
    // leaves the session in use: the next block goes into it as a first
    // one, which begins the next utterance at the recognizer.
    mASR::UtteranceActive = false;
    if (hasText) {
        mASR::AsrLog(text, mASR::AsrLogFinal);
        mASR::AsrLog(u("reco, 会话id:") + id + "," + mASR::SegmentPath, mASR::AsrLogSegment);
        if (mASR::asrSilenceSkip && mASR::saveSplitFineRecord) {
            // Closing the segment here ends it with its utterance. The text goes into the same
            // folder under the segment's base name, a dash and the engine number, which is 1 for
            // Aliyun.
            MFile::CloseFile(mASR::SegmentHandle);
            mASR::SegmentHandle = 0;
            QString txt = MFile::GetFolderPath(mASR::SegmentPath) + MFile::GetBaseName(mASR::SegmentPath) + '-' +
                          QString::number(MMain::AsrEngine) + ".txt";
            MFile::WriteTextFile(txt, text);
        }
    }
    if (mASR::TrailingSilenceStart != 0) mASR::AsrSessionId.clear();  // forgotten, not ended
}

// The caller must set final to false beforehand, since it is only ever set to true here. For 1.0,
// {"finish":1,"results":{"asr_out":{"result":"hi"}}} gives "hi" and final; for 2.0 the text is in
// payload.result and counts as final whenever the JSON is an object.
QString ParseAliyunResult(const QString& json, bool& final) {
    try {
        auto top = std::dynamic_pointer_cast<Dictionary>(JSON::ParseJson(json));
        if (!top) return QString();
        // A missing dictionary yields an empty value, so the nested lookups below need no null
        // check at each level.
        auto member = [](const std::shared_ptr<Dictionary>& d, const char* key) {
            return d ? d->Item(rt::Value(key)) : rt::Value();
        };
        if (MMain::UseAli20) {
            final = true;
            return member(member(top, "payload").As<Dictionary>(), "result").ToText();
        }
        rt::Value finish = member(top, "finish");
        if (!finish.IsEmpty() && finish.ToDouble() == 1) final = true;
        return member(member(member(top, "results").As<Dictionary>(), "asr_out").As<Dictionary>(), "result").ToText();
    } catch (const std::exception&) {
        return QString();  // a missing key or an odd value: nothing
    }
}

// Looks up the object when the message arrives instead of capturing it, so a destroyed object is
// not called.
plat::LRESULT AliyunWndProc(const plat::Msg& msg) {
    if (cAliyunASR* c = cAliyunASR::Registered()) return c->WinProc(msg);
    return 0;
}

namespace {
// The self test's recording is the setting aliyunSelfTestFile; without one
// (or when it names no file) the test says so and records nothing.
bool haveSelfTestRecording() {
    if (!SelfTestFile.isEmpty() && QFileInfo(SelfTestFile).isFile()) return true;
    MMain::ShowMessage(u("阿里语音自测未运行：没有测试录音，请配置设置aliyunSelfTestFile") +
                       (SelfTestFile.isEmpty() ? QString() : u("（找不到文件:") + SelfTestFile + u("）")));
    return false;
}
}  // namespace

// Sends the configured recording through the normal reading and writing path. It overwrites global
// switches and does not put them back.
void AliyunSelfTest() {
    MMain::SipMode = true;
    mPCM::SetDefaultPowerThresholds();
    mASR::saveFineRecord = aliyunAutoSession = mASR::removeNoise = mASR::asrSilenceSkip =
        mASR::saveSplitFineRecord = MMain::UseAli20 = true;
    aliWaitFinish = false;
    aliMinWaitMs = 800;
    mASR::Upsample16k = false;
    MMain::AsrEngine = mASR::AsrAliyun;
    try {
        mASR::InitRecognizers();
        if (haveSelfTestRecording()) {
            mASR::AsrSourceFile = SelfTestFile;
            mASR::OpenRecordHandle();
            for (;;) {
                std::int32_t r = 0;
                QString text;
                // Ends at the end of data, at a read error or when the write reports -1.
                if (!mASR::RecognizeNextChunk(r, text, AliyunWriteAudio) || r == -1) break;
                // A chunk holds 1600 samples, or 200 ms at 8 kHz, so audio is sent faster than
                // real time.
                MMain::WaitMs(50);
            }
            // Results arrive apart from the writes, so the last ones get time before the recording
            // is closed.
            MMain::WaitMs(2000);
            mPCM::WriteFrameStatsLog(MMain::AppPath() + MFile::GetBaseName(SelfTestFile) + "-noise.log");
        }
    } catch (const std::exception& e) {
        modTrace::Trace({"AliyunSelfTest", QString::number(speechdll::ErrorNumber(e)), QString::fromUtf8(e.what())});
    }
    try {
        // In a try block of its own, so it also runs after the test above has failed.
        mASR::CloseRecordHandle();
        mASR::ShutdownRecognizers();
    } catch (const std::exception&) {
    }
    MFile::CloseAllFiles();
}

// Clears variables without ending a session or logging out; CloseAliyunEngine has to do that
// first. MMain::UseAli20 keeps its value.
void ResetState() {
    LoggedIn = false;
    aliyunKeyID.clear();
    aliyunKeySecret.clear();
    aliWaitFinish = false;
    aliMinWaitMs = aliMaxWaitMs = 0;
    aliyunAutoSession = false;
    DefaultKeyID.clear();
    DefaultKeySecret.clear();
    DefaultKeyID20.clear();
    DefaultKeySecret20.clear();
    SelfTestFile.clear();
    g_began = g_ended = false;
    g_lastEnd = 0;
}

}  // namespace modAliyunASR

// ---- cAliyunASR ------------------------------------------------------------------------

namespace {
// Holds one object at a time; the latest Init replaces the one before.
cAliyunASR*& registered() {
    static cAliyunASR* instance = nullptr;
    return instance;
}
}  // namespace

cAliyunASR* cAliyunASR::Registered() { return registered(); }

cAliyunASR::cAliyunASR() { modTrace::Trace("cAliasr initialize"); }

cAliyunASR::~cAliyunASR() {
    modTrace::Trace("cAliasr Terminate");
    ShutDown();
    // A later object may have registered itself in the meantime, and its entry must stay.
    if (registered() == this) registered() = nullptr;
}

void cAliyunASR::Init(plat::HWND hwnd) {
    // Registered before the hook is installed, so that a message arriving right after it finds the
    // object.
    registered() = this;
    hook(hwnd);
    active_ = true;
}

void cAliyunASR::ShutDown() {
    // Allows an explicit shutdown followed by the one in the destructor without unhooking twice.
    if (!active_) return;
    active_ = false;
    unhook();
}

void cAliyunASR::hook(plat::HWND hwnd) {
    modTrace::Trace("HookAliasr");
    HookedHwnd = hwnd;
    // The returned value is kept for two uses: WinProc forwards foreign messages to the earlier
    // procedure, and unhook needs the token.
    previous_ = plat::InstallWndProc(hwnd, [](const plat::Msg& m) { return modAliyunASR::AliyunWndProc(m); });
}

void cAliyunASR::unhook() {
    modTrace::Trace("UnHookAliasr");
    if (previous_.token != 0) plat::RemoveWndProc(HookedHwnd, previous_.token);
    previous_ = {};
}

// Messages other than the recognizer's go on to the earlier procedure, or give 0 if there is none.
// The callbacks are optional and are checked before each call.
plat::LRESULT cAliyunASR::WinProc(const plat::Msg& msg) {
    if (msg.message != modAliyunASR::AsrEventMessage) return previous_.previous ? previous_.previous(msg) : 0;
    const modAliyunASR::AsrEvent e = modAliyunASR::DecodeAsrEvent(msg.record);
    const QString& text = e.text;
    const QString& id = e.id;
    switch (e.type) {
    case 0:
        modTrace::Trace({"asr result change", text});
        break;
    case 1:
        modTrace::Trace({"asr result", text, "id", id});
        // Session ids are read from a 20-byte buffer, which has room for 19 characters and a
        // closing NUL.
        if (OnResult) OnResult(text, id.left(19));
        break;
    case 2:
        modTrace::Trace({"asr err", text});
        if (OnError) OnError(text);
        break;
    case 3:
        modTrace::Trace({"asr closed", text});
        // The callback gets an empty string; the message's own text appears only in the trace.
        if (OnClosed) OnClosed(QString());
        break;
    default:
        modTrace::Trace({"Unknown Message", text});
        break;
    }
    return 0;
}
