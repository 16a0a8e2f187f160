#include "sip_library/ua/resample.h"

#include <algorithm>
#include <cmath>

namespace ua {

namespace {
constexpr unsigned kHalfTaps = 16;  // zero crossings of the sinc on each side, at the lower rate

double Sinc(double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); }

// Blackman window over -1 .. 1.
double Window(double x) {
    if (x <= -1 || x >= 1) return 0;
    return 0.42 + 0.5 * std::cos(M_PI * x) + 0.08 * std::cos(2 * M_PI * x);
}
}  // namespace

Resampler::Resampler(unsigned fromRate, unsigned toRate) : from_(fromRate), to_(toRate) {}

// The weights depend only on where an output sample falls between input
// samples, which is the same in every frame of the same size: they are
// worked out once.
void Resampler::Prepare(unsigned inN, unsigned outN) {
    inN_ = inN;
    outN_ = outN;
    const double step = static_cast<double>(inN) / outN;  // input samples per output sample
    const double scale = std::max(1.0, step);             // widening of the filter when going down
    half_ = static_cast<unsigned>(std::ceil(kHalfTaps * scale));
    const double cutoff = 0.92 / scale;  // of the input's half rate
    history_.assign(2 * half_, 0.0f);
    first_.assign(outN, 0);
    taps_.assign(outN, {});
    for (unsigned j = 0; j < outN; ++j) {
        const double centre = half_ + j * step;
        const auto lo = static_cast<unsigned>(std::ceil(centre - half_));
        const auto hi = static_cast<unsigned>(std::floor(centre + half_));
        std::vector<float> w;
        double sum = 0;
        for (unsigned k = lo; k <= hi; ++k) {
            const double d = k - centre;
            const double v = cutoff * Sinc(cutoff * d) * Window(d / half_);
            w.push_back(static_cast<float>(v));
            sum += v;
        }
        for (float& v : w) v = static_cast<float>(v / sum);  // a steady level passes unchanged
        first_[j] = lo;
        taps_[j] = std::move(w);
    }
}

void Resampler::Process(const std::int16_t* in, unsigned inN, std::int16_t* out, unsigned outN) {
    if (outN == 0) return;
    if (inN == 0) {
        std::fill(out, out + outN, 0);
        return;
    }
    if (inN != inN_ || outN != outN_) Prepare(inN, outN);
    buf_.assign(history_.begin(), history_.end());
    buf_.insert(buf_.end(), in, in + inN);
    for (unsigned j = 0; j < outN; ++j) {
        const float* x = buf_.data() + first_[j];
        const std::vector<float>& w = taps_[j];
        float acc = 0;
        for (size_t k = 0; k < w.size(); ++k) acc += x[k] * w[k];
        out[j] = static_cast<std::int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    std::copy(buf_.end() - static_cast<std::ptrdiff_t>(history_.size()), buf_.end(), history_.begin());
}

}  // namespace ua
