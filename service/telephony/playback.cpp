// Playback of WAV files into the line: start, stop with its fade-out, pause,
// resume and the SIP playback level, the three buttons of the record panel
// and the notifications of a playback's start and end.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include "platform/wavfile/wav_file.h"
#include "service/client_server/client_texts.h"
#include "service/foundation/mfile.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/host/trace.h"
#include "service/telephony/cpjsip.h"
#include "service/telephony/qnv_sdk.h"

namespace {
QString U(const char* s) { return QString::fromUtf8(s); }
QString Flag(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

// DoPlay appends this text to the prompt and ResetPlayButtons removes it by exact match, so both
// must use the same constant.
const char* const kPlayingPrompt = ",正在播放录音...";
// With this step the SIP fade of 12 steps takes about 1.2 seconds and the box fade of 10 steps
// about one second.
constexpr std::int32_t kFadeStepMs = 100;

// value * num / den to the nearest whole number, halves to even.
std::int32_t Scale(std::int32_t value, std::int32_t num, std::int32_t den) {
    // The product is formed in 64 bits so that a large value cannot overflow before the division.
    // The divisor must be positive.
    const std::int64_t n = std::int64_t(value) * num;
    std::int64_t q = n / den;
    std::int64_t r = n % den;
    // C++ division rounds toward zero; this turns it into rounding down, so the remainder test
    // below also holds for negative values.
    if (r < 0) {
        r += den;
        --q;
    }
    // Halves go to the even neighbour: 5/2 gives 2, 7/2 gives 4 and -7/2 gives -4.
    if (2 * r > den || (2 * r == den && (q & 1))) ++q;
    return static_cast<std::int32_t>(q);
}

// Empty unless a test has set it; cmdOpenFolder_Click uses the desktop's opener in that case.
std::function<void(const QString&)>& FolderOpener() {
    static std::function<void(const QString&)> opener;
    return opener;
}

// The desktop's opener with the folder as its one argument; no shell.
void OpenInFileManager(const QString& folder) {
    QProcess p;
    p.setProgram(QStringLiteral("xdg-open"));
    p.setArguments({folder});
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    // The opener runs on after this QProcess is destroyed. The result tells only whether it could
    // be started, not whether a folder window appeared.
    if (!p.startDetached()) modTrace::Trace("cannot start xdg-open for " + folder);
}
}  // namespace

void FServer::SetFolderOpenerForTests(std::function<void(const QString& folder)> opener) {
    FolderOpener() = std::move(opener);
}

// ---- play ----------------------------------------------------------------------------------

void FServer::DoPlay(const QString& file, bool online, bool overlap) {
    // 1.
    MMain::LogDebug("Enter DoPlay, mPlaying=" + Flag(mPlaying) + " file=" + mPlayFileName);
    // 2.
    if (online && !mInConversation) {
        // This test comes before anything is stopped, so a refused online request leaves a running
        // playback untouched.
        MMain::LogDebug("Leave DoPlay, not in conversation file=" + mPlayFileName);
        return;
    }
    // 3.
    if (file.isEmpty()) {
        // The stop first: its onPlayed names the file that played.
        DoStopPlay(QString(), false);
        if (!mPlaying) mPlayFileName.clear();  // unless a later request started one meanwhile
        MMain::LogDebug("Leave DoPlay, no mPlayFileName");
        return;
    }
    // 4.
    if (mPlaying) {
        // A paused playback still counts as playing, so asking for its file again does not resume
        // it; DoResumePlay does.
        if (file.compare(mPlayFileName, Qt::CaseInsensitive) == 0) {
            MMain::LogDebug("Leave DoPlay, same file alread playing, mPlaying=" + Flag(mPlaying) +
                            " file=" + mPlayFileName);
            return;
        }
        // This waits for the fade-out and handles other requests meanwhile, so the state must be
        // read again afterwards.
        DoStopPlay(QString(), false);
        // A request handled during that fade-out has started its playback:
        // the later request wins.
        if (mPlaying) {
            MMain::LogDebug("Leave DoPlay, a later playback started, file=" + mPlayFileName);
            return;
        }
    }
    // 5. A file the players cannot read does not start either, as a
    // missing one does not.
    const wavfile::Error readable =
        MFile::FileExists(file) ? wavfile::Check(QFile::encodeName(file).toStdString()) : wavfile::Error::NotFound;
    // An earlier playback is already stopped at this point, so an unusable file leaves the line
    // without playback, and the client gets no start notice.
    if (readable == wavfile::Error::NotFound) {
        modTrace::Trace("play error! file not exists:" + file);
        return;
    }
    if (readable != wavfile::Error::None) {
        modTrace::Trace("play error! file cannot be played (" + QString::fromLatin1(wavfile::Describe(readable)) +
                        "):" + file);
        return;
    }
    // 6. A stop still fading out ends now: the new playback is not its to fade.
    EndStoppedPlayback();
    // Set before the event handling below, so that a request served there sees a playback under
    // way and goes through the stop first.
    mPlaying = true;
    if (MMain::OptAi && !MMain::OptAc) DoStopCallRecord(false);
    mPlayStartTime = plat::Now();
    // Kept so that the name can be put back if the box refuses the file.
    const QString before = mPlayFileName;
    mPlayFileName = file;
    // 7.
    if (MMain::DeviceKind == 1) {
        plat::DoEvents();
        // Online playback without OptAi and online playback on the loudspeaker set the three
        // controls to opposite values. Playback that is not online changes control 4 alone, and
        // online playback with OptAi but no loudspeaker leaves them all as they are.
        if (online && !MMain::OptAi) {
            BoxControl(5, -1);
            BoxControl(6, -1);
            BoxControl(4, 0);
        } else if (online && playOnLoudspeaker) {
            BoxControl(5, 0);
            BoxControl(6, 0);
            BoxControl(4, -1);
        } else if (!online) {
            BoxControl(4, -1);
        }
        plat::DoEvents();
        // A playback the box refuses has not started: nothing is told of it.
        std::int32_t handle = 0;
        if (ChannelRecord* ch = CurrentChannel()) {
            // Without overlap the channel's previous handle is stopped first. With overlap it
            // plays on, and the channel remembers only the newer handle.
            if (!overlap) QnvSdk::QNV_PlayFile(mChannel, 22, ch->PlayHandle, 0, QString());
            handle = ch->PlayHandle = QnvSdk::QNV_PlayFile(mChannel, 1, 0, 0, file);
            // Only a positive result is a running playback; the other places that use PlayHandle
            // test for the same.
            if (ch->PlayHandle > 0) {
                ch->PlayFile = file;
                if (MMain::OptAi && online)
                    QnvSdk::QNV_PlayFile(mChannel, 3, ch->PlayHandle, mFilePlayVolumn, QStringLiteral("0"));
                showMsg(U("开始播放文件: ") + file, true);
            } else {
                showMsg(U("播放文件失败: ") + file, true);
            }
        }
        // A missing channel record also ends here, since the handle then keeps its initial 0.
        if (handle <= 0) {
            modTrace::Trace("play error! the box did not start playing, result " + QString::number(handle) + ":" + file);
            if (mPlaying && mPlayFileName == file) {  // (unless a request served meanwhile started another)
                mPlaying = false;
                mPlayFileName = before;
            }
            return;
        }
    }
    // 8.
    if (MMain::DeviceKind == 4) {
        if (MMain::SipMode && mPjSip) mPjSip->StartPlay(file);
        showMsg(U("开始播放文件:") + file, true);
    }
    // 9.
    cmdStopPlay->setEnabled(true);
    cmdPlay->setEnabled(false);
    lblPrompt->setText(lblPrompt->text() + U(kPlayingPrompt));
    NotifyStartPlay();
    LayoutRefresh();
    MMain::LogDebug("Leave DoPlay, mPlaying=" + Flag(mPlaying) + " file=" + mPlayFileName);
}

// ---- stop ---------------------------------------------------------------------------------------

void FServer::DoStopPlay(const QString&, bool noDelay) {
    // 1.
    MMain::LogDebug("Enter DoStopPlay, mPlaying=" + Flag(mPlaying) + "," + mPlayFileName);
    // A second stop during a fade-out finds mPlaying false and does nothing; the first one goes on
    // to finish the playback.
    if (mPlaying) {
        // 2.
        mPlaying = false;
        mPaused = false;
        mPlayEndTime = plat::Now();
        ResetPlayButtons();
        // Serial 0 means that no stop is pending, so a counter that wraps to 0 moves on to 1.
        const std::uint32_t serial = ++mStopSerial == 0 ? ++mStopSerial : mStopSerial;
        // A copy, because a request served during the fade can change mPlayFileName and
        // mPlayStartTime while onPlayed must still tell of this playback.
        mStopping = StoppingPlayback{serial, mPlayFileName, mPlayStartTime, mPlayEndTime, 0};
        bool faded = true;  // false: a newer playback has ended this one meanwhile
        // 3.
        if (MMain::DeviceKind == 4 && MMain::SipMode && mPjSip && !noDelay) faded = FadeOutSip(serial);
        // 4.
        if (MMain::DeviceKind == 1) {
            // The loudspeaker case keeps the values DoPlay set for it; otherwise the controls get
            // the values of online playback without OptAi.
            if (MMain::OptAi && playOnLoudspeaker) {
                BoxControl(5, 0);
                BoxControl(6, 0);
                BoxControl(4, -1);
            } else {
                BoxControl(5, -1);
                BoxControl(6, -1);
                BoxControl(4, 0);
            }
            ChannelRecord* ch = CurrentChannel();
            if (MMain::OptAi && ch && ch->PlayHandle > 0) {
                // Remembered before the fade, since a new playback may overwrite the channel's
                // PlayHandle during the waits.
                mStopping.boxHandle = ch->PlayHandle;
                if (!noDelay) faded = FadeOutBox(serial);
            }
        }
        // 5.
        if (faded) EndStoppedPlayback();
    }
    // 6.
    MMain::LogDebug("Leave DoStopPlay, mPlaying=" + Flag(mPlaying) + "," + mPlayFileName);
}

// Lowers the level from 100 by three fifths per step: 60, 36, 22, 13, 8, 5, 3, 2, then 1 for the
// last four. It does not reach 0; the silence comes from StopPlay in EndStoppedPlayback. The loop
// condition looks at mPjSip again after each wait, and a phone that has gone ends the fade as
// completed.
bool FServer::FadeOutSip(std::uint32_t serial) {
    std::int32_t level = 100;
    for (int i = 0; i < 12 && mPjSip; ++i) {
        level = Scale(level, 3, 5);
        mPjSip->SetPlayLevel(level);
        MMain::WaitMs(kFadeStepMs);  // requests and events are handled meanwhile
        // The serial differs when EndStoppedPlayback has cleared the record or a later stop has
        // filled it. False keeps DoStopPlay from ending a playback that is not its own.
        if (mStopping.serial != serial) return false;
    }
    return true;
}

// Starts at the configured volume and keeps four fifths per step: from 100 it goes 80, 64, 51, 41,
// 33, 26, 21, 17, 14, 11.
bool FServer::FadeOutBox(std::uint32_t serial) {
    std::int32_t volume = mFilePlayVolumn;
    for (int i = 0; i < 10; ++i) {
        volume = Scale(volume, 4, 5);
        QnvSdk::QNV_PlayFile(mChannel, 3, mStopping.boxHandle, volume, QStringLiteral("0"));
        MMain::WaitMs(kFadeStepMs);
        // Checked right after the wait, so the next step cannot send a volume to the handle of a
        // different playback.
        if (mStopping.serial != serial) return false;
    }
    return true;
}

// The end of the stopped playback: its player stopped (on the SIP phone the
// level put back), its window message and its onPlayed.
void FServer::EndStoppedPlayback() {
    // Makes the call harmless when nothing is pending, as in DoPlay with no fade under way.
    if (mStopping.serial == 0) return;
    const StoppingPlayback stopped = mStopping;
    // Emptied before the player calls and notices, so a fade loop still waiting sees its serial
    // gone and onPlayed is sent once for each stop.
    mStopping = StoppingPlayback{};
    const QString played =
        U("已停止播放, 播放时长:") + QString::number(ClientText::Duration(stopped.start, stopped.end)) + "," + stopped.file;
    if (MMain::DeviceKind == 4) {
        if (MMain::SipMode && mPjSip) {
            // The player stops before the level returns to normal; the other order would make the
            // faded sound loud again for a moment.
            mPjSip->StopPlay();
            mPjSip->SetPlayLevel(mFilePlayVolumn);
        }
        showMsg(played, true);
    }
    if (MMain::DeviceKind == 1 && stopped.boxHandle > 0) {
        QnvSdk::QNV_PlayFile(mChannel, 22, stopped.boxHandle, 0, QString());
        // The channel may already hold another playback: if handle 7 was stopped and the channel
        // now has 9, the 9 must stay.
        if (ChannelRecord* ch = CurrentChannel(); ch && ch->PlayHandle == stopped.boxHandle) {
            ch->PlayHandle = 0;
            ch->PlayFile.clear();
        }
        showMsg(played, true);
    }
    // Uses the copy, as mStopping is empty by now.
    NotifyPlayed(stopped);
}

// ---- pause, resume, level -------------------------------------------------------------------------

void FServer::DoPausePlay() {
    MMain::LogDebug("Enter DoPausePlay, mPlaying=" + Flag(mPlaying) + " mPaused=" + Flag(mPaused));
    // A pause with nothing playing, or a second pause, changes nothing and shows no message.
    // mPlaying stays true, so a paused playback can still be stopped.
    if (mPlaying && !mPaused) {
        mPaused = true;
        if (MMain::DeviceKind == 1) {
            ChannelRecord* ch = CurrentChannel();
            // Command 5 pauses the handle and command 6 in DoResumePlay continues it, so the
            // handle has to survive the pause.
            if (ch && ch->PlayHandle > 0) QnvSdk::QNV_PlayFile(mChannel, 5, ch->PlayHandle, 0, QString());
        }
        // The soft-phone's player is taken off the call too: a pause the
        // client was told of is a pause the far end hears.
        if (MMain::DeviceKind == 4 && MMain::SipMode && mPjSip) mPjSip->PausePlay();
        showMsg(U("已暂停播放录音"), true);
    }
    MMain::LogDebug("Leave DoPausePlay, mPlaying=" + Flag(mPlaying) + " mPaused=" + Flag(mPaused));
}

void FServer::DoResumePlay() {
    MMain::LogDebug("Enter DoResumePlay, mPlaying=" + Flag(mPlaying) + " mPaused=" + Flag(mPaused));
    // Only a playback paused by DoPausePlay passes. DoStopPlay clears mPaused, so a stopped one
    // cannot be resumed.
    if (mPlaying && mPaused) {
        mPaused = false;
        if (MMain::DeviceKind == 1) {
            ChannelRecord* ch = CurrentChannel();
            if (ch && ch->PlayHandle > 0) QnvSdk::QNV_PlayFile(mChannel, 6, ch->PlayHandle, 0, QString());
        }
        if (MMain::DeviceKind == 4 && MMain::SipMode && mPjSip) mPjSip->ResumePlay();
        showMsg(U("已恢复播放录音"), true);
    }
    MMain::LogDebug("Leave DoResumePlay, mPlaying=" + Flag(mPlaying) + " mPaused=" + Flag(mPaused));
}

void FServer::ApplyPlayVolumn(std::int32_t level) {
    // Sets the level of the SIP player without storing it: EndStoppedPlayback goes back to
    // mFilePlayVolumn after the next stop.
    if (mPjSip) mPjSip->SetPlayLevel(level);
}

void FServer::ResetPlayButtons() {
    cmdPlay->setEnabled(true);
    cmdStopPlay->setEnabled(false);
    // Takes out every occurrence of the suffix and leaves the rest of the prompt as it was.
    lblPrompt->setText(lblPrompt->text().remove(U(kPlayingPrompt)));
    LayoutRefresh();
}

// ---- notifications ----------------------------------------------------------------------------------

void FServer::NotifyStartPlay() {
    MMain::LogDebug("Enter NotifyStartPlay");
    // Reads the members directly, so DoPlay must set the file name and start time before calling.
    NotifyClient(ClientText::StartPlay(mPlayFileName, mPlayStartTime));
    MMain::LogDebug("Leave NotifyStartPlay");
}

void FServer::NotifyPlayed(const StoppingPlayback& stopped) {
    MMain::LogDebug("Enter NotifyPlayed");
    NotifyClient(ClientText::Played(stopped.file, stopped.start, stopped.end));
    MMain::LogDebug("Leave NotifyPlayed");
}

// ---- the record panel's controls ---------------------------------------------------------------------

void FServer::cmdPlay_Click() {}

// Stops with the fade-out, so the click handler returns only after the fade, while other events
// are still handled.
void FServer::cmdStopPlay_Click() { DoStopPlay(QString(), false); }

void FServer::cmdOpenFolder_Click() {
    QString folder = mRecordFolder;
    // "/data/rec/" becomes "/data/rec", but the root "/" stays, as it would otherwise be empty.
    if (folder.endsWith('/') && folder.size() > 1) folder.chop(1);
    if (FolderOpener())
        FolderOpener()(folder);
    else
        OpenInFileManager(folder);
}

// To be called once, after the controls exist: a second call would connect the lambdas again and
// run each click handler twice.
void FServer::ConnectRecordPlayEvents() {
    connect(cmdPlay, &QPushButton::clicked, this, [this] { cmdPlay_Click(); });
    connect(cmdStopPlay, &QPushButton::clicked, this, [this] { cmdStopPlay_Click(); });
    connect(cmdOpenFolder, &QPushButton::clicked, this, [this] { cmdOpenFolder_Click(); });
    connect(Drive1, &QComboBox::currentIndexChanged, this, [this](int) { Drive1_Change(); });
    tmrWavBufferRead->SetOnTimer([this] { tmrWavBufferRead_Timer(); });
}
