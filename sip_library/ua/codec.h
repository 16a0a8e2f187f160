// Audio codecs of the RTP streams: PCMU, PCMA and G.729 (bcg729), each on
// 8000 Hz, 20 ms per packet. Codec priorities decide the order of the offer;
// priority 0 leaves a codec out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ua {

class Codec {
public:
    virtual ~Codec() = default;
    // 160 samples in; returns the payload size written to out.
    virtual int Encode(const std::int16_t* pcm, unsigned samples, std::uint8_t* out) = 0;
    // One payload in; returns the number of samples written (<= max).
    virtual int Decode(const std::uint8_t* in, int len, std::int16_t* pcm, unsigned max) = 0;
    // The samples of a lost payload: the codec's concealment, else silence.
    virtual void Conceal(std::int16_t* pcm, unsigned samples);
};

struct CodecDesc {
    std::string id;  // "PCMU/8000"
    std::string encoding;
    int pt;
    unsigned rate;
    std::string fmtp;
    int priority;
};

// The codec table: ids, static payload types and the default priorities.
std::vector<CodecDesc>& CodecTable();
std::unique_ptr<Codec> MakeCodec(const std::string& encoding);

}  // namespace ua
