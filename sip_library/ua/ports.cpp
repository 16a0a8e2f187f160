#include "sip_library/ua/ports.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ua {

namespace {
std::uint32_t Le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace

Status ReadWav(const std::string& path, WavData* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return FromErrno(errno);
    std::vector<std::uint8_t> buf;
    std::uint8_t tmp[65536];
    size_t n;
    while ((n = std::fread(tmp, 1, sizeof tmp, f)) > 0) buf.insert(buf.end(), tmp, tmp + n);
    std::fclose(f);
    if (buf.size() < 12 || std::memcmp(buf.data(), "RIFF", 4) || std::memcmp(buf.data() + 8, "WAVE", 4))
        return kENotSup;
    size_t off = 12;
    bool fmt = false;
    unsigned channels = 0, bits = 0, format = 0;
    while (off + 8 <= buf.size()) {
        std::uint32_t size = Le32(buf.data() + off + 4);
        const std::uint8_t* body = buf.data() + off + 8;
        size_t avail = buf.size() - off - 8;
        if (!std::memcmp(buf.data() + off, "fmt ", 4) && avail >= 16) {
            format = Le16(body);
            channels = Le16(body + 2);
            out->rate = Le32(body + 4);
            bits = Le16(body + 14);
            fmt = true;
        } else if (!std::memcmp(buf.data() + off, "data", 4)) {
            if (!fmt || format != 1 || bits != 16 || channels < 1 || out->rate < 1000) return kENotSup;
            size_t len = std::min<size_t>(size, avail);
            size_t frames = len / (2 * channels);
            out->channels = channels;
            out->samples.resize(frames);
            for (size_t i = 0; i < frames; ++i) {
                int sum = 0;
                for (unsigned c = 0; c < channels; ++c)
                    sum += static_cast<std::int16_t>(Le16(body + (i * channels + c) * 2));
                out->samples[i] = static_cast<std::int16_t>(sum / static_cast<int>(channels));
            }
            return kSuccess;
        }
        off += 8 + size + (size & 1);
    }
    return kENotSup;
}

// ---- player -----------------------------------------------------------------------

Status WavPlayer::Create(const std::string& path, unsigned clockRate, bool loop, std::shared_ptr<WavPlayer>* out) {
    std::shared_ptr<WavPlayer> p(new WavPlayer(path));
    Status st = ReadWav(path, &p->data_);
    if (st != kSuccess) return st;
    p->step_ = static_cast<double>(p->data_.rate) / clockRate;
    p->loop_ = loop;
    *out = std::move(p);
    return kSuccess;
}

void WavPlayer::SetEofHandler(std::function<bool()> h) {
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = std::move(h);
}

void WavPlayer::Rewind() {
    std::lock_guard<std::mutex> lock(mu_);
    pos_ = 0;
    stopped_ = false;
    eofPending_ = false;
}

bool WavPlayer::GetFrame(std::int16_t* out, unsigned samples) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopped_ || eofPending_) return false;
    const auto& s = data_.samples;
    const size_t total = s.size();
    unsigned i = 0;
    for (; i < samples; ++i) {
        if (pos_ >= total) {
            if (loop_ && total) {
                pos_ -= static_cast<double>(total);
            } else {
                break;
            }
        }
        size_t k = static_cast<size_t>(pos_);
        double frac = pos_ - static_cast<double>(k);
        int a = s[k], b = k + 1 < total ? s[k + 1] : s[k];
        out[i] = static_cast<std::int16_t>(a + (b - a) * frac);
        pos_ += step_;
    }
    bool reachedEnd = i < samples || (!loop_ && pos_ >= total);
    std::fill(out + i, out + samples, 0);
    if (reachedEnd && !loop_) {
        eofPending_ = true;
        auto handler = eof_;
        if (handler && conf) {
            conf->Defer([this, handler] {
                bool stop = handler();
                std::lock_guard<std::mutex> l(mu_);
                stopped_ = stop;
                if (!stop) eofPending_ = false;
            });
        } else {
            stopped_ = true;
        }
    }
    return i > 0;
}

// ---- writer -----------------------------------------------------------------------

Status WavWriter::Create(const std::string& path, unsigned clockRate, std::shared_ptr<WavWriter>* out) {
    std::shared_ptr<WavWriter> w(new WavWriter(path));
    w->f_ = std::fopen(path.c_str(), "wb");
    if (!w->f_) return FromErrno(errno);
    w->rate_ = clockRate;
    w->WriteHeader();
    *out = std::move(w);
    return kSuccess;
}

WavWriter::~WavWriter() { Close(); }

void WavWriter::WriteHeader() {
    std::uint8_t h[44];
    std::uint32_t data = static_cast<std::uint32_t>(std::min<std::uint64_t>(samples_ * 2, 0xFFFFFFD3u));
    std::memcpy(h, "RIFF", 4);
    Put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, 1);
    Put32(h + 24, rate_);
    Put32(h + 28, rate_ * 2);
    Put16(h + 32, 2);
    Put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, data);
    std::fseek(f_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, f_);
    std::fseek(f_, 0, SEEK_END);
}

void WavWriter::PutFrame(const std::int16_t* in, unsigned samples) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!f_) return;
    std::vector<std::uint8_t> b(samples * 2, 0);
    if (in)
        for (unsigned i = 0; i < samples; ++i) Put16(&b[i * 2], static_cast<std::uint16_t>(in[i]));
    std::fwrite(b.data(), 1, b.size(), f_);
    samples_ += samples;
}

void WavWriter::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!f_) return;
    WriteHeader();
    std::fclose(f_);
    f_ = nullptr;
}

std::uint64_t WavWriter::SamplesWritten() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
}

// ---- tones ---------------------------------------------------------------------------

ToneGen::ToneGen(std::string name, unsigned clockRate) : Port(std::move(name)), rate_(clockRate) {}

void ToneGen::Play(const std::vector<Tone>& tones, bool loop) {
    std::lock_guard<std::mutex> lock(mu_);
    tones_ = tones;
    loop_ = loop;
    pos_ = 0;
}

void ToneGen::Rewind() {
    std::lock_guard<std::mutex> lock(mu_);
    pos_ = 0;
}

bool ToneGen::GetFrame(std::int16_t* out, unsigned samples) {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t cycle = 0;
    for (auto& t : tones_) cycle += static_cast<std::uint64_t>(t.onMs + t.offMs) * rate_ / 1000;
    if (!cycle) return false;
    for (unsigned i = 0; i < samples; ++i, ++pos_) {
        if (pos_ >= cycle) {
            if (!loop_) {
                std::fill(out + i, out + samples, 0);
                return i > 0;
            }
            pos_ = 0;
        }
        std::uint64_t p = pos_;
        double v = 0;
        for (auto& t : tones_) {
            std::uint64_t on = static_cast<std::uint64_t>(t.onMs) * rate_ / 1000;
            std::uint64_t len = on + static_cast<std::uint64_t>(t.offMs) * rate_ / 1000;
            if (p < len) {
                if (p < on) {
                    double amp = t.volume > 0 ? t.volume : 6144.0;
                    double tt = static_cast<double>(p) / rate_;
                    v = amp * (std::sin(2 * M_PI * t.freq1 * tt) + (t.freq2 > 0 ? std::sin(2 * M_PI * t.freq2 * tt) : 0));
                }
                break;
            }
            p -= len;
        }
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return true;
}

}  // namespace ua
