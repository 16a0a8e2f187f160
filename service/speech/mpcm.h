// mPCM: the noise filter of the recognition pipeline. It sorts the samples of
// every 200 ms frame into four level bands, clips the loudest band, keeps the
// band counts of the running recognition and judges silence from the last
// four frames. It also builds the WAV header of the filtered copies.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace mPCM {

// Band counts of one frame.
struct FrameStats {
    std::int32_t lowCount = 0;
    std::int32_t midCount = 0;
    std::int32_t highCount = 0;
    std::int32_t clippedCount = 0;
    std::int32_t silentFlag = 0;
    bool operator==(const FrameStats&) const = default;
};

// The 58-byte header at the head of the filtered copies.
struct WavHeader {
    std::int32_t riffSize = 0;     // data size + 50
    std::int32_t sampleRate = 0;
    std::int32_t byteRate = 0;
    std::int32_t sampleCount = 0;  // data size / 2, halves to even
    std::int32_t dataSize = 0;
    bool valid = false;            // false until built
    QByteArray ToBytes() const;    // the 58 bytes on file, little-endian
};
constexpr int kWavHeaderSize = 58;

// Power thresholds as fractions of full scale. The settings lowPowerValue,
// midPowerValue and highPowerValue write them; SetDefaultPowerThresholds
// replaces them before every chunk.
extern float LowPower;
extern float MidPower;
extern float HighPower;
void SetLowPowerValue(float v);
void SetMidPowerValue(float v);
void SetHighPowerValue(float v);

// The frame statistics of the running recognition, index 0 = first frame.
const std::vector<FrameStats>& FrameStatsList();

// 0.01/0.05/0.7 in offline-grammar mode or SIP mode, else 0.1/0.3/0.9.
void SetDefaultPowerThresholds();
// Counts the bands and clips the top band in place (silent flag 0).
FrameStats MeasureLevels(std::vector<std::int16_t>& samples);
// Silence rule over the last four entries of the list.
bool IsSilentRun();
// One filter step: 0 the frame passes (output = clipped samples), -1 silent
// (output = zeros of the same length).
std::int32_t FilterFrame(std::vector<std::int16_t>& samples, std::vector<std::int16_t>& output, bool firstFrame);
// "(l,m,h,c-s)-(l,m,h,c-s)" of two consecutive records.
QString FormatFrameStats(const FrameStats& a, const FrameStats& b);
// Appends the statistics log of the current list to `path` (empty: the
// program folder's "a.log"). Errors are ignored.
void WriteFrameStatsLog(const QString& path);
WavHeader MakeWavHeader(std::int32_t sampleRate, std::int32_t dataSize);

// Seconds with the pattern "0.##" followed by 秒 ("0秒", "0.2秒", "12.35秒").
QString FormatSeconds(double seconds);

// Thresholds back to 0 and the list emptied (for tests).
void ResetState();

}  // namespace mPCM
