// The codecs of a call's stream, a payload at a time: a far end's payload of
// one or more 20 ms packets decodes whole, up to the room the caller gives
// (the stream gives four packets' worth), and what does not fit is cut at
// that room.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <re.h>
#include <rem.h>

#include "sip_library/ua/codec.h"
#include "tests/sip_library/audio_check.h"

namespace {

constexpr unsigned kPacket = 160;  // samples of a 20 ms packet at 8000 Hz

std::vector<std::int16_t> Tone(unsigned n, unsigned long from) {
    std::vector<std::int16_t> v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * (from + i) / 8000.0));
    return v;
}

struct DecodeCase {
    const char* encoding;
    unsigned packets;   // 20 ms packets in the far end's payload
    unsigned extra;     // bytes after them (a G.729 comfort-noise frame)
    unsigned max;       // the room the caller gives
    unsigned expected;  // samples decoded
};

// The row's payload, made by the codec's own encoder the way a stream sends
// (20 ms at a time), after 200 ms of the same tone that both ends heard
// before; then decoded into a buffer of the row's room.
TEST(RtpCodec, APayloadDecodesWholeUpToTheRoomItIsGiven) {
    const DecodeCase cases[] = {
        {"PCMU", 1, 0, 640, 160},
        {"PCMA", 4, 0, 640, 640},  // 80 ms packets fill the stream's room
        {"PCMU", 5, 0, 640, 640},  // longer ones are cut at it
        {"PCMA", 1, 0, 100, 100},
        {"G729", 1, 0, 160, 160},  // a buffer of exactly one packet
        {"G729", 4, 0, 640, 640},
        {"G729", 5, 0, 640, 640},
        {"G729", 1, 2, 640, 240},  // and a comfort-noise frame
        {"G729", 1, 0, 100, 80},   // whole frames only
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.encoding << ", " << c.packets << " packets + " << c.extra
                                          << " bytes into " << c.max);
        std::unique_ptr<ua::Codec> enc = ua::MakeCodec(c.encoding), dec = ua::MakeCodec(c.encoding);
        ASSERT_TRUE(enc && dec);
        unsigned long t = 0;
        std::vector<std::uint8_t> payload(kPacket * 8);
        std::vector<std::int16_t> pcm(kPacket * 8);
        for (int k = 0; k < 10; ++k, t += kPacket) {
            int len = enc->Encode(Tone(kPacket, t).data(), kPacket, payload.data());
            ASSERT_GT(len, 0);
            ASSERT_EQ(dec->Decode(payload.data(), len, pcm.data(), kPacket), static_cast<int>(kPacket));
        }
        const std::vector<std::int16_t> sent = Tone(kPacket * c.packets, t);
        int len = 0;
        for (unsigned p = 0; p < c.packets; ++p) len += enc->Encode(sent.data() + p * kPacket, kPacket, payload.data() + len);
        for (unsigned b = 0; b < c.extra; ++b) payload[static_cast<size_t>(len++)] = 0;

        std::fill(pcm.begin(), pcm.end(), static_cast<std::int16_t>(0x7777));
        const int n = dec->Decode(payload.data(), len, pcm.data(), c.max);
        ASSERT_EQ(n, static_cast<int>(c.expected));
        EXPECT_EQ(pcm[c.max], 0x7777) << "written past the room given";

        const bool g711 = c.encoding[0] == 'P';
        for (int i = 0; g711 && i < n; ++i) {
            const std::int16_t want =
                c.encoding[3] == 'U' ? g711_ulaw2pcm(g711_pcm2ulaw(sent[i])) : g711_alaw2pcm(g711_pcm2alaw(sent[i]));
            ASSERT_EQ(pcm[i], want) << "sample " << i;
        }
        // The last 10 ms of the tone decoded, not left out (the comfort
        // noise after them is no tone).
        const unsigned toneEnd = std::min(c.expected, kPacket * c.packets) / 80 * 80;
        const std::vector<std::int16_t> last(pcm.begin() + toneEnd - 80, pcm.begin() + toneEnd);
        EXPECT_GT(audio::ToneLevel(last, 8000, 1000), 0.1) << "the last frame holds no tone";
    }
}

}  // namespace
