// Measures of test audio: the level of one frequency (Goertzel), the
// strongest frequency in a band, and the peak.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace audio {

// Amplitude of `freq` relative to full scale (a full-scale sine gives 1).
inline double ToneLevel(const std::vector<std::int16_t>& s, unsigned rate, double freq) {
    if (s.empty()) return 0;
    double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (auto v : s) {
        double s0 = v / 32768.0 + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(s.size());
}

// The frequency with the most energy between lo and hi, to 1 Hz.
inline double DominantFrequency(const std::vector<std::int16_t>& s, unsigned rate, double lo, double hi) {
    double best = lo, bestLevel = -1;
    for (double f = lo; f <= hi; f += 1) {
        double l = ToneLevel(s, rate, f);
        if (l > bestLevel) {
            bestLevel = l;
            best = f;
        }
    }
    return best;
}

inline int Peak(const std::vector<std::int16_t>& s) {
    int p = 0;
    for (auto v : s) p = std::max(p, std::abs(static_cast<int>(v)));
    return p;
}

}  // namespace audio
