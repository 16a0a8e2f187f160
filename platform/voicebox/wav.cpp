#include "platform/voicebox/wav.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vbsim {
namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

WavError ReadWav8k(const std::string& path, std::vector<std::int16_t>& out) {
    out.clear();
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return WavError::NotFound;
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0)
        return WavError::NotWav;

    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool haveFmt = false;
    std::size_t dataAt = 0, dataLen = 0;
    bool haveData = false;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const unsigned char* c = &bytes[at];
        std::uint32_t len = le32(c + 4);
        std::size_t body = at + 8;
        if (std::memcmp(c, "fmt ", 4) == 0) {
            if (len < 16 || body + 16 > bytes.size()) return WavError::NotWav;
            format = le16(&bytes[body]);
            channels = le16(&bytes[body + 2]);
            rate = le32(&bytes[body + 4]);
            bits = le16(&bytes[body + 14]);
            haveFmt = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            dataAt = body;
            // A file still being written may claim more than it holds.
            dataLen = std::min<std::size_t>(len, bytes.size() - body);
            haveData = true;
            break;
        }
        at = body + len + (len & 1);
    }
    if (!haveFmt || !haveData) return WavError::NotWav;
    if (format != 1 || bits != 16 || (rate != 8000 && rate != 16000) || channels < 1 || channels > 2)
        return WavError::Unsupported;

    std::size_t frames = dataLen / (2u * channels);
    std::vector<std::int32_t> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        std::int32_t sum = 0;
        for (int ch = 0; ch < channels; ++ch)
            sum += static_cast<std::int16_t>(le16(&bytes[dataAt + (i * channels + ch) * 2]));
        mono[i] = sum / channels;
    }
    if (rate == 8000) {
        out.assign(mono.begin(), mono.end());
    } else {
        // 16 kHz to 8 kHz: the mean of each pair of samples.
        out.resize(frames / 2);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::int16_t>((mono[2 * i] + mono[2 * i + 1]) / 2);
    }
    return WavError::None;
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path) {
    Close();
    f_ = std::fopen(path.c_str(), "w+be");
    if (!f_) return false;
    dataBytes_ = 0;
    writeHeader();
    return true;
}

void WavWriter::writeHeader() {
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + dataBytes_);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);            // PCM
    put16(h + 22, 1);            // mono
    put32(h + 24, kRate);
    put32(h + 28, kRate * 2);    // bytes per second
    put16(h + 32, 2);            // block align
    put16(h + 34, 16);           // bits
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes_);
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
