// Sound files of the end-to-end tests, read and made with sox, and the
// measures the tests take of them.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace e2e {

struct Sound {
    unsigned rate = 8000;
    std::vector<std::int16_t> samples;  // mono
    double Seconds() const { return static_cast<double>(samples.size()) / rate; }
    // The samples from `from` to `to` seconds.
    std::vector<std::int16_t> Slice(double from, double to) const;
};

// Reads any file sox reads as 8 kHz mono 16-bit; false (with sox's words in
// `error`) when sox refuses it.
bool ReadSound(const QString& path, Sound& out, QString* error = nullptr);
// Decodes a raw G.729 stream (10-byte frames) with ffmpeg; false (with
// ffmpeg's words in `error`) when it refuses it.
bool DecodeG729(const QString& path, Sound& out, QString* error = nullptr);
// Makes a sine tone file of `seconds` at `freq` Hz (8 kHz mono 16-bit WAV).
bool MakeTone(const QString& path, double freq, double seconds, double gain = 0.5);

// Level (RMS, full scale 1) of each `windowMs` window.
std::vector<double> Levels(const Sound& s, int windowMs);

}  // namespace e2e
