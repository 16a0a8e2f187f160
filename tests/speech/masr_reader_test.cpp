/*
 * Feeds recordings with known bytes to the chunk reader and checks the chunks, silence verdicts,
 * upsampled audio, log and saved copies that come out. A test writes a source with open(), then
 * alternates read() and consume(): a read takes up to 3200 bytes at the shared ReadOffset and
 * leaves the offset at the chunk's start, and consume() moves it on by the returned length. The
 * reader's state lives in mASR rather than in the fixture, so the tests set their switches before
 * open(). UtteranceActive, which a test sets between reads as a recognizer would, affects what the
 * next read traces and saves.
 */
#include <QFileInfo>
#include <QRegularExpression>

#include "speech_fixture.h"
#include "tests/support/file_mode.h"

using namespace speechtest;

namespace {

// Bytes 0, 1, 2, ... (mod 251) so that every position of a source is known.
QByteArray counting(int n) {
    // 3200 leaves a remainder of 188 when divided by 251, so two neighbouring chunks never start
    // with the same byte and a read that is one chunk off cannot match.
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>(i % 251);
    return b;
}

class ReaderTest : public SpeechTest {
protected:
    QString source;
    // Only the folder and the path are prepared here; the source itself does not exist until
    // open() writes it.
    void SetUp() override {
        SpeechTest::SetUp();
        MMain::SipMode = false;
        source = p("rec/2024-01-01-09-00-00-1-10086.wav");
        QDir().mkpath(p("rec"));
    }
    // Several tests end with the source or its copies still open, and the handles are shared
    // state, so they are closed here before the base fixture takes its own state down.
    void TearDown() override {
        mASR::CloseRecordHandle();
        SpeechTest::TearDown();
    }
    // OpenRecordHandle takes no argument and finds its source through AsrSourceFile, so the
    // content and the path must both be in place before the call.
    void open(const QByteArray& content) {
        writeAll(source, content);
        mASR::AsrSourceFile = source;
        mASR::OpenRecordHandle();
    }
    struct Chunk { std::int32_t result; bool silent; std::int32_t length; QByteArray bytes; };
    Chunk read(bool waitForFull = false) {
        // The outputs start with values no read would give, so a test can tell an output that was
        // left alone from one that was set. At end of data, for example, length becomes 0 while
        // bytes still says "untouched".
        Chunk c{0, false, -7, "untouched"};
        c.result = mASR::ReadRecordChunk(c.silent, c.length, c.bytes, waitForFull);
        return c;
    }
    // What a recognizer does with a chunk it takes.
    void consume(const Chunk& c) { mASR::ReadOffset += c.length; }
};

TEST_F(ReaderTest, TheHeaderIsSkippedOnceByRecordingKind) {
    // Device 4 means 46 bytes whatever the engine; for the other devices here, engine -1 means 58
    // and the remaining engines 80.
    struct Case { int device; int engine; int header; } cases[] = {
        {4, 0, 46}, {4, -1, 46}, {1, 0, 80}, {0, 1, 80}, {1, -1, 58}, {0, -2, 80},
    };
    for (const Case& c : cases) {
        MMain::DeviceKind = c.device;
        MMain::AsrEngine = c.engine;
        QByteArray content = counting(8000);
        open(content);
        Chunk first = read();
        EXPECT_EQ(first.result, 0);
        EXPECT_EQ(first.length, 3200);
        EXPECT_EQ(first.bytes, content.mid(c.header, 3200)) << "device " << c.device << " engine " << c.engine;
        // The first read moves the offset past the header but not past the chunk. After consume()
        // it stands at header + 3200, and the second read starts right there, which shows that the
        // header is not skipped again.
        EXPECT_EQ(mASR::ReadOffset, c.header);
        EXPECT_TRUE(first.silent);  // the first chunk is always silent
        consume(first);
        Chunk second = read();
        EXPECT_EQ(second.bytes, content.mid(c.header + 3200, 3200));
        mASR::CloseRecordHandle();
    }
}

// 7000 - 80 leaves 6920 bytes, which is 3200 + 3200 + 520, so the reads start at 80, 3280 and 6480
// and the offset ends at 7000.
TEST_F(ReaderTest, ASevenThousandByteBoxRecordingGivesTwoChunksAndItsRest) {
    MMain::DeviceKind = 1;
    QByteArray content = counting(7000);
    open(content);
    Chunk c1 = read();
    ASSERT_EQ(c1.result, 0);
    EXPECT_EQ(c1.bytes, content.mid(80, 3200));
    consume(c1);
    Chunk c2 = read();
    ASSERT_EQ(c2.result, 0);
    EXPECT_EQ(c2.bytes, content.mid(3280, 3200));
    EXPECT_FALSE(c2.silent);
    consume(c2);
    EXPECT_EQ(mASR::ReadOffset, 6480);
    Chunk c3 = read();
    // A short tail is delivered together with result 1, so a caller that stops at a nonzero result
    // without looking at length would lose these 520 bytes.
    EXPECT_EQ(c3.result, 1);
    EXPECT_EQ(c3.length, 520);
    EXPECT_EQ(c3.bytes, content.mid(6480));
    consume(c3);
    // Nothing left: the source is closed and the call says end of data.
    Chunk c4 = read();
    // The result is the same 1 as for the short tail; length 0 is what tells that nothing came
    // with it.
    EXPECT_EQ(c4.result, 1);
    EXPECT_EQ(c4.length, 0);
    EXPECT_EQ(c4.bytes, "untouched");
    EXPECT_EQ(mASR::SourceHandle, 0);
}

// The reader never counts a chunk as taken by itself. As nobody calls consume(), the offset stays
// at 58 and bytes 58 to 3257 are returned each time.
TEST_F(ReaderTest, WithoutAConsumerTheSameChunkComesAgain) {
    MMain::AsrEngine = -1;
    QByteArray content = counting(10000);
    open(content);
    Chunk c1 = read();
    for (int i = 0; i < 3; ++i) {
        Chunk again = read();
        EXPECT_EQ(again.result, 0);
        EXPECT_EQ(again.bytes, content.mid(58, 3200));
        EXPECT_EQ(again.bytes, c1.bytes);
    }
    EXPECT_EQ(mASR::ReadOffset, 58);
}

// The file first holds 4280 bytes: after the header and one chunk, 1000 are left, too few for a
// whole chunk. Appending 3000 makes 4000, so the next chunk joins the 1000 old bytes with 2200 new
// ones.
TEST_F(ReaderTest, AGrowingFileIsReadInWholeChunksWhenAsked) {
    QByteArray content = counting(80 + 3200 + 1000);
    open(content);
    Chunk c1 = read(true);
    ASSERT_EQ(c1.result, 0);
    consume(c1);
    Chunk waiting = read(true);
    // With waitForFull, result 1 means "not yet": the tail is held back, the offset stays, and the
    // source remains open so that a later read can go on.
    EXPECT_EQ(waiting.result, 1);
    EXPECT_EQ(waiting.bytes, "untouched");
    EXPECT_EQ(mASR::ReadOffset, 3280);
    writeAll(source, counting(3000), true);  // the recording grows
    Chunk c2 = read(true);
    EXPECT_EQ(c2.result, 0);
    EXPECT_EQ(c2.length, 3200);
    // The appended bytes start counting from 0 again, so a chunk that missed the seam at its byte
    // 1000 would differ.
    EXPECT_EQ(c2.bytes, (content + counting(3000)).mid(3280, 3200));
}

// The length stays in source bytes because consume() adds it to ReadOffset; a length of 6400 would
// skip every second chunk of the file.
TEST_F(ReaderTest, UpsamplingDoublesTheBytesButNotTheLength) {
    mASR::Upsample16k = true;
    // 1700 samples are 3400 bytes, so the first chunk is full and 100 more samples follow it in
    // the file.
    std::vector<std::int16_t> s(1700);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>((i % 7) * 1000 - 3000);
    open(counting(80) + samplesToBytes(s));
    Chunk c = read();
    EXPECT_EQ(c.length, 3200);
    ASSERT_EQ(c.bytes.size(), 6400);
    std::vector<std::int16_t> out = bytesToSamples(c.bytes);
    // Even outputs are the inputs and odd ones the mean of two neighbours: -3000 and -2000 give
    // -2500 between them. The loop stops at 1599 because the chunk's last sample has no neighbour
    // inside the chunk.
    for (std::size_t i = 0; i < 1599; ++i) {
        EXPECT_EQ(out[2 * i], s[i]);
        EXPECT_EQ(out[2 * i + 1], static_cast<std::int16_t>(std::nearbyint((s[i] + s[i + 1]) / 2.0)));
    }
    // s[1599] is 0 and s[1600] is 1000, so a mean taken across the chunk's end would give 500 here
    // instead of 0.
    EXPECT_EQ(out[3199], s[1599]);  // the last odd sample repeats its input
}

TEST_F(ReaderTest, UpsampledMeansRoundHalvesToEven) {
    // The pair 32767 and 32766 sums to 65533, which does not fit 16 bits, so the mean has to be
    // formed in a wider type. -32768 and 32767 average to -0.5, which rounds to 0. A single sample
    // is doubled and no samples give none.
    struct Case { std::vector<std::int16_t> in; std::vector<std::int16_t> out; } cases[] = {
        {{1, 2}, {1, 2, 2, 2}},       // 1.5 -> 2
        {{2, 3}, {2, 2, 3, 3}},       // 2.5 -> 2
        {{-1, -2}, {-1, -2, -2, -2}}, // -1.5 -> -2
        {{-3, -2}, {-3, -2, -2, -2}}, // -2.5 -> -2
        {{32767, 32766}, {32767, 32766, 32766, 32766}},
        {{-32768, 32767}, {-32768, 0, 32767, 32767}},
        {{}, {}},
        {{7}, {7, 7}},
    };
    for (const Case& c : cases) {
        std::vector<std::int16_t> out;
        mASR::Upsample(c.in, out);
        EXPECT_EQ(out, c.out);
    }
}

// The last three arguments are first frame, filter and upsample. Result 0 means the data passed
// unprocessed or there was none, 1 that it was processed and not judged silent, and -1 that it was
// silent.
TEST_F(ReaderTest, FilterAndUpsampleResults) {
    QByteArray in = samplesToBytes(std::vector<std::int16_t>(1600, 0));
    QByteArray out = "keep";
    EXPECT_EQ(mASR::FilterAndUpsample(0, in, out, false, true, true), 0);
    // A length of 0 returns before the output is written, even though the input holds 3200 bytes.
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(mASR::FilterAndUpsample(3200, in, out, false, false, false), 0);
    EXPECT_EQ(out, in);
    mPCM::SetDefaultPowerThresholds();
    // The flag is true only for the first of the three, which restarts the run of quiet frames.
    // The fourth call below completes the run of four and gives -1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mASR::FilterAndUpsample(3200, in, out, i == 0, true, false), 1);
    EXPECT_EQ(mASR::FilterAndUpsample(3200, in, out, false, true, true), -1);
    EXPECT_EQ(out, QByteArray(6400, '\0'));
    // Upsampling alone judges nothing silent, not even silence.
    out.clear();
    // With the filter on, this would be another silent frame and give -1; without it the same
    // zeros give 1.
    EXPECT_EQ(mASR::FilterAndUpsample(3200, in, out, false, false, true), 1);
    EXPECT_EQ(out, QByteArray(6400, '\0'));
}

// Silence skipping, split copies and noise removal are all on, yet without saveFineRecord the work
// folder holds nothing but the log.
TEST_F(ReaderTest, NoCopiesWithoutSaveFineRecord) {
    mASR::asrSilenceSkip = true;
    mASR::saveSplitFineRecord = true;
    mASR::removeNoise = true;
    QByteArray tone = soxRaw({"1", "sine", "440"}, -3);
    open(counting(80) + tone);
    while (true) {
        Chunk c = read();
        if (c.result != 0) break;
        // The flag has to be set before the next read, since that read uses it to decide about the
        // segment.
        mASR::UtteranceActive = !c.silent;
        consume(c);
    }
    QStringList files = QDir(mASR::WorkFolder).entryList(QDir::Files);
    EXPECT_EQ(files, QStringList{"2024-01-01-09-00-00-1-10086-asr.log"});
}

// The copies each set of switches keeps of one second of tone, the
// recognizer streaming every chunk that is not silent.
TEST_F(ReaderTest, TheSwitchesChooseTheCopiesAndWhatTheyHold) {
    // What a copy should contain, in terms of the chunks delivered; None means that the file must
    // not exist.
    enum Holds { None, HeaderOnly, HeaderAndFirst, HeaderAndAll, HeaderAndSpeech };
    struct Case {
        bool fine, skip, split;
        Holds fineCopy, fineSs, segment;
    };
    // The plain copy needs only fine, while the -ss copy and the segment need fine and skip
    // together. Without split those two files still appear, but they hold just the first chunk and
    // just a header. The segment leaves out the first chunk even with split, because that chunk
    // counts as silent and comes before the utterance.
    const Case cases[] = {
        {false, true, true, None, None, None},
        {true, false, true, HeaderAndAll, None, None},
        {true, false, false, HeaderAndAll, None, None},
        {true, true, false, HeaderAndAll, HeaderAndFirst, HeaderOnly},
        {true, true, true, HeaderAndAll, HeaderAndAll, HeaderAndSpeech},
    };
    const QByteArray tone = soxRaw({"1", "sine", "440"}, -3);
    ASSERT_EQ(tone.size(), 16000);
    const QByteArray header = mPCM::MakeWavHeader(8000, 16000).ToBytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fine " << c.fine << " skip " << c.skip << " split " << c.split);
        mASR::saveFineRecord = c.fine;
        mASR::asrSilenceSkip = c.skip;
        mASR::saveSplitFineRecord = c.split;
        mASR::removeNoise = true;
        // The case before may have ended on a loud chunk with the flag set, which would make this
        // one start in the middle of an utterance.
        mASR::UtteranceActive = false;
        // The tick is part of the work folder's name, so moving it gives each case a folder of its
        // own; otherwise the copies of the last case would be listed too.
        loop.Advance(10);
        open(counting(80) + tone);
        QByteArray all;
        while (true) {
            Chunk ch = read();
            if (ch.result != 0) break;
            all += ch.bytes;
            mASR::UtteranceActive = !ch.silent;
            consume(ch);
        }
        ASSERT_EQ(all.size(), 16000);
        mASR::CloseRecordHandle();
        const QString base = "2024-01-01-09-00-00-1-10086";
        auto expect = [&](Holds h) -> QByteArray {
            switch (h) {
            case HeaderOnly: return header;
            case HeaderAndFirst: return header + all.left(3200);
            case HeaderAndAll: return header + all;
            case HeaderAndSpeech: return header + all.mid(3200);
            default: return {};
            }
        };
        QStringList want{base + "-asr.log"};
        if (c.fineCopy != None) want << base + "-fine.pcm";
        if (c.fineSs != None) want << base + "-fine-ss.pcm";
        QStringList files = QDir(mASR::WorkFolder).entryList(QDir::Files, QDir::Name);
        // A segment's number is not known beforehand, so segments are matched by pattern and
        // counted apart. The anchored digits keep the -fine-ss.pcm copy out, as its name goes on
        // with a date after the first digits.
        QStringList segments = files.filter(QRegularExpression("^\\d+-ss\\.pcm$"));
        for (const QString& seg : segments) files.removeAll(seg);
        want.sort();
        files.sort();
        EXPECT_EQ(files, want);
        if (c.fineCopy != None) {
            EXPECT_EQ(readAll(mASR::WorkFolder + base + "-fine.pcm"), expect(c.fineCopy));
        }
        if (c.fineSs != None) {
            EXPECT_EQ(readAll(mASR::WorkFolder + base + "-fine-ss.pcm"), expect(c.fineSs));
        }
        // This must stop the test on a mismatch, because segments[0] is used below.
        ASSERT_EQ(segments.size(), c.segment == None ? 0 : 1);
        if (c.segment != None) {
            EXPECT_EQ(readAll(mASR::WorkFolder + segments[0]), expect(c.segment));
        }
    }
}

// A recognition opened again at the same tick starts its log and its copy
// afresh rather than adding to the last ones.
TEST_F(ReaderTest, ARecognitionOpenedAgainReplacesItsLogAndCopy) {
    mASR::saveFineRecord = true;
    // The clock is not moved between the rounds, so both use the same work folder and file names.
    // Appending would leave two START entries and a copy with 6400 bytes of audio.
    for (int i = 0; i < 2; ++i) {
        open(counting(80 + 3200));
        Chunk c = read();
        consume(c);
        mASR::CloseRecordHandle();
    }
    EXPECT_EQ(plat::FromAnsi(readAll(mASR::FilePrefix + "-asr.log")), QString::fromUtf8("0秒;0;START\r\n\r\n"));
    EXPECT_EQ(readAll(mASR::FilePrefix + "-fine.pcm").size(), 58 + 3200);
}

TEST_F(ReaderTest, TheWorkFolderAndTheLogSitBesideTheSource) {
    loop.SetTick(123456);
    open(counting(5000));
    EXPECT_EQ(mASR::WorkFolder, p("rec/2024-01-01-09-00-00-1-10086-123456/"));
    EXPECT_TRUE(QFileInfo(mASR::WorkFolder).isDir());
    // These 250 ms lie between the open and the first read and do not show in the log: the later
    // entries say 1.4 seconds, so time is counted from the first read.
    loop.Advance(250);
    Chunk c = read();
    consume(c);
    loop.Advance(1400);
    mASR::AsrLog(QString::fromUtf8("讯飞"), mASR::AsrLogPartial);
    // The flag picks the code written to the log, -9 for true and -1 for false.
    mASR::AsrLogAndTrace("oops", true);
    mASR::AsrLogAndTrace("note", false);
    mASR::CloseRecordHandle();
    mASR::AsrLog("after close", 2);  // no log open: nothing written
    QString log = plat::FromAnsi(readAll(p("rec/2024-01-01-09-00-00-1-10086-123456/2024-01-01-09-00-00-1-10086-asr.log")));
    EXPECT_EQ(log, QString::fromUtf8("0秒;0;START\r\n\r\n1.4秒;2;讯飞\r\n\r\n1.4秒;-9;oops\r\n\r\n1.4秒;-1;note\r\n\r\n"));
    EXPECT_TRUE(logLines().contains("oops"));
    // A second recognition of the same file starts a new log of its own.
    loop.Advance(1);
    open(counting(5000));
    // 123456 + 250 + 1400 + 1 = 125107, the tick at the second open.
    EXPECT_EQ(mASR::WorkFolder, p("rec/2024-01-01-09-00-00-1-10086-125107/"));
    // Opening sets the offset back to 0; the header is skipped only by the first read.
    EXPECT_EQ(mASR::ReadOffset, 0);
}

// A recognition's work folder beside the recording is its user's alone; the
// recording's own folder keeps its mode.
TEST_F(ReaderTest, TheWorkFolderIsTheUsersAlone) {
    // The mode is set outright so that the umask plays no part, and it differs from 0700 so that a
    // change to the parent folder would show.
    ASSERT_EQ(::chmod(QFile::encodeName(p("rec")).constData(), 0750), 0);
    open(counting(5000));
    EXPECT_EQ(testfs::Mode(mASR::WorkFolder), 0700u) << mASR::WorkFolder.toStdString();
    EXPECT_EQ(testfs::Mode(p("rec")), 0750u);
}

TEST_F(ReaderTest, AMissingSourceIsAnErrorAndIsNotCreated) {
    mASR::AsrSourceFile = p("rec/none.wav");
    try {
        mASR::OpenRecordHandle();
        FAIL() << "no error";
    } catch (const MFile::FileError& e) {
        EXPECT_EQ(e.number, 53);
    }
    EXPECT_FALSE(QFile::exists(p("rec/none.wav")));
    // An empty path must raise the error too, rather than open something by default.
    mASR::AsrSourceFile.clear();
    EXPECT_THROW(mASR::OpenRecordHandle(), MFile::FileError);
}

// 100 bytes leave 20 after the header. The first read delivers them, the second finds nothing and
// closes the source, and the third fails because no source is open; its trace still gives the
// source's total of 100.
TEST_F(ReaderTest, AReadAfterTheSourceEndedIsAnErrorWithItsTrace) {
    open(counting(100));
    Chunk c = read();
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.length, 20);
    consume(c);
    EXPECT_EQ(read().result, 1);  // end of data: the source is closed
    Chunk bad = read();
    EXPECT_EQ(bad.result, -1);
    EXPECT_EQ(mASR::ReadErrorCount, 1);
    EXPECT_TRUE(logLines().contains(QString::fromUtf8("录音文件流读取出错:75, total_buf_len:100"))) << logLines().join('\n').toStdString();
}

TEST_F(ReaderTest, FineCopiesAndSegmentsKeepWhatTheRecognizerGot) {
    mASR::saveFineRecord = true;
    mASR::asrSilenceSkip = true;
    mASR::saveSplitFineRecord = true;
    mASR::removeNoise = true;
    // 1 s silence, 1 s tone, 1.2 s silence, 0.6 s tone, 1 s silence.
    QByteArray silence1 = soxRaw({"1", "sine", "300"}, -200);
    QByteArray tone1 = soxRaw({"1", "sine", "440"}, -3);
    QByteArray silence2 = soxRaw({"1.2", "sine", "300"}, -200);
    QByteArray tone2 = soxRaw({"0.6", "sine", "660"}, -3);
    QByteArray pcm = silence1 + tone1 + silence2 + tone2 + silence1;
    // 76800 bytes are 24 chunks: 0-4 silence, 5-9 tone, 10-15 silence, 16-18 tone and 19-23
    // silence.
    ASSERT_EQ(pcm.size(), 76800);
    open(counting(80) + pcm);
    QByteArray delivered, speech;
    QStringList segments;
    QList<bool> silents;
    int chunks = 0;
    while (true) {
        // 3200 bytes of 8 kHz 16-bit audio last 200 ms, so the clock keeps pace with the
        // recording.
        loop.Advance(200);
        Chunk c = read();
        if (c.result != 0) break;
        ++chunks;
        delivered += c.bytes;
        silents << c.silent;
        if (!c.silent && chunks > 1) speech += c.bytes;
        // A recognizer that streams while speech goes on and ends the
        // utterance at the first silent chunk.
        if (!c.silent && !mASR::UtteranceActive) {
            // By the time the read returns the first passing chunk, the reader has already opened
            // the segment, so its path can be noted here. Closing the handle at the first silent
            // chunk ends that file, and the next speech gets a new one.
            mASR::UtteranceActive = true;
            segments << mASR::SegmentPath;
        } else if (c.silent && mASR::UtteranceActive) {
            mASR::UtteranceActive = false;
            MFile::CloseFile(mASR::SegmentHandle);
        }
        consume(c);
    }
    ASSERT_EQ(chunks, 24);
    // The first chunk is silent by rule; silence needs four quiet frames,
    // so quiet chunks 1-2 pass and the three after each tone pass too.
    QList<bool> expected;
    for (int i = 0; i < 24; ++i) expected << true;
    // The fourth quiet chunk of a run is the first to be silent: 3 at the start, 13 after the
    // first tone and 22 after the second. That leaves 16 passing chunks.
    for (int i : {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20, 21}) expected[i] = false;
    EXPECT_EQ(silents, expected);
    QByteArray fine = readAll(mASR::FilePrefix + "-fine.pcm");
    ASSERT_EQ(fine.size(), 58 + delivered.size());
    mPCM::WavHeader h = mPCM::MakeWavHeader(8000, 76800);
    EXPECT_EQ(fine.left(58), h.ToBytes());
    EXPECT_EQ(fine.mid(58), delivered);
    QByteArray fineSs = readAll(mASR::FilePrefix + "-fine-ss.pcm");
    // The first chunk is kept here although it is reported silent; after it come only the passing
    // chunks, 17 in all.
    EXPECT_EQ(fineSs, h.ToBytes() + delivered.left(3200) + speech);
    ASSERT_EQ(segments.size(), 3);
    QByteArray all;
    for (const QString& seg : segments) {
        EXPECT_TRUE(seg.startsWith(mASR::WorkFolder) && seg.endsWith("-ss.pcm")) << seg.toStdString();
        QByteArray b = readAll(seg);
        // Segments carry the same header as the full copy, with the source's data size of 76800
        // and not their own.
        EXPECT_EQ(b.left(58), h.ToBytes());
        all += b.mid(58);
    }
    // Joined in order, the segments give back the passing chunks, so none is lost or doubled where
    // one segment ends and the next begins.
    EXPECT_EQ(all, speech);
    // A trace at each change of (silent, utterance) as the read sees them,
    // from (False, False): the utterance flag is the one the recognizer set
    // after the chunk before, so each of the three runs of passing chunks
    // (1-2, 5-12, 16-21) goes through the pairs in turn.
    QStringList flagTraces;
    for (const QString& line : logLines())
        if (line.startsWith("silence\t")) flagTraces << line;
    const QString ft = "silence\tFalse\tasring\tTrue", tt = "silence\tTrue\tasring\tTrue",
                  tf = "silence\tTrue\tasring\tFalse", ff = "silence\tFalse\tasring\tFalse";
    // Chunks 0 and 1 are seen as (False, False) and leave no trace, so the first chunk's forced
    // silence does not count here. Chunk 2 gives ft, 3 tt, 4 tf, 5 ff, 6 ft, 13 tt, 14 tf, 16 ff,
    // 17 ft, 22 tt and 23 tf.
    EXPECT_EQ(flagTraces, QStringList({ft, tt, tf, ff, ft, tt, tf, ff, ft, tt, tf}));
}

TEST_F(ReaderTest, TheFineHeaderDescribesTheSourceAtTheFirstChunk) {
    // The source holds 48080 - 80 = 48000 bytes of audio; upsampling doubles both the rate and the
    // data size.
    struct Case { bool up; int rate; int data; } cases[] = {{false, 8000, 48000}, {true, 16000, 96000}};
    for (const Case& c : cases) {
        mASR::saveFineRecord = true;
        mASR::Upsample16k = c.up;
        open(counting(48080));
        read();
        // The copy is read while still open, since closing clears FinePath. Its header already
        // states the whole source's size although only one chunk has been written.
        QByteArray fine = readAll(mASR::FinePath);
        EXPECT_EQ(le32(fine, 24), static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(le32(fine, 54), static_cast<std::uint32_t>(c.data));
        EXPECT_EQ(fine.size(), 58 + (c.up ? 6400 : 3200));
        mASR::CloseRecordHandle();
        EXPECT_TRUE(mASR::FinePath.isEmpty());
        loop.Advance(5);
    }
}

TEST_F(ReaderTest, OpenAndCloseTraceEveryTrackedFile) {
    mASR::saveFineRecord = true;
    mASR::asrSilenceSkip = true;
    open(counting(4000));
    // The count is taken before any read, so the four files are opened by OpenRecordHandle itself,
    // and CloseRecordHandle has to release all of them.
    EXPECT_EQ(MFile::TrackedCount(), 4);
    mASR::CloseRecordHandle();
    EXPECT_EQ(MFile::TrackedCount(), 0);
    int opens = 0, closes = 0;
    for (const QString& l : logLines()) {
        if (l.startsWith("OpenFile Handle:")) ++opens;
        if (l.startsWith("close file handle:")) ++closes;
    }
    EXPECT_EQ(opens, 4);
    EXPECT_EQ(closes, 4);
}

}  // namespace
