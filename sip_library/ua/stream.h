// The audio of one call as a bridge port: what arrives by RTP goes through a
// jitter buffer (libre's jbuf) and is decoded for the bridge frame by frame;
// what the bridge sends is encoded and sent by RTP, one packet per 20 ms
// frame. RFC 4733 telephone events go out in place of audio while digits are
// queued, and received events are reported once per digit, as they are read.
//
// Received audio plays in sequence order, each packet once: the buffer holds
// kJitterMin packets before it plays and at most kJitterMax (the oldest go
// first); a packet whose turn has passed is dropped; a lost packet plays as
// the codec's concealment (silence for G.711). A new source (SSRC), a new
// codec, or a sequence that jumps back for good starts the buffer afresh.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sip_library/ua/codec.h"
#include "sip_library/ua/conf.h"
#include "sip_library/ua/sample_queue.h"

struct rtp_sock;
struct rtp_header;
struct mbuf;
struct jbuf;

namespace ua {

class Stream : public Port {
public:
    Stream(std::string name, unsigned clockRate);
    ~Stream() override;

    // Starts sending to `remote` (a sockaddr_in/in6 in a libre sa) with the
    // codec and payload types; called under the bridge lock.
    void Start(struct rtp_sock* rtp, const void* remoteSa, const CodecDesc& codec, int televPt);
    // Stops sending; the RTP socket is not used after this returns.
    void Stop();
    bool Started();
    const std::string& CodecId() const { return codecId_; }

    // Queues digits ("0-9*#A-D"); false for any other character.
    bool QueueDtmf(const std::string& digits);
    // A received RTP packet (read on the media clock's thread before a tick).
    // Returns the digit of a new telephone event, or 0.
    int OnRtp(const rtp_header* hdr, mbuf* mb);

    bool GetFrame(std::int16_t* out, unsigned samples) override;
    void SkipFrame(unsigned samples) override;
    void PutFrame(const std::int16_t* in, unsigned samples) override;
    bool RunsUnlinked() const override { return true; }

    static constexpr unsigned kJitterMin = 2, kJitterMax = 8;  // packets

    // Counters for tests and diagnostics.
    struct RxCounts {
        unsigned long received = 0;  // RTP packets, telephone events included
        unsigned long played = 0;    // audio packets decoded for the bridge
        unsigned long late = 0;      // dropped: their turn had passed
        unsigned long duplicate = 0;
        unsigned long concealed = 0;  // lost packets played as concealment
        unsigned long restarts = 0;  // times the buffer started afresh
    };
    unsigned long PacketsSent() const { return sent_; }
    RxCounts Received();

private:
    // Decodes the next packet of the jitter buffer into rxq_ (the lost ones
    // before it as concealment); false when the buffer gives none.
    bool PlayNextPacket();
    void RestartJitter();
    // The payload's place in the stream's packet buffer (made at the first
    // packet); null when it cannot be made.
    std::uint8_t* PayloadBuffer();
    // Sends the len bytes PayloadBuffer() holds as one RTP packet.
    void SendPayload(int len, bool marker, int pt, std::uint32_t ts);
    static constexpr size_t kPayloadMax = 160 * 2;  // a frame of 16-bit samples: more than any codec's packet

    unsigned clockRate_;
    std::mutex mu_;
    struct rtp_sock* rtp_ = nullptr;
    std::uint8_t remote_[128] = {};
    std::unique_ptr<Codec> codec_;
    std::string codecId_;
    int pt_ = -1, televPt_ = -1;
    std::uint32_t ts_ = 0;
    bool first_ = true;
    mbuf* txBuf_ = nullptr;
    // Received audio: the jitter buffer of undecoded packets, and what has
    // been decoded of them but not yet given to the bridge (at 8000 Hz).
    struct jbuf* jb_ = nullptr;
    SampleQueue<160 * 16> rxq_;
    bool rxSource_ = false;  // an SSRC seen
    std::uint32_t rxSsrc_ = 0;
    bool rxPlayed_ = false;  // a packet of this source played
    std::uint16_t rxLastSeq_ = 0;
    unsigned rxLastSamples_ = 160;
    unsigned rxRefusedRun_ = 0;
    RxCounts rx_;
    // Sending digits.
    std::deque<char> dtmfQueue_;
    int dtmfEvent_ = -1;
    int dtmfFrame_ = 0;
    std::uint32_t dtmfTs_ = 0;
    int dtmfGap_ = 0;
    // Receiving digits.
    bool rxEventSeen_ = false;
    std::uint32_t rxEventTs_ = 0;
    unsigned long sent_ = 0;
};

int DtmfCode(char digit);   // RFC 4733 event code, -1 when not a digit
char DtmfDigit(int code);   // the digit of an event code, 0 when none

}  // namespace ua
