// RTP read at the media clock's tick: a socket taken from libre's loop is not
// read by the loop; the drain hands over every waiting packet, header and
// payload as sent, through libre's receive step (the RTCP receiver
// statistics count them); a socket given back is read by the loop again.
// And the other way: what a call's stream sends, packet by packet.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <re.h>
#include <rem.h>

#include "sip_library/ua/rtp_rx.h"
#include "sip_library/ua/stream.h"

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
};

void Keep(const struct sa*, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
    auto* r = static_cast<Received*>(arg);
    r->packets.push_back(Packet{hdr->seq, hdr->ts, hdr->pt, hdr->m,
                                std::string(reinterpret_cast<const char*>(mbuf_buf(mb)), mbuf_get_left(mb))});
    EXPECT_EQ(hdr->ssrc, kSsrc);
}

void KeepAny(const struct sa*, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
    static_cast<Received*>(arg)->packets.push_back(Packet{
        hdr->seq, hdr->ts, hdr->pt, hdr->m, std::string(reinterpret_cast<const char*>(mbuf_buf(mb)), mbuf_get_left(mb))});
}

// The loop runs until a datagram reaches the marker socket (or 10 s pass).
struct Marker {
    struct udp_sock* sock = nullptr;
    struct tmr limit {};
    bool timedOut = false;
};

void MarkerSeen(const struct sa*, struct mbuf*, void*) { re_cancel(); }
void LimitHit(void* arg) {
    static_cast<Marker*>(arg)->timedOut = true;
    re_cancel();
}

class RtpRx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(libre_init(), 0);
        struct sa ip;
        sa_set_str(&ip, "127.0.0.1", 0);
        ASSERT_EQ(rtp_listen(&rtp_, IPPROTO_UDP, &ip, 20000, 40000, true, Keep, nullptr, &byLoop_), 0);
        rtcp_start(rtp_, "rtp_rx_test", nullptr);
        ASSERT_EQ(udp_listen(&marker_.sock, &ip, MarkerSeen, nullptr), 0);
        out_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(out_, 0);
    }
    void TearDown() override {
        if (out_ >= 0) close(out_);
        tmr_cancel(&marker_.limit);
        mem_deref(marker_.sock);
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
    // Runs libre's loop until the marker datagram sent after everything else
    // has been read: whatever the loop reads of the RTP port by then, it has
    // read in the same pass or before.
    void RunLoopPastMarker() {
        struct sa to;
        udp_local_get(marker_.sock, &to);
        SendTo(to, "marker");
        marker_.timedOut = false;
        tmr_start(&marker_.limit, 10000, LimitHit, &marker_);
        re_main(nullptr);
        tmr_cancel(&marker_.limit);
        ASSERT_FALSE(marker_.timedOut) << "the loop never read the marker";
    }

    struct rtp_sock* rtp_ = nullptr;
    Marker marker_;
    int out_ = -1;
    Received byLoop_, byDrain_;
};

TEST_F(RtpRx, AdoptedPacketsWaitForTheDrainAndKeepTheirHeadersPayloadsAndStatistics) {
    // One packet (seq 103) never sent: the statistics count it lost.
    const std::vector<Packet> sent = {
        {100, 8000, 0, true, std::string(160, '\xff')},
        {101, 8160, 0, false, "\x01\x02\x03"},
        {102, 8320, 101, false, std::string("\x05\x0a\x00\xa0", 4)},
        {104, 8640, 0, false, std::string(1, '\0')},
        {105, 8800, 18, false, std::string(20, '\x7e')},
    };
    ua::RtpRxAdopt(rtp_);
    for (auto& p : sent) SendRtp(p);
    RunLoopPastMarker();
    if (!ua::RtpRxAtTick()) {
        // This libre's loop reads RTP itself: the drain reads nothing.
        EXPECT_EQ(byLoop_.packets.size(), sent.size());
        EXPECT_EQ(ua::RtpRxDrain(rtp_, Keep, &byDrain_), 0);
        return;
    }
    EXPECT_TRUE(byLoop_.packets.empty()) << "the loop read an adopted socket";

    EXPECT_EQ(ua::RtpRxDrain(rtp_, Keep, &byDrain_), static_cast<int>(sent.size()));
    ASSERT_EQ(byDrain_.packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(byDrain_.packets[i].seq, sent[i].seq);
        EXPECT_EQ(byDrain_.packets[i].ts, sent[i].ts);
        EXPECT_EQ(byDrain_.packets[i].pt, sent[i].pt);
        EXPECT_EQ(byDrain_.packets[i].marker, sent[i].marker);
        EXPECT_EQ(byDrain_.packets[i].payload, sent[i].payload);
    }
    struct rtcp_stats st {};
    ASSERT_EQ(rtcp_stats(rtp_, kSsrc, &st), 0) << "the RTCP session never saw the sender";
    EXPECT_EQ(st.rx.sent, sent.size());
    EXPECT_EQ(st.rx.lost, 1);
    // Nothing waits now: the drain returns at once with nothing.
    EXPECT_EQ(ua::RtpRxDrain(rtp_, Keep, &byDrain_), 0);
    EXPECT_EQ(byDrain_.packets.size(), sent.size());
}

TEST_F(RtpRx, ADrainReadsMoreThanOneBatchAndSkipsWhatIsNotRtp) {
    ua::RtpRxAdopt(rtp_);
    struct sa to = *rtp_local(rtp_);
    SendTo(to, std::string("\x80\x00", 2));  // too short for a header
    for (std::uint16_t s = 0; s < 21; ++s) SendRtp({s, s * 160u, 0, false, std::string(1, static_cast<char>(s))});
    SendTo(to, std::string(12, '\x40'));  // a full header of version 1
    int n = ua::RtpRxDrain(rtp_, Keep, &byDrain_);
    if (!ua::RtpRxAtTick()) {
        EXPECT_EQ(n, 0);
        return;
    }
    EXPECT_EQ(n, 23);  // every datagram read ...
    ASSERT_EQ(byDrain_.packets.size(), 21u);  // ... the RTP ones handed over, in order
    for (std::uint16_t s = 0; s < 21; ++s) EXPECT_EQ(byDrain_.packets[s].seq, s);
}

TEST_F(RtpRx, AReturnedSocketIsReadByTheLoopAgain) {
    ua::RtpRxAdopt(rtp_);
    ua::RtpRxReturn(rtp_);
    SendRtp({7, 1120, 0, false, "abc"});
    RunLoopPastMarker();
    ASSERT_EQ(byLoop_.packets.size(), 1u);
    EXPECT_EQ(byLoop_.packets[0].payload, "abc");
    EXPECT_EQ(ua::RtpRxDrain(rtp_, Keep, &byDrain_), 0);
}

// A stream sends one packet per frame from its call's RTP socket: PCMU of
// the frame with the marker on the first; a digit's telephone events in the
// audio's place (one timestamp, the marker on the first, the end bit on the
// last three); then the audio again, whole, its timestamps counting every
// frame that went by.
TEST_F(RtpRx, AStreamSendsEachFrameAsOnePacketAndADigitInTheAudiosPlace) {
    if (!ua::RtpRxAtTick()) GTEST_SKIP() << "this libre's loop reads RTP itself";
    struct rtp_sock* tx = nullptr;
    struct sa ip;
    sa_set_str(&ip, "127.0.0.1", 0);
    ASSERT_EQ(rtp_listen(&tx, IPPROTO_UDP, &ip, 20000, 40000, false, KeepAny, nullptr, nullptr), 0);
    ua::RtpRxAdopt(rtp_);
    {
        ua::Stream stream("call", 8000);
        stream.Start(tx, rtp_local(rtp_), ua::CodecDesc{"PCMU/8000", "PCMU", 0, 8000, "", 128}, 101);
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
        constexpr int kAudioBefore = 3, kDigitFrames = 11, kAudioAfter = 3;
        const int total = kAudioBefore + kDigitFrames + kAudioAfter;
        for (int f = 0; f < total; ++f) {
            if (f == kAudioBefore) {
                ASSERT_TRUE(stream.QueueDtmf("5"));
            }
            auto v = frame(f);
            stream.PutFrame(v.data(), 160);
        }
        EXPECT_EQ(stream.PacketsSent(), static_cast<unsigned long>(total));
        // Every packet waits in the receiving socket: one drain reads them all.
        ASSERT_EQ(ua::RtpRxDrain(rtp_, KeepAny, &byDrain_), total);
        ASSERT_EQ(byDrain_.packets.size(), static_cast<size_t>(total));
        const Packet& first = byDrain_.packets[0];
        for (int f = 0; f < total; ++f) {
            SCOPED_TRACE(f);
            const Packet& p = byDrain_.packets[static_cast<size_t>(f)];
            EXPECT_EQ(p.seq, static_cast<std::uint16_t>(first.seq + f));
            if (f < kAudioBefore || f >= kAudioBefore + kDigitFrames) {
                EXPECT_EQ(p.pt, 0);
                EXPECT_EQ(p.marker, f == 0);
                EXPECT_EQ(p.ts, first.ts + 160u * static_cast<std::uint32_t>(f));
                EXPECT_EQ(p.payload, ulaw(frame(f)));
            } else {
                const int e = f - kAudioBefore + 1;  // the digit's frame, from 1
                const std::uint32_t duration = 160u * static_cast<std::uint32_t>(std::min(e, 9));
                EXPECT_EQ(p.pt, 101);
                EXPECT_EQ(p.marker, e == 1);
                EXPECT_EQ(p.ts, first.ts + 160u * kAudioBefore);
                const std::string ev{5, static_cast<char>((e > 8 ? 0x80 : 0) | 10), static_cast<char>(duration >> 8),
                                     static_cast<char>(duration & 0xFF)};
                EXPECT_EQ(p.payload, ev);
            }
        }
        stream.Stop();
    }
    mem_deref(tx);
}

}  // namespace
