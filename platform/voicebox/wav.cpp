/*
 * Open settles whether two file frames make one sample, and Samples and Read then count in 8 kHz
 * samples, not file frames.
 */
#include "platform/voicebox/wav.h"

#include <algorithm>

namespace vbsim {

WavError WavStream::Open(const std::string& path) {
    switch (file_.Open(path)) {
    case wavfile::Error::None: break;
    case wavfile::Error::NotFound: return WavError::NotFound;
    case wavfile::Error::NotWav: return WavError::NotWav;
    case wavfile::Error::Unsupported: return WavError::Unsupported;
    }
    unsigned rate = file_.Rate(), channels = file_.Channels();
    if ((rate != 8000 && rate != 16000) || channels > 2) return WavError::Unsupported;
    halve_ = rate == 16000;
    return WavError::None;
}

std::uint64_t WavStream::Samples() const { return halve_ ? file_.Frames() / 2 : file_.Frames(); }

std::size_t WavStream::Read(std::uint64_t first, std::int16_t* out, std::size_t n) {
    if (!halve_) return file_.ReadMono(first, out, n);
    // Capping `first` keeps the unsigned subtraction from wrapping: of 100 samples, first 90 with
    // n 20 leaves 10, first 120 leaves 0.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, Samples() - std::min(first, Samples())));
    pairs_.resize(2 * n);
    std::size_t got = file_.ReadMono(2 * first, pairs_.data(), 2 * n) / 2;
    // The sum is taken as int, so two samples of 32767 average to 32767 without overflow.
    for (std::size_t i = 0; i < got; ++i) out[i] = static_cast<std::int16_t>((pairs_[2 * i] + pairs_[2 * i + 1]) / 2);
    return got;
}

}  // namespace vbsim
