/*
 * Feeds the bridge from files and generated tones, and stores what the bridge sends. The player
 * and the tone generator are pulled through GetFrame, where false means they have nothing to give;
 * the writer is pushed through PutFrame. Each port guards its position and state with its own
 * mutex, so control calls fall between frames. The end-of-file and failure handlers run with that
 * mutex released, through the bridge's deferral when conf is set, so they may call back into their
 * port.
 */
#include "sip_library/ua/ports.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace ua {

namespace {
// Opens a WAV file for playing (the formats the reader takes).
Status OpenWav(const std::string& path, wavfile::Reader& file) {
    switch (file.Open(path)) {
    case wavfile::Error::None: return kSuccess;
    // A refusal may leave errno at 0, and ENOENT then stands in for it.
    case wavfile::Error::NotFound: return FromErrno(errno ? errno : ENOENT);
    case wavfile::Error::NotWav:
    case wavfile::Error::Unsupported: break;
    }
    return kENotSup;
}

constexpr std::size_t kWindowSamples = 4096;
}  // namespace

Status ReadWav(const std::string& path, WavData* out) {
    wavfile::Reader file;
    Status st = OpenWav(path, file);
    if (st != kSuccess) return st;
    out->rate = file.Rate();
    out->channels = file.Channels();
    out->samples.resize(static_cast<std::size_t>(file.Frames()));
    // Shrinks to the samples really read, should the file hold fewer than its header promised.
    out->samples.resize(file.ReadMono(0, out->samples.data(), out->samples.size()));
    return kSuccess;
}

// ---- player -----------------------------------------------------------------------

Status WavPlayer::Create(const std::string& path, unsigned clockRate, bool loop, std::shared_ptr<WavPlayer>* out) {
    std::shared_ptr<WavPlayer> p(new WavPlayer(path));
    Status st = OpenWav(path, p->file_);
    if (st != kSuccess) return st;
    p->total_ = p->file_.Frames();
    // File samples per output sample: a 16000 Hz file on an 8000 Hz clock steps by 2, an 8000 Hz
    // file on a 16000 Hz clock by 0.5.
    p->step_ = static_cast<double>(p->file_.Rate()) / clockRate;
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

bool WavPlayer::load(std::uint64_t k) {
    const std::uint64_t end = windowAt_ + window_.size();
    // The neighbour k + 1 is needed for interpolation, except at the last sample. GetFrame breaks
    // off before this call when total_ is 0, so total_ - 1 cannot wrap. With a window over 0 to
    // 4095, k = 4095 needs 4096 and reloads from 4095.
    const std::uint64_t need = std::min(k + 1, total_ - 1);
    if (k >= windowAt_ && need < end) return true;
    window_.resize(kWindowSamples);
    windowAt_ = k;
    window_.resize(file_.ReadMono(k, window_.data(), window_.size()));
    if (window_.empty()) {
        total_ = k;  // the file gives no more than this (cut short since it was opened)
        return false;
    }
    // A short read before the expected end lowers total_ to what the file holds, so playing ends
    // or loops there.
    if (window_.size() < kWindowSamples && k + window_.size() < total_) total_ = k + window_.size();
    return true;
}

bool WavPlayer::GetFrame(std::int16_t* out, unsigned samples) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopped_ || eofPending_) return false;
    unsigned i = 0;
    for (; i < samples; ++i) {
        if (pos_ >= static_cast<double>(total_)) {
            if (loop_ && total_) {
                // Subtracting keeps the fraction, so the loop's seam does not shift the timing:
                // 100.5 in a file of 100 samples becomes 0.5.
                pos_ -= static_cast<double>(total_);
            } else {
                break;
            }
        }
        auto k = static_cast<std::uint64_t>(pos_);
        if (!load(k)) break;
        double frac = pos_ - static_cast<double>(k);
        int a = sample(k), b = k + 1 < total_ ? sample(k + 1) : a;
        out[i] = static_cast<std::int16_t>(a + (b - a) * frac);
        pos_ += step_;
    }
    // A frame that ends exactly on the last sample reports the end in the same tick, not one later
    // with an empty frame.
    bool reachedEnd = i < samples || (!loop_ && pos_ >= static_cast<double>(total_));
    std::fill(out + i, out + samples, 0);
    if (reachedEnd && !loop_) {
        // Holds further frames back until the deferred handler has answered, so one end is
        // reported once. If the handler returns false without a rewind, the next frame meets the
        // end again and reports it again.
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
    if (!w->file_.Create(path, clockRate, static_cast<std::uint64_t>(clockRate) * kHeaderSeconds))
        return FromErrno(errno ? errno : EIO);
    *out = std::move(w);
    return kSuccess;
}

WavWriter::~WavWriter() { Close(); }

void WavWriter::SetFailHandler(std::function<void(Status)> h) {
    std::lock_guard<std::mutex> lock(mu_);
    onFail_ = std::move(h);
}

// Called with mu_ held. The closure carries copies and not the writer itself, so it can run after
// the unlock, and a deferred report does not depend on the writer still existing.
std::function<void()> WavWriter::report(int err) {
    if (!err) return {};
    failed_ = FromErrno(err);
    if (!onFail_) return {};
    Conf* c = conf;
    return [c, handler = onFail_, st = failed_] {
        if (c)
            c->Defer([handler, st] { handler(st); });
        else
            handler(st);
    };
}

void WavWriter::PutFrame(const std::int16_t* in, unsigned samples) {
    std::function<void()> r;
    {
        std::lock_guard<std::mutex> lock(mu_);
        r = report(file_.Append(in, samples));
    }
    if (r) r();
}

Status WavWriter::Close() {
    std::function<void()> r;
    Status st;
    {
        std::lock_guard<std::mutex> lock(mu_);
        r = report(file_.Close());
        // Read after report, so a failure while closing is in the returned status too.
        st = failed_;
    }
    if (r) r();
    return st;
}

std::uint64_t WavWriter::SamplesWritten() {
    std::lock_guard<std::mutex> lock(mu_);
    return file_.Samples();
}

// ---- tones ---------------------------------------------------------------------------

Status ToneGen::Create(const std::string& name, unsigned rate, unsigned channels, unsigned samplesPerFrame,
                       unsigned bitsPerSample, std::shared_ptr<ToneGen>* out) {
    if (channels != 1 || bitsPerSample != 16 || rate < 8000 || rate > 48000) return kENotSup;
    if (samplesPerFrame == 0) return kEInval;
    out->reset(new ToneGen(name, rate, samplesPerFrame));
    return kSuccess;
}

Status ToneGen::Play(const std::vector<Tone>& tones, bool loop) {
    if (tones.empty()) return kEInval;
    const double nyquist = rate_ / 2.0;
    // The whole list is checked before anything changes, so a refused call leaves the current
    // tones playing.
    for (const Tone& t : tones) {
        bool freqOk = t.freq1 > 0 && t.freq1 < nyquist && t.freq2 >= 0 && t.freq2 < nyquist;
        if (!freqOk || t.onMs == 0 || t.volume < 0) return kEInval;
    }
    std::lock_guard<std::mutex> lock(mu_);
    tones_ = tones;
    loop_ = loop;
    pos_ = 0;
    return kSuccess;
}

void ToneGen::Rewind() {
    std::lock_guard<std::mutex> lock(mu_);
    pos_ = 0;
}

bool ToneGen::GetFrame(std::int16_t* out, unsigned samples) {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t cycle = 0;
    // At 8000 Hz, 400 ms on and 200 ms off make a cycle of 4800 samples. Zero means there is
    // nothing to play, as before the first Play.
    for (auto& t : tones_) cycle += static_cast<std::uint64_t>(t.onMs + t.offMs) * rate_ / 1000;
    if (!cycle) return false;
    for (unsigned i = 0; i < samples; ++i, ++pos_) {
        if (pos_ >= cycle) {
            if (!loop_) {
                std::fill(out + i, out + samples, 0);
                // pos_ stays at the cycle's end, so later frames return false until Rewind or
                // Play.
                return i > 0;
            }
            pos_ = 0;
        }
        std::uint64_t p = pos_;
        double v = 0;
        for (auto& t : tones_) {
            std::uint64_t on = static_cast<std::uint64_t>(t.onMs) * rate_ / 1000;
            std::uint64_t len = on + static_cast<std::uint64_t>(t.offMs) * rate_ / 1000;
            // Finds the tone that covers p by taking off the length of each one before it. With
            // 3200 samples on and 1600 off, p = 3500 is silence, and p = 5000 is sample 200 of the
            // next tone, whose phase starts from zero.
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
        // Two frequencies add up, so a volume of 20000 can reach 40000, which would not fit 16
        // bits without the clamp.
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return true;
}

}  // namespace ua
