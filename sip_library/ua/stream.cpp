#include "sip_library/ua/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <re.h>

#include "sip_library/ua/log.h"

namespace ua {

namespace {
constexpr unsigned kCodecRate = 8000;
constexpr unsigned kCodecFrame = 160;   // 20 ms at 8000 Hz
constexpr int kDtmfFrames = 8;          // event packets of a digit; its end packets say 180 ms
constexpr int kDtmfEndFrames = 3;       // the end packet is sent three times
constexpr int kDtmfGapFrames = 3;       // counted down from the end: two audio frames (40 ms) between digits
constexpr unsigned kDecodeMax = kCodecFrame * 4;  // samples one packet may give
// Refused packets in a row after which the far end is taken to have started
// its sequence afresh (a buffer's worth and more).
constexpr unsigned kRestartAfter = 2 * Stream::kJitterMax;
// A frame whose mean amplitude is below this is silence: where the depth
// control prefers to give up or add a frame.
constexpr long kSilentMean = 100;

bool Silent(const std::int16_t* pcm, unsigned n) {
    long sum = 0;
    for (unsigned i = 0; i < n; ++i) sum += pcm[i] < 0 ? -pcm[i] : pcm[i];
    return n == 0 || sum / static_cast<long>(n) < kSilentMean;
}

// One received payload, as the jitter buffer keeps it (a libre memory object).
struct RxPayload {
    std::size_t len;
    std::uint8_t data[1];
};

RxPayload* NewPayload(const std::uint8_t* p, std::size_t len) {
    auto* r = static_cast<RxPayload*>(mem_alloc(offsetof(RxPayload, data) + std::max<std::size_t>(len, 1), nullptr));
    if (!r) return nullptr;
    r->len = len;
    std::memcpy(r->data, p, len);
    return r;
}
}  // namespace

int DtmfCode(char d) {
    if (d >= '0' && d <= '9') return d - '0';
    if (d == '*') return 10;
    if (d == '#') return 11;
    if (d >= 'A' && d <= 'D') return 12 + (d - 'A');
    if (d >= 'a' && d <= 'd') return 12 + (d - 'a');
    return -1;
}

char DtmfDigit(int code) {
    static const char digits[] = "0123456789*#ABCD";
    return code >= 0 && code < 16 ? digits[code] : 0;
}

Stream::Stream(std::string name, unsigned clockRate) : Port(std::move(name)), clockRate_(clockRate) {
    ts_ = static_cast<std::uint32_t>(rand_u32());
}

Stream::~Stream() {
    mem_deref(txBuf_);
    mem_deref(jb_);
}

void Stream::Start(struct rtp_sock* rtp, const void* remoteSa, const CodecDesc& codec, int televPt) {
    std::lock_guard<std::mutex> lock(mu_);
    rtp_ = rtp;
    std::memcpy(remote_, remoteSa, std::min(sizeof remote_, sizeof(struct sa)));
    if (codecId_ != codec.id) {
        codec_ = MakeCodec(codec.encoding);
        codecId_ = codec.id;
        RestartJitter();  // what waits was sent with the other codec
    }
    pt_ = codec.pt;
    televPt_ = televPt;
}

void Stream::Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (rtp_ && rx_.received > 0)
        Log(3, "stream",
            "Call audio received: %lu packets, %lu played, %lu lost and concealed, %lu late, %lu duplicates, "
            "%lu frames added (buffer dry or low), %lu given up (buffer high), %lu restarts",
            rx_.received, rx_.played, rx_.concealed, rx_.late, rx_.duplicate, rx_.stretched, rx_.dropped, rx_.restarts);
    rtp_ = nullptr;
}

bool Stream::Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return rtp_ != nullptr;
}

bool Stream::QueueDtmf(const std::string& digits) {
    for (char c : digits)
        if (DtmfCode(c) < 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    for (char c : digits) dtmfQueue_.push_back(c);
    return true;
}

Stream::RxCounts Stream::Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return rx_;
}

unsigned Stream::Depth() {
    std::lock_guard<std::mutex> lock(mu_);
    return Span();
}

unsigned Stream::Target() {
    std::lock_guard<std::mutex> lock(mu_);
    return depth_.Target();
}

void Stream::RestartJitter() {
    if (jb_) jbuf_flush(jb_);
    held_ = events_ = 0;
    rxStarted_ = playing_ = rxPlayed_ = false;
    dryRun_ = 0;
    rxRefusedRun_ = 0;
    depth_.Reset();
    ++rx_.restarts;
}

unsigned Stream::Span() const {
    const std::uint64_t t = held_ | events_;
    return t ? 64u - static_cast<unsigned>(__builtin_clzll(t)) : 0u;
}

void Stream::Advance() {
    held_ >>= 1;
    events_ >>= 1;
    ++next_;
}

void Stream::MakeRoom(std::uint16_t seq) {
    // The oldest go first; once none is left, a packet far ahead is where
    // the far end is now: its turn comes next.
    while (static_cast<std::uint16_t>(seq - next_) >= kJitterMax && (held_ || events_)) {
        if (held_ & 1u) {
            PlayHead(true);  // (advances)
            ++rx_.dropped;
        } else {
            Advance();
        }
    }
    if (static_cast<std::uint16_t>(seq - next_) >= kJitterMax) next_ = seq;
}

int Stream::OnRtp(const rtp_header* hdr, mbuf* mb) {
    std::lock_guard<std::mutex> lock(mu_);
    ++rx_.received;
    const std::uint8_t* p = mbuf_buf(mb);
    size_t len = mbuf_get_left(mb);
    if (televPt_ >= 0 && hdr->pt == televPt_) {
        // In the audio's place: a frame of silence in the timeline.
        if (rxStarted_ && hdr->ssrc == rxSsrc_) {
            const auto ahead = static_cast<std::int16_t>(hdr->seq - next_);
            if (ahead >= 0 && ahead < static_cast<int>(kJitterMax)) events_ |= std::uint64_t{1} << ahead;
        }
        if (len < 4) return 0;
        int event = p[0];
        bool isNew = !rxEventSeen_ || hdr->ts != rxEventTs_;
        rxEventSeen_ = true;
        rxEventTs_ = hdr->ts;
        if (!isNew) return 0;
        char d = DtmfDigit(event);
        return d;
    }
    if (!codec_ || hdr->pt != pt_ || len == 0) return 0;
    if (!jb_ && jbuf_alloc(&jb_, 0, kJitterMax + 2) != 0) return 0;
    if (rxSource_ && hdr->ssrc != rxSsrc_) RestartJitter();  // a new source: a sequence of its own
    rxSource_ = true;
    rxSsrc_ = hdr->ssrc;
    if (!rxStarted_) {
        rxStarted_ = true;
        next_ = hdr->seq;
    }
    int ahead = static_cast<std::int16_t>(hdr->seq - next_);
    if (ahead < 0 && !rxPlayed_ && Span() - ahead < kJitterMax) {
        // Before the first frame plays, an earlier packet still has its turn.
        held_ <<= -ahead;
        events_ <<= -ahead;
        next_ = hdr->seq;
        ahead = 0;
    }
    // A packet whose turn has passed is dropped; so many in a row mean that
    // the far end counts afresh.
    if (ahead < 0) {
        if (++rxRefusedRun_ <= kRestartAfter) {
            ++rx_.late;
            return 0;
        }
        RestartJitter();
        rxStarted_ = true;
        next_ = hdr->seq;
        ahead = 0;
    }
    if (static_cast<unsigned>(ahead) >= kJitterMax) {
        MakeRoom(hdr->seq);
        ahead = static_cast<std::int16_t>(hdr->seq - next_);
    }
    const std::uint64_t bit = std::uint64_t{1} << ahead;
    if (held_ & bit) {
        ++rx_.duplicate;
        return 0;
    }
    RxPayload* payload = NewPayload(p, len);
    if (!payload) return 0;
    int err = jbuf_put(jb_, hdr, payload);
    mem_deref(payload);
    if (err == EALREADY) {
        ++rx_.duplicate;
    } else if (err) {
        ++rx_.late;
    } else {
        held_ |= bit;
        events_ &= ~bit;
        rxRefusedRun_ = 0;
        depth_.Arrived();
    }
    return 0;
}

void Stream::Conceal() {
    std::int16_t pcm[kDecodeMax];
    const unsigned n = std::min(rxLastSamples_, kDecodeMax);
    if (codec_)
        codec_->Conceal(pcm, n);
    else
        std::fill(pcm, pcm + n, 0);
    rxq_.Push(pcm, n);
}

void Stream::PlayHead(bool drop) {
    std::int16_t pcm[kDecodeMax];
    if (held_ & 1u) {
        rtp_header hdr{};
        void* mem = nullptr;
        if (jb_ && jbuf_get(jb_, &hdr, &mem) == 0) {
            auto* payload = static_cast<RxPayload*>(mem);
            // (Decoded even when it goes, so that the codec's state follows the stream.)
            int n = codec_ ? codec_->Decode(payload->data, static_cast<int>(payload->len), pcm, kDecodeMax) : 0;
            if (n > 0) {
                rxLastSamples_ = static_cast<unsigned>(n);
                if (!drop) {
                    rxq_.Push(pcm, static_cast<size_t>(n));
                    lastSilent_ = Silent(pcm, static_cast<unsigned>(n));
                }
            }
            if (!drop) ++rx_.played;
            mem_deref(mem);
        }
    } else if (!drop && (events_ & 1u)) {
        std::fill(pcm, pcm + rxLastSamples_, 0);
        rxq_.Push(pcm, rxLastSamples_);
        lastSilent_ = true;
    } else if (!drop) {
        Conceal();  // the far end lost it
        ++rx_.concealed;
    }
    if (!drop) rxPlayed_ = true;
    Advance();
}

bool Stream::FillFrame(unsigned need) {
    if (rxq_.Size() >= need) return true;
    if (!playing_) {
        depth_.Wait();
        if (!rxStarted_ || Span() < depth_.Target()) return false;
        playing_ = true;
        dryRun_ = 0;
    }
    DepthControl::Step step = depth_.Tick(Span(), lastSilent_);
    while (rxq_.Size() < need) {
        if (Span() == 0) {
            // Dry: a frame of the codec's own, and the far end's frames
            // play on as they come. Dry for longer than the buffer could
            // ever hold is a pause.
            if (++dryRun_ > kJitterMax) {
                playing_ = false;
                return rxq_.Size() > 0;
            }
            Conceal();
            ++rx_.stretched;
            if (step == DepthControl::Step::Add) depth_.Done();
            step = DepthControl::Step::Play;
            continue;
        }
        dryRun_ = 0;
        if (step == DepthControl::Step::Add) {
            Conceal();
            ++rx_.stretched;
        } else {
            if (step == DepthControl::Step::Drop) {
                PlayHead(true);
                ++rx_.dropped;
            }
            if (Span() == 0) continue;
            PlayHead(false);
        }
        if (step != DepthControl::Step::Play) depth_.Done();
        step = DepthControl::Step::Play;
    }
    return true;
}

void Stream::SkipFrame(unsigned samples) {
    std::int16_t scratch[kCodecFrame * 2];
    GetFrame(scratch, std::min<unsigned>(samples, kCodecFrame * 2));
}

void Stream::LoseFrame(unsigned samples) {
    SkipFrame(samples);
    std::lock_guard<std::mutex> lock(mu_);
    ts_ += kCodecFrame;  // the far end sees the time go by, as a gap
}

bool Stream::GetFrame(std::int16_t* out, unsigned samples) {
    std::lock_guard<std::mutex> lock(mu_);
    unsigned need = std::min<unsigned>(samples * kCodecRate / clockRate_, kCodecFrame * 2);
    if (!FillFrame(need)) return false;
    if (rxq_.Size() < need) {
        // The end of what came before a pause: the rest of the frame is silence.
        std::int16_t zero[kCodecFrame * 2] = {};
        rxq_.Push(zero, need - rxq_.Size());
    }
    if (clockRate_ == kCodecRate) {
        rxq_.Pop(out, samples);
    } else {
        // 8000 -> 16000: linear interpolation between neighbours.
        std::int16_t in[kCodecFrame * 2];
        need = std::min<unsigned>(need, kCodecFrame * 2);
        std::int16_t prev = rxq_.Front();
        rxq_.Pop(in, need);
        for (unsigned i = 0; i < need; ++i) {
            out[2 * i] = static_cast<std::int16_t>((prev + in[i]) / 2);
            out[2 * i + 1] = in[i];
            prev = in[i];
        }
    }
    return true;
}

std::uint8_t* Stream::PayloadBuffer() {
    if (!txBuf_) txBuf_ = mbuf_alloc(RTP_HEADER_SIZE + kPayloadMax);
    return txBuf_ ? txBuf_->buf + RTP_HEADER_SIZE : nullptr;
}

void Stream::SendPayload(int len, bool marker, int pt, std::uint32_t ts) {
    // The packet's buffer is the stream's own, used again for every packet:
    // rtp_send writes the header in front of the payload and sends it at once.
    mbuf* mb = txBuf_;
    if (!mb || len < 0 || static_cast<size_t>(len) > kPayloadMax) return;
    mb->pos = RTP_HEADER_SIZE;
    mb->end = RTP_HEADER_SIZE + static_cast<size_t>(len);
    if (rtp_send(rtp_, reinterpret_cast<const struct sa*>(remote_), false, marker, static_cast<uint8_t>(pt), ts, mb) == 0)
        ++sent_;
}

void Stream::PutFrame(const std::int16_t* in, unsigned samples) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!rtp_ || !codec_) return;
    std::int16_t pcm[kCodecFrame] = {};
    unsigned n = std::min(kCodecFrame, samples * kCodecRate / clockRate_);
    if (in) {
        if (clockRate_ == kCodecRate) {
            std::copy(in, in + n, pcm);
        } else {
            for (unsigned i = 0; i < n; ++i) pcm[i] = static_cast<std::int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
        }
    }
    // Telephone events take the place of audio while a digit is sent.
    if (dtmfEvent_ < 0 && dtmfGap_ > 0) --dtmfGap_;
    if (dtmfEvent_ < 0 && dtmfGap_ == 0 && !dtmfQueue_.empty() && televPt_ >= 0) {
        dtmfEvent_ = DtmfCode(dtmfQueue_.front());
        dtmfQueue_.pop_front();
        dtmfFrame_ = 0;
        dtmfTs_ = ts_;
    }
    if (dtmfEvent_ >= 0) {
        ++dtmfFrame_;
        bool end = dtmfFrame_ > kDtmfFrames;
        std::uint32_t duration = kCodecFrame * static_cast<std::uint32_t>(std::min(dtmfFrame_, kDtmfFrames + 1));
        if (std::uint8_t* ev = PayloadBuffer()) {
            ev[0] = static_cast<std::uint8_t>(dtmfEvent_);
            ev[1] = static_cast<std::uint8_t>((end ? 0x80 : 0) | 10);
            ev[2] = static_cast<std::uint8_t>(duration >> 8);
            ev[3] = static_cast<std::uint8_t>(duration);
            SendPayload(4, dtmfFrame_ == 1, televPt_, dtmfTs_);
        }
        if (dtmfFrame_ >= kDtmfFrames + kDtmfEndFrames) {
            dtmfEvent_ = -1;
            dtmfGap_ = kDtmfGapFrames;
        }
    } else {
        if (std::uint8_t* payload = PayloadBuffer())
            SendPayload(codec_->Encode(pcm, kCodecFrame, payload), first_, pt_, ts_);
        first_ = false;
    }
    ts_ += kCodecFrame;
}

}  // namespace ua
