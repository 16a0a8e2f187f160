/*
 * Turns 16-bit samples into RTP payloads and back. MakeCodec picks an implementation by encoding
 * name; the G.711 one keeps no history, while the G.729 one holds encoder and decoder contexts
 * that carry over from packet to packet, so each stream needs an object of its own.
 */
#include "sip_library/ua/codec.h"

#include <algorithm>
#include <strings.h>

#include <re.h>
#include <rem.h>
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace ua {

void Codec::Conceal(std::int16_t* pcm, unsigned samples) { std::fill(pcm, pcm + samples, 0); }

namespace {

class G711 : public Codec {
public:
    explicit G711(bool ulaw) : ulaw_(ulaw) {}
    int Encode(const std::int16_t* pcm, unsigned samples, std::uint8_t* out) override {
        // One byte per sample, so out needs room for as many bytes as there are samples.
        for (unsigned i = 0; i < samples; ++i) out[i] = ulaw_ ? g711_pcm2ulaw(pcm[i]) : g711_pcm2alaw(pcm[i]);
        return static_cast<int>(samples);
    }
    int Decode(const std::uint8_t* in, int len, std::int16_t* pcm, unsigned max) override {
        // A payload longer than the caller's buffer is cut to max samples.
        int n = std::min<int>(len, static_cast<int>(max));
        for (int i = 0; i < n; ++i) pcm[i] = ulaw_ ? g711_ulaw2pcm(in[i]) : g711_alaw2pcm(in[i]);
        return n;
    }

private:
    bool ulaw_;
};

// G.729: 10 ms frames of 80 samples, 10 bytes each; two per packet.
class G729 : public Codec {
public:
    // The 0 turns off the encoder's voice activity detection, so it codes silence as ordinary
    // frames.
    G729() : enc_(initBcg729EncoderChannel(0)), dec_(initBcg729DecoderChannel()) {}
    ~G729() override {
        closeBcg729EncoderChannel(enc_);
        closeBcg729DecoderChannel(dec_);
    }
    int Encode(const std::int16_t* pcm, unsigned samples, std::uint8_t* out) override {
        int n = 0;
        // A tail shorter than 80 samples is not encoded. The encoder reports each frame's size in
        // len, which places the next one: 160 samples give two frames, the second at out + 10.
        for (unsigned off = 0; off + 80 <= samples; off += 80) {
            std::uint8_t len = 0;
            bcg729Encoder(enc_, pcm + off, out + n, &len);
            n += len;
        }
        return n;
    }
    int Decode(const std::uint8_t* in, int len, std::int16_t* pcm, unsigned max) override {
        unsigned n = 0;
        int off = 0;
        // Stops before a frame that would not fit whole in max. A 12-byte payload gives one speech
        // frame and one comfort-noise frame, 160 samples in all.
        while (off < len && n + 80 <= max) {
            int left = len - off;
            if (left >= 10) {
                bcg729Decoder(dec_, in + off, 10, 0, 0, 0, pcm + n);
                off += 10;
            } else {
                // A comfort-noise frame (2 bytes).
                bcg729Decoder(dec_, in + off, static_cast<std::uint8_t>(left), 0, 1, 0, pcm + n);
                off = len;
            }
            n += 80;
        }
        return static_cast<int>(n);
    }
    // The decoder's frame erasure: it carries on from the frames before.
    void Conceal(std::int16_t* pcm, unsigned samples) override {
        unsigned off = 0;
        // The erasure flag is set and there is no input; each call also moves the decoder's state
        // on by 10 ms, which keeps it in step for the next real payload.
        for (; off + 80 <= samples; off += 80) bcg729Decoder(dec_, nullptr, 0, 1, 0, 0, pcm + off);
        std::fill(pcm + off, pcm + samples, 0);
    }

private:
    bcg729EncoderChannelContextStruct* enc_;
    bcg729DecoderChannelContextStruct* dec_;
};

}  // namespace

// Returns the one shared table itself, so a change made through the reference is seen by later
// callers. No lock is taken here.
std::vector<CodecDesc>& CodecTable() {
    // Never destroyed: the worker may still read it while the process ends.
    static auto* table = new std::vector<CodecDesc>{
        {"PCMU/8000", "PCMU", 0, 8000, "", 128},
        {"G729/8000", "G729", 18, 8000, "annexb=no", 127},
        {"PCMA/8000", "PCMA", 8, 8000, "", 126},
    };
    return *table;
}

// The name is matched without regard to case; an unknown encoding gives null, which the caller has
// to check.
std::unique_ptr<Codec> MakeCodec(const std::string& encoding) {
    if (strcasecmp(encoding.c_str(), "PCMU") == 0) return std::make_unique<G711>(true);
    if (strcasecmp(encoding.c_str(), "PCMA") == 0) return std::make_unique<G711>(false);
    if (strcasecmp(encoding.c_str(), "G729") == 0) return std::make_unique<G729>();
    return nullptr;
}

}  // namespace ua
