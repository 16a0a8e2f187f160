/*
 * Sorts 16-bit samples by amplitude one frame at a time and keeps the counts, so that a frame can
 * be judged together with those just before it. FilterFrame drives the flow: MeasureLevels counts
 * and clips in place, the counts join g_stats, and IsSilentRun then looks at the tail of that
 * list. A new recognition has to begin with firstFrame set, because that empties the list. The
 * thresholds are shared globals, read at each measurement, and start at zero, so they must be set
 * before the first frame. The remaining code formats the counts for a log and lays out a WAV
 * header.
 */
#include "service/speech/mpcm.h"

#include <cmath>
#include <cstdlib>

#include "service/foundation/mfile.h"
#include "service/host/mmain.h"
#include "service/speech/masr.h"

namespace mPCM {

float LowPower = 0.0f;
float MidPower = 0.0f;
float HighPower = 0.0f;

namespace {

std::vector<FrameStats> g_stats;

// Shifting the unsigned copy makes the byte order independent of the host and writes negative
// values as two's complement; 50 becomes 32 00 00 00 in hex.
void putLe32(QByteArray& b, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.append(static_cast<char>((u >> (8 * i)) & 0xFF));
}

void putLe16(QByteArray& b, std::int16_t v) {
    auto u = static_cast<std::uint16_t>(v);
    b.append(static_cast<char>(u & 0xFF));
    b.append(static_cast<char>(u >> 8));
}

// The share must be above nine tenths, not equal to it: of 1600 samples 1441 low ones are enough,
// 1440 are not.
bool quiet(const FrameStats& s) {
    double total = static_cast<double>(s.lowCount) + s.midCount + s.highCount + s.clippedCount;
    // An empty frame (0 / 0) is not quiet: the comparison with NaN is false.
    return static_cast<double>(s.lowCount) / total > 0.9;
}

bool midWithinLimit(const FrameStats& s) {
    double total = static_cast<double>(s.lowCount) + s.midCount + s.highCount + s.clippedCount;
    return !(static_cast<double>(s.midCount) > 0.9 * total);
}

// Keeps the low 32 bits, so a size past the signed range wraps instead of overflowing: 2147483647
// + 50 gives -2147483599.
std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

void SetLowPowerValue(float v) { LowPower = v; }
void SetMidPowerValue(float v) { MidPower = v; }
void SetHighPowerValue(float v) { HighPower = v; }

const std::vector<FrameStats>& FrameStatsList() { return g_stats; }

void SetDefaultPowerThresholds() {
    if (mASR::OfflineGrammarMode || MMain::SipMode) {
        LowPower = 0.01f;
        MidPower = 0.05f;
        HighPower = 0.7f;
    } else {
        LowPower = 0.1f;
        MidPower = 0.3f;
        HighPower = 0.9f;
    }
}

FrameStats MeasureLevels(std::vector<std::int16_t>& samples) {
    FrameStats st;
    const float low = LowPower, mid = MidPower, high = HighPower;
    // The clipped value is the high threshold itself rounded to a whole
    // number (halves to even), as the filter has always written it.
    const auto clipTo = static_cast<std::int16_t>(std::nearbyint(static_cast<double>(high)));
    for (std::int16_t& s : samples) {
        // Dividing as float before taking the absolute value lets -32768 become exactly 1.0, a
        // magnitude that 16 bits could not hold.
        float level = std::fabs(static_cast<float>(s) / 32768.0f);
        if (level <= low)
            ++st.lowCount;
        else if (level <= mid)
            ++st.midCount;
        else if (level <= high)
            ++st.highCount;
        else {
            ++st.clippedCount;
            s = clipTo;
        }
    }
    return st;
}

// Needs at least four entries. With n = 4 the loop tests entries 0 to 2, the newest one is tested
// after it, and a single loud frame among the four breaks the run.
bool IsSilentRun() {
    const auto n = static_cast<std::int64_t>(g_stats.size());
    if (n - 1 < 3) return false;
    for (std::int64_t i = n - 4; i <= n - 2; ++i) {
        const FrameStats& s = g_stats[static_cast<std::size_t>(i)];
        if (!quiet(s) || !midWithinLimit(s)) return false;
    }
    return quiet(g_stats.back());
}

// The first frame is never reported silent, and the fourth is the earliest that can be. Clipping
// changes the caller's samples even when the frame is judged silent and output stays zero.
std::int32_t FilterFrame(std::vector<std::int16_t>& samples, std::vector<std::int16_t>& output, bool firstFrame) {
    output.assign(samples.size(), 0);
    if (firstFrame) {
        g_stats.clear();
        FrameStats st = MeasureLevels(samples);
        st.silentFlag = 0;
        g_stats.push_back(st);
        output = samples;
        return 0;
    }
    g_stats.push_back(MeasureLevels(samples));
    if (IsSilentRun()) {
        g_stats.back().silentFlag = 1;
        return -1;
    }
    g_stats.back().silentFlag = 0;
    output = samples;
    return 0;
}

QString FormatFrameStats(const FrameStats& a, const FrameStats& b) {
    auto one = [](const FrameStats& s) {
        return QString::number(s.lowCount) + ',' + QString::number(s.midCount) + ',' + QString::number(s.highCount) +
               ',' + QString::number(s.clippedCount) + '-' + QString::number(s.silentFlag);
    };
    return '(' + one(a) + ")-(" + one(b) + ')';
}

QString FormatSeconds(double seconds) {
    // Two decimals at most, rounded half away from zero; no trailing zeros.
    double hundredths = std::round(seconds * 100.0);
    bool negative = hundredths < 0;
    auto h = static_cast<long long>(std::fabs(hundredths));
    QString text = QString::number(h / 100);
    long long frac = h % 100;
    if (frac != 0) {
        // Padding keeps 12.05 from reading as 12.5: its fraction 5 becomes "05". For 12.3 the
        // fraction "30" loses its final zero.
        QString f = QString::number(frac).rightJustified(2, '0');
        if (f.endsWith('0')) f.chop(1);
        text += '.' + f;
    }
    if (negative && h != 0) text.prepend('-');
    return text + QString::fromUtf8("秒");
}

void WriteFrameStatsLog(const QString& pathIn) {
    QString path = pathIn.isEmpty() ? MMain::AppPath() + "a.log" : pathIn;
    const auto n = static_cast<std::int64_t>(g_stats.size());
    // Each line pairs a frame with its successor, so n frames give n - 1 lines and a single frame
    // gives none. Five frames make a second, hence i = 1 is stamped 0.2.
    for (std::int64_t i = 0; i + 1 < n; ++i) {
        QString line = FormatSeconds(static_cast<double>(i) / 5.0) + ':' +
                       FormatFrameStats(g_stats[static_cast<std::size_t>(i)], g_stats[static_cast<std::size_t>(i + 1)]);
        MFile::AppendLine(path, line, -1);  // a failed line is passed over
    }
}

WavHeader MakeWavHeader(std::int32_t sampleRate, std::int32_t dataSize) {
    WavHeader h;
    // The RIFF size leaves out its own eight bytes of tag and length: 58 - 8 = 50, plus the data.
    h.riffSize = wrap32(static_cast<std::int64_t>(dataSize) + 50);
    h.sampleRate = sampleRate;
    h.byteRate = wrap32(static_cast<std::int64_t>(sampleRate) * 2);
    h.sampleCount = static_cast<std::int32_t>(std::nearbyint(static_cast<double>(dataSize) / 2.0));
    h.dataSize = dataSize;
    h.valid = true;
    return h;
}

QByteArray WavHeader::ToBytes() const {
    QByteArray b;
    b.reserve(kWavHeaderSize);
    b.append("RIFF", 4);
    putLe32(b, riffSize);
    b.append("WAVE", 4);
    b.append("fmt ", 4);
    // The format chunk has 18 bytes: PCM, one channel, the two rates, 2 bytes per sample frame, 16
    // bits, and a zero extension length.
    putLe32(b, 18);
    putLe16(b, 1);
    putLe16(b, 1);
    putLe32(b, sampleRate);
    putLe32(b, byteRate);
    putLe16(b, 2);
    putLe16(b, 16);
    putLe16(b, 0);
    b.append("fact", 4);
    putLe32(b, 4);
    putLe32(b, sampleCount);
    b.append("data", 4);
    putLe32(b, dataSize);
    return b;
}

void ResetState() {
    LowPower = MidPower = HighPower = 0.0f;
    g_stats.clear();
}

}  // namespace mPCM
