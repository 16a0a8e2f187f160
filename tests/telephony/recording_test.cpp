// Call recording on virtual time: the names of files and folders, what each
// mode records on the box and on the SIP phone, the notifications with their
// exact bytes and order, and the stop's use of the box's final name.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include "service/foundation/unix_time.h"
#include "service/host/fserver.h"
#include "service/host/mmain.h"
#include "tests/support/file_size_limit.h"
#include "tests/telephony/record_play_fixture.h"

#include <optional>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

const QStringList kRecordRoutes{"onStartRecord", "onRecorded", "onConversationFinish", "onSpeechTimeout"};

class Recording : public RecPlayTest {
protected:
    // The box's recording calls reduced to what they ask for: "9" release,
    // "1 <mode> <file>" start, "6 <volume>", "8" stop with the final name.
    QStringList recordOps() {
        static const QRegularExpression re(R"(^QNV_RecordFile\(\d+,(\d+),(-?\d+),(-?\d+),(.*)\)=(-?\d+)$)");
        QStringList out;
        for (const QString& c : boxCalls("QNV_RecordFile")) {
            QRegularExpressionMatch m = re.match(c);
            if (!m.hasMatch()) {
                out << "unparsed " + c;
                continue;
            }
            const QString op = m.captured(1);
            QString text = m.captured(4);
            if (text.startsWith('"')) text = text.mid(1, text.size() - 2);
            if (op == "1")
                out << "1 " + m.captured(3) + " " + text;
            else if (op == "6")
                out << "6 " + m.captured(3);
            else
                out << op;
        }
        return out;
    }
    QStringList sipRecordCalls() {
        QStringList out;
        for (const QString& c : fakesip::S().calls)
            if (c.contains("Record")) out << c;
        return out;
    }
};

TEST_F(Recording, NamesOfFilesAndFolders) {
    struct Case {
        int instance;
        const char* outgoing;
        const char* incoming;
        const char* stem;
    };
    const Case cases[] = {
        {0, "", "12345", "2024-03-05-14-07-09-0-12345"},
        {2, "12345", "", "2024-03-05-14-07-09_2_-1-12345"},
        {1, "", "555", "2024-03-05-14-07-09_1_-0-555"},
        {3, "10086", "555", "2024-03-05-14-07-09_3_-1-10086"},  // outgoing wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        const QString folder = dir.path() + "/rec" + QString::number(c.instance) + "/";
        form->mRecordFolder = folder;
        MMain::InstanceNo = c.instance;
        form->mOutgoingNumber = c.outgoing;
        form->mIncomingNumber = c.incoming;

        EXPECT_EQ(form->MakeRecordFileName(), folder + c.stem + ".wav");
        EXPECT_TRUE(QDir(folder).exists());

        form->MakeConversationFolder();
        EXPECT_EQ(form->mConversationFolder, folder + "conversatons/" + c.stem + "/");
        EXPECT_TRUE(QDir(form->mConversationFolder).exists());

        EXPECT_EQ(form->MakeDarRecordFileName(), folder + "unknown-dar-record/" + c.stem + ".pcm");
        EXPECT_TRUE(QDir(folder + "unknown-dar-record").exists());

        EXPECT_EQ(form->MakeQueryFileName(),
                  form->mConversationFolder + QString::number(MMain::GetTimeMs()) + "-query.wav");
    }
}

// A whole call in each mode: the far end answers, talks 5 s, the call is
// hung up (which clears the call's numbers) and the line returns to Ready.
TEST_F(Recording, WhatEachModeRecordsAndReports) {
    enum Dev { Box, Sip };
    struct Case {
        const char* name;
        Dev dev;
        bool ai, ac;
        bool outgoing;
        std::int64_t seconds;  // the call's length after the hang-up's wait
        std::int32_t recordVolume = 100;  // setting fileRecordVolumn
    };
    const Case cases[] = {
        {"box", Box, false, false, false, 5},
        {"sip", Sip, false, false, true, 6},
        {"ai without --ac", Box, true, false, false, 5},
        {"ai with --ac, box", Box, true, true, false, 5},
        {"ai with --ac, sip", Sip, true, true, true, 6},
        {"ai with --ac, box, record volume 60", Box, true, true, false, 5, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.dev == Box) useBox(); else useSip();
        ASSERT_FALSE(HasFatalFailure());
        MMain::OptAi = c.ai;
        MMain::OptAc = c.ac;
        form->mFileRecordVolumn = c.recordVolume;
        (c.outgoing ? form->mOutgoingNumber : form->mIncomingNumber) = "12345";
        form->mState = c.outgoing ? 5 : 6;
        const QString folder = form->mRecordFolder;
        const QString stem = QString("2024-03-05-14-07-09") + (c.outgoing ? "-1-" : "-0-") + "12345";
        const QString callFile = folder + stem + ".wav";

        form->DoConversation();
        const QString queryFile = form->mRecordFileName;  // the query file's name holds the tick
        loop.Advance(5000);
        form->DoHangup(false, false);
        EXPECT_TRUE(form->mIncomingNumber.isEmpty() && form->mOutgoingNumber.isEmpty());
        form->DoSetReady();
        loop.Advance(100);

        const std::int64_t end = kStart + c.seconds;
        const QString startRecord = [&](const QString& f) {
            return note("onStartRecord", parties("12345") + R"(,"url64":")" + url64(f) + R"(","startTime":)" +
                                             time(kStart));
        }(c.ai ? queryFile : callFile);
        const QString recorded = note("onRecorded", parties("12345") + R"(,"url64":")" +
                                                        url64(c.ai ? queryFile : callFile) + R"(",)" +
                                                        span(kStart, end));
        const QString finish = note("onConversationFinish", parties("12345") + R"(,"url64":")" + url64(callFile) +
                                                                R"(","ssurl64":"ZmlsZTovLw==",)" + span(kStart, end));
        QStringList expected;
        if (!c.ai)
            expected = c.dev == Box ? QStringList{startRecord, recorded} : QStringList{startRecord, finish, recorded};
        else if (c.ac)
            expected = {startRecord, finish, recorded};
        EXPECT_EQ(sent(kRecordRoutes), expected);

        // The window's lines of the recordings, their time stamps left out.
        QStringList shown;
        for (const QString& line : form->txtOutput->toPlainText().split('\n')) shown << line.mid(line.indexOf(' ') + 1);
        const QString sip = c.dev == Sip ? "pjsip" : "";
        const QString recordedFile = c.ai ? queryFile : callFile;
        const QString length = QString::number(c.seconds);
        QStringList lines;
        if (c.ai && c.ac && c.dev == Box) lines << U("开始全会话录音:") + callFile;
        if (c.dev == Sip) lines << U("pjsip全会话录音文件名:") + callFile;
        if (c.ai && c.ac && c.dev == Sip) lines << U("pjsip录音文件名:") + queryFile;
        if (!c.ai || c.ac) {
            lines << U("开始文件录音: ") + recordedFile;
            if (c.dev == Sip || c.ai) lines << sip + U("停止全会话录音文件成功");
            lines << sip + U("停止文件录音, 录音时长:") + length + U(",路径：") + recordedFile;
        }
        EXPECT_EQ(shown.filter(U("录音")), lines);
        if (c.ai) {
            EXPECT_TRUE(QFile::exists(form->mConversationFolder + "configs.log"));
            EXPECT_EQ(form->mConversationFolder, folder + "conversatons/" + stem + "/");
            // The call's settings, its recognition at 8 kHz among them.
            QFile configs(form->mConversationFolder + "configs.log");
            ASSERT_TRUE(configs.open(QIODevice::ReadOnly));
            EXPECT_TRUE(configs.readAll().split('\n').contains("overSampleTo16k=False\r"));
        }
        if (c.ai && c.ac) {
            EXPECT_TRUE(queryFile.startsWith(form->mConversationFolder));
            EXPECT_TRUE(QRegularExpression(R"(/\d+-query\.wav$)").match(queryFile).hasMatch()) << queryFile.toStdString();
        }
        if (c.dev == Box) {
            QStringList ops;
            if (!c.ai)
                ops = {"9", "1 3 " + callFile, "8", "9"};
            else if (c.ac)
                ops = {"9", "1 2 " + callFile, "1 3 " + queryFile, "6 " + QString::number(c.recordVolume), "8", "9", "8", "9"};
            EXPECT_EQ(recordOps(), ops);
            EXPECT_EQ(box->Recordings(), 0);
        } else {
            QStringList calls{"StartAllRecord " + callFile};
            if (c.ai) calls << "StartRecord " + queryFile;
            calls << "StopAllRecord" << "StopRecord";
            EXPECT_EQ(sipRecordCalls(), calls);
        }
        EXPECT_FALSE(form->mRecording);
        EXPECT_EQ(form->mAllRecFileHandle, 0);
    }
}

// A box that does not start a recording (its folder cannot be made, or the
// number makes a name in a folder that is not there): the failure is
// traced, no handle is kept, and the client hears of no recording at all.
// (In AI mode such a number names the conversation folder too, which is
// made: the query file records there.)
TEST_F(Recording, ARecordingTheBoxDoesNotStartIsNeverReported) {
    struct Case {
        const char* name;
        bool ai;
        bool badNumber;  // else the record folder cannot be made
    };
    const Case cases[] = {
        {"box, no folder", false, false},
        {"ai with --ac, no folder", true, false},
        {"box, a number with a slash", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshOnBox();
        ASSERT_FALSE(HasFatalFailure());
        MMain::OptAi = c.ai;
        MMain::OptAc = c.ai;
        const QString number = c.badNumber ? "12/34" : "12345";
        if (!c.badNumber) {
            QFile(dir.path() + "/plain").open(QIODevice::WriteOnly);  // a file where the folder would be
            form->mRecordFolder = dir.path() + "/plain/records/";
        }
        form->mOutgoingNumber = number;
        form->mState = 5;
        const qsizetype logMark = log().size();  // (the rows share the log)
        form->DoConversation();
        const QString file = form->mRecordFileName;
        const QString callFile = form->mRecordFolder + "2024-03-05-14-07-09-1-" + number + ".wav";
        const QStringList starts =
            c.ai ? QStringList{"9", "1 2 " + callFile, "1 3 " + file} : QStringList{"9", "1 3 " + file};
        EXPECT_EQ(recordOps(), starts);
        EXPECT_FALSE(form->mRecording);
        EXPECT_EQ(form->mChannels[0].RecordHandle, 0);
        EXPECT_EQ(form->mAllRecFileHandle, 0);
        const QString traced = log().mid(logMark);
        EXPECT_TRUE(traced.contains("record error! the box did not start recording, result 0:" + file));
        if (c.ai) {
            EXPECT_TRUE(traced.contains("record error! the box did not start recording, result 0:" + callFile));
        }
        EXPECT_FALSE(form->txtOutput->toPlainText().contains(QString::fromUtf8("开始文件录音")));
        EXPECT_FALSE(form->txtOutput->toPlainText().contains(QString::fromUtf8("开始全会话录音")));

        loop.Advance(3000);
        form->DoHangup(false, false);
        form->DoSetReady();
        loop.Advance(100);
        EXPECT_TRUE(recordOps().isEmpty());
        EXPECT_EQ(sent(kRecordRoutes), QStringList{});
        EXPECT_FALSE(QFile::exists(file));
    }
}

// The box's USB connection goes during a call: the line falls back to
// Initializing, and the call's playback and recording are still stopped and
// reported, the playback first. A box pulled out for real no longer names
// the recording's file: the name it was started with is reported.
TEST_F(Recording, AUsbLossMidCallEndsTheRecording) {
    for (bool pulled : {false, true}) {
        SCOPED_TRACE(pulled ? "the box pulled out" : "the box's event");
        freshOnBox();
        ASSERT_FALSE(HasFatalFailure());
        form->mIncomingNumber = "12345";
        form->mState = 6;
        form->DoConversation();
        ASSERT_TRUE(form->mRecording);
        const QString file = form->mRecordFileName;
        const QString prompt = dir.path() + "/prompt.wav";
        writeWav(prompt, 10000);
        form->DoPlay(prompt, true, false);
        ASSERT_TRUE(form->mPlaying);
        loop.Advance(4000);
        recordOps();
        if (pulled) {
            box->PullUsb(0);
            loop.Advance(100);  // the box is gone; its last event reaches the form
            ASSERT_FALSE(box->IsOpen());
        }
        form->ProcEvent(0, EventRecord(0, 195, 0, ""));
        loop.Advance(100);
        EXPECT_EQ(form->mState, 0);
        EXPECT_FALSE(form->mRecording);
        EXPECT_EQ(recordOps().filter(QRegularExpression("^8$")), QStringList{"8"});
        EXPECT_FALSE(form->mPlaying);
        const std::int64_t end = kStart + 4;
        EXPECT_EQ(sent({"onPlayed", "onRecorded"}),
                  (QStringList{note("onPlayed", R"("url64":")" + url64(prompt) + R"(",)" + span(kStart, end)),
                               note("onRecorded", parties("12345") + R"(,"url64":")" + url64(file) + R"(",)" +
                                                      span(kStart, end))}));
    }
}

// The soft-phone refuses a recorder (its file cannot be made, or it cannot
// be linked to the call): that recording is traced and taken down, and
// the client hears of it neither at the start nor at the end; a recording
// that did start is reported as usual.
TEST_F(Recording, ARecordingTheSoftPhoneDoesNotStartIsNeverReported) {
    constexpr std::int32_t kRefused = 70002;  // a status of the library
    struct Case {
        const char* name;
        bool ai;
        bool allFails, queryFails;
        QStringList routes;  // what the client hears, start to end
    };
    const Case cases[] = {
        {"sip", false, true, false, {}},
        {"ai with --ac, the whole-call file", true, true, false, {"onStartRecord", "onRecorded"}},
        {"ai with --ac, the query file", true, false, true, {"onConversationFinish"}},
        {"ai with --ac, both", true, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        useSip();
        ASSERT_FALSE(HasFatalFailure());
        MMain::OptAi = MMain::OptAc = c.ai;
        fakesip::S().startAllRecordResult = c.allFails ? kRefused : 0;
        fakesip::S().startRecordResult = c.queryFails ? kRefused : 0;
        form->mOutgoingNumber = "12345";
        form->mState = 5;
        const qsizetype logMark = log().size();  // (the rows share the log)
        form->DoConversation();
        const QString callFile = form->mRecordFolder + "2024-03-05-14-07-09-1-12345.wav";
        const QString queryFile = c.ai ? form->mRecordFileName : callFile;
        QStringList starts{"StartAllRecord " + callFile};
        if (c.allFails) starts << "StopAllRecord";
        if (c.ai) starts << "StartRecord " + queryFile;
        if (c.queryFails) starts << "StopRecord";
        EXPECT_EQ(sipRecordCalls(), starts);
        EXPECT_EQ(form->mRecording, c.ai ? !c.queryFails : !c.allFails);
        EXPECT_EQ(form->mAllRecFileHandle, c.allFails ? 0 : 1);
        const QString refused = "record error! the soft-phone did not start recording, result 70002:";
        const QString traced = log().mid(logMark);
        EXPECT_EQ(traced.contains(refused + callFile), c.allFails);
        if (c.ai) {
            EXPECT_EQ(traced.contains(refused + queryFile), c.queryFails);
        }

        loop.Advance(3000);
        form->DoHangup(false, false);
        form->DoSetReady();
        loop.Advance(100);
        QStringList routes;
        for (const QString& n : sent(kRecordRoutes))
            routes << n.section('"', 5, 5);
        EXPECT_EQ(routes, c.routes);
        // Only what runs is stopped.
        QStringList stops;
        if (!c.allFails) stops << "StopAllRecord";
        if (c.ai ? !c.queryFails : !c.allFails) stops << "StopRecord";
        EXPECT_EQ(sipRecordCalls().mid(starts.size()), stops);
    }
}

// A box recording that reaches the process's file-size limit mid-call: the
// file ends at what it holds, and onRecorded (and, for the whole-call file,
// onConversationFinish) give that time instead of the call's.
TEST_F(Recording, ABoxRecordingCutShortByAFailedWriteReportsTheTimeItsFileHolds) {
    for (const bool ac : {false, true}) {
        SCOPED_TRACE(ac ? "ai with --ac" : "box");
        TearDown();
        SetUp();
        useBox();
        ASSERT_FALSE(HasFatalFailure());
        MMain::OptAi = ac;
        MMain::OptAc = ac;
        form->mIncomingNumber = "12345";
        form->mState = 6;
        const QString callFile = form->mRecordFolder + "2024-03-05-14-07-09-0-12345.wav";
        std::optional<testsupport::FileSizeLimit> limit;
        limit.emplace(44 + 2 * 16000 + 100);  // two seconds and a bit
        ASSERT_TRUE(limit->Set());
        form->DoConversation();
        const QString file = form->mRecordFileName;
        loop.Advance(5000);
        form->DoHangup(false, false);
        form->DoSetReady();
        loop.Advance(100);
        limit.reset();

        EXPECT_EQ(QFileInfo(file).size(), 44 + 2 * 16000);
        const QStringList recorded = sent({"onRecorded"});
        ASSERT_EQ(recorded.size(), 1);
        EXPECT_TRUE(recorded[0].contains(span(kStart, kStart + 2))) << recorded[0].toStdString();
        const QStringList finished = sent({"onConversationFinish"});
        ASSERT_EQ(finished.size(), ac ? 1 : 0);
        if (ac) {
            EXPECT_TRUE(finished[0].contains(url64(callFile))) << finished[0].toStdString();
            EXPECT_TRUE(finished[0].contains(span(kStart, kStart + 2))) << finished[0].toStdString();
        }
        // The daily log says so, once for each file cut short.
        EXPECT_EQ(log().count("record write failed(" + file + "): the file holds 2 s of the call's 5 s"), 1) << log().toStdString();
        if (ac) {
            EXPECT_EQ(log().count("record write failed(" + callFile + "): the file holds 2 s"), 1) << log().toStdString();
        }
    }
}

TEST_F(Recording, BoxRecordingIsAValidGrowingWavFile) {
    useBox();
    ASSERT_FALSE(HasFatalFailure());
    form->mIncomingNumber = "12345";
    form->mState = 6;
    form->DoConversation();
    const QString file = form->mRecordFileName;
    loop.Advance(2000);
    // While the call runs the file already reads as a whole WAV file.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            loop.Advance(2000);
            form->DoSetReady();
        }
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        const QByteArray b = f.readAll();
        ASSERT_GE(b.size(), 44);
        auto u32 = [&](int at) { return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 |
                                        quint32(quint8(b[at + 2])) << 16 | quint32(quint8(b[at + 3])) << 24; };
        auto u16 = [&](int at) { return quint16(quint8(b[at]) | quint8(b[at + 1]) << 8); };
        EXPECT_EQ(b.left(4), "RIFF");
        EXPECT_EQ(u32(4), quint32(b.size() - 8));
        EXPECT_EQ(b.mid(8, 8), "WAVEfmt ");
        EXPECT_EQ(u16(20), 1);     // PCM
        EXPECT_EQ(u16(22), 1);     // mono
        EXPECT_EQ(u32(24), 8000u);
        EXPECT_EQ(u16(34), 16);
        EXPECT_EQ(b.mid(36, 4), "data");
        EXPECT_EQ(u32(40), quint32(b.size() - 44));
        const double seconds = (b.size() - 44) / 16000.0;
        EXPECT_NEAR(seconds, round == 0 ? 2.0 : 4.0, 0.1);
    }
}

// The box names the file it wrote at the stop, in a buffer of 260 bytes: a
// name of 259, the longest a path has there, comes back whole.
TEST_F(Recording, StopTakesTheBoxsFinalNameAndASecondStartIsRefused) {
    for (bool longest : {false, true}) {
        SCOPED_TRACE(longest ? "a name of 259 bytes" : "the record folder");
        freshOnBox();
        ASSERT_FALSE(HasFatalFailure());
        MMain::Verbose = true;
        form->mIncomingNumber = "12345";
        form->mState = 6;
        if (longest) {
            const qsizetype stem = QString("2024-03-05-14-07-09-0-12345.wav").size();
            form->mRecordFolder = dir.path() + "/" + QString(259 - dir.path().size() - 2 - stem, 'r') + "/";
        }
        form->DoConversation();
        const QString given = form->mRecordFileName;
        if (longest) {
            ASSERT_EQ(QFile::encodeName(given).size(), 259);
        }
        recordOps();
        form->DoCallRecord();  // already recording
        EXPECT_TRUE(recordOps().isEmpty());
        EXPECT_EQ(sent({"onStartRecord"}).size(), 1);
        EXPECT_TRUE(log().contains("Leave DoCallRecord, is recording, mRecording=True"));

        form->mRecordFileName = form->mRecordFolder + "not-the-box-name.wav";
        form->DoStopCallRecord(false);
        EXPECT_EQ(form->mRecordFileName, given);
        ASSERT_EQ(sent({"onRecorded"}).size(), 1);
        EXPECT_TRUE(sent({"onRecorded"})[0].contains(url64(given)));
    }
}

TEST_F(Recording, OutsideAConversationNothingStarts) {
    useBox();
    ASSERT_FALSE(HasFatalFailure());
    form->mIncomingNumber = "12345";
    form->DoCallRecord();
    EXPECT_FALSE(form->mRecording);
    EXPECT_TRUE(recordOps().isEmpty());
    form->DoStopCallRecord(false);
    form->DoStopCallAllRecord();
    EXPECT_TRUE(sent(kRecordRoutes).isEmpty());
}

// A SIP device whose soft-phone paths are off starts no recorder, yet the
// recording counts as running and is reported.
TEST_F(Recording, SipWithoutSipModeStartsNoRecorderButReports) {
    useSip();
    ASSERT_FALSE(HasFatalFailure());
    MMain::SipMode = false;
    form->mOutgoingNumber = "12345";
    form->mState = 5;
    form->DoConversation();
    EXPECT_TRUE(form->mRecording);
    EXPECT_EQ(form->mAllRecFileHandle, 0);
    EXPECT_TRUE(sipRecordCalls().isEmpty());
    EXPECT_EQ(sent(kRecordRoutes).size(), 1);
}

// A SIP recorder whose writes failed keeps what it wrote: the recording's
// notice ends at the seconds its file holds, the other recorder's notice at
// the hang-up. (Outside AI mode one file holds the whole call and is both.)
TEST_F(Recording, AFailedSipWriteEndsTheNoticeAtWhatTheFileHolds) {
    struct Case {
        const char* name;
        bool ai;
        const char* error;  // the library's error text
        std::int64_t finishSeconds, recordedSeconds;
    };
    const Case cases[] = {
        {"sip, the call file", false, "Error write All Recorder: File too large", 2, 2},
        {"ai with --ac, the whole-call file", true, "Error write All Recorder: File too large", 2, 6},
        {"ai with --ac, the query file", true, "Error write Recorder: File too large", 6, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        useSip();
        ASSERT_FALSE(HasFatalFailure());
        MMain::OptAi = MMain::OptAc = c.ai;
        form->mOutgoingNumber = "12345";
        form->mState = 5;
        form->DoConversation();
        const QString callFile = form->mRecordFolder + "2024-03-05-14-07-09-1-12345.wav";
        const QString queryFile = form->mRecordFileName;
        // What the recorders wrote: the failed one two seconds, the other all.
        const bool allFailed = QString(c.error).startsWith("Error write All");
        writeWav(callFile, allFailed ? 2000 : 6000);
        if (c.ai) writeWav(queryFile, allFailed ? 6000 : 2000);
        loop.Advance(2500);
        form->mPjSip_OnError(c.error);
        loop.Advance(2500);
        form->DoHangup(false, false);
        form->DoSetReady();
        loop.Advance(100);
        const QStringList notes = sent({"onConversationFinish", "onRecorded"});
        ASSERT_EQ(notes.size(), 2) << notes.join('\n').toStdString();
        EXPECT_EQ(notes[0], note("onConversationFinish", parties("12345") + R"(,"url64":")" + url64(callFile) +
                                                             R"(","ssurl64":"ZmlsZTovLw==",)" +
                                                             span(kStart, kStart + c.finishSeconds)));
        EXPECT_EQ(notes[1], note("onRecorded", parties("12345") + R"(,"url64":")" + url64(queryFile) + R"(",)" +
                                                   span(kStart, kStart + c.recordedSeconds)));
    }
}

// The speech time-out check of AI mode without continuous recording stops
// a recording that runs longer than speechTimeout seconds.
TEST_F(Recording, SpeechTimeoutStopsALongRecordingInAiMode) {
    useBox();
    ASSERT_FALSE(HasFatalFailure());
    MMain::OptAi = true;
    form->mSpeechTimeout = 10;
    form->mIncomingNumber = "12345";
    form->mState = 8;
    form->mRecording = true;  // a recording of this mode (none is started by the service itself)
    form->mRecordFileName = form->mRecordFolder + "utterance.wav";
    form->mRecordStartTime = plat::Now();
    form->mRecordNumber = "12345";
    form->StartLineCheck();  // as at Ready
    loop.Advance(10500);
    EXPECT_TRUE(form->mRecording);
    loop.Advance(1000);
    EXPECT_FALSE(form->mRecording);
    // The box held no handle for it: its duration is 0.
    EXPECT_EQ(sent(kRecordRoutes), QStringList{note("onSpeechTimeout", parties("12345") + R"(,"duration":0)")});
    EXPECT_TRUE(form->txtOutput->toPlainText().contains(QString::fromUtf8("用户未说话超时0秒，结束此录音")));
}

// Ready starts the line check everywhere, enabled and every second, but its
// tick acts only on the box in AI mode without continuous recording: there a
// recording that outlives the speech time-out is stopped, one tick a second.
// Elsewhere the same recording runs on and nothing wakes the service at all.
TEST_F(Recording, TheLineCheckRunsOnlyWhereItsTickCanAct) {
    struct Case {
        const char* name;
        bool box, ai, ac, acts;
    };
    const Case cases[] = {{"box, AI mode", true, true, false, true},
                          {"box, AI mode, continuous recording", true, true, true, false},
                          {"box", true, false, false, false},
                          {"soft-phone, AI mode", false, true, false, false},
                          {"soft-phone", false, false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshOnBox();
        ASSERT_FALSE(HasFatalFailure());
        if (!c.box) {
            useSip();
            ASSERT_FALSE(HasFatalFailure());
        }
        MMain::OptAi = c.ai;
        MMain::OptAc = c.ac;
        form->SetState(2, "0");
        loop.Advance(100);  // Ready's report goes out
        EXPECT_TRUE(form->tmrLineCheck->Enabled());
        EXPECT_EQ(form->tmrLineCheck->Interval(), 1000u);
        // A call in conversation with a recording that started now.
        form->mSpeechTimeout = 10;
        form->mIncomingNumber = "12345";
        form->mState = 8;
        form->mRecording = true;
        form->mRecordFileName = form->mRecordFolder + "utterance.wav";
        form->mRecordStartTime = plat::Now();
        form->mRecordNumber = "12345";
        const std::uint64_t runs = loop.TimerRuns();
        loop.Advance(11500);
        const std::uint64_t woken = loop.TimerRuns() - runs;
        EXPECT_EQ(form->mRecording, !c.acts);
        if (c.acts) {
            EXPECT_EQ(sent(kRecordRoutes), QStringList{note("onSpeechTimeout", parties("12345") + R"(,"duration":0)")});
    EXPECT_TRUE(form->txtOutput->toPlainText().contains(QString::fromUtf8("用户未说话超时0秒，结束此录音")));
            EXPECT_EQ(woken, 11u);  // the line check's ticks, and nothing else
        } else {
            EXPECT_TRUE(sent(kRecordRoutes).isEmpty());
            EXPECT_EQ(woken, 0u);
        }
    }
}

}  // namespace
