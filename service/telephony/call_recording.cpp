// Recording of connected calls: the record folder's file and folder names,
// starting and stopping the call, query and whole-call recordings on the
// voice box and on the SIP phone, and the notifications they send.
#include <QComboBox>
#include <QFile>
#include <QLabel>

#include "platform/core/local_time.h"
#include "platform/wavfile/wav_file.h"
#include "service/client_server/client_texts.h"
#include "service/foundation/mfile.h"
#include "service/foundation/unix_time.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/qnv_sdk.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
QString Flag(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

// The length of the buffer the box writes a recording's final name into.
constexpr std::int32_t kNameBuffer = 260;

QString two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// The moment as "yyyy-mm-dd-hh-nn-ss".
QString Stamp(const plat::LocalTime& t) {
    return QStringLiteral("%1").arg(t.year, 4, 10, QLatin1Char('0')) + '-' + two(t.month) + '-' + two(t.day) + '-' +
           two(t.hour) + '-' + two(t.minute) + '-' + two(t.second);
}

std::int64_t Seconds(const plat::LocalTime& start, const plat::LocalTime& end) {
    return ClientText::Duration(start, end);
}
}  // namespace

// Null for a channel outside 0 to kChannelCount - 1, so callers test the pointer before they use a
// record handle.
FServer::ChannelRecord* FServer::CurrentChannel() {
    if (mChannel < 0 || mChannel >= kChannelCount) {
        modTrace::Trace("voice-box channel out of range: " + QString::number(mChannel));
        return nullptr;
    }
    return &mChannels[mChannel];
}

// ---- names ---------------------------------------------------------------------------------

namespace {
// stamp ["_" N "_"] direction number: what every name of a call holds.
QString CallStem(const QString& outgoing, const QString& incoming) {
    // With InstanceNo 2 and the outgoing number 123 the stem is the stamp followed by "_2_-1-123";
    // without an instance number an incoming 456 gives "-0-456" after the stamp. An outgoing
    // number wins when both are set. The stamp counts whole seconds, so two stems made for one
    // number within the same second are equal.
    QString stem = Stamp(plat::Now());
    if (MMain::InstanceNo > 0) stem += '_' + QString::number(MMain::InstanceNo) + '_';
    if (!outgoing.isEmpty())
        stem += QStringLiteral("-1-") + outgoing;
    else
        stem += QStringLiteral("-0-") + incoming;
    return stem;
}

void EnsureFolder(const QString& folder) {
    if (!MFile::IsFolder(folder)) MFile::CreatePrivateFolderTree(folder);
}
}  // namespace

QString FServer::MakeRecordFileName() {
    EnsureFolder(mRecordFolder);
    return mRecordFolder + CallStem(mOutgoingNumber, mIncomingNumber) + QStringLiteral(".wav");
}

// Must run before MakeQueryFileName, which just appends to mConversationFolder; DoConversation
// calls it in AI mode ahead of DoCallRecord. The trailing slash is part of the stored path, so
// that a file name can follow it directly.
void FServer::MakeConversationFolder() {
    EnsureFolder(mRecordFolder);
    EnsureFolder(mRecordFolder + QStringLiteral("conversatons/"));
    mConversationFolder =
        mRecordFolder + QStringLiteral("conversatons/") + CallStem(mOutgoingNumber, mIncomingNumber) + '/';
    EnsureFolder(mConversationFolder);
}

QString FServer::MakeQueryFileName() {
    return mConversationFolder + QString::number(MMain::GetTimeMs()) + QStringLiteral("-query.wav");
}

QString FServer::MakeDarRecordFileName() {
    const QString folder = mRecordFolder + QStringLiteral("unknown-dar-record/");
    EnsureFolder(folder);
    return folder + CallStem(mOutgoingNumber, mIncomingNumber) + QStringLiteral(".pcm");
}

// ---- the call recording ------------------------------------------------------------------------

void FServer::DoDialRecord() { MMain::LogDebug("Leave DoDialRecord"); }

void FServer::DoStopDialRecord() {
    MMain::LogDebug("Enter DoStopDialRecord");
    MMain::LogDebug("Leave DoStopDialRecord");
}

// Starts the recording of a connected call: it picks the file names, starts the recorder of the
// device in use and then tells the client. It needs mInConversation to be set and refuses while
// mRecording is. A non-zero mAllRecFileHandle means that a whole-call recording is already
// running, and its name and recorder are then left alone.
void FServer::DoCallRecord() {
    // 1.
    MMain::LogDebug("Enter DoCallRecord, mState=" + QString::number(mState));
    if (!mInConversation) {
        MMain::LogDebug("Leave DoCallRecord, not in conversation, mState=" + QString::number(mState));
        return;
    }
    if (mRecording) {
        MMain::LogDebug("Leave DoCallRecord, is recording, mRecording=" + Flag(mRecording));
        return;
    }
    // 2.
    DoStopDialRecord();
    // 3.
    const bool ai = MMain::OptAi && (MMain::DeviceKind == 1 || MMain::DeviceKind == 4);
    // In AI mode the call has two files: a query file in the conversation folder and a whole-call
    // file in the record folder. The whole-call name is renewed just when no such recording runs,
    // so a second query gets a new query file while the whole call goes on under its first name.
    if (ai) {
        mRecordFileName = MakeQueryFileName();
        if (mAllRecFileHandle == 0) mAllRecFileName = MakeRecordFileName();
    } else {
        mRecordFileName = MakeRecordFileName();
    }
    // 4.
    mRecordStartTime = mAllRecStartTime = plat::Now();
    mRecWriteFailed = false;
    // A write failure earlier in a whole-call file that is still being written must be kept:
    // DoStopCallAllRecord reads the flag to decide whether the end time has to come from the file.
    if (mAllRecFileHandle == 0) mAllRecWriteFailed = false;
    // 5. A recorder the soft-phone does not start leaves no handle and no
    // recording.
    bool started = true;
    if (MMain::DeviceKind == 4 && MMain::SipMode && mAllRecFileHandle == 0) {
        if (MMain::OptAi) {
            if (StartSipRecording(true, mAllRecFileName)) {
                // The soft-phone's start returns a result and no handle, so 1 merely marks the
                // whole-call recording as running.
                mAllRecFileHandle = 1;
                showMsg(U("pjsip全会话录音文件名:") + mAllRecFileName, true);
            }
            started = StartSipRecording(false, mRecordFileName);
            if (started) showMsg(U("pjsip录音文件名:") + mRecordFileName, true);
        } else {
            mAllRecFileName = mRecordFileName;  // both directions into the call file
            started = StartSipRecording(true, mAllRecFileName);
            if (started) {
                mAllRecFileHandle = 1;
                showMsg(U("pjsip全会话录音文件名:") + mAllRecFileName, true);
            }
        }
    }
    // 6. So does a start the box refuses.
    if (MMain::DeviceKind == 1) {
        if (ChannelRecord* ch = CurrentChannel()) {
            // Operation 9 is the one the stop procedures use to end a recording. It goes out first
            // because the handle in the channel record is overwritten below, after which an older
            // recording could no longer be ended through it.
            QnvSdk::QNV_RecordFile(mChannel, 9, ch->RecordHandle, 0, QString());
            if (MMain::OptAi && mAllRecFileHandle == 0) {
                mAllRecFileHandle = StartBoxRecording(2, mAllRecFileName);
                if (mAllRecFileHandle != 0) showMsg(U("开始全会话录音:") + mAllRecFileName, true);
            }
            // StartBoxRecording turns a refusal into 0, so a failed start leaves the channel
            // without a handle and the stop procedure finds nothing to close.
            ch->RecordHandle = StartBoxRecording(3, mRecordFileName);
            started = ch->RecordHandle > 0;
            if (started && MMain::OptAi)
                QnvSdk::QNV_RecordFile(mChannel, 6, ch->RecordHandle, mFileRecordVolumn, QStringLiteral("0"));
        }
    }
    // 7. The client hears only of a recording that runs.
    mRecording = started;
    // A copy, because DoHangup can clear the call's numbers before DoSetReady ends the recordings;
    // the reports sent then still name the other party. It is set before NotifyStartRecord, which
    // uses it too.
    mRecordNumber = CurrentNumber();
    if (started) {
        NotifyStartRecord();
        showMsg(U("开始文件录音: ") + mRecordFileName, true);
    }
    MMain::LogDebug("Leave DoCallRecord, mRecording=" + Flag(mRecording));
}

// Positive results are handles. Zero and negative results are traced and both come back as 0, so
// callers need to test for just one failure value.
std::int32_t FServer::StartBoxRecording(std::int32_t mode, const QString& file) {
    const std::int32_t handle = QnvSdk::QNV_RecordFile(mChannel, 1, 5, mode, file);
    if (handle > 0) return handle;
    modTrace::Trace("record error! the box did not start recording, result " + QString::number(handle) + ":" + file);
    return 0;
}

// Here 0 from the library is success, unlike the box, where success is a positive handle. Without
// a soft-phone object the answer is false and nothing is traced.
bool FServer::StartSipRecording(bool allParty, const QString& file) {
    if (!mPjSip) return false;
    const std::int32_t result = allParty ? mPjSip->StartAllRecord(file) : mPjSip->StartRecord(file);
    if (result == 0) return true;
    modTrace::Trace("record error! the soft-phone did not start recording, result " + QString::number(result) + ":" +
                    file);
    // A recorder made but not linked to the call goes again (none: nothing happens).
    if (allParty)
        mPjSip->StopAllRecord();
    else
        mPjSip->StopRecord();
    return false;
}

// Ends the call or query recording and leaves a separate whole-call recording running. The end
// time is settled first, from the clock or from what the file holds, then the duration is taken
// from it and the client is told. isSpeechTimeout selects the message: the time-out report in
// place of the finished-recording report. Without a running recording, or without a file name,
// nothing is done and nothing is sent.
void FServer::DoStopCallRecord(bool isSpeechTimeout) {
    // 1.
    if (!mRecording) {
        MMain::LogDebug("Leave DoStopCallRecord no recording, mRecording=" + Flag(false));
        return;
    }
    if (mRecordFileName.isEmpty()) {
        MMain::LogDebug("Leave DoStopCallRecord no RecordFileName, mRecording=" + Flag(mRecording));
        return;
    }
    // 2.
    mRecording = false;
    tmrWavBufferRead->SetEnabled(false);
    mRecordEndTime = plat::Now();
    std::int64_t duration = 0;
    std::int32_t ignored = 0;
    // 3.
    if (MMain::DeviceKind == 4) {
        if (MMain::SipMode && mPjSip) mPjSip->StopRecord();
        ProcessWavBuffer(ignored);
        // Outside AI mode DoCallRecord gives the soft-phone's both-direction recorder the call
        // file itself, and the two names are equal. A write failure of that file is then noted in
        // the whole-call flag, so the names decide which flag counts.
        const bool allParty = mRecordFileName == mAllRecFileName;
        // Without a write failure the clock's end time stands and the file is not opened.
        if (allParty ? mAllRecWriteFailed : mRecWriteFailed)
            mRecordEndTime = RecordedEnd(mRecordFileName, mRecordStartTime, mRecordEndTime);
        duration = Seconds(mRecordStartTime, mRecordEndTime);
    }
    // 4.
    if (MMain::DeviceKind == 1) {
        ChannelRecord* ch = CurrentChannel();
        if (ch && ch->RecordHandle != 0) {
            QByteArray buffer;
            // The final name is asked for while the handle is still open, and from here on it is
            // the one that is measured and reported. A length of 0 or less keeps the name given at
            // the start.
            const std::int32_t length = QnvSdk::QNV_RecordFile(mChannel, 8, ch->RecordHandle, kNameBuffer, buffer);
            if (length > 0) mRecordFileName = QnvSdk::FinalName(buffer, length);
            QnvSdk::QNV_RecordFile(mChannel, 9, ch->RecordHandle, 0, QString());
            ch->RecordHandle = 0;
            ProcessWavBuffer(ignored);
            // No write-failure flag is consulted for the box, so the file itself is measured at
            // each stop. The handle has been closed by now, and the duration below must come after
            // this correction.
            mRecordEndTime = BoxRecordedEnd(mRecordFileName, mRecordStartTime, mRecordEndTime);
            duration = Seconds(mRecordStartTime, mRecordEndTime);
        }
    }
    // 5.
    if (isSpeechTimeout) {
        NotifySpeechTimeout(duration);
        showMsg(U("用户未说话超时") + QString::number(duration) + U("秒，结束此录音"), true);
    } else {
        NotifyRecorded();
        showMsg((MMain::SipMode ? QStringLiteral("pjsip") : QString()) + U("停止文件录音, 录音时长:") +
                    QString::number(duration) + U(",路径：") + mRecordFileName,
                true);
    }
    // 6.
    MMain::LogDebug("Leave DoStopCallRecord, mRecording=" + Flag(mRecording));
}

// With no whole-call recording this does nothing, so DoSetReady can call it for each call. The end
// time is corrected and the handle zeroed before NotifyConversationFinish, which reads the stored
// times and file name.
void FServer::DoStopCallAllRecord() {
    MMain::LogDebug("Enter DoStopCallAllRecord, mAllRecFileHandle:" + QString::number(mAllRecFileHandle));
    if (mAllRecFileHandle != 0) {
        mAllRecEndTime = plat::Now();
        if (MMain::DeviceKind == 4) {
            if (MMain::SipMode && mPjSip) mPjSip->StopAllRecord();
            if (mAllRecWriteFailed) mAllRecEndTime = RecordedEnd(mAllRecFileName, mAllRecStartTime, mAllRecEndTime);
            mAllRecFileHandle = 0;
            NotifyConversationFinish();
            showMsg(U("pjsip停止全会话录音文件成功"), true);
        } else {
            QByteArray buffer;
            const std::int32_t length = QnvSdk::QNV_RecordFile(mChannel, 8, mAllRecFileHandle, kNameBuffer, buffer);
            if (length > 0) mAllRecFileName = QnvSdk::FinalName(buffer, length);
            QnvSdk::QNV_RecordFile(mChannel, 9, mAllRecFileHandle, 0, QString());
            mAllRecEndTime = BoxRecordedEnd(mAllRecFileName, mAllRecStartTime, mAllRecEndTime);
            mAllRecFileHandle = 0;
            NotifyConversationFinish();
            showMsg(U("停止全会话录音文件成功"), true);
        }
    }
    MMain::LogDebug("Leave DoStopCallAllRecord, mAllRecFileHandle:" + QString::number(mAllRecFileHandle));
}

// Gives the end time that matches the audio in the file. `end` comes back unchanged when the file
// cannot be opened, when its rate is 0, or when it holds the elapsed time to within slackMs;
// otherwise the result is the start plus the whole seconds held.
plat::LocalTime FServer::RecordedEnd(const QString& file, const plat::LocalTime& start, const plat::LocalTime& end,
                                     std::int64_t slackMs) {
    wavfile::Reader r;
    if (r.Open(QFile::encodeName(file).toStdString()) != wavfile::Error::None || r.Rate() == 0) return end;
    // Multiplying before dividing keeps the milliseconds for the comparison: 12000 frames at 8000
    // per second are 1500 ms here, but count as 1 s in the result below.
    const auto heldMs = static_cast<std::int64_t>(r.Frames() * 1000 / r.Rate());
    if (heldMs + slackMs >= plat::ToEpochMs(end) - plat::ToEpochMs(start)) return end;
    // The cap keeps the corrected length from exceeding the one the clock gives.
    const std::int64_t held = std::min<std::int64_t>(static_cast<std::int64_t>(r.Frames() / r.Rate()), Seconds(start, end));
    // The seconds are added to the start without its milliseconds, and the end's milliseconds are
    // put back afterwards. With a start at 10.400 s, an end at 70.900 s and 160000 frames at 8000
    // per second, 20 s are held: 10.000 + 20 is 30.000, and the result is 30.900.
    plat::LocalTime whole = start;
    whole.millisecond = 0;
    plat::LocalTime out = plat::FromEpochMs(plat::ToEpochMs(whole) + held * 1000);
    out.millisecond = end.millisecond;
    return out;
}

plat::LocalTime FServer::BoxRecordedEnd(const QString& file, const plat::LocalTime& start, const plat::LocalTime& end) {
    const plat::LocalTime held = RecordedEnd(file, start, end, kBoxRecordSlackMs);
    // The box's writes failed (a size limit, a full disk): the daily log
    // says so, as it does for the soft-phone's recorders, once for a file
    // (the whole-call file may be the call's recording too).
    static QString lastTraced;
    // RecordedEnd returns `end` itself when nothing is missing, so two different times mean a file
    // shorter than the call.
    if (plat::ToEpochMs(held) != plat::ToEpochMs(end) && file != lastTraced) {
        lastTraced = file;
        modTrace::Trace("record write failed(" + file + "): the file holds " +
                        QString::number(Seconds(start, held)) + " s of the call's " + QString::number(Seconds(start, end)) +
                        " s");
    }
    return held;
}

// Releases the recorders without asking for final names, working out end times or telling the
// client, as the ordinary stop procedures do. The handles and mRecording are cleared as well, so a
// stop that still follows finds nothing to do.
void FServer::CloseRecordingsForExit() {
    if (MMain::DeviceKind == 4) {
        if (mPjSip) {
            mPjSip->StopRecord();
            mPjSip->StopAllRecord();
        }
    } else if (MMain::DeviceKind == 1) {
        ChannelRecord* ch = CurrentChannel();
        if (ch && ch->RecordHandle != 0) QnvSdk::QNV_RecordFile(mChannel, 9, ch->RecordHandle, 0, QString());
        if (ch) ch->RecordHandle = 0;
        if (mAllRecFileHandle != 0) QnvSdk::QNV_RecordFile(mChannel, 9, mAllRecFileHandle, 0, QString());
    }
    mAllRecFileHandle = 0;
    mRecording = false;
}

// Pausing acts on the channel's own recording and leaves the whole-call one alone. mRecording
// stays true meanwhile, so a paused recording still counts as running, and DoCallRecord will not
// start another.
void FServer::PauseRecordFile() {
    ChannelRecord* ch = CurrentChannel();
    if (ch && ch->RecordHandle > 0) QnvSdk::QNV_RecordFile(mChannel, 2, ch->RecordHandle, 0, QString());
}

void FServer::ResumeRecordFile() {
    ChannelRecord* ch = CurrentChannel();
    if (ch && ch->RecordHandle > 0) QnvSdk::QNV_RecordFile(mChannel, 3, ch->RecordHandle, 0, QString());
}

// The recordings are files the libraries write; no buffer is read here.
void FServer::ProcessWavBuffer(std::int32_t& result) { result = 0; }

void FServer::OnWavBufferEnd() {
    std::int32_t result = 0;
    ProcessWavBuffer(result);
}

void FServer::NoOperation() {}

void FServer::tmrWavBufferRead_Timer() { NoOperation(); }

namespace {
// The speech time-out of AI mode without continuous recording, the line
// check's only work, applies on the voice box alone.
bool SpeechTimeoutApplies() { return MMain::DeviceKind == 1 && MMain::OptAi && !MMain::OptAc; }
}  // namespace

// Ready starts the line check, every second. Where its tick can do nothing
// the timer runs without a handler, so that it does not wake the idle service
// (the soft-phone above all) once a second for nothing.
void FServer::StartLineCheck() {
    // The handler is chosen anew at each entry into Ready, since SetState(2) calls this.
    // tmrLineCheck_Timer tests the condition again because the settings may have changed while the
    // timer was running.
    tmrLineCheck->SetOnTimer(SpeechTimeoutApplies() ? std::function<void()>([this] { tmrLineCheck_Timer(); })
                                                    : nullptr);
    tmrLineCheck->SetInterval(1000);
    tmrLineCheck->SetEnabled(true);
}

// A recording that runs longer than the speech time-out is stopped; no
// recording is started in that mode, so the check stays idle.
void FServer::tmrLineCheck_Timer() {
    if (MMain::Quitting) {
        tmrLineCheck->SetEnabled(false);
        return;
    }
    // The comparison is strict: with a limit of 60 the stop comes on the first tick that finds 61
    // seconds. State 8 confines it to a connected call, and the stop clears mRecording, so later
    // ticks do not repeat it.
    if (SpeechTimeoutApplies() && mRecording && mState == 8 && Seconds(mRecordStartTime, plat::Now()) > mSpeechTimeout)
        DoStopCallRecord(true);
}

void FServer::Drive1_Change() {
    // The entry is cut at its first space and loses its trailing slashes: "/media/disk/ label"
    // gives "/media/disk/PLV_Records/". The root "/" shrinks to an empty text and gives
    // "/PLV_Records/". The stored folder ends in a slash because the name builders append to it
    // directly.
    QString drive = Drive1->currentText();
    const int space = drive.indexOf(' ');
    if (space >= 0) drive = drive.left(space);
    while (drive.endsWith('/')) drive.chop(1);
    mRecordFolder = drive + QStringLiteral("/PLV_Records/");
    lblRecordFolder->setText(U("本地录音保存路径：") + mRecordFolder);
}

// ---- notifications ----------------------------------------------------------------------------

void FServer::NotifyStartRecord() {
    MMain::LogDebug("Enter NotifyStartRecord");
    NotifyClient(
        ClientText::StartRecord(ClientText::Parties(mOwnNumber, mRecordNumber, mCid), mRecordFileName, mRecordStartTime));
    MMain::LogDebug("Leave NotifyStartRecord");
}

void FServer::NotifyRecorded() {
    MMain::LogDebug("Enter NotifyRecorded");
    NotifyClient(ClientText::Recorded(ClientText::Parties(mOwnNumber, mRecordNumber, mCid), mRecordFileName,
                                      mRecordStartTime, mRecordEndTime));
    MMain::LogDebug("Leave NotifyRecorded");
}

void FServer::NotifySpeechTimeout(std::int64_t duration) {
    MMain::LogDebug("Enter NotifySpeechTimeout");
    NotifyClient(ClientText::SpeechTimeout(ClientText::Parties(mOwnNumber, mRecordNumber, mCid), duration));
    MMain::LogDebug("Leave NotifySpeechTimeout");
}

// Needs mAllRecFileName and both whole-call times to be final. The party is taken from
// mRecordNumber, as the call's own numbers may already be cleared.
void FServer::NotifyConversationFinish() {
    // The second file is a path nothing sets: its url64 is that of "file://".
    NotifyClient(ClientText::ConversationFinish(ClientText::Parties(mOwnNumber, mRecordNumber, mCid), mAllRecFileName,
                                                QString(), mAllRecStartTime, mAllRecEndTime));
}
