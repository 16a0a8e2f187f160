#include "platform/voicebox/wav.h"

#include <algorithm>

namespace vbsim {
namespace {

void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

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
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, Samples() - std::min(first, Samples())));
    pairs_.resize(2 * n);
    std::size_t got = file_.ReadMono(2 * first, pairs_.data(), 2 * n) / 2;
    for (std::size_t i = 0; i < got; ++i) out[i] = static_cast<std::int16_t>((pairs_[2 * i] + pairs_[2 * i + 1]) / 2);
    return got;
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path) {
    Close();
    f_ = wavfile::CreatePrivate(path);
    if (!f_) return false;
    dataBytes_ = 0;
    writeHeader();
    return true;
}

void WavWriter::writeHeader() {
    unsigned char h[wavfile::kHeaderBytes];
    wavfile::MonoHeader(h, kRate, dataBytes_);
    std::fseek(f_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, f_);
    std::fseek(f_, 0, SEEK_END);
}

void WavWriter::Append(const std::int16_t* samples, std::size_t n) {
    if (!f_ || n == 0) return;
    std::vector<unsigned char> b(n * 2);
    for (std::size_t i = 0; i < n; ++i) put16(&b[i * 2], static_cast<std::uint16_t>(samples[i]));
    // Samples first, then the sizes: a reader never sees a header that
    // promises bytes the file does not hold.
    std::fseek(f_, 0, SEEK_END);
    std::fwrite(b.data(), 1, b.size(), f_);
    std::fflush(f_);
    dataBytes_ += static_cast<std::uint32_t>(b.size());
    writeHeader();
    std::fflush(f_);
}

void WavWriter::Close() {
    if (!f_) return;
    writeHeader();
    std::fclose(f_);
    f_ = nullptr;
}

}  // namespace vbsim
