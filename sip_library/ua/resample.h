// Rate conversion of one-channel 16-bit audio, a frame at a time: what the
// bridge does for a port whose rate is not the media clock's.
#pragma once

#include <cstdint>
#include <vector>

namespace ua {

// A windowed-sinc converter. Its low-pass stops at just under half the lower
// of the two rates, so going down leaves no aliases and going up no images.
// The tail of each frame is kept for the next, so frames join without a
// click; the output lies a few samples behind the input.
class Resampler {
public:
    Resampler(unsigned fromRate, unsigned toRate);
    unsigned FromRate() const { return from_; }
    unsigned ToRate() const { return to_; }
    // Converts `inN` samples into `outN` (two frames of the same duration:
    // outN / inN is the ratio of the rates). Always fills all of `out`.
    void Process(const std::int16_t* in, unsigned inN, std::int16_t* out, unsigned outN);

private:
    void Prepare(unsigned inN, unsigned outN);
    unsigned from_, to_;
    unsigned inN_ = 0, outN_ = 0;
    unsigned half_ = 0;                   // half the filter's width, in input samples
    std::vector<float> history_;          // the last 2 * half_ input samples
    std::vector<float> buf_;              // history_ followed by the frame
    std::vector<unsigned> first_;         // per output sample: its first input index in buf_
    std::vector<std::vector<float>> taps_;  // per output sample: the weights from first_ on
};

}  // namespace ua
