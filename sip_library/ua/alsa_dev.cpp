/*
 * Carries mono 16-bit sound between the bridge and ALSA. WaitFrame blocks on the capture device
 * and leaves a frame in captured_, which GetFrame copies out, while PutFrame writes straight to
 * the playback device. mu_ guards captured_ alone, not the device handles. After Stop, Start has
 * to prepare both streams before reads and writes can work again.
 */
#include "sip_library/ua/alsa_dev.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <thread>

namespace ua {

namespace {
snd_pcm_t* OpenPcm(snd_pcm_stream_t dir, unsigned rate) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", dir, 0) < 0) return nullptr;
    // ALSA may resample if the card lacks this rate; the latency asked for is 100000 us, five 20
    // ms frames.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate, 1, 100000) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}
}  // namespace

std::shared_ptr<AlsaSoundPort> AlsaSoundPort::Open(unsigned rate) {
    snd_pcm_t* cap = OpenPcm(SND_PCM_STREAM_CAPTURE, rate);
    if (!cap) return nullptr;
    snd_pcm_t* play = OpenPcm(SND_PCM_STREAM_PLAYBACK, rate);
    if (!play) {
        snd_pcm_close(cap);
        return nullptr;
    }
    std::shared_ptr<AlsaSoundPort> p(new AlsaSoundPort);
    p->capture_ = cap;
    p->playback_ = play;
    p->frame_ = rate / 50;
    // Silence for a GetFrame that comes before the first WaitFrame.
    p->captured_.assign(p->frame_, 0);
    return p;
}

AlsaSoundPort::~AlsaSoundPort() {
    if (capture_) snd_pcm_close(static_cast<snd_pcm_t*>(capture_));
    if (playback_) snd_pcm_close(static_cast<snd_pcm_t*>(playback_));
}

void AlsaSoundPort::WaitFrame() {
    // Read into a local buffer so that mu_ is not held while the device blocks. After a short read
    // the tail stays zero.
    std::vector<std::int16_t> buf(frame_);
    auto* cap = static_cast<snd_pcm_t*>(capture_);
    snd_pcm_sframes_t n = snd_pcm_readi(cap, buf.data(), frame_);
    if (n < 0) {
        snd_pcm_recover(cap, static_cast<int>(n), 1);
        std::fill(buf.begin(), buf.end(), 0);
        // A failed read may return at once, so the sleep keeps the 20 ms pace.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(mu_);
    captured_.swap(buf);
}

void AlsaSoundPort::Stop() {
    snd_pcm_drop(static_cast<snd_pcm_t*>(capture_));
    snd_pcm_drop(static_cast<snd_pcm_t*>(playback_));
}

void AlsaSoundPort::Start() {
    snd_pcm_prepare(static_cast<snd_pcm_t*>(capture_));
    snd_pcm_prepare(static_cast<snd_pcm_t*>(playback_));
}

bool AlsaSoundPort::GetFrame(std::int16_t* out, unsigned samples) {
    std::lock_guard<std::mutex> lock(mu_);
    unsigned n = std::min<unsigned>(samples, static_cast<unsigned>(captured_.size()));
    std::copy(captured_.begin(), captured_.begin() + n, out);
    std::fill(out + n, out + samples, 0);
    return true;
}

void AlsaSoundPort::PutFrame(const std::int16_t* in, unsigned samples) {
    std::vector<std::int16_t> silence;
    // Without a source, silence is still written so that playback does not run dry.
    if (!in) {
        silence.assign(samples, 0);
        in = silence.data();
    }
    auto* play = static_cast<snd_pcm_t*>(playback_);
    snd_pcm_sframes_t n = snd_pcm_writei(play, in, samples);
    if (n < 0) snd_pcm_recover(play, static_cast<int>(n), 1);
}

}  // namespace ua
