// A far end for the receive path's tests and benchmark: 20 ms PCMU frames
// of a tone, each of which tells which it is once decoded, sent on a clock
// of its own (faster or slower than the near end's, with jitter bursts).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <re.h>
#include <rem.h>

namespace tonefar {

constexpr int kIdBase = 200;
inline std::uint8_t IdByte(int digit) { return static_cast<std::uint8_t>(0x10 + digit + (0x10 + digit >= 0x7F ? 1 : 0)); }

// Frame k: 160 PCMU bytes of 400 Hz whose first two bytes carry k.
inline std::string ToneFrame(int k) {
    std::string s(160, '\0');
    for (int i = 0; i < 160; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(
            g711_pcm2ulaw(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 400 * (k * 160 + i) / 8000.0))));
    s[0] = static_cast<char>(IdByte(k / kIdBase));
    s[1] = static_cast<char>(IdByte(k % kIdBase));
    return s;
}

// Which frame a decoded frame is: its number, -1 for silence (the
// concealment of PCMU), -2 for anything else.
inline int ToneFrameId(const std::vector<std::int16_t>& f) {
    if (std::all_of(f.begin(), f.end(), [](std::int16_t v) { return v == 0; })) return -1;
    auto digit = [](std::int16_t v) {
        for (int d = 0; d < kIdBase; ++d)
            if (g711_ulaw2pcm(IdByte(d)) == v) return d;
        return -1000000;
    };
    const int k = digit(f[0]) * kIdBase + digit(f[1]);
    return k >= 0 ? k : -2;
}

// When the far end's frame k reaches the near end, in ms of the near end's
// clock: the far end's clock runs `rate` times as fast (1.01: 1 % more
// frames); with bursts it stalls for 200 ms every 3 s (from the first
// second on) and then sends what it held at once.
struct FarClock {
    double rate = 1;
    bool bursts = false;
    double ArrivalMs(int k) const {
        const double sentAt = k * 20.0 / rate;
        if (!bursts) return sentAt;
        const double stall = std::fmod(sentAt, 3000.0);
        return sentAt >= 1000 && stall < 200 ? sentAt - stall + 200 : sentAt;
    }
};

// What a listener got of the far end, from the frame ids of each tick.
struct Heard {
    std::vector<int> frames;  // the far end's frames played, in the order played
    int longestGap = 0;       // the longest run of the far end's frames left out between two played
    bool ordered = true;      // each frame once, in order
};
inline Heard Measure(const std::vector<int>& ticks) {
    Heard h;
    for (int v : ticks)
        if (v >= 0) h.frames.push_back(v);
    for (size_t i = 1; i < h.frames.size(); ++i) {
        h.ordered = h.ordered && h.frames[i] > h.frames[i - 1];
        h.longestGap = std::max(h.longestGap, h.frames[i] - h.frames[i - 1] - 1);
    }
    return h;
}

}  // namespace tonefar
