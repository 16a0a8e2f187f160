// The audio of one call as a bridge port: what arrives by RTP goes through a
// jitter buffer (libre's jbuf) and is decoded for the bridge frame by frame;
// what the bridge sends is encoded and sent by RTP, one packet per 20 ms
// frame. RFC 4733 telephone events go out in place of audio while digits are
// queued, and received events are reported once per digit, as they are read.
//
// Received audio plays in sequence order, each packet once, one packet per
// tick of the media clock. The jitter buffer keeps the packets in order and
// drops duplicates; beside it the stream keeps the timeline of the packets
// it holds and a depth control (depth_control.h) that keeps the buffer near
// its target however far the far end's clock and the media clock drift
// apart: at most one frame given up or added per window, in silence where
// there is some. A packet whose turn has passed is dropped; a packet the far
// end lost plays as the codec's concealment (silence for G.711), once; a
// buffer run dry plays concealment a frame at a time and then the frames as
// they come, none skipped; one that stays dry for longer than it could ever
// hold is a pause, after which the buffer fills again before it plays. A
// packet more than kJitterMax frames ahead pushes the oldest out. A new
// source (SSRC), a new codec, or a sequence that jumps back for good starts
// the buffer afresh.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sip_library/ua/codec.h"
#include "sip_library/ua/conf.h"
#include "sip_library/ua/depth_control.h"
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
    void LoseFrame(unsigned samples) override;
    void PutFrame(const std::int16_t* in, unsigned samples) override;
    bool RunsUnlinked() const override { return true; }

    // The least depth the buffer aims at (and fills to before it plays) and
    // the most it covers, in 20 ms frames.
    static constexpr unsigned kJitterMin = DepthControl::kMinTarget, kJitterMax = DepthControl::kMaxDepth;

    // Counters for tests and diagnostics.
    struct RxCounts {
        unsigned long received = 0;  // RTP packets, telephone events included
        unsigned long played = 0;    // audio packets decoded for the bridge
        unsigned long late = 0;      // dropped: their turn had passed
        unsigned long duplicate = 0;
        unsigned long concealed = 0;  // lost packets played as concealment
        unsigned long stretched = 0;  // frames of concealment while the buffer was dry or below its target
        unsigned long dropped = 0;    // frames given up to bring the depth down
        unsigned long restarts = 0;  // times the buffer started afresh
    };
    unsigned long PacketsSent() const { return sent_; }
    RxCounts Received();
    // The frames of time the buffer covers now, and the depth it aims at.
    unsigned Depth();
    unsigned Target();

private:
    // Fills rxq_ with the tick's frame; false when there is nothing to play
    // (before the buffer has filled, or in a pause).
    bool FillFrame(unsigned need);
    // Plays the frame whose turn it is (decoded, a telephone event's
    // silence, or the concealment of a lost one); drop: decoded but not
    // played.
    void PlayHead(bool drop);
    void Conceal();
    void Advance();
    unsigned Span() const;  // frames of time the buffer covers
    // Makes room for packet `seq`, kJitterMax frames or more after the next
    // to play.
    void MakeRoom(std::uint16_t seq);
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
    // The timeline: bit i of held_ is set while packet next_ + i is in the
    // buffer, of events_ while it was a telephone event (a frame of silence).
    struct jbuf* jb_ = nullptr;
    SampleQueue<160 * 16> rxq_;
    DepthControl depth_;
    bool rxSource_ = false;  // an SSRC seen
    std::uint32_t rxSsrc_ = 0;
    bool rxStarted_ = false;  // next_ is set
    bool playing_ = false;    // the buffer filled and plays
    bool rxPlayed_ = false;   // a frame of this start played
    std::uint16_t next_ = 0;  // the packet whose turn it is
    std::uint64_t held_ = 0, events_ = 0;
    unsigned dryRun_ = 0;
    bool lastSilent_ = true;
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
