/*
 * Checks the level statistics, the silence filter built on them, the statistics log and the
 * 58-byte WAV header. Samples are sorted into four bands by shared thresholds, which have to be
 * set before a frame is measured. FilterFrame measures a frame, adds its statistics to a shared
 * list and uses the latest entries to decide whether the frame is silent; WriteFrameStatsLog later
 * prints that list. Passing true for a first frame restarts the list, which keeps one sequence of
 * frames from affecting the next.
 */
#include "speech_fixture.h"

using namespace speechtest;

namespace {

// Builds a frame whose first lowSamples values are lowValue and the rest otherValue. The default
// of 1600 samples is one 3200-byte chunk.
std::vector<std::int16_t> frame(int lowSamples, std::int16_t lowValue, std::int16_t otherValue, int total = 1600) {
    std::vector<std::int16_t> f(static_cast<std::size_t>(total), otherValue);
    for (int i = 0; i < lowSamples && i < total; ++i) f[static_cast<std::size_t>(i)] = lowValue;
    return f;
}

class PcmTest : public SpeechTest {};

TEST_F(PcmTest, DefaultThresholdsFollowTheMode) {
    // Either flag alone is enough for the lower set of thresholds, and both together give the same
    // set.
    struct Case { bool sip; bool grammar; float low, mid, high; } cases[] = {
        {false, false, 0.1f, 0.3f, 0.9f},
        {true, false, 0.01f, 0.05f, 0.7f},
        {false, true, 0.01f, 0.05f, 0.7f},
        {true, true, 0.01f, 0.05f, 0.7f},
    };
    for (const Case& c : cases) {
        MMain::SipMode = c.sip;
        mASR::OfflineGrammarMode = c.grammar;
        mPCM::SetLowPowerValue(0.5f);  // configured values are replaced
        mPCM::SetDefaultPowerThresholds();
        EXPECT_EQ(mPCM::LowPower, c.low);
        EXPECT_EQ(mPCM::MidPower, c.mid);
        EXPECT_EQ(mPCM::HighPower, c.high);
    }
}

// One sample per case: the band it lands in and what it becomes.
TEST_F(PcmTest, EverySampleLandsInOneBandAndTheTopBandIsClipped) {
    // The order matches the counts array below, so a band's value is also its index there.
    enum Band { Low, Mid, High, Clip };
    // The limits are the thresholds times 32768: 0.1 gives 3276.8, so 3276 is low and 3277 is mid;
    // 0.3 gives 9830.4 and 0.9 gives 29491.2. With sip they are 327.68, 1638.4 and 22937.6.
    // Negative samples go by magnitude, and that of -32768 does not fit 16 bits, so it must be
    // taken in a wider type.
    struct Case { bool sip; std::int16_t in; Band band; std::int16_t out; } cases[] = {
        {false, 0, Low, 0},         {false, 3276, Low, 3276},    {false, 3277, Mid, 3277},
        {false, -3277, Mid, -3277}, {false, 400, Low, 400},      {false, 9830, Mid, 9830},
        {false, 9831, High, 9831},  {false, 29491, High, 29491}, {false, 30000, Clip, 1},
        {false, -30000, Clip, 1},   {false, -32768, Clip, 1},    {false, 32767, Clip, 1},
        {true, 400, Mid, 400},      {true, 327, Low, 327},       {true, 22937, High, 22937},
        {true, 22938, Clip, 1},     {true, -32768, Clip, 1},
    };
    for (const Case& c : cases) {
        MMain::SipMode = c.sip;
        // The defaults depend on the mode, so SipMode has to be set first.
        mPCM::SetDefaultPowerThresholds();
        std::vector<std::int16_t> s{c.in};
        mPCM::FrameStats st = mPCM::MeasureLevels(s);
        std::int32_t counts[4] = {st.lowCount, st.midCount, st.highCount, st.clippedCount};
        for (int b = 0; b < 4; ++b) EXPECT_EQ(counts[b], b == c.band ? 1 : 0) << "sample " << c.in << " sip " << c.sip;
        EXPECT_EQ(s[0], c.out) << "sample " << c.in;
        // Measuring alone never marks a frame silent; that is left to FilterFrame, which knows the
        // frames before it.
        EXPECT_EQ(st.silentFlag, 0);
    }
}

TEST_F(PcmTest, ASampleExactlyAtAThresholdBelongsToTheLowerBand) {
    // These fractions are exact in binary, so the samples below fall on the limits themselves with
    // no rounding in between.
    mPCM::LowPower = 0.25f;   // 8192 / 32768 exactly
    mPCM::MidPower = 0.5f;    // 16384
    mPCM::HighPower = 0.75f;  // 24576
    std::vector<std::int16_t> s{8192, 16384, 24576, 24577, -8192};
    mPCM::FrameStats st = mPCM::MeasureLevels(s);
    // 8192 and -8192 are low, 16384 is mid, 24576 is high, and only 24577 is clipped.
    EXPECT_EQ(st, (mPCM::FrameStats{2, 1, 1, 1, 0}));
    // The clip value is the high threshold rounded half to even: 0.75 -> 1.
    EXPECT_EQ(s[3], 1);
    mPCM::HighPower = 0.5f;  // rounds to 0
    std::vector<std::int16_t> t{30000};
    mPCM::MeasureLevels(t);
    EXPECT_EQ(t[0], 0);
}

TEST_F(PcmTest, AnAllZeroFrameCountsEverySampleLow) {
    mPCM::SetDefaultPowerThresholds();
    std::vector<std::int16_t> s(1600, 0);
    EXPECT_EQ(mPCM::MeasureLevels(s), (mPCM::FrameStats{1600, 0, 0, 0, 0}));
    std::vector<std::int16_t> empty;
    // An empty frame gives zero counts.
    EXPECT_EQ(mPCM::MeasureLevels(empty), (mPCM::FrameStats{}));
}

// Frames fed through the filter in order and what each one gives.
TEST_F(PcmTest, SilenceNeedsFourQuietFramesInARow) {
    const auto Z = frame(1600, 0, 0);
    const auto L = frame(0, 0, 12000);          // loud: all high band
    // A frame is quiet when more than 90 % of its samples are low. 1441 of 1600 is just above that
    // and 1440 is exactly on it. The value 10 is in the low band and 5000 in the mid band.
    const auto Q1441 = frame(1441, 10, 5000);   // 1441 of 1600 low: quiet
    const auto Q1440 = frame(1440, 10, 5000);   // exactly 90 %: not quiet
    struct Case { const char* name; std::vector<std::vector<std::int16_t>> frames; std::vector<int> results; };
    // A silent result needs the current frame and the three before it to be quiet. After the loud
    // frame at index 4, the run starts over at 5 and is complete only at 8.
    const Case cases[] = {
        {"zeros", {Z, Z, Z, Z, Z}, {0, 0, 0, -1, -1}},
        {"loud first frames never matter", {L, L, L, Z, Z, Z, Z}, {0, 0, 0, 0, 0, 0, -1}},
        {"first three never silent", {Z, Z, Z}, {0, 0, 0}},
        {"a loud frame breaks the run", {Z, Z, Z, Z, L, Z, Z, Z, Z}, {0, 0, 0, -1, 0, 0, 0, 0, -1}},
        {"1441 of 1600 is quiet", {Q1441, Q1441, Q1441, Q1441}, {0, 0, 0, -1}},
        {"1440 of 1600 is not", {Q1440, Z, Z, Z, Z}, {0, 0, 0, 0, -1}},
        {"newest not quiet", {Z, Z, Z, Q1440}, {0, 0, 0, 0}},
    };
    mPCM::SetDefaultPowerThresholds();
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            // The output starts with three stray values, so the size check shows that it is
            // replaced and not appended to.
            std::vector<std::int16_t> in = c.frames[i], out{1, 2, 3};
            // True for the first frame drops the statistics of the case before; otherwise its
            // quiet frames would count towards this run.
            int r = mPCM::FilterFrame(in, out, i == 0);
            EXPECT_EQ(r, c.results[i]) << c.name << " frame " << i;
            ASSERT_EQ(out.size(), in.size());
            if (r == -1)
                EXPECT_EQ(out, std::vector<std::int16_t>(in.size(), 0)) << c.name;
            else
                EXPECT_EQ(out, in) << c.name;
            EXPECT_EQ(mPCM::FrameStatsList().back().silentFlag, r == -1 ? 1 : 0);
        }
        EXPECT_EQ(mPCM::FrameStatsList().size(), c.frames.size()) << c.name;
    }
}

TEST_F(PcmTest, ASilentFrameComesOutAsZerosOfTheSameLengthAndClippingIsPassedOn) {
    mPCM::SetDefaultPowerThresholds();
    std::vector<std::int16_t> out;
    for (int i = 0; i < 3; ++i) {
        auto z = frame(1600, 0, 0);
        mPCM::FilterFrame(z, out, i == 0);
    }
    // 1500 low samples and 100 loud ones: quiet, so silent, all zeros.
    auto f = frame(1500, 5, 31000);
    // 1500 of 1600 is 93.75 %, above the 90 % limit, and the three zero frames before it complete
    // the run, so even the loud samples come out as zeros.
    EXPECT_EQ(mPCM::FilterFrame(f, out, false), -1);
    EXPECT_EQ(samplesToBytes(out), QByteArray(3200, '\0'));
    // A passing frame carries the clipped values on.
    auto g = frame(800, 5, 31000);
    // Only half the samples are low, so the frame passes. 31000 lies above the clip limit of
    // 29491.2 and becomes 1, the rounded high threshold.
    EXPECT_EQ(mPCM::FilterFrame(g, out, false), 0);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1599], 1);
    EXPECT_EQ(mPCM::FrameStatsList().back(), (mPCM::FrameStats{800, 0, 0, 800, 0}));
    // An empty frame raises nothing and is never silent.
    std::vector<std::int16_t> empty;
    EXPECT_EQ(mPCM::FilterFrame(empty, out, false), 0);
    EXPECT_TRUE(out.empty());
    // A first frame starts the list again.
    auto z = frame(1600, 0, 0);
    mPCM::FilterFrame(z, out, true);
    EXPECT_EQ(mPCM::FrameStatsList().size(), 1u);
}

TEST_F(PcmTest, TheStatisticsLogListsPairsOfFramesAndAppends) {
    EXPECT_EQ(mPCM::FormatFrameStats({1590, 10, 0, 0, 0}, {1600, 0, 0, 0, 1}), "(1590,10,0,0-0)-(1600,0,0,0-1)");
    MMain::SipMode = false;
    mPCM::SetDefaultPowerThresholds();
    std::vector<std::int16_t> out;
    // The ten samples of 4000 are in the mid band, but 1590 low ones still make the frame quiet.
    // It therefore counts in the run, and the fourth frame is the first flagged 1.
    auto a = frame(1590, 0, 4000);
    mPCM::FilterFrame(a, out, true);
    for (int i = 0; i < 5; ++i) {
        auto z = frame(1600, 0, 0);
        mPCM::FilterFrame(z, out, false);
    }
    QString path = p("stats.log");
    writeAll(path, "old\r\n");
    mPCM::WriteFrameStatsLog(path);
    QString text = plat::FromAnsi(readAll(path));
    // Six frames give five overlapping pairs, each labelled with the start time of its earlier
    // frame at 0.2 seconds a frame. The old line stays in front because the log is appended to.
    EXPECT_EQ(text, QString::fromUtf8("old\r\n"
                                      "0秒:(1590,10,0,0-0)-(1600,0,0,0-0)\r\n"
                                      "0.2秒:(1600,0,0,0-0)-(1600,0,0,0-0)\r\n"
                                      "0.4秒:(1600,0,0,0-0)-(1600,0,0,0-1)\r\n"
                                      "0.6秒:(1600,0,0,0-1)-(1600,0,0,0-1)\r\n"
                                      "0.8秒:(1600,0,0,0-1)-(1600,0,0,0-1)\r\n"));
    // The empty path writes the program folder's a.log.
    mPCM::WriteFrameStatsLog(QString());
    EXPECT_EQ(plat::FromAnsi(readAll(p("a.log"))).count("\r\n"), 5);
    // A path that cannot be opened is passed over.
    mPCM::WriteFrameStatsLog(p("no/such/folder/x.log"));
    EXPECT_FALSE(QFile::exists(p("no/such/folder/x.log")));
    // One entry gives no lines.
    mPCM::FilterFrame(a, out, true);
    mPCM::WriteFrameStatsLog(p("one.log"));
    EXPECT_FALSE(QFile::exists(p("one.log")));
}

TEST_F(PcmTest, SecondsAreWrittenWithUpToTwoDecimals) {
    // Trailing zeros and a bare decimal point are dropped, so 2 is written without decimals, and
    // 0.004 rounds away to 0.
    struct Case { double s; const char* text; } cases[] = {
        {0, "0秒"}, {0.2, "0.2秒"}, {1.4, "1.4秒"}, {2, "2秒"}, {12.345, "12.35秒"}, {0.004, "0秒"}, {0.05, "0.05秒"},
        {61.2, "61.2秒"},
    };
    for (const Case& c : cases) EXPECT_EQ(mPCM::FormatSeconds(c.s), QString::fromUtf8(c.text)) << c.s;
}

TEST_F(PcmTest, TheWavHeaderHasItsFixedLayout) {
    mPCM::WavHeader h = mPCM::MakeWavHeader(8000, 3200);
    QByteArray b = h.ToBytes();
    ASSERT_EQ(b.size(), 58);
    EXPECT_EQ(b.mid(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 58 - 8 + 3200 = 3250.
    EXPECT_EQ(le32(b, 4), 3250u);
    EXPECT_EQ(b.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 18u);
    // Two little-endian 16-bit fields are read as one number here: the low half is the format, the
    // high half the channel count. The same holds for the block align and the bits below.
    EXPECT_EQ(le32(b, 20), 0x00010001u);  // PCM, one channel
    EXPECT_EQ(le32(b, 24), 8000u);
    EXPECT_EQ(le32(b, 28), 16000u);
    EXPECT_EQ(le32(b, 32), 0x00100002u);  // block align 2, 16 bits
    // These two bytes are the empty extension size, which makes the fmt chunk 18 bytes long
    // instead of 16.
    EXPECT_EQ(b[36], 0);
    EXPECT_EQ(b[37], 0);
    EXPECT_EQ(b.mid(38, 4), "fact");
    EXPECT_EQ(le32(b, 42), 4u);
    // The fact chunk counts samples, not bytes: 3200 / 2 = 1600.
    EXPECT_EQ(le32(b, 46), 1600u);
    EXPECT_EQ(b.mid(50, 4), "data");
    EXPECT_EQ(le32(b, 54), 3200u);
    // Odd sizes: the count halves to even.
    EXPECT_EQ(mPCM::MakeWavHeader(16000, 3201).sampleCount, 1600);
    // 3203 / 2 is 1601.5 and goes to 1602, where integer division would give 1601; 3201 / 2 is
    // 1600.5 and goes down to 1600.
    EXPECT_EQ(mPCM::MakeWavHeader(16000, 3203).sampleCount, 1602);
    EXPECT_EQ(mPCM::MakeWavHeader(16000, 3203).byteRate, 32000);
}

// sox reads a file with this header as the audio it describes.
TEST_F(PcmTest, SoxReadsTheHeaderItDescribes) {
    // 0.4 seconds at 8000 samples of 2 bytes each are 6400 bytes, or the 3200 samples that soxi
    // must report.
    QByteArray tone = soxRaw({"0.4", "sine", "440"});
    ASSERT_EQ(tone.size(), 6400);
    QString path = p("copy.wav");
    writeAll(path, mPCM::MakeWavHeader(8000, tone.size()).ToBytes() + tone);
    EXPECT_EQ(run("soxi", {"-r", path}).trimmed(), "8000");
    EXPECT_EQ(run("soxi", {"-s", path}).trimmed(), "3200");
    EXPECT_EQ(run("soxi", {"-c", path}).trimmed(), "1");
    QByteArray back = run("sox", {path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-"});
    // Equal bytes also prove the header's length, since a data start that was off would shift the
    // audio or cut it.
    EXPECT_EQ(back, tone);
}

}  // namespace
