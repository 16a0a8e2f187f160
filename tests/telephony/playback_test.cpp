// Playback into the line on virtual time: start and stop on the box and on
// the SIP phone, the fade-outs, pause and resume, the playback level, the
// record panel's buttons and the notifications with their exact bytes.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "service/foundation/unix_time.h"
#include "tests/sip_service/sip_test_util.h"
#include "tests/support/hostile_files.h"
#include "tests/telephony/record_play_fixture.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }
const QStringList kPlayRoutes{"onStartPlay", "onPlayed"};

class Playback : public RecPlayTest {
protected:
    QString a, b;
    void SetUp() override {
        RecPlayTest::SetUp();
        if (HasFatalFailure()) return;
        a = dir.path() + "/a.wav";
        b = dir.path() + "/b.wav";
        writeWav(a, 10000);
        writeWav(b, 10000);
    }
    // The box's playback calls reduced to what they ask for: "1 <file>"
    // start, "3 <volume>", and the bare operation for the others.
    QStringList playOps() {
        static const QRegularExpression re(R"(^QNV_PlayFile\(\d+,(\d+),(-?\d+),(-?\d+),(.*)\)=(-?\d+)$)");
        QStringList out;
        for (const QString& c : boxCalls("QNV_PlayFile")) {
            QRegularExpressionMatch m = re.match(c);
            const QString op = m.captured(1);
            if (op == "1")
                out << "1 " + m.captured(4).mid(1, m.captured(4).size() - 2);
            else if (op == "3")
                out << "3 " + m.captured(3);
            else
                out << op;
        }
        return out;
    }
    enum Dev { Sip, BoxAi };
    // A fresh form in a call, on the SIP phone or on the box in AI mode.
    void freshInCall(Dev dev) {
        TearDown();
        SetUp();
        if (dev == Sip) {
            useSip();
        } else {
            useBox();
            MMain::OptAi = true;
        }
        form->mInConversation = true;
    }
    QStringList sipPlayCalls() {
        QStringList out;
        for (const QString& c : fakesip::S().calls)
            if (c.contains("Play")) out << c;
        return out;
    }
    static QString startPlay(const QString& f, std::int64_t at) {
        return note("onStartPlay", R"("url64":")" + url64(f) + R"(","startTime":)" + time(at));
    }
    static QString played(const QString& f, std::int64_t start, std::int64_t end) {
        return note("onPlayed", R"("url64":")" + url64(f) + R"(",)" + span(start, end));
    }
};

TEST_F(Playback, FadeOutOfTheStop) {
    struct Case {
        const char* name;
        Dev dev;
        bool noDelay;
        QStringList calls;  // SIP calls, or the box's playback operations after the start
        std::uint32_t ms;   // how long the stop takes: its steps of 100 ms
        std::int32_t volume = 100;  // setting filePlayVolumn (the box in AI mode)
    };
    const Case cases[] = {
        {"sip", Sip, false,
         {"SetPlayLevel 60", "SetPlayLevel 36", "SetPlayLevel 22", "SetPlayLevel 13", "SetPlayLevel 8",
          "SetPlayLevel 5", "SetPlayLevel 3", "SetPlayLevel 2", "SetPlayLevel 1", "SetPlayLevel 1", "SetPlayLevel 1",
          "SetPlayLevel 1", "StopPlay", "SetPlayLevel 70"},
         1200},
        {"sip, no delay", Sip, true, {"StopPlay", "SetPlayLevel 70"}, 0},
        {"box in ai mode", BoxAi, false,
         {"3 80", "3 64", "3 51", "3 41", "3 33", "3 26", "3 21", "3 17", "3 14", "3 11", "22"}, 1000},
        {"box in ai mode, no delay", BoxAi, true, {"22"}, 0},
        {"box in ai mode, play volume 50", BoxAi, false,
         {"3 40", "3 32", "3 26", "3 21", "3 17", "3 14", "3 11", "3 9", "3 7", "3 6", "22"}, 1000, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshInCall(c.dev);
        ASSERT_FALSE(HasFatalFailure());
        form->mFilePlayVolumn = c.dev == Sip ? 70 : c.volume;  // SIP: the level after the stop
        form->DoPlay(a, true, false);
        if (c.dev == Sip) {
            EXPECT_EQ(sipPlayCalls(), QStringList{"StartPlay " + a});
            fakesip::S().calls.clear();
        } else {
            EXPECT_EQ(playOps(), (QStringList{"22", "1 " + a, "3 " + QString::number(c.volume)}));
        }
        loop.Advance(3000);
        const std::uint32_t before = plat::GetTickCount();
        form->DoStopPlay(QString(), c.noDelay);
        const std::uint32_t took = plat::GetTickCount() - before;
        EXPECT_GE(took, c.ms);
        EXPECT_LT(took, c.ms + 50);
        EXPECT_EQ(c.dev == Sip ? sipPlayCalls() : playOps(), c.calls);
        EXPECT_FALSE(form->mPlaying);
        EXPECT_EQ(sent(kPlayRoutes), (QStringList{startPlay(a, kStart), played(a, kStart, kStart + 3)}));
        EXPECT_TRUE(form->txtOutput->toPlainText().contains(QString::fromUtf8("已停止播放, 播放时长:3,") + a));
        if (c.dev == BoxAi) {
            EXPECT_EQ(form->mChannels[0].PlayHandle, 0);
            EXPECT_TRUE(form->mChannels[0].PlayFile.isEmpty());
            EXPECT_EQ(box->Playbacks(), 0);
        }
    }
}

TEST_F(Playback, ASecondFileStopsTheFirstAndTheSameFileChangesNothing) {
    useSip();
    ASSERT_FALSE(HasFatalFailure());
    form->mInConversation = true;
    form->DoPlay(a, true, false);
    loop.Advance(3000);
    fakesip::S().calls.clear();
    form->DoPlay(a.toUpper(), true, false);  // the same file, in other letters
    EXPECT_TRUE(sipPlayCalls().isEmpty());
    EXPECT_EQ(sent(kPlayRoutes), QStringList{startPlay(a, kStart)});

    form->DoPlay(b, true, false);
    const QStringList calls = sipPlayCalls();
    ASSERT_EQ(calls.size(), 15);
    EXPECT_EQ(calls.mid(12), (QStringList{"StopPlay", "SetPlayLevel 100", "StartPlay " + b}));
    // The second starts after the first's 1.2 s fade-out.
    EXPECT_EQ(sent(kPlayRoutes),
              (QStringList{startPlay(a, kStart), played(a, kStart, kStart + 3), startPlay(b, kStart + 4)}));
    EXPECT_EQ(form->mPlayFileName, b);
}

// A play request handled while a stop fades out (its waits serve requests):
// the faded playback ends at once, with its own onPlayed, and the new one is
// neither faded nor stopped by the rest of that fade.
TEST_F(Playback, ARequestDuringAFadeOutEndsThatPlaybackAndIsNotFaded) {
    struct Case {
        const char* name;
        Dev dev;
        QStringList calls;  // SIP calls, or the box's playback operations, from the stop on
    };
    const Case cases[] = {
        {"sip", Sip,
         {"SetPlayLevel 60", "SetPlayLevel 36", "SetPlayLevel 22", "StopPlay", "SetPlayLevel 100", "StartPlay " + b}},
        {"box in ai mode", BoxAi, {"3 80", "3 64", "3 51", "22", "22", "1 " + b, "3 100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshInCall(c.dev);
        ASSERT_FALSE(HasFatalFailure());
        form->DoPlay(a, true, false);
        loop.Advance(3000);
        fakesip::S().calls.clear();
        playOps();
        // b is asked for 250 ms into the fade, as a client's request is served.
        int timer = 0;
        timer = loop.AddTimer(250, [&] {
            loop.RemoveTimer(timer);
            form->DoPlay(b, true, false);
        });
        form->DoStopPlay(QString(), false);
        EXPECT_EQ(c.dev == Sip ? sipPlayCalls() : playOps(), c.calls);
        EXPECT_TRUE(form->mPlaying);
        EXPECT_EQ(form->mPlayFileName, b);
        if (c.dev == BoxAi) {
            EXPECT_EQ(box->Playbacks(), 1);
            EXPECT_EQ(form->mChannels[0].PlayFile, b);
            EXPECT_GT(form->mChannels[0].PlayHandle, 0);
        }
        // b plays on, and its own stop reports it.
        loop.Advance(2000);
        form->DoStopPlay(QString(), true);
        EXPECT_EQ(sent(kPlayRoutes), (QStringList{startPlay(a, kStart), played(a, kStart, kStart + 3),
                                                  startPlay(b, kStart + 3), played(b, kStart + 3, kStart + 5)}));
    }
}

// Two requests: the second is served while the first one's stop of the
// playing file fades out. The later request wins and the earlier one plays
// nothing.
TEST_F(Playback, OfTwoRequestsDuringOneFadeOutTheLaterPlays) {
    useSip();
    ASSERT_FALSE(HasFatalFailure());
    const QString c = dir.path() + "/c.wav";
    writeWav(c, 10000);
    form->mInConversation = true;
    form->DoPlay(a, true, false);
    int timer = 0;
    timer = loop.AddTimer(250, [&] {
        loop.RemoveTimer(timer);
        form->DoPlay(c, true, false);
    });
    form->DoPlay(b, true, false);  // fades a out
    EXPECT_EQ(form->mPlayFileName, c);
    EXPECT_EQ(fakesip::S().Named("StartPlay"), (QStringList{"StartPlay " + a, "StartPlay " + c}));
    EXPECT_EQ(sent(kPlayRoutes), (QStringList{startPlay(a, kStart), played(a, kStart, kStart), startPlay(c, kStart)}));
}

// A play request without a file stops what plays; the onPlayed names the
// file that played.
TEST_F(Playback, AnEmptyNameStopsThePlayingFile) {
    MMain::Verbose = true;  // the debug lines
    useSip();
    ASSERT_FALSE(HasFatalFailure());
    form->mInConversation = true;
    form->DoPlay(a, true, false);
    loop.Advance(2000);
    form->DoPlay(QString(), true, false);
    EXPECT_FALSE(form->mPlaying);
    EXPECT_TRUE(form->mPlayFileName.isEmpty());
    EXPECT_EQ(fakesip::S().Named("StopPlay").size(), 1);
    EXPECT_EQ(sent(kPlayRoutes), (QStringList{startPlay(a, kStart), played(a, kStart, kStart + 2)}));
    EXPECT_TRUE(log().contains("Leave DoPlay, no mPlayFileName"));
    form->DoPlay(QString(), true, false);  // nothing plays: nothing to report
    EXPECT_EQ(sent(kPlayRoutes).size(), 2);
}

// A WAV file the box does not play (44.1 kHz; it plays 8 and 16 kHz): the
// failure is shown and traced and, like a missing file, the playback never
// started: nothing is reported, and a stop finds nothing to stop.
TEST_F(Playback, APlaybackTheBoxRefusesDoesNotStart) {
    const QString cd = dir.path() + "/cd.wav";
    ASSERT_TRUE(hostile::WriteBytes(cd.toStdString(), hostile::WithField(hostile::WavBytes(), 24, 44100, 4)));
    for (bool ai : {false, true}) {
        SCOPED_TRACE(ai ? "ai mode" : "not ai");
        freshOnBox();
        ASSERT_FALSE(HasFatalFailure());
        MMain::OptAi = ai;
        form->mInConversation = true;
        form->lblPrompt->setText("P");
        form->DoPlay(cd, true, false);
        EXPECT_EQ(playOps(), (QStringList{"22", "1 " + cd}));
        EXPECT_LE(form->mChannels[0].PlayHandle, 0);
        EXPECT_TRUE(form->mChannels[0].PlayFile.isEmpty());
        EXPECT_TRUE(form->txtOutput->toPlainText().contains(U("播放文件失败: ") + cd));
        EXPECT_FALSE(form->txtOutput->toPlainText().contains(U("开始播放文件")));
        EXPECT_TRUE(log().contains("play error! the box did not start playing, result -2:" + cd));
        EXPECT_FALSE(form->mPlaying);
        EXPECT_EQ(form->lblPrompt->text(), "P");
        EXPECT_TRUE(form->cmdPlay->isEnabled());
        const std::uint32_t before = plat::GetTickCount();
        form->DoStopPlay(QString(), false);
        EXPECT_EQ(plat::GetTickCount(), before);  // no fade-out of a playback that is not there
        EXPECT_TRUE(playOps().isEmpty());
        EXPECT_EQ(sent(kPlayRoutes), QStringList{});
    }
}

// WAV files no player can read take the path of a missing file on the box
// and on the soft-phone: the file that played is stopped first, the file is
// traced, and neither the player nor the client hears of it.
TEST_F(Playback, AnUnreadableFileIsPlayedAsAMissingOneIs) {
    const std::vector<hostile::BadWav> bad = hostile::UnreadableWavs();
    QStringList files;
    for (const hostile::BadWav& b : bad) {
        files << dir.path() + "/bad" + QString::number(files.size()) + ".wav";
        ASSERT_TRUE(hostile::WriteBytes(files.last().toStdString(), b.bytes));
    }
    for (Dev dev : {Sip, BoxAi}) {
        SCOPED_TRACE(dev == Sip ? "sip" : "box in ai mode");
        freshInCall(dev);
        ASSERT_FALSE(HasFatalFailure());
        form->DoPlay(a, true, false);
        playOps();
        for (int i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(bad[size_t(i)].fault);
            form->DoPlay(files[i], true, false);
            EXPECT_FALSE(form->mPlaying);
            const QRegularExpression traced(R"(\tplay error! file cannot be played \([A-Za-z0-9 -]+\):)" +
                                            QRegularExpression::escape(files[i]) + "\r\n");
            EXPECT_TRUE(traced.match(log()).hasMatch());
            EXPECT_FALSE(playOps().contains("1 " + files[i]));
        }
        EXPECT_EQ(fakesip::S().Named("StartPlay"), dev == Sip ? QStringList{"StartPlay " + a} : QStringList{});
        EXPECT_EQ(sent(kPlayRoutes), (QStringList{startPlay(a, kStart), played(a, kStart, kStart)}));
        EXPECT_EQ(form->txtOutput->toPlainText().count(U("开始播放文件")), 1);  // a's
        EXPECT_FALSE(log().contains("file not exists"));
    }
}

TEST_F(Playback, BoxPlaysOnTheChannelAndStopsThePreviousUnlessOverlapping) {
    useBox();
    ASSERT_FALSE(HasFatalFailure());
    form->mInConversation = true;
    form->DoPlay(a, true, false);
    const std::int32_t first = form->mChannels[0].PlayHandle;
    EXPECT_GT(first, 0);
    EXPECT_EQ(form->mChannels[0].PlayFile, a);
    EXPECT_EQ(playOps(), (QStringList{"22", "1 " + a}));
    // Outside AI mode the stop leaves the box's playback running.
    form->DoStopPlay(QString(), false);
    EXPECT_TRUE(playOps().isEmpty());
    EXPECT_EQ(box->Playbacks(), 1);
    form->DoPlay(b, true, true);  // overlapping: the first one is not stopped
    EXPECT_EQ(playOps(), QStringList{"1 " + b});
    EXPECT_EQ(box->Playbacks(), 2);
    form->DoStopPlay(QString(), false);
    form->DoPlay(a, true, false);
    EXPECT_EQ(playOps(), (QStringList{"22", "1 " + a}));
    EXPECT_TRUE(form->txtOutput->toPlainText().contains(U("开始播放文件: ") + a));
}

TEST_F(Playback, WhereTheBoxPlays) {
    struct Case {
        const char* name;
        bool ai, loudspeaker, online, inConversation;
        QStringList controls;  // empty with plays false: nothing plays
        bool plays;
        QStringList stopControls;  // those of the stop that follows
    };
    const QStringList line = {"QNV_SetDevCtrl(0,5,-1)=1", "QNV_SetDevCtrl(0,6,-1)=1", "QNV_SetDevCtrl(0,4,0)=1"};
    const QStringList loudspeaker = {"QNV_SetDevCtrl(0,5,0)=1", "QNV_SetDevCtrl(0,6,0)=1", "QNV_SetDevCtrl(0,4,-1)=1"};
    const Case cases[] = {
        {"online in a call", false, false, true, true, line, true, line},
        {"online outside a call", false, false, true, false, {}, false, {}},
        {"locally outside a call", false, false, false, false, {"QNV_SetDevCtrl(0,4,-1)=1"}, true, line},
        {"ai, loudspeaker", true, true, true, true, loudspeaker, true, loudspeaker},
        {"ai, no loudspeaker", true, false, true, true, {}, true, line},
        {"ai, loudspeaker, locally", true, true, false, true, {"QNV_SetDevCtrl(0,4,-1)=1"}, true, loudspeaker},
        {"loudspeaker outside ai mode", false, true, true, true, line, true, line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        useBox();
        ASSERT_FALSE(HasFatalFailure());
        MMain::OptAi = c.ai;
        form->playOnLoudspeaker = c.loudspeaker;
        form->mInConversation = c.inConversation;
        form->DoPlay(a, c.online, false);
        const std::vector<vbox::SdkCall> calls = box->TakeCalls();
        QStringList controls;
        for (const vbox::SdkCall& s : calls)
            if (s.text.rfind("QNV_SetDevCtrl", 0) == 0) controls << QString::fromStdString(s.text);
        EXPECT_EQ(controls, c.controls);
        EXPECT_EQ(form->mPlaying, c.plays);
        EXPECT_EQ(sent(kPlayRoutes), c.plays ? QStringList{startPlay(a, kStart)} : QStringList{});
        EXPECT_EQ(calls.empty(), !c.plays);
        // The volume of the playback is set for a call in AI mode only.
        int volumes = 0;
        for (const vbox::SdkCall& s : calls) volumes += s.text.rfind("QNV_PlayFile(0,3,", 0) == 0;
        EXPECT_EQ(volumes, c.ai && c.online ? 1 : 0);
        form->DoStopPlay(QString(), true);
        QStringList stopControls;
        for (const vbox::SdkCall& s : box->TakeCalls())
            if (s.text.rfind("QNV_SetDevCtrl", 0) == 0) stopControls << QString::fromStdString(s.text);
        EXPECT_EQ(stopControls, c.stopControls);
    }
}

TEST_F(Playback, MissingFileIsOnlyTracedAfterThePlayingOneStopped) {
    useSip();
    ASSERT_FALSE(HasFatalFailure());
    form->mInConversation = true;
    form->DoPlay(a, true, false);
    const QString missing = dir.path() + "/missing.wav";
    form->DoPlay(missing, true, false);
    EXPECT_FALSE(form->mPlaying);
    EXPECT_TRUE(log().contains("play error! file not exists:" + missing));
    EXPECT_EQ(sent(kPlayRoutes), (QStringList{startPlay(a, kStart), played(a, kStart, kStart)}));
    EXPECT_EQ(fakesip::S().Named("StartPlay"), QStringList{"StartPlay " + a});
}

TEST_F(Playback, PauseAndResumeReachTheBoxOncePerChange) {
    useBox();
    ASSERT_FALSE(HasFatalFailure());
    form->DoPausePlay();  // nothing plays
    form->DoPlay(a, false, false);
    playOps();
    form->DoResumePlay();  // not paused
    form->DoPausePlay();
    form->DoPausePlay();
    EXPECT_TRUE(form->mPaused);
    form->DoResumePlay();
    form->DoResumePlay();
    EXPECT_EQ(playOps(), (QStringList{"5", "6"}));
    form->DoPausePlay();
    form->DoStopPlay(QString(), true);
    EXPECT_FALSE(form->mPaused);  // every stop clears the pause
    EXPECT_EQ(form->txtOutput->toPlainText().count(U("已暂停播放录音")), 2);
    EXPECT_EQ(form->txtOutput->toPlainText().count(U("已恢复播放录音")), 1);
}

TEST_F(Playback, PlayVolumeGoesToTheSoftPhoneOnly) {
    useBox();
    ASSERT_FALSE(HasFatalFailure());
    form->ApplyPlayVolumn(50);
    EXPECT_TRUE(box->TakeCalls().empty());
    useSip();
    ASSERT_FALSE(HasFatalFailure());
    form->ApplyPlayVolumn(50);
    EXPECT_EQ(fakesip::S().calls, QStringList{"SetPlayLevel 50"});
}

TEST_F(Playback, ButtonsAndPrompt) {
    useSip();
    ASSERT_FALSE(HasFatalFailure());
    form->mInConversation = true;
    form->lblPrompt->setText("P");
    form->DoPlay(a, true, false);
    EXPECT_FALSE(form->cmdPlay->isEnabled());
    EXPECT_TRUE(form->cmdStopPlay->isEnabled());
    EXPECT_EQ(form->lblPrompt->text(), U("P,正在播放录音..."));
    emit form->cmdPlay->clicked();  // no action
    EXPECT_TRUE(form->mPlaying);
    emit form->cmdStopPlay->clicked();
    EXPECT_FALSE(form->mPlaying);
    EXPECT_TRUE(form->cmdPlay->isEnabled());
    EXPECT_FALSE(form->cmdStopPlay->isEnabled());
    EXPECT_EQ(form->lblPrompt->text(), "P");
    EXPECT_EQ(fakesip::S().Named("SetPlayLevel").size(), 13);  // the stop button fades out

    // The desktop's opener, found on the PATH, gets the folder as its one
    // argument (here a stand-in that writes what it got into a FIFO).
    {
        const QByteArray fifo = QFile::encodeName(dir.path() + "/opened");
        ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
        QFile script(dir.path() + "/xdg-open");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s|%s' \"$#\" \"$*\" > '" + fifo + "'\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        const int fd = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(dir.path()) + ":" + path);
        form->mRecordFolder = dir.path() + "/my Records/";
        emit form->cmdOpenFolder->clicked();
        qputenv("PATH", path);
        QByteArray got;
        char buf[512];
        for (pollfd p{fd, POLLIN, 0}; got.isEmpty() && ::poll(&p, 1, 10000) > 0;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, n);
            if (n == 0 && (p.revents & POLLHUP)) break;
        }
        ::close(fd);
        EXPECT_EQ(got, "1|" + QFile::encodeName(dir.path() + "/my Records"));
    }

    QStringList opened;
    FServer::SetFolderOpenerForTests([&](const QString& f) { opened << f; });
    form->mRecordFolder = "/x/Records/";
    emit form->cmdOpenFolder->clicked();
    EXPECT_EQ(opened, QStringList{"/x/Records"});

    form->Drive1->addItem("c: [system]");
    form->Drive1->setCurrentIndex(form->Drive1->count() - 1);
    EXPECT_EQ(form->mRecordFolder, "c:/PLV_Records/");
    EXPECT_EQ(form->lblRecordFolder->text(), U("本地录音保存路径：c:/PLV_Records/"));
}

}  // namespace

namespace {

class EndOfFile : public Playback {
protected:
    QString shortFile;
    void SetUp() override {
        Playback::SetUp();
        if (HasFatalFailure()) return;
        shortFile = dir.path() + "/short.wav";
        writeWav(shortFile, 1000);
    }
    // Unix seconds now, after moving on to the next whole second.
    std::int64_t wholeSecond() {
        loop.Advance(1000 - plat::Now().millisecond);
        return MunixTime::ToUnixTime(plat::Now());
    }
};

// The box's end-of-file event, through the receiver on the main window. Its
// stop is the ordinary one: in AI mode the ended playback still fades out.
TEST_F(EndOfFile, TheBoxsEndEventStopsThePlayback) {
    struct Case {
        const char* name;
        bool ai;
        QStringList ops;  // the box's playback operations after the start
    };
    const Case cases[] = {
        {"outside ai mode", false, {}},
        {"ai mode", true, {"3 80", "3 64", "3 51", "3 41", "3 33", "3 26", "3 21", "3 17", "3 14", "3 11", "22"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        MMain::DeviceKind = 1;
        MMain::OptAi = c.ai;
        for (int i = 0; i <= 4; ++i) form->optDeviceOpts(i)->setChecked(i == 2);
        ASSERT_TRUE(form->CheckDeviceImp());
        loop.Advance(2000);
        ASSERT_EQ(form->mState, 2);
        form->mFilePlayVolumn = 100;
        const std::int64_t t = wholeSecond();
        form->DoPlay(shortFile, false, false);
        playOps();
        loop.Advance(1500);
        EXPECT_FALSE(form->mPlaying);
        loop.Advance(1500);
        EXPECT_EQ(playOps(), c.ops);
        EXPECT_EQ(sent(kPlayRoutes), (QStringList{startPlay(shortFile, t), played(shortFile, t, t + 1)}));
    }
}

// The soft-phone's end of file stops at once, without a fade-out.
TEST_F(EndOfFile, TheSoftPhonesEndOfFileStopsAtOnce) {
    useSip();
    ASSERT_FALSE(HasFatalFailure());
    form->mInConversation = true;
    form->DoPlay(shortFile, true, false);
    fakesip::S().calls.clear();
    const std::uint32_t before = plat::GetTickCount();
    siptest::Post(form->hWnd(), 0, 6, 0, 0, plat::ToAnsi(shortFile));
    EXPECT_EQ(plat::GetTickCount(), before);
    EXPECT_FALSE(form->mPlaying);
    EXPECT_EQ(sipPlayCalls(), (QStringList{"StopPlay", "SetPlayLevel 100"}));
    EXPECT_EQ(sent(kPlayRoutes), (QStringList{startPlay(shortFile, kStart), played(shortFile, kStart, kStart)}));
}

}  // namespace
