/*
 * Recognizes speech through msc.dll and tandrel.dll, online as free text or offline against a
 * grammar. Each recognize call takes one chunk: it opens a session if none is open, writes the
 * audio, and at the end of the utterance polls for the remaining text. It returns 1 for a finished
 * utterance, -1 for a failed step and 0 otherwise. The session id, utterance flag, silence start
 * and read offset are shared through mASR, so clearing the id stops the steps that follow. Login
 * must come first, and the grammar must be built before an offline session, whose parameters name
 * it.
 */
#include "service/speech/mxunfei.h"

#include <QDir>
#include <QFileInfo>
#include <cmath>

#include "platform/core/codec.h"
#include "platform/core/winmsg.h"
#include "service/foundation/mfile.h"
#include "service/foundation/string_builder.h"
#include "service/foundation/value.h"
#include "service/foundation/vb_random.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/speech/masr.h"
#include "service/speech/speech_dll.h"

namespace MXunFei {

// Set after a successful login and cleared after a successful logout. While it is false the
// recognize calls return 0 without touching the audio.
bool LoggedIn = false;
QString xfyunAppId;
QString DefaultAppId;
// Length of trailing silence that ends an online utterance. The offline path does not read it.
std::int32_t xfyunEOSTimeoutMs = 0;
QString GrammarId;

namespace {

using MSPLoginFn = int(const char*, const char*, const char*);
using MSPLogoutFn = int();
using QISRAudioWriteFn = int(const char*, const void*, unsigned int, int, int*, int*);
using QISRSessionEndFn = int(const char*, const char*);
using XFSessionBeginFn = int(const char*, const char*, int*, char*);
using XFGetResultFn = int(const char*, int*, int, int*, char*);
using BuildGrammerFn = int(const char*, int, const char*, int, char*, int);

constexpr const char* kMsc = "msc.dll";
constexpr const char* kTandrel = "tandrel.dll";

// The % marks are plain text placeholders, replaced by onlineParams and offlineParams before a
// session begins; they are not printf formats.
const char* kOnline8k =
    "sub = iat, domain = iat,  language = zh_cn, vad_enable = 0, vad_eos = %eos, accent = mandarin, "
    "sample_rate = 8000, result_type = plain, asr_denoise = 1, result_encoding = gb2312";
const char* kOnline16k =
    "sub = iat, domain = iat, language = zh_cn, vad_enable = 0, vad_eos = %eos, accent = mandarin, "
    "sample_rate = 16000, result_type = plain, asr_denoise = 1, result_encoding = gb2312";
const char* kOffline =
    "sub = asr, domain = asr, asr_denoise = 1, vad_eos = %eos, engine_type = local, "
    "asr_res_path = fo|res/asr/common.jet, sample_rate = 16000, grm_build_path = %build_path, "
    "local_grammar = %s, result_type = plain, result_encoding = json";

constexpr int kAudioFirst = 1, kAudioContinue = 2, kAudioLast = 4;
constexpr int kEpBegun = 1, kEpEnded = 3;
// The callers start rec at 0, which equals kRecPiece, so a write that leaves rec alone counts as
// having a piece ready.
constexpr int kRecPiece = 0, kRecComplete = 5;
constexpr int kInvalidSession = 10108, kRelogin = 10212;

// The began flag and the collected text of a session; online and offline
// sessions keep their own.
struct SessionRecord {
    // openSession resets this flag but not the text, which finish empties once an utterance is
    // done.
    bool began = false;
    QString text;
};
SessionRecord g_online, g_offline;

QString g_buildPath;
std::shared_ptr<Dictionary> g_phraseMap;

// Empty for the online engine, so the same log and message texts serve both modes.
QString modeWord() { return MMain::AsrEngine == mASR::AsrXunfeiGrammar ? QString::fromUtf8("离线识别") : QString(); }
QString u(const char* s) { return QString::fromUtf8(s); }
QString stars(const QString& s) { return QString(s.size(), '*'); }

// The id as it comes back from a library buffer: up to the first NUL.
QString fromBuffer(const QByteArray& buffer) {
    int nul = buffer.indexOf('\0');
    return plat::FromAnsi(nul < 0 ? buffer : buffer.left(nul));
}

// An AppId goes into the login's parameter text: only letters, digits, "_"
// and "-" are kept, so a configured value cannot add parameters of its own.
QString safeAppId(const QString& id) {
    // For example "ab12, x=1" becomes "ab12x1": without the comma and the equals sign it stays one
    // value.
    QString out;
    for (QChar c : id)
        if (c.isLetterOrNumber() || c == '_' || c == '-') out += c;
    return out;
}

int mspLogin(const QString& appId) {
    QByteArray params = plat::ToAnsi("appid = " + appId + ", work_dir = .");
    return speechdll::Fn<MSPLoginFn>(kMsc, "MSPLogin")("", "", params.constData());
}

// A null pointer with zero bytes is the closing write. Otherwise data must hold at least `bytes`
// bytes, as the library reads that many. The library reports speech state through ep and result
// state through rec, and the callers base their next step on both.
int audioWrite(const QByteArray* data, int bytes, int status, int& ep, int& rec) {
    QByteArray id = plat::ToAnsi(mASR::AsrSessionId);
    return speechdll::Fn<QISRAudioWriteFn>(kMsc, "QISRAudioWrite")(id.constData(), data ? data->constData() : nullptr,
                                                                   static_cast<unsigned int>(bytes), status, &ep, &rec);
}

// One result piece; false on an error, which is logged.
bool fetchPiece(int& rec, QString& piece) {
    QByteArray id = plat::ToAnsi(mASR::AsrSessionId);
    QByteArray buffer(100, '\0');
    int err = 0;
    // The call also updates rec, which is how the polling loops learn that the result is complete.
    speechdll::Fn<XFGetResultFn>(kTandrel, "XFGetResult")(id.constData(), &rec, 0, &err, buffer.data());
    if (err != 0) {
        mASR::AsrLogAndTrace(u("讯飞") + modeWord() + u("识别结果获取失败，错误代码:") + QString::number(err), true);
        return false;
    }
    piece = MFile::StripNulls(fromBuffer(buffer));
    return true;
}

void logWriteFailure(int code) {
    // The library no longer knows this session, so the id is dropped at once and the finish that
    // follows has nothing left to end.
    if (code == kInvalidSession) mASR::AsrSessionId.clear();
    mASR::AsrLogAndTrace(u("讯飞") + modeWord() + u("语音流写入失败，错误代码:") + QString::number(code), true);
}

// Opens a session; false when it failed (logged; the id buffer, all NULs,
// then stands as the session id so that finishing ends it).
bool beginSession(const QString& params) {
    // Starting at -1 means that a call which never writes the code counts as a failure.
    int err = -1;
    QByteArray idBuffer(50, '\0');
    QByteArray p = plat::ToAnsi(params);
    speechdll::Fn<XFSessionBeginFn>(kTandrel, "XFSessionBegin")("", p.constData(), &err, idBuffer.data());
    if (err != 0) {
        mASR::AsrLogAndTrace(u("启动讯飞") + modeWord() + u("会话失败，错误代码:") + QString::number(err) + "\r\n", true);
        mASR::AsrSessionId = QString(50, QChar(0));
        return false;
    }
    mASR::AsrSessionId = fromBuffer(idBuffer);
    mASR::AsrLogAndTrace(u("启动讯飞") + modeWord() + u("会话成功, 会话id:") + mASR::AsrSessionId, false);
    // Without this, silence timed in the previous session could end the new one at its first
    // silent chunk.
    mASR::TrailingSilenceStart = 0;
    return true;
}

// Silence written ahead of the first speech of a session. 0, or the failed
// write's code; sets `stopped` when the session went away meanwhile.
int prime(int writeLength, bool& stopped) {
    // The first block of zeros goes out as the start of the utterance, so the flag is set here and
    // the real chunk after it is written as a continuation.
    mASR::UtteranceActive = true;
    // Rnd lies from 0 up to but not including 1, so the rounded part is 1 to 4 and n is 3 to 6.
    // Halves round to even: 0.5 gives 2.5, then 2, then n = 4.
    int n = 2 + static_cast<int>(std::nearbyint(static_cast<double>(VBRandom::Rnd()) * 3 + 1));
    QByteArray zeros(writeLength, '\0');
    for (int i = 0; i < n; ++i) {
        if (mASR::AsrSessionId.isEmpty()) {
            stopped = true;
            return 0;
        }
        int ep = 0, rec = 0;
        int r = audioWrite(&zeros, writeLength, i == 0 ? kAudioFirst : kAudioContinue, ep, rec);
        if (r != 0) return r;
        MMain::WaitMs(10);
    }
    if (mASR::AsrSessionId.isEmpty()) stopped = true;
    return 0;
}

// Opening the session at a chunk when none is open. Skip: silence ahead of
// any speech, counted as read; Failed: the session did not begin, or went
// away or failed (its code in `lastWrite`, logged) while being primed.
enum class Opening { Open, Skip, Failed };
Opening openSession(SessionRecord& s, bool silent, std::int32_t length, int writeLength, QString (*params)(),
                    int& lastWrite) {
    if (!mASR::AsrSessionId.isEmpty()) return Opening::Open;
    if (mASR::asrSilenceSkip && silent) {
        // The offset advances by the length before upsampling, because it tracks the source audio
        // and not what the library receives.
        mASR::ReadOffset += length;
        return Opening::Skip;
    }
    s.began = false;
    // params is passed as a function so that the text is built only when a session really opens,
    // from the settings of that moment.
    if (!beginSession(params())) return Opening::Failed;
    if (mASR::asrSilenceSkip && !silent) {
        bool stopped = false;
        int r = prime(writeLength, stopped);
        if (r != 0) {
            lastWrite = r;
            logWriteFailure(r);
            return Opening::Failed;
        }
        if (stopped) return Opening::Failed;
    }
    return Opening::Open;
}

// The write status of a chunk: the first one of an utterance starts it.
int chunkStatus() {
    // Asking also marks the utterance as active, so this may be called just once per chunk; a
    // second call would answer "continue" for a first chunk.
    if (mASR::UtteranceActive) return kAudioContinue;
    mASR::UtteranceActive = true;
    return kAudioFirst;
}

// Writes a chunk to the open session and counts it as read; false when the
// session went away, or the write failed (its code in `lastWrite`, logged).
bool writeChunk(const QByteArray& bytes, int writeLength, std::int32_t length, int status, int& ep, int& rec,
                int& lastWrite) {
    if (mASR::AsrSessionId.isEmpty()) return false;
    lastWrite = audioWrite(&bytes, writeLength, status, ep, rec);
    // Counted before the result is checked, so a chunk whose write failed is not read and sent
    // again.
    mASR::ReadOffset += length;
    if (lastWrite != 0) {
        logWriteFailure(lastWrite);
        return false;
    }
    return true;
}

// The partial result the engine has ready, logged and added to the session's
// text; false when fetching it failed.
bool collectPiece(SessionRecord& s, int& rec) {
    // Any other state means there is nothing to fetch yet, which is not an error. A fetch may
    // change rec, and the caller goes on with the new value.
    if (rec != kRecPiece) return true;
    QString piece;
    if (!fetchPiece(rec, piece)) return false;
    if (!piece.isEmpty()) {
        mASR::AsrLog(piece, mASR::AsrLogPartial);
        s.text += piece;
    }
    return true;
}

// The engine's first sign of speech in the session, logged once.
void noteBegin(SessionRecord& s, int ep) {
    if (ep != kEpBegun || s.began) return;
    mASR::AsrLog("BEGIN", mASR::AsrLogBegin);
    s.began = true;
}

// The last write of an utterance once no chunk is left to write; false when
// there is nothing to end or the write failed (logged: the session stays open
// and the next chunk's write decides).
bool endAudio(std::int32_t length, int& ep, int& rec, int& lastWrite) {
    // A length of zero means that no audio is left. Callers also set it to zero themselves when
    // they decide that the utterance is over.
    if (length != 0 || mASR::AsrSessionId.isEmpty()) return false;
    lastWrite = audioWrite(nullptr, 0, kAudioLast, ep, rec);
    if (lastWrite != 0) {
        logWriteFailure(lastWrite);
        return false;
    }
    mASR::AsrLog("END", mASR::AsrLogEnd);
    return true;
}

// One poll for the rest of the result after the last write: the piece the
// engine has is added to the session's text, then the poll interval passes;
// false when fetching failed.
bool pollPiece(SessionRecord& s, int& rec) {
    QString piece;
    if (!fetchPiece(rec, piece)) return false;
    s.text += piece;
    MMain::WaitMs(100);
    return true;
}

QString onlineParams() {
    QString params = QString::fromLatin1(mASR::Upsample16k ? kOnline16k : kOnline8k);
    // The engine is given a long end-of-speech time of 10000, while the end of an online utterance
    // is decided in XunFeiRecognize by xfyunEOSTimeoutMs.
    return params.replace("%eos", "10000");
}

QString offlineParams() {
    QString params = QString::fromLatin1(kOffline);
    params.replace("%eos", "300");
    // The path must be the one BuildGrammarFile used, since the session looks for the built
    // grammar there; both take it from GrammarBuildPath.
    params.replace("%build_path", GrammarBuildPath());
    return params.replace("%s", GrammarId);
}

// Finishing an utterance or a failed step; errors are ignored here.
std::int32_t finish(SessionRecord& s, bool done, int lastWrite, QString& text) {
    try {
        mASR::UtteranceActive = false;
        // The session is ended before anything else, on success and on failure alike, so the next
        // chunk opens a fresh one.
        EndXunFeiSession();
        // This code asks for a new login, and it takes precedence over `done`. Returning 0 lets
        // the caller carry on with the next chunk. If the logout fails, LoggedIn stays true and
        // InitXunFei returns at once.
        if (lastWrite == kRelogin) {
            EndXunFei();
            InitXunFei();
            return 0;
        }
        if (!done) return -1;
        // The log gets the collected text as the engine gave it, while the file below gets `text`,
        // which for the offline engine is the mapped result.
        mASR::AsrLog(s.text, mASR::AsrLogFinal);
        s.text.clear();
        if (mASR::asrSilenceSkip && mASR::saveSplitFineRecord) {
            mASR::AsrLog("reco:" + mASR::SegmentPath, mASR::AsrLogSegment);
            // The segment recording is closed and its handle zeroed before the text is written
            // next to it under the same base name.
            MFile::CloseFile(mASR::SegmentHandle);
            mASR::SegmentHandle = 0;
            QString txt = MFile::GetFolderPath(mASR::SegmentPath) + MFile::GetBaseName(mASR::SegmentPath) + ".txt";
            MFile::WriteTextFile(txt, text);
        }
    } catch (const std::exception&) {
    }
    // Reached after a caught exception too, so trouble with saving the segment does not turn a
    // recognized utterance into a failure.
    return done ? 1 : -1;
}

}  // namespace

void SetAppId(const QString& appId) { xfyunAppId = appId; }
void SetDefaultAppId(const QString& appId) { DefaultAppId = appId; }
void SetEosTimeoutMs(std::int32_t ms) { xfyunEOSTimeoutMs = ms; }

void InitXunFei() {
    if (LoggedIn) return;
    QString appId = safeAppId(xfyunAppId.trimmed().isEmpty() ? DefaultAppId : xfyunAppId);
    if (appId.isEmpty()) {
        // No AppId configured and none built in: say which setting is missing.
        MMain::ShowMessage(u("讯飞语音引擎未登录：没有AppId，请配置设置xfyunAppId（或在构建时给出VOSTREL_XFYUN_APP_ID）"));
        return;
    }
    int r = mspLogin(appId);
    // On -1 the library is logged out and the login is tried once more after a pause; a second
    // failure is reported like any other code.
    if (r == -1) {
        EndXunFeiSession();
        speechdll::Fn<MSPLogoutFn>(kMsc, "MSPLogout")();
        MMain::WaitMs(100);
        r = mspLogin(appId);
    }
    if (r != 0) {
        MMain::ShowMessage(u("初始化讯飞语音引擎错误。错误代码:") + QString::number(r));
        return;
    }
    // The AppId is shown as asterisks, one per character, so the message gives away its length but
    // not its value.
    MMain::ShowMessage(u("初始化讯飞语音引擎成功, appid=") + stars(appId));
    LoggedIn = true;
}

void EndXunFei() {
    if (!LoggedIn) return;
    // The session has to end while the login still stands. If the logout then fails, LoggedIn
    // stays true and a later call can try again.
    EndXunFeiSession();
    int r = speechdll::Fn<MSPLogoutFn>(kMsc, "MSPLogout")();
    if (r != 0) {
        MMain::ShowMessage(u("结束讯飞") + modeWord() + u("语音引擎失败，错误代码:") + QString::number(r));
        return;
    }
    MMain::ShowMessage(u("结束讯飞") + modeWord() + u("语音引擎成功"));
    LoggedIn = false;
}

void EndXunFeiSession() {
    if (mASR::AsrSessionId.isEmpty()) return;
    QByteArray id = plat::ToAnsi(mASR::AsrSessionId);
    int r = 0;
    try {
        r = speechdll::Fn<QISRSessionEndFn>(kMsc, "QISRSessionEnd")(id.constData(), nullptr);
    } catch (...) {
        // The id is cleared before the exception travels on; otherwise later chunks would be
        // written to a session that could not be ended.
        mASR::AsrSessionId.clear();
        mASR::UtteranceActive = false;
        throw;
    }
    // An unknown session is as good as ended, so that code is reported as success.
    if (r != 0 && r != kInvalidSession)
        MMain::ShowMessage(u("结束讯飞") + modeWord() + u("语音识别会话失败，错误代码:") + QString::number(r));
    else
        MMain::ShowMessage(u("结束讯飞") + modeWord() + u("语音识别会话成功"));
    mASR::AsrSessionId.clear();
    mASR::UtteranceActive = false;
}

std::int32_t XunFeiRecognize(bool silent, std::int32_t length, const QByteArray& bytes, std::int32_t unused,
                             QString& text) {
    if (MMain::AsrEngine == mASR::AsrXunfeiGrammar) return XunFeiRecognizeLocal(silent, length, bytes, unused, text);
    if (!LoggedIn) return 0;
    SessionRecord& s = g_online;
    // `length` counts source bytes and doubles after upsampling: 3200 become 6400. `bytes` must
    // already hold the doubled amount.
    const int writeLength = mASR::Upsample16k ? length * 2 : length;
    int lastWrite = 0;
    int ep = 0, rec = 0;
    if (length >= 1) {
        switch (openSession(s, silent, length, writeLength, onlineParams, lastWrite)) {
        case Opening::Skip: return 0;
        case Opening::Failed: return finish(s, false, lastWrite, text);
        case Opening::Open: break;
        }
        int status = chunkStatus();
        if (status == kAudioContinue) {
            // Trailing silence is timed from its first chunk; speech ends it.
            if (!silent) mASR::TrailingSilenceStart = 0;
            else if (mASR::TrailingSilenceStart == 0) mASR::TrailingSilenceStart = MMain::GetTimeMs();
        }
        if (!writeChunk(bytes, writeLength, length, status, ep, rec, lastWrite)) return finish(s, false, lastWrite, text);
        // The silence must last longer than the limit: with 800 ms and a start at 5000, a chunk at
        // 5800 goes on and one at 5801 ends the utterance. A start of 0 means that no silence is
        // being timed.
        bool timedOut = mASR::TrailingSilenceStart != 0 &&
                        MMain::GetTimeMs() - mASR::TrailingSilenceStart > xfyunEOSTimeoutMs;
        if (!timedOut) {
            // Pieces are fetched during trailing silence only; while speech goes on, the chunk is
            // written and nothing more.
            if (mASR::TrailingSilenceStart != 0) {
                if (!collectPiece(s, rec)) return finish(s, false, lastWrite, text);
                noteBegin(s, ep);
            }
            return 0;
        }
        length = 0;
    }
    // End of the utterance.
    if (!endAudio(length, ep, rec, lastWrite)) return 0;
    int polls = 0;
    while (rec != kRecComplete) {
        plat::DoEvents();
        ++polls;
        // Halfway through the wait the closing write is repeated. Its states go into separate
        // variables, and its exceptions are swallowed, so the loop's own rec is not disturbed.
        if (polls == 10) {
            int ep2 = 0, rec2 = 0;
            try {
                audioWrite(nullptr, 0, kAudioLast, ep2, rec2);
            } catch (const std::exception&) {
            }
        }
        // Gives up on the 20th round, after at most 19 fetches with their 100 ms pauses. Text that
        // still contains "[{" is discarded, other text is kept as the result.
        if (polls == 20) {
            if (s.text.contains("[{")) s.text.clear();
            break;
        }
        // A failed fetch stops the waiting, but the utterance still counts as finished with the
        // text gathered so far.
        if (!pollPiece(s, rec)) break;
    }
    // Copied before finish, which empties the session's text.
    text = s.text;
    mASR::AsrLog("FINISH_" + QString::number(polls) + "x100", mASR::AsrLogFinish);
    return finish(s, true, lastWrite, text);
}

std::int32_t XunFeiRecognizeLocal(bool silent, std::int32_t length, const QByteArray& bytes, std::int32_t unused,
                                  QString& text) {
    (void)unused;
    if (!LoggedIn) return 0;
    SessionRecord& s = g_offline;
    const int writeLength = mASR::Upsample16k ? length * 2 : length;
    int lastWrite = 0;
    int ep = 0, rec = 0;
    if (length >= 1) {
        switch (openSession(s, silent, length, writeLength, offlineParams, lastWrite)) {
        case Opening::Skip: return 0;
        case Opening::Failed: return finish(s, false, lastWrite, text);
        case Opening::Open: break;
        }
        int status = chunkStatus();
        if (status != kAudioFirst && silent) mASR::TrailingSilenceStart = MMain::GetTimeMs();
        if (!writeChunk(bytes, writeLength, length, status, ep, rec, lastWrite)) return finish(s, false, lastWrite, text);
        // Unlike the online path, speech signs and pieces are checked after each chunk, silent or
        // not.
        noteBegin(s, ep);
        if (!collectPiece(s, rec)) return finish(s, false, lastWrite, text);
        // The utterance goes on while the text has at most four characters and the engine has not
        // reported the end of speech. A fifth character is enough to close it without waiting for
        // silence.
        if (s.text.size() <= 4 && ep != kEpEnded) return 0;
        length = 0;
    }
    if (!endAudio(length, ep, rec, lastWrite)) return 0;
    int polls = 0;
    // Bounded like the online poll, so an engine that never completes
    // cannot hold the recognition here.
    while (rec != kRecComplete && polls < 20) {
        plat::DoEvents();
        ++polls;
        if (!pollPiece(s, rec)) break;
    }
    text = MapGrammarResult(s.text);
    mASR::AsrLog("FINISH_" + QString::number(polls) + "x100", mASR::AsrLogFinish);
    return finish(s, true, lastWrite, text);
}

QString RecognizeRecordedAudio(bool unused) {
    (void)unused;
    // Feeds chunks until one yields text. A finished utterance with empty text does not stop the
    // loop; running out of chunks or a result of -1 does, and then the answer is empty.
    for (;;) {
        std::int32_t r = 0;
        QString text;
        if (!mASR::RecognizeNextChunk(r, text) || r == -1) break;
        if (r == 1 && !text.isEmpty()) return text;
        MMain::WaitMs(1);
    }
    return QString();
}

QString GrammarBuildPath() {
    // The first call removes the grammar folder an earlier run left for this instance number;
    // later calls return the stored path, so a grammar built since then is not deleted. The
    // returned path is relative and lacks the msc/ prefix of the folder on disk.
    if (g_buildPath.isEmpty()) {
        QString n = QString::number(MMain::InstanceNo);
        g_buildPath = "res/asr/GrmBuilld_" + n;
        QString folder = MMain::AppPath() + "msc/res/asr/GrmBuilld_" + n;
        if (MFile::IsFolder(folder)) MFile::DeleteFolderTree(folder);
    }
    return g_buildPath;
}

void DeleteMscLogs() {
    QString folder = MMain::AppPath() + "msc/";
    if (!MFile::IsFolder(folder)) return;
    // The names are listed before any file is deleted. The suffix test is case-sensitive, so
    // "a.LOG" stays.
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : names) {
        if (!name.endsWith(".log", Qt::CaseSensitive)) continue;
        QString path = folder + name;
        MFile::KillFile(path);
        modTrace::Trace("Delete msc log file:" + path);
    }
}

// ---- dial-result grammar ---------------------------------------------------------

const std::vector<std::pair<QString, QString>>& DialResultTable() {
    // The first phrase of each row becomes the grammar rule, while all of them serve to map a
    // result back to its label. The labels must match the rule names written out in
    // CallStateGrammarText.
    static const std::vector<std::pair<QString, QString>> table = {
        {"busy", u("您拨打的电话正在通话中|--|您拨打的用户正在通话中|--|正在通话中")},
        {"empty", u("您拨打的号码是空号|--|号码是空号")},
        {"shutdown", u("您拨打的电话已关机|--|您拨打的用户已关机")},
        {"needzero", u("请在外地手机号码前加0|--|手机号码前加0")},
        {"noneedzero", u("请直接拨打对方手机号码无需加0|--|无需加0")},
        {"overdue", u("您的电话已欠费请您续交话费")},
        {"suspended", u("您的手机号码已暂停服务|--|您的电话已停机")},
    };
    return table;
}

QString CallStateGrammarText() {
    cStringBuilder sb;
    sb.Append("#BNF+IAT 1.0;\r\n");
    sb.Append("!grammar call3;\r\n");
    sb.Append("\r\n");
    sb.Append("!start <callstart>;\r\n");
    // This list is written by hand: a row added to the table also needs its label here, or its
    // rule is never reached from the start rule.
    sb.Append("<callstart>:<busy>|<empty>|<shutdown>|<needzero>|<noneedzero>|<overdue>|<suspended>;");
    for (const auto& [label, phrases] : DialResultTable())
        sb.Append("\r\n<" + label + ">:" + phrases.split("|--|").first() + ";");
    return sb.Tostring();
}

std::shared_ptr<Dictionary> PhraseMap() { return g_phraseMap; }

bool BuildCallStateGrammar(std::int32_t unused) {
    (void)unused;
    if (g_phraseMap) return true;
    DeleteMscLogs();
    g_phraseMap = std::make_shared<Dictionary>();
    // Each variant becomes a key of its own, so the three "busy" phrases all lead to the same
    // label.
    for (const auto& [label, phrases] : DialResultTable())
        for (const QString& phrase : phrases.split("|--|")) g_phraseMap->Add(rt::Value(phrase), rt::Value(label));
    if (BuildGrammarFile(CallStateGrammarText())) {
        MMain::ShowMessage(u("讯飞离线语法构建成功！语法ID:") + GrammarId);
        return true;
    }
    MMain::ShowMessage(u("讯飞离线语法构建失败"));
    return false;
}

bool BuildGrammarFile(const QString& grammarText) {
    QByteArray idBuffer(32, ' ');
    QByteArray text = plat::ToAnsi(grammarText);
    QByteArray path = plat::ToAnsi(GrammarBuildPath());
    int r = speechdll::Fn<BuildGrammerFn>(kTandrel, "BuildGrammer")(
        text.constData(), static_cast<int>(text.size()), path.constData(), static_cast<int>(path.size()),
        idBuffer.data(), 0);
    // The buffer was filled with spaces, so whatever the library did not overwrite is trimmed away
    // along with the NULs. The id is stored before the result code is looked at, so a failed build
    // replaces the old one too.
    QString id = plat::FromAnsi(idBuffer);
    id.remove(QChar(0));
    GrammarId = id.trimmed();
    if (r != 0) MMain::ShowMessage(u("讯飞离线语法构建失败，错误代码:") + QString::number(r));
    return r == 0;
}

// Reads space-separated name=value pairs from left to right and stops at the first input.
// "confidence=42 input=正在通话中" gives the phrase; with confidence=5 the result is empty. A
// confidence that comes after the input is not looked at.
QString ExtractGrammarInput(const QString& text) {
    for (const QString& part : text.split(' ')) {
        if (part.isEmpty()) continue;
        QStringList kv = part.split('=');
        const QString& name = kv[0];
        QString value = kv.value(1);
        if (name == "confidence") {
            // The run-time's whole-number conversion: error 13 for no number.
            if (rt::Value(value).ToLong() < 8) return QString();
        } else if (name == "input") {
            return value;
        }
    }
    return QString();
}

// A phrase needs only to occur within the input: "您拨打的用户正在通话中" gives "da:busy". The first matching
// key by index wins. Input without a match is returned without a prefix, and a rejected one is
// empty.
QString MapGrammarResult(const QString& text) {
    if (text.isEmpty()) return text;
    QString input = ExtractGrammarInput(text);
    if (g_phraseMap) {
        for (std::int32_t i = 0; i < g_phraseMap->Count(); ++i)
            if (input.contains(g_phraseMap->KeyAt(i).ToText())) return "da:" + g_phraseMap->ItemAt(i).ToText();
    }
    return input;
}

// Clears this module's variables without calling the libraries: an open login or session is not
// ended, and the session id in mASR is left as it is.
void ResetState() {
    LoggedIn = false;
    xfyunAppId.clear();
    DefaultAppId.clear();
    xfyunEOSTimeoutMs = 0;
    GrammarId.clear();
    g_online = {};
    g_offline = {};
    g_buildPath.clear();
    g_phraseMap.reset();
}

}  // namespace MXunFei
