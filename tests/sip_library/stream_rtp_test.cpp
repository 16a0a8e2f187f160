// A call's stream on real sockets, with libre's own loop receiving: scripted
// RTP from a socket of the test (reordered, duplicated, late and lost
// packets) comes out of the jitter buffer in order, each frame once, with
// the lost ones as silence, while the RTCP receiver statistics count what
// came; and the other way, what the stream sends, packet by packet.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <re.h>
#include <rem.h>

#include "sip_library/ua/stream.h"
#include "tests/sip_library/tone_frames.h"

namespace {

constexpr std::uint32_t kSsrc = 0x11223344;

struct Packet {
    std::uint16_t seq;
    std::uint32_t ts;
    std::uint8_t pt;
    bool marker;
    std::string payload;
};

struct Received {
    std::vector<Packet> packets;
    ua::Stream* stream = nullptr;  // when set, each packet goes to it as the call's handler passes it on
    std::string digits;            // the far end's digits the stream reported
    size_t count = 0, want = 0;    // the loop ends when `want` packets have come
};

void Keep(const struct sa*, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
    auto* r = static_cast<Received*>(arg);
    if (r->stream) {
        if (int d = r->stream->OnRtp(hdr, mb)) r->digits.push_back(static_cast<char>(d));
    } else
        r->packets.push_back(Packet{hdr->seq, hdr->ts, hdr->pt, hdr->m,
                                    std::string(reinterpret_cast<const char*>(mbuf_buf(mb)), mbuf_get_left(mb))});
    if (++r->count == r->want) re_cancel();
}

struct Limit {
    struct tmr tmr {};
    bool hit = false;
};

void LimitHit(void* arg) {
    static_cast<Limit*>(arg)->hit = true;
    re_cancel();
}

class StreamRtp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(libre_init(), 0);
        struct sa ip;
        sa_set_str(&ip, "127.0.0.1", 0);
        // The call's socket, as the user agent opens it: libre receives.
        ASSERT_EQ(rtp_listen(&rtp_, IPPROTO_UDP, &ip, 20000, 40000, true, Keep, nullptr, &got_), 0);
        rtcp_start(rtp_, "stream_rtp_test", nullptr);
        out_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(out_, 0);
    }
    void TearDown() override {
        if (out_ >= 0) close(out_);
        tmr_cancel(&limit_.tmr);
        mem_deref(rtp_);
        libre_close();
    }

    void SendTo(const struct sa& to, const std::string& bytes) {
        ASSERT_EQ(sendto(out_, bytes.data(), bytes.size(), 0, &to.u.sa, to.len),
                  static_cast<ssize_t>(bytes.size()));
    }
    void SendRtp(const Packet& p) {
        std::string b(12, '\0');
        b[0] = static_cast<char>(0x80);
        b[1] = static_cast<char>((p.marker ? 0x80 : 0) | p.pt);
        b[2] = static_cast<char>(p.seq >> 8), b[3] = static_cast<char>(p.seq);
        for (int i = 0; i < 4; ++i) {
            b[4 + i] = static_cast<char>(p.ts >> (24 - 8 * i));
            b[8 + i] = static_cast<char>(kSsrc >> (24 - 8 * i));
        }
        SendTo(*rtp_local(rtp_), b + p.payload);
    }
    // Runs libre's loop until `n` more packets have reached the call's
    // socket handler (at most 10 s).
    void RunLoopFor(size_t n) {
        if (n == 0) return;
        got_.want = got_.count + n;
        limit_.hit = false;
        tmr_start(&limit_.tmr, 10000, LimitHit, &limit_);
        re_main(nullptr);
        tmr_cancel(&limit_.tmr);
        ASSERT_FALSE(limit_.hit) << "the loop got " << got_.count << " of " << got_.want << " packets";
    }

    // The stream takes PCMU and telephone events (101) from the far end,
    // each packet as the call's handler passes it on; it sends nowhere.
    void Receive(ua::Stream& stream) {
        struct sa far;
        sa_set_str(&far, "127.0.0.1", 9);
        stream.Start(nullptr, &far, ua::CodecDesc{"PCMU/8000", "PCMU", 0, 8000, "", 128}, 101);
        got_.stream = &stream;
    }

    struct rtp_sock* rtp_ = nullptr;
    Limit limit_;
    int out_ = -1;
    Received got_;
};

// A telephone event's payload: the event, the end bit, the volume 10, the duration.
std::string EventPayload(int event, bool end, unsigned duration) {
    return std::string{static_cast<char>(event), static_cast<char>((end ? 0x80 : 0) | 10),
                       static_cast<char>(duration >> 8), static_cast<char>(duration & 0xFF)};
}

// Frame k of the far end: 160 PCMU bytes of one code, so that each decoded
// frame tells which packet it came from (none of these codes decodes to 0).
std::string FramePayload(int k) { return std::string(160, static_cast<char>(0x10 + k)); }

// Which frame a decoded frame is: its packet's number, -1 for silence, -2
// for anything else (a mix, a frame cut in two).
int FrameId(const std::vector<std::int16_t>& f) {
    for (auto v : f)
        if (v != f[0]) return -2;
    if (f[0] == 0) return -1;
    for (int k = 0; k < 0x60; ++k)
        if (g711_ulaw2pcm(static_cast<std::uint8_t>(0x10 + k)) == f[0]) return k;
    return -2;
}

// Tick by tick: the packets the far end sends before each 20 ms tick of the
// bridge. Frame 4 comes after 5, 7 comes twice, 6 comes again just after it
// played and 3 long after, 10 comes after its turn, 13 never comes.
TEST_F(StreamRtp, ScriptedRtpComesOutInOrderEachFrameOnceWithLostFramesAsSilence) {
    const std::vector<std::vector<int>> script = {
        {0}, {1}, {2}, {3}, {}, {5, 4}, {6}, {7}, {7, 8}, {9},
        {6}, {11}, {12, 3}, {}, {14}, {15}, {16, 10}, {17}, {18}, {19},
    };
    ua::Stream stream("call", 8000);
    Receive(stream);

    std::vector<int> played;  // the frames the bridge got, in order
    auto tick = [&] {
        std::vector<std::int16_t> f(160);
        if (stream.GetFrame(f.data(), 160)) played.push_back(FrameId(f));
    };
    int sent = 0;
    for (const auto& step : script) {
        for (int k : step)
            SendRtp({static_cast<std::uint16_t>(1000 + k), 160u * static_cast<std::uint32_t>(k), 0, k == 0,
                     FramePayload(k)});
        sent += static_cast<int>(step.size());
        RunLoopFor(step.size());
        tick();
    }
    // The far end stops: what the buffer holds plays out, then the codec's
    // concealment a frame at a time for as long as the buffer could hold,
    // then nothing (a pause).
    for (unsigned i = 0; i < 2 + ua::Stream::kJitterMax + 3; ++i) tick();

    std::vector<int> expect = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 11, 12, -1, 14, 15, 16, 17, 18, 19};
    expect.insert(expect.end(), ua::Stream::kJitterMax, -1);
    EXPECT_EQ(played, expect);
    ua::Stream::RxCounts c = stream.Received();
    EXPECT_EQ(c.received, static_cast<unsigned long>(sent));
    EXPECT_EQ(c.duplicate, 1u);
    EXPECT_EQ(c.late, 3u);  // 6 and 3 again, and 10
    EXPECT_EQ(c.concealed, 2u);
    EXPECT_EQ(c.stretched, ua::Stream::kJitterMax);
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.played, 18u);

    // libre's receive step counted every packet for RTCP: 13 is lost.
    struct rtcp_stats st {};
    ASSERT_EQ(rtcp_stats(rtp_, kSsrc, &st), 0) << "the RTCP session never saw the sender";
    EXPECT_EQ(st.rx.sent, static_cast<std::uint32_t>(sent));
}

// A far end's digit in the audio's place: its telephone events (one
// timestamp, the end bit on the last three) play as silence, a frame each,
// with the audio before and after in its place and nothing taken for lost;
// the digit is reported once.
TEST_F(StreamRtp, AFarEndsDigitPlaysAsSilenceInItsFramesPlace) {
    ua::Stream stream("call", 8000);
    Receive(stream);
    constexpr int kBefore = 4, kEvents = 11, kAfter = 6;
    std::vector<int> played;
    std::vector<std::int16_t> f(160);
    auto tick = [&] {
        if (stream.GetFrame(f.data(), 160)) played.push_back(FrameId(f));
    };
    for (int k = 0; k < kBefore + kEvents + kAfter; ++k) {
        const auto seq = static_cast<std::uint16_t>(300 + k);
        if (k >= kBefore && k < kBefore + kEvents) {
            const int e = k - kBefore + 1;
            const unsigned duration = 160u * static_cast<unsigned>(std::min(e, 9));
            SendRtp({seq, 160u * kBefore, 101, e == 1, EventPayload(7, e > 8, duration)});
        } else {
            SendRtp({seq, 160u * static_cast<std::uint32_t>(k), 0, k == 0, FramePayload(k)});
        }
        RunLoopFor(1);
        tick();
    }
    for (unsigned i = 0; i + 1 < ua::Stream::kJitterMin; ++i) tick();  // what the prefetch held

    std::vector<int> expect;
    for (int k = 0; k < kBefore + kEvents + kAfter; ++k) expect.push_back(k < kBefore || k >= kBefore + kEvents ? k : -1);
    EXPECT_EQ(played, expect);
    EXPECT_EQ(got_.digits, "7");
    const ua::Stream::RxCounts c = stream.Received();
    EXPECT_EQ(c.concealed, 0u);
    EXPECT_EQ(c.stretched, 0u);
    EXPECT_EQ(c.dropped, 0u);
}

// A buffer that stood too deep for a window gives up a frame at the next
// silent one: a far end's digit, not its audio, when the digit comes in time.
TEST_F(StreamRtp, ABufferTooDeepGivesUpAFrameOfTheFarEndsDigit) {
    ua::Stream stream("call", 8000);
    Receive(stream);
    // Ten frames wait at the first tick, then one comes per tick: the
    // depth stays above the target. The digit's frames reach the head a
    // few ticks after the first window ends, well within the wait for
    // silence.
    constexpr int kPrefill = 10, kDigitFrom = 55, kDigitTo = 71, kEnd = 95;
    std::vector<int> played;
    std::vector<std::int16_t> f(160);
    auto send = [&](int k) {
        const auto seq = static_cast<std::uint16_t>(700 + k);
        if (k >= kDigitFrom && k < kDigitTo) {
            const int e = k - kDigitFrom + 1;
            SendRtp({seq, 160u * kDigitFrom, 101, e == 1, EventPayload(3, e > 13, 160u * static_cast<unsigned>(e))});
        } else {
            SendRtp({seq, 160u * static_cast<std::uint32_t>(k), 0, k == 0, FramePayload(k)});
        }
    };
    for (int k = 0; k < kPrefill; ++k) send(k);
    RunLoopFor(kPrefill);
    for (int k = kPrefill; k <= kEnd; ++k) {
        if (stream.GetFrame(f.data(), 160)) played.push_back(FrameId(f));
        if (k < kEnd) {
            send(k);
            RunLoopFor(1);
        }
    }
    while (stream.Depth() > 0 && stream.GetFrame(f.data(), 160)) played.push_back(FrameId(f));

    std::vector<int> audio, expectAudio;
    for (int v : played)
        if (v != -1) audio.push_back(v);
    for (int k = 0; k < kEnd; ++k)
        if (k < kDigitFrom || k >= kDigitTo) expectAudio.push_back(k);
    EXPECT_EQ(audio, expectAudio) << "the far end's audio lost a frame, or got one not its own";
    EXPECT_EQ(std::count(played.begin(), played.end(), -1), kDigitTo - kDigitFrom - 1);
    EXPECT_EQ(stream.Received().dropped, 1u);
}

// The buffer's bounds: it fills to kJitterMin before the first frame plays,
// covers at most kJitterMax frames (a burst loses its oldest), plays all it
// holds, and a new source or a sequence that jumps back for good starts it
// afresh.
TEST_F(StreamRtp, TheBufferHoldsItsPrefetchKeepsItsNewestAndFollowsANewStart) {
    ua::Stream stream("call", 8000);
    Receive(stream);
    std::vector<std::int16_t> f(160);
    auto next = [&] { return stream.GetFrame(f.data(), 160) ? FrameId(f) : -9; };
    auto send = [&](std::uint16_t seq, int k) { SendRtp({seq, 160u * seq, 0, false, FramePayload(k)}); };

    // The prefetch: nothing plays until kJitterMin packets wait.
    for (unsigned k = 0; k + 1 < ua::Stream::kJitterMin; ++k) send(static_cast<std::uint16_t>(100 + k), static_cast<int>(k));
    RunLoopFor(ua::Stream::kJitterMin - 1);
    EXPECT_EQ(next(), -9);
    send(static_cast<std::uint16_t>(100 + ua::Stream::kJitterMin - 1), ua::Stream::kJitterMin - 1);
    RunLoopFor(1);
    EXPECT_EQ(next(), 0);

    // A burst of 20 after a stall, its first packet lost on the way (a gap
    // among what gives way): only the newest kJitterMax wait, so the delay
    // stays bounded; they all play, then the concealment of a buffer run dry.
    for (int k = 4; k < 23; ++k) send(static_cast<std::uint16_t>(100 + k), k);
    RunLoopFor(19);
    EXPECT_EQ(stream.Depth(), ua::Stream::kJitterMax);
    std::vector<int> burst;
    for (int v = next(); v != -9; v = next()) burst.push_back(v);
    std::vector<int> expectBurst;
    for (int k = 23 - static_cast<int>(ua::Stream::kJitterMax); k < 23; ++k) expectBurst.push_back(k);
    expectBurst.insert(expectBurst.end(), ua::Stream::kJitterMax, -1);
    EXPECT_EQ(burst, expectBurst);
    EXPECT_EQ(stream.Received().dropped, 19u + 2u - ua::Stream::kJitterMax);

    // The far end counts afresh from far below: two buffers' worth of its
    // packets are refused as late, and the next one starts the new sequence.
    for (int k = 0; k < 40; ++k) send(static_cast<std::uint16_t>(10 + k), 40 + k % 40);
    RunLoopFor(40);
    int first = next();
    EXPECT_EQ(first, 40 + 2 * static_cast<int>(ua::Stream::kJitterMax)) << "the new sequence started elsewhere";
    EXPECT_GE(stream.Received().restarts, 1u);

    // After a pause the far end's sequence jumps far ahead: its frames play
    // as they fill the buffer, with nothing played for the numbers skipped.
    while (next() != -9) {
    }
    for (int k = 0; k < 3; ++k) send(static_cast<std::uint16_t>(2000 + k), 50 + k);
    RunLoopFor(3);
    EXPECT_EQ(next(), 50);
}

// A stream sends one packet per frame from its call's RTP socket: PCMU of
// the frame with the marker on the first; each digit's telephone events in
// the audio's place (one timestamp, the marker on the first, the end bit on
// the last three), digits one after the other with two frames of audio
// between; then the audio again, whole, its timestamps counting every frame
// that went by.
TEST_F(StreamRtp, AStreamSendsEachFrameAsOnePacketAndADigitInTheAudiosPlace) {
    struct rtp_sock* tx = nullptr;
    struct sa ip;
    sa_set_str(&ip, "127.0.0.1", 0);
    ASSERT_EQ(rtp_listen(&tx, IPPROTO_UDP, &ip, 20000, 40000, false, Keep, nullptr, nullptr), 0);
    auto frame = [](int f) {
        std::vector<std::int16_t> v(160);
        for (int k = 0; k < 160; ++k) v[k] = static_cast<std::int16_t>((f * 997 + k * 131) % 20000 - 10000);
        return v;
    };
    auto ulaw = [](const std::vector<std::int16_t>& v) {
        std::string s;
        for (auto x : v) s.push_back(static_cast<char>(g711_pcm2ulaw(x)));
        return s;
    };
    constexpr int kAudioBefore = 3, kDigitFrames = 11, kGapFrames = 2, kAudioAfter = 3;
    // The digits queued at once; the event code each goes out as (none: a
    // text with a character that is no digit is refused whole).
    const std::vector<std::pair<std::string, std::vector<int>>> rows = {
        {"5", {5}}, {"0#", {0, 11}}, {"*a", {10, 12}}, {"D", {15}}, {"1x", {}}};
    for (const auto& [digits, events] : rows) {
        SCOPED_TRACE(digits);
        got_.packets.clear();
        ua::Stream stream("call", 8000);
        stream.Start(tx, rtp_local(rtp_), ua::CodecDesc{"PCMU/8000", "PCMU", 0, 8000, "", 128}, 101);
        const int n = static_cast<int>(events.size());
        const int total = kAudioBefore + n * kDigitFrames + std::max(n - 1, 0) * kGapFrames + kAudioAfter;
        for (int f = 0; f < total; ++f) {
            if (f == kAudioBefore) {
                EXPECT_EQ(stream.QueueDtmf(digits), n > 0);
            }
            auto v = frame(f);
            stream.PutFrame(v.data(), 160);
        }
        EXPECT_EQ(stream.PacketsSent(), static_cast<unsigned long>(total));
        RunLoopFor(static_cast<size_t>(total));
        ASSERT_EQ(got_.packets.size(), static_cast<size_t>(total));
        const Packet& first = got_.packets[0];
        for (int f = 0; f < total; ++f) {
            SCOPED_TRACE(f);
            const Packet& p = got_.packets[static_cast<size_t>(f)];
            EXPECT_EQ(p.seq, static_cast<std::uint16_t>(first.seq + f));
            const int from = f - kAudioBefore;  // frames since the first digit began
            const int digit = from / (kDigitFrames + kGapFrames);
            const int e = from % (kDigitFrames + kGapFrames) + 1;  // the digit's frame, from 1
            if (from < 0 || digit >= n || e > kDigitFrames) {
                EXPECT_EQ(p.pt, 0);
                EXPECT_EQ(p.marker, f == 0);
                EXPECT_EQ(p.ts, first.ts + 160u * static_cast<std::uint32_t>(f));
                EXPECT_EQ(p.payload, ulaw(frame(f)));
            } else {
                const std::uint32_t duration = 160u * static_cast<std::uint32_t>(std::min(e, 9));
                EXPECT_EQ(p.pt, 101);
                EXPECT_EQ(p.marker, e == 1);
                EXPECT_EQ(p.ts, first.ts + 160u * static_cast<std::uint32_t>(f - e + 1));
                EXPECT_EQ(p.payload, EventPayload(events[static_cast<size_t>(digit)], e > 8, duration));
            }
        }
        stream.Stop();
    }
    mem_deref(tx);
}


// ---- a far end on a clock of its own ------------------------------------------------

struct FarEnd {
    tonefar::FarClock clock;
    unsigned lossPermil;  // packets lost on the way, per thousand
};

struct Outcome {
    std::vector<int> frames;  // per tick: the tone frame, -1 concealment, -9 nothing
    int sent = 0, lost = 0;
    unsigned depthMax = 0;
    ua::Stream::RxCounts counts;
};

// 60 s of the far end's tone into a stream read by a 20 ms tick: before
// each tick, what the far end has sent by then reaches the call's socket.
class StreamDrift : public StreamRtp {
protected:
    Outcome Run(const FarEnd& far, int ticks = 3000) {
        ua::Stream stream("call", 8000);
        Receive(stream);
        Outcome o;
        std::uint32_t lcg = 12345;
        int lostRun = 0;
        int k = 0;  // the far end's next frame
        std::vector<std::int16_t> f(160);
        for (int t = 0; t < ticks; ++t) {
            const double now = t * 20.0;  // ms of the bridge's clock
            int n = 0;
            for (;; ++k) {
                if (far.clock.ArrivalMs(k) > now) break;
                lcg = lcg * 1103515245u + 12345u;
                // (never three in a row: a run as long as the buffer's
                // depth cannot be told from a stall)
                if ((lcg >> 16) % 1000 < far.lossPermil && lostRun < 2 && k > 0) {
                    ++o.lost;
                    ++lostRun;
                    continue;
                }
                lostRun = 0;
                SendRtp({static_cast<std::uint16_t>(5000 + k), 160u * static_cast<std::uint32_t>(k), 0, k == 0,
                         tonefar::ToneFrame(k)});
                ++n;
            }
            o.sent = k;
            RunLoopFor(static_cast<size_t>(n));
            o.depthMax = std::max(o.depthMax, stream.Depth());
            o.frames.push_back(stream.GetFrame(f.data(), 160) ? tonefar::ToneFrameId(f) : -9);
        }
        o.counts = stream.Received();
        got_.stream = nullptr;
        return o;
    }
};

// Far ends 1 % fast, 1 % slow and on time, with and without jitter bursts:
// the frames played hold at least 99 % of the tone's frames that the time
// had room for, in order and each once; the buffer gives up no more than
// the surplus the far end's clock makes (and a buffer's worth), never two
// frames in a row; and it never covers more than kJitterMax frames.
TEST_F(StreamDrift, AFarEndOnAClockOfItsOwnIsHeardWholeButForItsSurplus) {
    for (const FarEnd& far : {FarEnd{{1.01, true}, 0}, FarEnd{{0.99, true}, 0}, FarEnd{{1.0, true}, 0},
                              FarEnd{{1.01, false}, 0}, FarEnd{{0.99, false}, 0}}) {
        SCOPED_TRACE(::testing::Message() << "rate " << far.clock.rate << (far.clock.bursts ? " with bursts" : ""));
        const int ticks = 3000;
        Outcome o = Run(far, ticks);
        const tonefar::Heard heard = tonefar::Measure(o.frames);
        const std::vector<int>& tone = heard.frames;
        ASSERT_FALSE(tone.empty());
        EXPECT_EQ(std::count(o.frames.begin(), o.frames.end(), -2), 0) << "a frame that is no frame of the far end's";
        EXPECT_TRUE(heard.ordered) << "out of order or twice";
        EXPECT_LE(heard.longestGap, 1) << "a run of frames left out";
        const int room = std::min(o.sent, ticks);
        EXPECT_GE(static_cast<double>(tone.size()), 0.99 * room) << tone.size() << " of " << room;
        const int surplus = std::max(0, o.sent - ticks);
        EXPECT_LE(o.counts.dropped, static_cast<unsigned long>(surplus) + ua::Stream::kJitterMax);
        EXPECT_LE(o.depthMax, ua::Stream::kJitterMax);
        EXPECT_EQ(o.counts.concealed, 0u);
        EXPECT_EQ(o.counts.late, 0u);
    }
}

// 5 % of the packets lost on the way, on time otherwise: each lost packet
// plays as one frame of concealment in its place, and nothing else changes.
TEST_F(StreamDrift, EachLostPacketCostsOneConcealedFrameAndNoMore) {
    Outcome o = Run(FarEnd{{1.0, false}, 50});
    ASSERT_GT(o.lost, 100);
    auto first = std::find_if(o.frames.begin(), o.frames.end(), [](int v) { return v >= 0; });
    ASSERT_NE(first, o.frames.end());
    std::vector<int> played(first, o.frames.end());
    // What the far end sent until the last tick, each lost one as silence.
    std::vector<int> expect;
    std::uint32_t lcg = 12345;
    int lostRun = 0, lostInside = 0;
    for (int k = 0; k < o.sent; ++k) {
        lcg = lcg * 1103515245u + 12345u;
        const bool lost = (lcg >> 16) % 1000 < 50 && lostRun < 2 && k > 0;
        lostRun = lost ? lostRun + 1 : 0;
        if (k >= *first && static_cast<int>(expect.size()) < static_cast<int>(played.size())) {
            expect.push_back(lost ? -1 : k);
            lostInside += lost;
        }
    }
    EXPECT_EQ(played, expect);
    EXPECT_EQ(o.counts.concealed, static_cast<unsigned long>(lostInside));
    EXPECT_EQ(o.counts.stretched, 0u);
    EXPECT_EQ(o.counts.dropped, 0u);
}

}  // namespace

namespace {

using Step = ua::DepthControl::Step;

// A run of ticks: `arrivals` packets before each, the buffer at `depth`,
// the last frame silent or not; the steps it gave, with the tick (from 1) of
// each step that was no Play.
struct Ticks {
    std::vector<std::pair<int, Step>> steps;
    unsigned targetAfter = 0;
};
Ticks RunTicks(ua::DepthControl& dc, int n, unsigned arrivals, unsigned depth, bool silent, bool doneOnStep = true) {
    Ticks t;
    for (int i = 1; i <= n; ++i) {
        for (unsigned a = 0; a < arrivals; ++a) dc.Arrived();
        const Step s = dc.Tick(depth, silent);
        if (s != Step::Play) {
            t.steps.emplace_back(i, s);
            if (doneOnStep) dc.Done();
        }
    }
    t.targetAfter = dc.Target();
    return t;
}

// The depth control on its own: when a frame goes or is added, and how the
// target follows a burst and comes down again after it.
TEST(DepthControl, AFrameGoesOrComesOncePerSecondAtTheEdgesOfTheTarget) {
    struct Case {
        const char* what;
        unsigned depth;
        bool silent;
        std::vector<std::pair<int, Step>> steps;  // in 120 ticks of one packet each
    };
    const Case cases[] = {
        // Target 3 (a packet a tick): above target + 1 for a second, a frame goes.
        {"depth 5, silence", 5, true, {{50, Step::Drop}, {100, Step::Drop}}},
        {"depth 4 stays", 4, true, {}},
        {"depth 3 stays", 3, true, {}},
        // Below the least target for a second, a frame of concealment.
        {"depth 2, silence", 2, true, {{50, Step::Add}, {100, Step::Add}}},
        {"depth 0", 0, true, {{50, Step::Add}, {100, Step::Add}}},
        // Without silence the step waits for it, 25 ticks at most.
        {"depth 5, no silence", 5, false, {{74, Step::Drop}}},
        {"depth 2, no silence", 2, false, {{74, Step::Add}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ua::DepthControl dc;
        const Ticks t = RunTicks(dc, 120, 1, c.depth, c.silent);
        EXPECT_EQ(t.steps, c.steps);
        EXPECT_EQ(t.targetAfter, ua::DepthControl::kMinTarget);
    }
    // The least and the most depth of the whole window count, its first
    // tick's as any other; a window that asked for nothing closes after 50
    // ticks as well.
    struct Pattern {
        const char* what;
        std::vector<std::pair<int, unsigned>> runs;  // ticks at a depth
        std::vector<std::pair<int, Step>> steps;
    };
    const Pattern patterns[] = {
        {"a dip inside the window", {{20, 6}, {1, 3}, {29, 6}}, {}},
        {"a dip at the window's first tick", {{1, 4}, {49, 6}}, {}},
        {"a rise inside the window", {{20, 2}, {1, 3}, {29, 2}}, {}},
        {"a rise at the window's first tick", {{1, 3}, {49, 2}}, {}},
        {"a quiet window, then one too deep", {{50, 4}, {60, 5}}, {{100, Step::Drop}}},
        {"a quiet window, then one too shallow", {{50, 3}, {60, 2}}, {{100, Step::Add}}},
    };
    for (const Pattern& pt : patterns) {
        SCOPED_TRACE(pt.what);
        ua::DepthControl dc;
        std::vector<std::pair<int, Step>> steps;
        int tick = 0;
        for (const auto& [n, depth] : pt.runs)
            for (int i = 0; i < n; ++i) {
                dc.Arrived();
                const Step st = dc.Tick(depth, true);
                ++tick;
                if (st != Step::Play) {
                    steps.emplace_back(tick, st);
                    dc.Done();
                }
            }
        EXPECT_EQ(steps, pt.steps);
    }
    // A step the buffer no longer needs (a stall or a burst since) is not taken.
    {
        ua::DepthControl dc;
        EXPECT_TRUE(RunTicks(dc, 49, 1, 6, false).steps.empty());
        EXPECT_EQ(dc.Tick(6, false), Step::Play);  // the window closes: a frame is to go, at silence
        EXPECT_EQ(dc.Tick(3, true), Step::Play);   // at the target again: nothing goes
        EXPECT_TRUE(RunTicks(dc, 49, 0, 3, true).steps.empty());
    }
    {
        ua::DepthControl dc;
        RunTicks(dc, 49, 1, 1, false);
        EXPECT_EQ(dc.Tick(1, false), Step::Play);
        EXPECT_EQ(dc.Tick(3, true), Step::Play);
    }
    // A wait (the buffer fills or a pause) starts the window afresh, and what
    // came before it is no burst.
    {
        ua::DepthControl dc;
        RunTicks(dc, 40, 1, 6, true);
        for (int i = 0; i < 9; ++i) dc.Arrived();
        dc.Wait();
        const Ticks t = RunTicks(dc, 60, 1, 6, true);
        EXPECT_EQ(t.steps, (std::vector<std::pair<int, Step>>{{50, Step::Drop}}));
        EXPECT_EQ(t.targetAfter, ua::DepthControl::kMinTarget);
        // What comes after the wait and before the tick is the burst.
        dc.Wait();
        EXPECT_EQ(RunTicks(dc, 1, 4, 6, true).targetAfter, 5u);
    }
}

TEST(DepthControl, ABurstRaisesTheTargetWhichComesDownAFramePerThirtySeconds) {
    ua::DepthControl dc;
    EXPECT_EQ(dc.Target(), ua::DepthControl::kMinTarget);
    // Eight packets between two ticks (after a stall): the target is 9.
    RunTicks(dc, 1, 8, 9, true);
    EXPECT_EQ(dc.Target(), 9u);
    // At 9 the buffer keeps the depth the burst left; one above it, too.
    EXPECT_TRUE(RunTicks(dc, 200, 1, 10, true).steps.empty());
    EXPECT_EQ(dc.Target(), 9u);
    // A frame at a time while the bursts stay smaller: 1500 ticks a frame.
    EXPECT_EQ(RunTicks(dc, 1299, 1, 9, true).targetAfter, 9u);
    EXPECT_EQ(RunTicks(dc, 1, 1, 9, true).targetAfter, 8u);
    EXPECT_EQ(RunTicks(dc, 1499, 1, 8, true).targetAfter, 8u);
    EXPECT_EQ(RunTicks(dc, 1, 1, 8, true).targetAfter, 7u);
    // A burst as large as the mark starts its time again.
    RunTicks(dc, 1000, 1, 7, true);
    RunTicks(dc, 1, 6, 7, true);
    EXPECT_EQ(RunTicks(dc, 1499, 1, 7, true).targetAfter, 7u);
    EXPECT_EQ(RunTicks(dc, 1, 1, 7, true).targetAfter, 6u);
    // Down to the least target, and no lower.
    RunTicks(dc, 1500 * 6, 1, 3, true);
    EXPECT_EQ(dc.Target(), ua::DepthControl::kMinTarget);
    // The highest target leaves room for a burst on top of it.
    RunTicks(dc, 1, 40, 16, true);
    EXPECT_EQ(dc.Target(), ua::DepthControl::kMaxTarget);
    // Under a raised target a frame goes once the depth stands above it and
    // one more for a second.
    ua::DepthControl at7, at8;
    RunTicks(at7, 1, 5, 7, true);  // target 6
    EXPECT_TRUE(RunTicks(at7, 120, 1, 7, true).steps.empty());
    RunTicks(at8, 1, 5, 8, true);
    EXPECT_EQ(RunTicks(at8, 60, 1, 8, true).steps, (std::vector<std::pair<int, Step>>{{49, Step::Drop}}));
}

// Frames the media clock could not run (dropped whole) are time the far end
// sees go by: no packets for them, and the next packet's RTP time is theirs
// later, its sequence number the next.
TEST_F(StreamRtp, FramesDroppedWholeAreAGapInTheRtpTime) {
    struct rtp_sock* tx = nullptr;
    struct sa ip;
    sa_set_str(&ip, "127.0.0.1", 0);
    ASSERT_EQ(rtp_listen(&tx, IPPROTO_UDP, &ip, 20000, 40000, false, Keep, nullptr, nullptr), 0);
    {
        ua::Stream stream("call", 8000);
        stream.Start(tx, rtp_local(rtp_), ua::CodecDesc{"PCMU/8000", "PCMU", 0, 8000, "", 128}, 101);
        std::vector<std::int16_t> v(160, 1000);
        stream.PutFrame(v.data(), 160);
        stream.PutFrame(v.data(), 160);
        for (int i = 0; i < 3; ++i) stream.LoseFrame(160);
        stream.PutFrame(v.data(), 160);
        EXPECT_EQ(stream.PacketsSent(), 3u);
        RunLoopFor(3);
        ASSERT_EQ(got_.packets.size(), 3u);
        const Packet& first = got_.packets[0];
        EXPECT_EQ(got_.packets[1].ts, first.ts + 160u);
        EXPECT_EQ(got_.packets[2].ts, first.ts + 160u * 5);
        EXPECT_EQ(got_.packets[2].seq, static_cast<std::uint16_t>(first.seq + 2));
        EXPECT_FALSE(got_.packets[2].marker);
        stream.Stop();
    }
    mem_deref(tx);
}

}  // namespace
