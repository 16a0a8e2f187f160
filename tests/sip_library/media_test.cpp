// The media half on a manual media clock: the bridge ticked by the test, the
// wrapper's connect functions, recorders and players, tones and levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <vector>

#include "platform/core/winmsg.h"
#include "sip_library/event_ring.h"
#include "sip_library/pjsip_vr.h"
#include "sip_library/pjsua_vr_detail.h"
#include "sip_library/ua/conf.h"
#include "sip_library/ua/media_dev.h"
#include "sip_library/ua/ports.h"
#include "sip_library/ua/sample_queue.h"
#include "sip_library/ua/stream.h"
#include "sip_library/ua/ua.h"
#include "tests/sip_library/audio_check.h"
#include "tests/support/hostile_files.h"

#include <sys/stat.h>

#include <re.h>
#include <rem.h>

using namespace pjsip_vr;

namespace {

// A source of a steady tone and a sink that keeps what it gets.
class ToneSource : public ua::Port {
public:
    ToneSource(double freq, double amp, unsigned rate, ua::PortFormat format = {})
        : Port("tone", format), freq_(freq), amp_(amp), rate_(rate) {}
    bool GetFrame(std::int16_t* out, unsigned n) override {
        for (unsigned i = 0; i < n; ++i, ++t_)
            out[i] = static_cast<std::int16_t>(amp_ * std::sin(2 * M_PI * freq_ * t_ / rate_));
        return true;
    }

private:
    double freq_, amp_;
    unsigned rate_;
    unsigned long t_ = 0;
};

class Sink : public ua::Port {
public:
    explicit Sink(ua::PortFormat format = {}) : Port("sink", format) {}
    void PutFrame(const std::int16_t* in, unsigned n) override {
        if (!in) {
            ++silentFrames;
            return;
        }
        got.insert(got.end(), in, in + n);
    }
    std::vector<std::int16_t> got;
    int silentFrames = 0;
};

std::string WriteToneWav(const std::string& path, double freq, double seconds, unsigned rate, double amp = 8000) {
    std::shared_ptr<ua::WavWriter> w;
    EXPECT_EQ(ua::WavWriter::Create(path, rate, &w), ua::kSuccess);
    std::vector<std::int16_t> frame(rate / 50);
    unsigned long t = 0;
    for (int f = 0; f < static_cast<int>(seconds * 50); ++f) {
        for (auto& s : frame) s = static_cast<std::int16_t>(amp * std::sin(2 * M_PI * freq * (t++) / rate));
        w->PutFrame(frame.data(), static_cast<unsigned>(frame.size()));
    }
    w->Close();
    return path;
}

// ---- the bridge alone ----------------------------------------------------------------

TEST(Bridge, MixesSourcesAndAppliesLevels) {
    ua::Conf conf;
    auto a = std::make_shared<ToneSource>(1000, 4000, 8000);
    auto b = std::make_shared<ToneSource>(430, 4000, 8000);  // (no frame of it starts at 0)
    auto sink = std::make_shared<Sink>();
    conf.SetPort(0, std::make_shared<ua::NullSoundPort>());
    int sa = conf.Add(a), sb = conf.Add(b), ss = conf.Add(sink);
    ASSERT_EQ(conf.Connect(sa, ss), ua::kSuccess);
    ASSERT_EQ(conf.Connect(sb, ss), ua::kSuccess);
    ASSERT_EQ(conf.AdjustRxLevel(sb, 0.0f), ua::kSuccess);  // b muted at its source
    for (int i = 0; i < 50; ++i) conf.Tick();
    ASSERT_EQ(sink->got.size(), 8000u);
    EXPECT_NEAR(audio::ToneLevel(sink->got, 8000, 1000), 4000.0 / 32768, 0.005);
    EXPECT_LT(audio::ToneLevel(sink->got, 8000, 430), 0.01);
    // Muted means every sample of b's frames: what the sink got is a alone.
    std::vector<std::int16_t> aAlone(8000);
    ToneSource(1000, 4000, 8000).GetFrame(aAlone.data(), 8000);
    EXPECT_TRUE(sink->got == aAlone) << "something of the muted source reached the sink";
    // Transmit level 2.0 on the sink doubles what it gets.
    sink->got.clear();
    conf.AdjustRxLevel(sb, 1.0f);
    conf.Disconnect(sb, ss);
    conf.AdjustTxLevel(ss, 2.0f);
    for (int i = 0; i < 50; ++i) conf.Tick();
    double peak = 0;
    for (auto s : sink->got) peak = std::max(peak, std::fabs(static_cast<double>(s)));
    EXPECT_NEAR(peak, 8000, 80);
    unsigned tx = 0, rx = 0;
    ASSERT_EQ(conf.GetSignalLevel(ss, &tx, &rx), ua::kSuccess);
    EXPECT_GT(tx, 60u);
    EXPECT_LE(tx, 255u);
    EXPECT_EQ(rx, 0u);
    unsigned sinkTx = tx;
    ASSERT_EQ(conf.GetSignalLevel(sa, &tx, &rx), ua::kSuccess);
    EXPECT_GT(rx, 40u);
    EXPECT_LT(rx, sinkTx);  // the sink got the source at twice its level
    EXPECT_EQ(tx, 0u);      // nothing is sent to a source-only port
}

TEST(Bridge, LinksAndSaturation) {
    ua::Conf conf;
    auto loud = std::make_shared<ToneSource>(500, 30000, 8000);
    auto loud2 = std::make_shared<ToneSource>(500, 30000, 8000);
    auto sink = std::make_shared<Sink>();
    int a = conf.Add(loud), b = conf.Add(loud2), s = conf.Add(sink);
    EXPECT_EQ(conf.Connect(a, 99), ua::kEInval);
    EXPECT_EQ(conf.Disconnect(a, s), ua::kENotFound);
    conf.Connect(a, s);
    conf.Connect(b, s);
    EXPECT_TRUE(conf.IsConnected(a, s));
    EXPECT_FALSE(conf.IsConnected(s, a));
    conf.Tick();
    for (auto v : sink->got) {
        ASSERT_LE(v, 32767);
        ASSERT_GE(v, -32768);
    }
    EXPECT_EQ(*std::max_element(sink->got.begin(), sink->got.end()), 32767);
    EXPECT_EQ(*std::min_element(sink->got.begin(), sink->got.end()), -32768);
    // One of them alone at twice its level is cut at the same bounds.
    conf.Disconnect(b, s);
    ASSERT_EQ(conf.AdjustRxLevel(a, 2.0f), ua::kSuccess);
    sink->got.clear();
    conf.Tick();
    EXPECT_EQ(*std::max_element(sink->got.begin(), sink->got.end()), 32767);
    EXPECT_EQ(*std::min_element(sink->got.begin(), sink->got.end()), -32768);
    // A removed port leaves every link; a sink with no sources gets nothing.
    conf.Remove(a);
    conf.Remove(b);
    EXPECT_FALSE(conf.IsConnected(a, s));
    sink->got.clear();
    conf.Tick();
    EXPECT_TRUE(sink->got.empty());
    EXPECT_EQ(sink->silentFrames, 1);
}

// A port that gives `value` in every sample and keeps count of what it got.
class Probe : public ua::Port {
public:
    explicit Probe(int value) : Port("probe"), value_(value) {}
    bool GetFrame(std::int16_t* out, unsigned n) override {
        ++reads;
        std::fill(out, out + n, static_cast<std::int16_t>(value_));
        return true;
    }
    void PutFrame(const std::int16_t* in, unsigned n) override {
        ++writes;
        last = in ? in[n - 1] : kNothing;
        for (unsigned k = 0; in && k < n; ++k) EXPECT_EQ(in[k], in[0]);
    }
    static constexpr int kNothing = -1;  // the sink was given no frame
    int reads = 0, writes = 0, last = 0;

private:
    int value_;
};

TEST(Bridge, EveryPortInItsSlotIsReadAndWrittenOncePerTickAsPortsComeAndGo) {
    // A bridge of 8 slots; ports come and go between ticks. After each
    // step's tick: how often each port has been read, and the last frame it
    // was given (the sum of what its sources gave, or no frame).
    ua::Conf conf(8);
    std::map<char, std::shared_ptr<Probe>> p;
    std::map<char, int> slot;
    const int values[] = {1, 10, 100, 1000, 2000, 3000, 4000, 5000, 6000, 7000};
    int next = 0;
    auto add = [&](char name) {
        p[name] = std::make_shared<Probe>(values[next++]);
        slot[name] = conf.Add(p[name]);
        ASSERT_GE(slot[name], 1);
    };
    auto link = [&](char from, char to) { ASSERT_EQ(conf.Connect(slot[from], slot[to]), ua::kSuccess); };
    struct Seen {
        char port;
        int reads, last;
    };
    struct Step {
        std::function<void()> change;
        std::vector<Seen> after;
    };
    const int none = Probe::kNothing;
    const std::vector<Step> steps = {
        {[&] {
             p['A'] = std::make_shared<Probe>(values[next++]);
             conf.SetPort(0, p['A']);
             slot['A'] = 0;
             add('B'), add('C'), add('D');
             link('A', 'C'), link('B', 'C'), link('C', 'D');
         },
         {{'A', 1, none}, {'B', 1, none}, {'C', 1, 11}, {'D', 0, 100}}},
        // B leaves; E takes its slot and sends to D.
        {[&] {
             conf.Remove(slot['B']);
             add('E');
             EXPECT_EQ(slot['E'], 1);
             link('E', 'D');
         },
         {{'A', 2, none}, {'B', 1, none}, {'C', 2, 1}, {'D', 0, 2100}, {'E', 1, none}}},
        // C's slot emptied: C is neither read nor written, D hears E alone.
        {[&] { conf.SetPort(slot['C'], nullptr); },
         {{'A', 3, none}, {'C', 2, 1}, {'D', 0, 2000}, {'E', 2, none}}},
        // The bridge fills up to its last slot; J and D talk both ways.
        {[&] {
             add('F'), add('G'), add('H'), add('I'), add('J');
             EXPECT_EQ(slot['F'], 2);
             EXPECT_EQ(slot['J'], 7);
             EXPECT_EQ(conf.Add(std::make_shared<Probe>(1)), -1);
             link('J', 'D'), link('D', 'J');
         },
         {{'A', 4, none}, {'D', 1, 9000}, {'E', 3, none}, {'G', 0, none}, {'I', 0, none}, {'J', 1, 1000}}},
        // Everything goes; A comes back alone in slot 0, linked nowhere.
        {[&] {
             conf.Reset();
             conf.SetPort(0, p['A']);
         },
         {{'A', 4, none}, {'D', 1, 9000}, {'J', 1, 1000}}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        steps[i].change();
        conf.Tick();
        for (const Seen& s : steps[i].after) {
            SCOPED_TRACE(std::string("port ") + s.port);
            EXPECT_EQ(p[s.port]->reads, s.reads);
            EXPECT_EQ(p[s.port]->last, s.last);
        }
    }
    // A port was written once for each tick it was in the bridge.
    EXPECT_EQ(p['A']->writes, 5);
    EXPECT_EQ(p['C']->writes, 2);
    EXPECT_EQ(p['D']->writes, 4);
    EXPECT_EQ(p['J']->writes, 1);
}

// Ports of a rate of their own (0: the bridge's) give and take their own
// frames, the tone carried across the conversion both ways.
TEST(Bridge, FrameSizesFollowTheClockRate) {
    struct Case {
        unsigned rate, samples, srcRate, sinkRate;
    };
    for (auto c : {Case{8000, 160, 0, 0}, Case{16000, 320, 0, 0}, Case{8000, 160, 0, 16000}, Case{16000, 320, 0, 8000},
                   Case{8000, 160, 16000, 0}, Case{16000, 320, 8000, 0}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.srcRate) + " " + std::to_string(c.sinkRate));
        ua::Conf conf;
        conf.SetClockRate(c.rate);
        EXPECT_EQ(conf.SamplesPerFrame(), c.samples);
        auto own = [](unsigned rate) { return rate ? ua::PortFormat{rate, 1, rate / 50} : ua::PortFormat{}; };
        const unsigned srcRate = c.srcRate ? c.srcRate : c.rate, sinkRate = c.sinkRate ? c.sinkRate : c.rate;
        auto src = std::make_shared<ToneSource>(440, 1000, srcRate, own(c.srcRate));
        auto sink = std::make_shared<Sink>(own(c.sinkRate));
        conf.Connect(conf.Add(src), conf.Add(sink));
        for (int i = 0; i < 50; ++i) conf.Tick();  // one second of media clock
        EXPECT_EQ(sink->got.size(), sinkRate);
        EXPECT_NEAR(audio::ToneLevel(sink->got, sinkRate, 440), 1000.0 / 32768, 0.003);
    }
}

// Frames the media clock dropped whole: each port in the bridge is told of
// each, at its own frame size; a recorder writes them as silence, in their
// place; a player stays where it was.
TEST(Bridge, FramesDroppedWholeAreTheRecordersSilenceAndEachPortsOwnFrames) {
    const std::string dir = ::testing::TempDir();
    const std::string played = WriteToneWav(dir + "lost_frames_play.wav", 500, 1.0, 8000);
    const std::string path = dir + "lost_frames_rec.wav";
    struct Counter : ua::Port {
        explicit Counter(ua::PortFormat f) : Port("counter", f) {}
        void LoseFrame(unsigned samples) override { lost.push_back(samples); }
        std::vector<unsigned> lost;
    };
    ua::Conf conf;
    auto src = std::make_shared<ToneSource>(440, 6000, 8000);
    std::shared_ptr<ua::WavWriter> rec;
    ASSERT_EQ(ua::WavWriter::Create(path, 8000, &rec), ua::kSuccess);
    std::shared_ptr<ua::WavPlayer> player;
    ASSERT_EQ(ua::WavPlayer::Create(played, 8000, false, &player), ua::kSuccess);
    auto sink = std::make_shared<Sink>();
    auto wide = std::make_shared<Counter>(ua::PortFormat{16000, 1, 320});
    auto plain = std::make_shared<Counter>(ua::PortFormat{});
    const int s = conf.Add(src), r = conf.Add(rec), p = conf.Add(player), k = conf.Add(sink);
    conf.Add(wide);
    conf.Add(plain);
    ASSERT_EQ(conf.Connect(s, r), ua::kSuccess);
    ASSERT_EQ(conf.Connect(p, k), ua::kSuccess);
    for (int i = 0; i < 5; ++i) conf.Tick();
    conf.LoseFrames(3);
    for (int i = 0; i < 5; ++i) conf.Tick();
    EXPECT_EQ(wide->lost, (std::vector<unsigned>{320, 320, 320}));
    EXPECT_EQ(plain->lost, (std::vector<unsigned>{160, 160, 160}));
    ASSERT_EQ(rec->Close(), ua::kSuccess);
    ua::WavData d;
    ASSERT_EQ(ua::ReadWav(path, &d), ua::kSuccess);
    ASSERT_EQ(d.samples.size(), 13u * 160u);
    auto peak = [&](int from, int frames) {
        int m = 0;
        for (int i = from * 160; i < (from + frames) * 160; ++i) m = std::max(m, std::abs(static_cast<int>(d.samples[i])));
        return m;
    };
    EXPECT_GT(peak(0, 5), 5000);
    EXPECT_EQ(peak(5, 3), 0);
    EXPECT_GT(peak(8, 5), 5000);
    // The player went on from where it was: ten frames of the file, whole.
    ua::WavData file;
    ASSERT_EQ(ua::ReadWav(played, &file), ua::kSuccess);
    ASSERT_EQ(sink->got.size(), 10u * 160u);
    EXPECT_TRUE(std::equal(sink->got.begin(), sink->got.end(), file.samples.begin()));
    std::remove(path.c_str());
    std::remove(played.c_str());
}

// ---- a call's received audio ------------------------------------------------------------

TEST(SampleQueue, KeepsTheNewestSamplesInOrderAcrossTheRingsEnd) {
    // A ring of 8: each step pushes first..last, then pops `pop` samples,
    // which must be `expect`.
    struct Step {
        int first, last;
        size_t pop;
        std::vector<int> expect;
    };
    const std::vector<Step> steps = {
        {1, 5, 3, {1, 2, 3}},                     // 4 5 wait
        {6, 11, 8, {4, 5, 6, 7, 8, 9, 10, 11}},   // exactly full, across the end
        {1, 10, 8, {3, 4, 5, 6, 7, 8, 9, 10}},    // more than it holds at once
        {1, 6, 0, {}},                            // 1..6 wait
        {7, 10, 8, {3, 4, 5, 6, 7, 8, 9, 10}},    // 2 over: the oldest go
        {20, 20, 1, {20}},
    };
    ua::SampleQueue<8> q;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::int16_t> in;
        for (int v = steps[i].first; v <= steps[i].last; ++v) in.push_back(static_cast<std::int16_t>(v));
        q.Push(in.data(), in.size());
        if (!steps[i].expect.empty()) {
            EXPECT_EQ(q.Front(), steps[i].expect[0]);
        }
        std::vector<std::int16_t> out(steps[i].pop);
        q.Pop(out.data(), out.size());
        EXPECT_EQ(std::vector<int>(out.begin(), out.end()), steps[i].expect);
    }
    EXPECT_EQ(q.Size(), 0u);
}

// Packets go through the jitter buffer: nothing plays until its prefetch
// waits; then all it holds plays, and after it the concealment of a buffer
// run dry (silence for PCMU); of more than it holds, the oldest go. Frames
// join across packets of other sizes.
TEST(StreamAudioIn, ReceivedPcmuReachesTheBridgeAsSentThroughTheJitterBuffer) {
    struct Case {
        unsigned clock;
        std::vector<size_t> packetSizes;  // bytes of each packet, sent before the bridge reads
        int framesRead;                   // frames of what was sent the bridge then gets
        size_t firstByte;                 // the index of the first sent byte it gets
        bool thenSilence;                 // the next frame is silence (else: nothing)
    };
    const std::vector<Case> cases = {
        {8000, {160, 160}, 0, 0, false},                      // short of the prefetch: nothing yet
        {8000, {160, 160, 160}, 3, 0, true},
        {8000, {100, 60, 160, 20}, 2, 0, false},              // a frame joins two packets
        {8000, std::vector<size_t>(20, 160), 16, 640, true},  // 20 sent: the newest 16 kept
        {16000, {160, 160, 160}, 3, 0, true},
        {16000, std::vector<size_t>(11, 160), 11, 0, true},
    };
    ua::CodecDesc pcmu{"PCMU/8000", "PCMU", 0, 8000, "", 128};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.clock << " Hz, " << c.packetSizes.size() << " packets");
        ua::Stream stream("call", c.clock);
        struct sa far;
        sa_set_str(&far, "127.0.0.1", 4000);
        stream.Start(nullptr, &far, pcmu, 101);
        std::vector<std::uint8_t> sent;
        std::uint16_t seq = 0;
        for (size_t n : c.packetSizes) {
            mbuf* mb = mbuf_alloc(n);
            for (size_t k = 0; k < n; ++k) {
                sent.push_back(static_cast<std::uint8_t>((sent.size() * 37 + 11) & 0xFF));
                mbuf_write_u8(mb, sent.back());
            }
            mb->pos = 0;
            rtp_header hdr{};
            hdr.pt = 0;
            hdr.seq = seq++;
            EXPECT_EQ(stream.OnRtp(&hdr, mb), 0);
            mem_deref(mb);
        }
        const unsigned samples = c.clock / 50, perFrame = 160;
        size_t at = c.firstByte;
        for (int f = 0; f < c.framesRead; ++f) {
            SCOPED_TRACE(f);
            std::vector<std::int16_t> out(samples);
            ASSERT_TRUE(stream.GetFrame(out.data(), samples));
            std::vector<std::int16_t> expect;
            std::int16_t prev = g711_ulaw2pcm(sent[at]);
            for (unsigned k = 0; k < perFrame; ++k) {
                std::int16_t cur = g711_ulaw2pcm(sent[at + k]);
                if (c.clock == 16000) {
                    expect.push_back(static_cast<std::int16_t>((prev + cur) / 2));
                }
                expect.push_back(cur);
                prev = cur;
            }
            EXPECT_EQ(out, expect);
            at += perFrame;
        }
        std::vector<std::int16_t> out(samples);
        if (c.thenSilence) {
            ASSERT_TRUE(stream.GetFrame(out.data(), samples));
            EXPECT_EQ(out, std::vector<std::int16_t>(samples, 0));
        } else if (c.framesRead == 0) {
            EXPECT_FALSE(stream.GetFrame(out.data(), samples));
        }
    }
}

TEST(Tones, RingbackAndRingCadence) {
    struct Case {
        unsigned on, off, rate;
    };
    for (auto c : {Case{2000, 4000, 8000}, Case{1000, 3000, 8000}, Case{2000, 4000, 16000}}) {
        std::shared_ptr<ua::ToneGen> gen;
        ASSERT_EQ(ua::ToneGen::Create("tone", c.rate, 1, c.rate / 50, 16, &gen), ua::kSuccess);
        ua::ToneGen& tg = *gen;
        ASSERT_EQ(tg.Play({ua::Tone{440, 480, c.on, c.off, 0}}, true), ua::kSuccess);
        std::vector<std::int16_t> all;
        std::vector<std::int16_t> frame(c.rate / 50);
        unsigned cycleMs = c.on + c.off;
        for (unsigned ms = 0; ms < cycleMs * 2; ms += 20) {
            tg.GetFrame(frame.data(), static_cast<unsigned>(frame.size()));
            all.insert(all.end(), frame.begin(), frame.end());
        }
        auto window = [&](unsigned fromMs, unsigned toMs) {
            return std::vector<std::int16_t>(all.begin() + fromMs * c.rate / 1000, all.begin() + toMs * c.rate / 1000);
        };
        // On: both 440 and 480 Hz; off: silence; the cycle repeats.
        auto on = window(100, c.on - 100);
        EXPECT_GT(audio::ToneLevel(on, c.rate, 440), 0.05);
        EXPECT_GT(audio::ToneLevel(on, c.rate, 480), 0.05);
        EXPECT_LT(audio::ToneLevel(on, c.rate, 1000), 0.01);
        auto off = window(c.on + 20, cycleMs - 20);
        EXPECT_EQ(audio::Peak(off), 0);
        auto again = window(cycleMs + 100, cycleMs + c.on - 100);
        EXPECT_GT(audio::ToneLevel(again, c.rate, 440), 0.05);
    }
}

TEST(Files, WriterMakesAValidFileAndThePlayerReadsIt) {
    char tmpl[] = "/tmp/sipfiles-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    struct Case {
        unsigned fileRate, clockRate;
    };
    for (auto c : {Case{8000, 8000}, Case{16000, 8000}, Case{8000, 16000}}) {
        std::string path = dir + "/tone_" + std::to_string(c.fileRate) + ".wav";
        WriteToneWav(path, 1000, 0.5, c.fileRate);
        ua::WavData d;
        ASSERT_EQ(ua::ReadWav(path, &d), ua::kSuccess);
        EXPECT_EQ(d.rate, c.fileRate);
        EXPECT_EQ(d.samples.size(), c.fileRate / 2);
        std::ifstream f(path, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
        ASSERT_EQ(b.size(), 44 + c.fileRate);
        std::uint32_t riff, data;
        std::memcpy(&riff, &b[4], 4);
        std::memcpy(&data, &b[40], 4);
        EXPECT_EQ(riff, b.size() - 8);
        EXPECT_EQ(data, c.fileRate);
        std::shared_ptr<ua::WavPlayer> p;
        ASSERT_EQ(ua::WavPlayer::Create(path, c.clockRate, false, &p), ua::kSuccess);
        std::vector<std::int16_t> out, frame(c.clockRate / 50);
        while (p->GetFrame(frame.data(), static_cast<unsigned>(frame.size())))
            out.insert(out.end(), frame.begin(), frame.end());
        EXPECT_NEAR(static_cast<double>(out.size()), c.clockRate / 2.0, c.clockRate / 50.0);
        EXPECT_NEAR(audio::DominantFrequency(out, c.clockRate, 200, 3000), 1000, 10);
    }
    ua::WavData none;
    EXPECT_NE(ua::ReadWav(dir + "/missing.wav", &none), ua::kSuccess);
    std::ofstream(dir + "/bad.wav") << "RIFF....WAVEjunk";
    EXPECT_EQ(ua::ReadWav(dir + "/bad.wav", &none), ua::kENotSup);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(Files, PlayerRefusesWhatIsNotARegularFileWithoutWaiting) {
    char tmpl[] = "/tmp/sipfiles-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    hostile::Fifo fifo(dir + "/x.wav");
    ASSERT_TRUE(fifo.Made());
    std::filesystem::create_directory(dir + "/folder.wav");
    std::filesystem::create_symlink("/dev/null", dir + "/dev.wav");
    for (const char* name : {"x.wav", "folder.wav", "dev.wav"}) {
        std::shared_ptr<ua::WavPlayer> p;
        EXPECT_EQ(ua::WavPlayer::Create(dir + "/" + name, 8000, false, &p), ua::FromErrno(ENOENT)) << name;
        EXPECT_FALSE(p) << name;
    }
    EXPECT_TRUE(fifo.Release()) << "the player was caught opening the FIFO";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A gibibyte of WAV file: the player reads the header at its start and the
// samples as it plays them, at the file's rate and at twice it.
TEST(Files, PlayerReadsALongFileAsItPlays) {
    char tmpl[] = "/tmp/sipfiles-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::vector<std::int16_t> head(8000);
    for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 500 * i / 8000.0));
    const std::string big = dir + "/big.wav";
    ASSERT_TRUE(hostile::MakeSparseWav(big, 1LL << 30, head));
    for (unsigned clock : {8000u, 16000u}) {
        const std::int64_t before = hostile::ResidentKiB();
        std::shared_ptr<ua::WavPlayer> p;
        ASSERT_EQ(ua::WavPlayer::Create(big, clock, false, &p), ua::kSuccess);
        EXPECT_LT(hostile::ResidentKiB() - before, 32 * 1024) << clock;
        std::vector<std::int16_t> out, frame(clock / 50);
        for (int f = 0; f < 75; ++f) {  // 1.5 s: past the end of the tone, into the holes
            ASSERT_TRUE(p->GetFrame(frame.data(), static_cast<unsigned>(frame.size())));
            out.insert(out.end(), frame.begin(), frame.end());
        }
        if (clock == 8000) {
            for (std::size_t i = 0; i < head.size(); ++i) ASSERT_EQ(out[i], head[i]) << i;
        } else {
            EXPECT_NEAR(audio::DominantFrequency({out.begin(), out.begin() + clock}, clock, 200, 3000), 500, 10);
        }
        EXPECT_EQ(audio::Peak({out.begin() + clock + 20, out.end()}), 0) << clock;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(Files, NewRecordingsAreTheOwnersAloneAnExistingFileKeepsItsMode) {
    char tmpl[] = "/tmp/sipfiles-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    const mode_t saved = ::umask(022);
    const std::string fresh = dir + "/fresh.wav", kept = dir + "/kept.wav";
    std::ofstream(kept) << "old";
    std::filesystem::permissions(kept, std::filesystem::perms(0640));
    for (const std::string& path : {fresh, kept}) WriteToneWav(path, 1000, 0.1, 8000);
    ::umask(saved);
    EXPECT_EQ(std::filesystem::status(fresh).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(kept).permissions(), std::filesystem::perms(0640));
    ua::WavData d;
    ASSERT_EQ(ua::ReadWav(kept, &d), ua::kSuccess);
    EXPECT_EQ(d.samples.size(), 800u);
    std::shared_ptr<ua::WavWriter> w;
    std::filesystem::create_directory(dir + "/folder.wav");
    EXPECT_NE(ua::WavWriter::Create(dir + "/folder.wav", 8000, &w), ua::kSuccess);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// ---- the wrapper on the manual clock ------------------------------------------------------

class WrapperMedia : public ::testing::Test {
protected:
    plat::HWND win = 0;
    std::vector<SipEventRecord> events;
    std::shared_ptr<ToneSource> far;  // the call's audio as it arrives
    std::shared_ptr<Sink> farSink;    // what the call sends
    int callSlot = -1;
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/sipmedia-XXXXXX";
        dir = mkdtemp(tmpl);
        win = plat::CreateMessageWindow([this](const plat::Msg& m) -> plat::LRESULT {
            SipEventRecord r;
            std::memcpy(&r, m.record.data(), sizeof r);
            events.push_back(r);
            return 0;
        });
        Ring().SetWindow(win);
        detail::ResetForTests();
        ua::Bridge().Reset();
        ua::Bridge().SetClockRate(8000);
        ua::Bridge().SetPort(0, std::make_shared<ua::NullSoundPort>());
        // A call port: a 440 Hz far end, and a sink for what goes out.
        struct CallPort : ua::Port {
            std::shared_ptr<ToneSource> src;
            std::shared_ptr<Sink> sink;
            CallPort(std::shared_ptr<ToneSource> s, std::shared_ptr<Sink> k) : Port("call"), src(s), sink(k) {}
            bool GetFrame(std::int16_t* o, unsigned n) override { return src->GetFrame(o, n); }
            void PutFrame(const std::int16_t* i, unsigned n) override { sink->PutFrame(i, n); }
        };
        far = std::make_shared<ToneSource>(440, 6000, 8000);
        farSink = std::make_shared<Sink>();
        callSlot = ua::Bridge().Add(std::make_shared<CallPort>(far, farSink));
    }
    void TearDown() override {
        PjsipStopPlay();
        PjsipStopRecord();
        PjsipStopAllRecord();
        ua::Bridge().Tick();
        detail::ResetForTests();
        ua::Bridge().Reset();
        ua::Bridge().Tick();
        Ring().SetWindow(0);
        plat::DispatchPosted();
        plat::DestroyWindow(win);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void MediaActive(int callId = 0) {
        ua::CallInfo ci;
        ci.id = callId;
        ci.accId = 0;
        ci.mediaStatus = ua::MEDIA_ACTIVE;
        ci.confSlot = callSlot;
        detail::OnCallMediaStateInfo(callId, ci);
    }
    // The call ends with a 200 (the far end's BYE).
    void Disconnected(int callId) {
        ua::CallInfo ci;
        ci.id = callId;
        ci.state = ua::INV_DISCONNECTED;
        ci.stateText = "DISCONNCTD";
        ci.lastStatus = 200;
        detail::OnCallStateInfo(callId, ci, ua::CallEvent{});
    }
    void Run(int frames) {
        for (int i = 0; i < frames; ++i) ua::Bridge().Tick();
        plat::DispatchPosted();
    }
    int Count(int type) {
        int n = 0;
        for (auto& r : events) n += r.Type == type;
        return n;
    }
};

TEST_F(WrapperMedia, SpeakerFlagRuleForTheCallLinks) {
    // Before the call there is no call slot: setting a flag only keeps it
    // (0), clearing it returns the bridge's answer for the missing slot.
    constexpr ua::Status kNoSlot = ua::kEInval;
    struct Case {
        bool spk, mic;
        ua::Status spkResult, micResult;
        bool callToSpk, micToCall;
    };
    const Case cases[] = {{false, false, kNoSlot, kNoSlot, false, false},
                          {false, true, kNoSlot, 0, false, false},
                          {true, false, 0, kNoSlot, true, false},
                          {true, true, 0, 0, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.spk) + std::to_string(c.mic));
        detail::ResetForTests();
        ua::Bridge().Disconnect(callSlot, 0);
        ua::Bridge().Disconnect(0, callSlot);
        // The flags as set before the call, with no call slot yet.
        EXPECT_EQ(PjsipConnectSpk(c.spk ? -1 : 0), c.spkResult);
        EXPECT_EQ(PjsipConnectMic(c.mic ? -1 : 0), c.micResult);
        MediaActive();
        EXPECT_EQ(ua::Bridge().IsConnected(callSlot, 0), c.callToSpk);
        EXPECT_EQ(ua::Bridge().IsConnected(0, callSlot), c.micToCall);
        plat::DispatchPosted();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().Type, SipEventMediaState);
        EXPECT_EQ(events.back().Code, 1);
    }
    // With the speaker clear, the microphone link comes alone afterwards.
    detail::ResetForTests();
    ua::Bridge().Disconnect(callSlot, 0);
    ua::Bridge().Disconnect(0, callSlot);
    PjsipConnectMic(-1);
    MediaActive();
    EXPECT_FALSE(ua::Bridge().IsConnected(0, callSlot));
    EXPECT_EQ(PjsipConnectMic(-1), 0);
    EXPECT_TRUE(ua::Bridge().IsConnected(0, callSlot));
    EXPECT_FALSE(ua::Bridge().IsConnected(callSlot, 0));
    EXPECT_EQ(PjsipConnectMic(0), 0);
    EXPECT_FALSE(ua::Bridge().IsConnected(0, callSlot));
    EXPECT_EQ(PjsipConnectSpk(-1), 0);
    EXPECT_TRUE(ua::Bridge().IsConnected(callSlot, 0));
    EXPECT_EQ(PjsipConnectSpk(0x100), 0);  // only the low byte counts: false
    EXPECT_FALSE(ua::Bridge().IsConnected(callSlot, 0));
}

// Recorders whose file cannot be made and files no player can read: each
// start fails with a status the caller can see and the error event of its
// kind, and leaves nothing in place.
TEST_F(WrapperMedia, StartsThatCannotBeMadeFailWithTheirErrorEvent) {
    MediaActive();
    const std::string missing = dir + "/no/such/folder/x.wav";
    EXPECT_NE(PjsipStartAllRecord(missing.c_str()), 0);
    EXPECT_LT(detail::AllRecorderSlot(), 0);
    EXPECT_NE(PjsipStartRecord(missing.c_str()), 0);
    EXPECT_LT(detail::RecorderSlot(), 0);
    std::vector<std::string> expected{"Error Create All Recorder", "Error Create Recorder"};
    int i = 0;
    for (const hostile::BadWav& bad : hostile::UnreadableWavs()) {
        SCOPED_TRACE(bad.fault);
        const std::string path = dir + "/bad" + std::to_string(i++) + ".wav";
        ASSERT_TRUE(hostile::WriteBytes(path, bad.bytes));
        EXPECT_NE(PjsipStartPlay(path.c_str()), 0);
        EXPECT_LT(detail::PlayerSlot(), 0);
        expected.push_back("Error Create Player");
    }
    Run(1);
    std::vector<std::string> titles;
    for (const SipEventRecord& r : events)
        if (r.Type == SipEventError) {
            const std::string text(r.Text, static_cast<std::size_t>(std::max(0, std::min(r.TextLen, 1023))));
            titles.push_back(text.substr(0, text.find(" > ")));
        }
    EXPECT_EQ(titles, expected);
}

TEST_F(WrapperMedia, MicAndSpeakerLevelsNeedTheirFlags) {
    int mic = 99, spk = 99;
    PjsipSetMicLevel(-128);  // flag clear: not kept
    ASSERT_EQ(PjsipGetAdjustLevel(&mic, &spk), 0);
    EXPECT_EQ(mic, 0);
    PjsipConnectMic(-1);
    PjsipConnectSpk(-1);
    struct Case {
        int set, micBack, spkBack;
    };
    for (auto c : {Case{-128, -128, -128}, Case{320, 256, 256}, Case{0, 0, 0}, Case{-300, 0, 0}}) {
        PjsipSetMicLevel(c.set);
        PjsipSetSpkLevel(c.set);
        ASSERT_EQ(PjsipGetAdjustLevel(&mic, &spk), 0);
        EXPECT_EQ(mic, c.micBack) << c.set;
        EXPECT_EQ(spk, c.spkBack) << c.set;
    }
}

TEST_F(WrapperMedia, PlayerAtAQuarterWhileTheAllPartyRecorderRuns) {
    MediaActive();
    std::string rec = dir + "/all.wav", tone = WriteToneWav(dir + "/play1k.wav", 1000, 1.0, 8000, 8000);
    ASSERT_EQ(PjsipStartAllRecord(rec.c_str()), 0);
    EXPECT_EQ(PjsipStartAllRecord(rec.c_str()), 0);  // already running: nothing new
    ASSERT_EQ(PjsipStartPlay(tone.c_str()), 0);
    int playerSlot = detail::PlayerSlot();
    ASSERT_GT(playerSlot, 0);
    ua::PortInfo pi;
    ASSERT_EQ(ua::Bridge().GetPortInfo(playerSlot, &pi), ua::kSuccess);
    EXPECT_FLOAT_EQ(pi.rxLevel, 0.25f);
    EXPECT_TRUE(ua::Bridge().IsConnected(playerSlot, callSlot));
    EXPECT_TRUE(ua::Bridge().IsConnected(playerSlot, detail::AllRecorderSlot()));
    EXPECT_FALSE(ua::Bridge().IsConnected(playerSlot, 0));
    Run(25);  // half a second
    // The far end gets the file at a quarter.
    ASSERT_GE(farSink->got.size(), 4000u);
    EXPECT_NEAR(audio::Peak(farSink->got), 2000, 100);
    EXPECT_NEAR(audio::DominantFrequency(farSink->got, 8000, 200, 3000), 1000, 10);
    ASSERT_EQ(PjsipStopAllRecord(), 0);
    // The recording holds the far end's 440 Hz and the played 1 kHz.
    ua::WavData d;
    ASSERT_EQ(ua::ReadWav(rec, &d), ua::kSuccess);
    EXPECT_EQ(d.rate, 8000u);
    EXPECT_EQ(d.samples.size(), 25u * 160u);
    EXPECT_GT(audio::ToneLevel(d.samples, 8000, 440), 0.2);
    EXPECT_GT(audio::ToneLevel(d.samples, 8000, 1000), 0.05);
}

TEST_F(WrapperMedia, OneEndOfFileEventPerPlayedFile) {
    MediaActive();
    std::string a = WriteToneWav(dir + "/a.wav", 700, 0.1, 8000), b = WriteToneWav(dir + "/b.wav", 900, 0.2, 8000);
    ASSERT_EQ(PjsipStartPlay(a.c_str()), 0);
    Run(20);
    ASSERT_EQ(Count(SipEventPlayEnd), 1);
    EXPECT_EQ(std::string(events.back().Text, events.back().TextLen), a);
    EXPECT_EQ(events.back().AccId, -1);
    EXPECT_EQ(events.back().CallId, 0);
    EXPECT_EQ(events.back().Code, 0);
    EXPECT_EQ(detail::PlayerSlot(), -1);
    ASSERT_EQ(PjsipStartPlay(b.c_str()), 0);
    Run(30);
    EXPECT_EQ(Count(SipEventPlayEnd), 2);
    Run(30);
    EXPECT_EQ(Count(SipEventPlayEnd), 2);
    // Nothing of the files is left in the bridge.
    EXPECT_EQ(ua::Bridge().PortCount(), 2);  // the sound device and the call
}

TEST_F(WrapperMedia, StopDuringEndOfFile) {
    MediaActive();
    std::string a = WriteToneWav(dir + "/c.wav", 700, 0.1, 8000);
    // The window's handler of the play-end event stops the player again and
    // starts the next file, as a service would.
    std::string b = WriteToneWav(dir + "/d.wav", 500, 0.1, 8000);
    plat::DestroyWindow(win);
    win = plat::CreateMessageWindow([&](const plat::Msg& m) -> plat::LRESULT {
        SipEventRecord r;
        std::memcpy(&r, m.record.data(), sizeof r);
        events.push_back(r);
        if (r.Type == SipEventPlayEnd && Count(SipEventPlayEnd) == 1) {
            EXPECT_EQ(PjsipStopPlay(), 0);
            EXPECT_EQ(PjsipStartPlay(b.c_str()), 0);
        }
        return 0;
    });
    Ring().SetWindow(win);
    ASSERT_EQ(PjsipStartPlay(a.c_str()), 0);
    // Stop in the same frame as the end of the file: the end-of-file
    // handler still runs once and nothing is destroyed twice.
    for (int i = 0; i < 5; ++i) ua::Bridge().Tick();
    ua::Bridge().Tick();
    PjsipStopPlay();
    Run(40);  // the first end is handled: the second file starts
    EXPECT_EQ(Count(SipEventPlayEnd), 1);
    EXPECT_GT(detail::PlayerSlot(), 0);
    Run(10);
    EXPECT_EQ(Count(SipEventPlayEnd), 2);
    EXPECT_EQ(detail::PlayerSlot(), -1);
    EXPECT_EQ(ua::Bridge().PortCount(), 2);
}

TEST_F(WrapperMedia, PauseKeepsThePlaceAndResumeGoesOn) {
    MediaActive();
    std::string a = WriteToneWav(dir + "/e.wav", 600, 0.2, 8000);
    ASSERT_EQ(PjsipStartPlay(a.c_str()), 0);
    Run(5);
    EXPECT_EQ(PjsipPausePlay(), 0);
    EXPECT_FALSE(ua::Bridge().IsConnected(detail::PlayerSlot(), callSlot));
    Run(50);
    EXPECT_EQ(Count(SipEventPlayEnd), 0);
    EXPECT_EQ(PjsipResumePlay(), 0);
    Run(4);
    EXPECT_EQ(Count(SipEventPlayEnd), 0);
    Run(10);
    EXPECT_EQ(Count(SipEventPlayEnd), 1);
    EXPECT_EQ(PjsipPausePlay(), 0);  // nothing plays
}

TEST_F(WrapperMedia, PreloadedPlayerStaysLoadedAfterItsEnd) {
    MediaActive();
    std::string a = WriteToneWav(dir + "/f.wav", 800, 0.1, 8000);
    int id = -1;
    ASSERT_EQ(PjsipCacheLoadPlay(a.c_str(), &id), 0);
    ASSERT_GE(id, 0);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(PjsipCacheStartPlay(id), 0);
        Run(10);
        EXPECT_EQ(Count(SipEventPlayEnd), round);
        EXPECT_EQ(detail::PlayerSlot(), -1);
    }
    EXPECT_EQ(PjsipCacheStopPlay(), 0);
}

TEST_F(WrapperMedia, CallRecorderKeepsTheFarEnd) {
    MediaActive();
    std::string rec = dir + "/call.wav";
    ASSERT_EQ(PjsipStartRecord(rec.c_str()), 0);
    EXPECT_EQ(PjsipStartRecord((dir + "/other.wav").c_str()), 0);  // exists: nothing new
    EXPECT_FALSE(std::filesystem::exists(dir + "/other.wav"));
    Run(50);
    ASSERT_EQ(PjsipStopRecord(), 0);
    ua::WavData d;
    ASSERT_EQ(ua::ReadWav(rec, &d), ua::kSuccess);
    EXPECT_EQ(d.samples.size(), 8000u);
    EXPECT_NEAR(audio::DominantFrequency(d.samples, 8000, 200, 3000), 440, 5);
    EXPECT_NEAR(audio::Peak(d.samples), 12000, 200);  // transmit level 2.0
}

// The far end at 6000 reaches the all-party recording at 2.5 times that;
// the microphone (the null device) adds silence.
TEST_F(WrapperMedia, AllPartyRecorderTakesTheCallAtTwoAndAHalf) {
    MediaActive();
    std::string rec = dir + "/all-level.wav";
    ASSERT_EQ(PjsipStartAllRecord(rec.c_str()), 0);
    EXPECT_TRUE(ua::Bridge().IsConnected(callSlot, detail::AllRecorderSlot()));
    EXPECT_TRUE(ua::Bridge().IsConnected(0, detail::AllRecorderSlot()));
    Run(50);
    ASSERT_EQ(PjsipStopAllRecord(), 0);
    ua::WavData d;
    ASSERT_EQ(ua::ReadWav(rec, &d), ua::kSuccess);
    ASSERT_EQ(d.samples.size(), 8000u);
    EXPECT_NEAR(audio::DominantFrequency(d.samples, 8000, 200, 3000), 440, 5);
    EXPECT_NEAR(audio::Peak(d.samples), 15000, 200);
    EXPECT_NEAR(audio::ToneLevel(d.samples, 8000, 440), 15000.0 / 32768, 0.01);
}

// A file playing into a call stops when the call ends: nothing more reaches
// the far end, and no end of file is reported for it. A preloaded file is
// let go the same way and stays loaded.
TEST_F(WrapperMedia, PlayerStopsWhenItsCallIsDisconnected) {
    for (bool preloaded : {false, true}) {
        SCOPED_TRACE(preloaded ? "preloaded" : "played");
        events.clear();
        MediaActive(1);
        std::string a = WriteToneWav(dir + "/long.wav", 1000, 5.0, 8000);
        int id = -1;
        if (preloaded) {
            ASSERT_EQ(PjsipCacheLoadPlay(a.c_str(), &id), 0);
            ASSERT_EQ(PjsipCacheStartPlay(id), 0);
        } else {
            ASSERT_EQ(PjsipStartPlay(a.c_str()), 0);
        }
        const int playerSlot = detail::PlayerSlot();
        ASSERT_GT(playerSlot, 0);
        Run(5);
        ASSERT_NEAR(audio::DominantFrequency(farSink->got, 8000, 200, 3000), 1000, 10);
        const int portsWhilePlaying = ua::Bridge().PortCount();

        Disconnected(1);
        EXPECT_EQ(detail::PlayerSlot(), -1);
        EXPECT_FALSE(ua::Bridge().IsConnected(playerSlot, callSlot));
        farSink->got.clear();
        Run(10);
        EXPECT_EQ(audio::Peak(farSink->got), 0);
        EXPECT_EQ(Count(SipEventPlayEnd), 0);
        if (preloaded) {
            EXPECT_EQ(ua::Bridge().PortCount(), portsWhilePlaying);  // still loaded
            MediaActive(1);                                           // the next call
            ASSERT_EQ(PjsipCacheStartPlay(id), 0);                    // plays it again
            EXPECT_EQ(detail::PlayerSlot(), playerSlot);
            EXPECT_EQ(PjsipCacheStopPlay(), 0);
        } else {
            EXPECT_EQ(ua::Bridge().PortCount(), 2);  // the sound device and the call
        }
        PjsipStopPlay();
    }
}

TEST_F(WrapperMedia, DisconnectedCallLeavesNoSlotToLinkTo) {
    MediaActive(1);
    Disconnected(1);
    EXPECT_EQ(detail::CallSlot(), -1);
    EXPECT_EQ(PjsipConnectMic(-1), 0);
    EXPECT_FALSE(ua::Bridge().IsConnected(0, callSlot));
    // A shutdown forgets the call's slot too: a player started after it
    // goes neither to the old call nor, with the speaker clear, to the
    // sound device.
    MediaActive(2);
    PjsipConnectSpk(0);
    ASSERT_EQ(PjsipShutdown(), 0);
    Ring().SetWindow(win);
    EXPECT_EQ(detail::CallSlot(), -1);
    const std::string tone = WriteToneWav(dir + "/after_shutdown.wav", 500, 0.2, 8000);
    PjsipStartPlay(tone.c_str());
    ASSERT_GT(detail::PlayerSlot(), 0);
    EXPECT_FALSE(ua::Bridge().IsConnected(detail::PlayerSlot(), 0));
    EXPECT_FALSE(ua::Bridge().IsConnected(detail::PlayerSlot(), callSlot));
}

}  // namespace

namespace {

TEST_F(WrapperMedia, RingbackForA180WithoutBodyUntilMediaComes) {
    detail::ResetForTests(true);
    int rb = detail::RingbackSlot(), ring = detail::RingSlot();
    ASSERT_GT(rb, 0);
    ASSERT_GT(ring, 0);
    auto early = [&](int call, int code, bool body, ua::Role role) {
        ua::CallInfo ci;
        ci.id = call;
        ci.role = role;
        ci.state = ua::INV_EARLY;
        ci.stateText = "EARLY";
        ua::CallEvent e;
        e.hasMessage = true;
        e.received = role == ua::ROLE_UAC;
        e.statusCode = code;
        e.hasBody = body;
        detail::OnCallStateInfo(call, ci, e);
    };
    struct Case {
        int code;
        bool body;
        ua::Role role;
        bool ringback;
    };
    const Case cases[] = {{180, false, ua::ROLE_UAC, true},
                          {183, false, ua::ROLE_UAC, false},
                          {180, true, ua::ROLE_UAC, false},
                          {180, false, ua::ROLE_UAS, false}};
    for (const auto& c : cases) {
        early(2, c.code, c.body, c.role);
        EXPECT_EQ(ua::Bridge().IsConnected(rb, 0), c.ringback) << c.code << c.body;
        // The call's audio becoming active stops it.
        MediaActive(2);
        EXPECT_FALSE(ua::Bridge().IsConnected(rb, 0));
    }
    // Two calls hold the ringback; it stops when the last lets go.
    early(0, 180, false, ua::ROLE_UAC);
    early(1, 180, false, ua::ROLE_UAC);
    early(1, 180, false, ua::ROLE_UAC);  // a repeated 180 counts once
    MediaActive(0);
    EXPECT_TRUE(ua::Bridge().IsConnected(rb, 0));
    MediaActive(1);
    EXPECT_FALSE(ua::Bridge().IsConnected(rb, 0));
    // The speaker hears it while it is on.
    early(3, 180, false, ua::ROLE_UAC);
    Run(10);
    int mic = -1, spk = -1;
    EXPECT_EQ(PjsipGetSignalLevel(&mic, &spk), 0);
    EXPECT_EQ(mic, 0);  // the null device's silence
    EXPECT_GT(spk, 50);
    // An incoming call rings until its call ends.
    ua::CallInfo in;
    in.id = 1;
    in.remoteInfo = "\"100\" <sip:100@127.0.0.1>";
    detail::OnIncomingCallInfo(0, 1, in);
    EXPECT_TRUE(ua::Bridge().IsConnected(ring, 0));
    plat::DispatchPosted();
    EXPECT_EQ(events.back().Type, SipEventIncomingCall);
    EXPECT_EQ(std::string(events.back().Text, events.back().TextLen), in.remoteInfo);
    ua::CallInfo gone = in;
    gone.state = ua::INV_DISCONNECTED;
    gone.stateText = "DISCONNCTD";
    gone.lastStatus = 487;
    detail::OnCallStateInfo(1, gone, ua::CallEvent{});
    EXPECT_FALSE(ua::Bridge().IsConnected(ring, 0));
    plat::DispatchPosted();
    EXPECT_EQ(events.back().Code, 487);
}


// Each call state goes out with the call's account and id, its name, and
// the code of its kind: the last status at the end, the provisional
// response's code while early, else the state's number. The current call
// (where DTMF goes) is the first call with a state while there is none, and
// moves on when it ends.
TEST_F(WrapperMedia, CallStateEventsAndTheCurrentCall) {
    struct Row {
        int call, acc, state;
        const char* text;
        int lastStatus, responseCode;
        int code;     // the event's
        int current;  // afterwards
    };
    const Row rows[] = {
        {4, 3, ua::INV_CALLING, "CALLING", 0, 0, 1, 4},
        {2, 1, ua::INV_INCOMING, "INCOMING", 180, 0, 2, 4},
        {2, 1, ua::INV_EARLY, "EARLY", 180, 183, 183, 4},
        {4, 3, ua::INV_CONNECTING, "CONNECTING", 200, 200, 4, 4},
        {4, 3, ua::INV_CONFIRMED, "CONFIRMED", 200, 200, 5, 4},
        {2, 1, ua::INV_DISCONNECTED, "DISCONNCTD", 486, 0, 486, 4},
        {4, 3, ua::INV_DISCONNECTED, "DISCONNCTD", 200, 0, 200, -1},  // no other call is active
        {6, 0, ua::INV_DISCONNECTED, "DISCONNCTD", 408, 0, 408, -1},  // an end makes no call current
        {6, 0, ua::INV_CONFIRMED, "CONFIRMED", 200, 200, 5, 6},
    };
    EXPECT_EQ(detail::CurrentCall(), -1);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " of call " + std::to_string(r.call));
        ua::CallInfo ci;
        ci.id = r.call;
        ci.accId = r.acc;
        ci.state = r.state;
        ci.stateText = r.text;
        ci.lastStatus = r.lastStatus;
        ua::CallEvent e;
        e.hasMessage = r.responseCode != 0;
        e.received = true;
        e.statusCode = r.responseCode;
        events.clear();
        detail::OnCallStateInfo(r.call, ci, e);
        plat::DispatchPosted();
        ASSERT_EQ(events.size(), 1u);
        const SipEventRecord& ev = events[0];
        EXPECT_EQ(ev.Type, SipEventCallState);
        EXPECT_EQ(ev.AccId, r.acc);
        EXPECT_EQ(ev.CallId, r.call);
        EXPECT_EQ(ev.Code, r.code);
        EXPECT_EQ(std::string(ev.Text, static_cast<size_t>(ev.TextLen)), r.text);
        EXPECT_EQ(detail::CurrentCall(), r.current);
    }
}

// The media of a call: every report stops the call's tones; only active
// audio and audio the far end holds give the call slot, its links and the
// event (with the media status as its code).
TEST_F(WrapperMedia, MediaStatesThatGiveTheCallSlot) {
    struct Row {
        int status;
        bool takes;
    };
    const Row rows[] = {{ua::MEDIA_NONE, false},
                        {ua::MEDIA_ACTIVE, true},
                        {ua::MEDIA_LOCAL_HOLD, false},
                        {ua::MEDIA_REMOTE_HOLD, true},
                        {ua::MEDIA_ERROR, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        detail::ResetForTests(true);
        ua::Bridge().Disconnect(callSlot, 0);
        ua::Bridge().Disconnect(0, callSlot);
        PjsipConnectSpk(-1);
        PjsipConnectMic(-1);
        ua::CallInfo early;
        early.id = 2;
        early.role = ua::ROLE_UAC;
        early.state = ua::INV_EARLY;
        early.stateText = "EARLY";
        ua::CallEvent e;
        e.hasMessage = true;
        e.received = true;
        e.statusCode = 180;
        detail::OnCallStateInfo(2, early, e);
        ASSERT_TRUE(ua::Bridge().IsConnected(detail::RingbackSlot(), 0));
        plat::DispatchPosted();
        events.clear();
        ua::CallInfo ci;
        ci.id = 2;
        ci.accId = 5;
        ci.mediaStatus = r.status;
        ci.confSlot = callSlot;
        detail::OnCallMediaStateInfo(2, ci);
        plat::DispatchPosted();
        EXPECT_FALSE(ua::Bridge().IsConnected(detail::RingbackSlot(), 0));
        EXPECT_EQ(detail::CallSlot(), r.takes ? callSlot : -1);
        EXPECT_EQ(ua::Bridge().IsConnected(callSlot, 0), r.takes);
        EXPECT_EQ(ua::Bridge().IsConnected(0, callSlot), r.takes);
        if (r.takes) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].Type, SipEventMediaState);
            EXPECT_EQ(events[0].AccId, 5);
            EXPECT_EQ(events[0].CallId, 2);
            EXPECT_EQ(events[0].Code, r.status);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// The play level scales the player's audio into the bridge, the record
// level the recorders' receive side, each only while it exists; an error
// event names its status in its call field and belongs to no account.
TEST_F(WrapperMedia, PlayAndRecordLevelsAndTheErrorRecord) {
    MediaActive();
    EXPECT_EQ(PjsipSetPlayLevel(50), 0);  // no player: nothing
    EXPECT_EQ(PjsipSetRecordLevel(50), 0);
    const std::string tone = WriteToneWav(dir + "/level.wav", 700, 2.0, 8000);
    ASSERT_EQ(PjsipStartPlay(tone.c_str()), 0);
    ASSERT_EQ(PjsipStartRecord((dir + "/rec.wav").c_str()), 0);
    struct Row {
        int level;
        float factor;
    };
    for (const Row& r : {Row{50, 0.5f}, Row{25, 0.25f}, Row{100, 1.0f}, Row{0, 0.0f}, Row{-5, 0.0f}, Row{10000, 100.0f}}) {
        SCOPED_TRACE(r.level);
        ua::PortInfo pi;
        PjsipSetPlayLevel(r.level);
        ASSERT_EQ(ua::Bridge().GetPortInfo(detail::PlayerSlot(), &pi), ua::kSuccess);
        EXPECT_FLOAT_EQ(pi.rxLevel, r.factor);
        PjsipSetRecordLevel(r.level);
        ASSERT_EQ(ua::Bridge().GetPortInfo(detail::RecorderSlot(), &pi), ua::kSuccess);
        EXPECT_FLOAT_EQ(pi.rxLevel, r.factor);
        EXPECT_FLOAT_EQ(pi.txLevel, 2.0f);  // what it records is left alone
    }
    ASSERT_EQ(PjsipStartAllRecord((dir + "/all.wav").c_str()), 0);
    PjsipSetRecordLevel(50);
    ua::PortInfo all;
    ASSERT_EQ(ua::Bridge().GetPortInfo(detail::AllRecorderSlot(), &all), ua::kSuccess);
    EXPECT_FLOAT_EQ(all.rxLevel, 0.5f);
    EXPECT_FLOAT_EQ(all.txLevel, 2.5f);
    PjsipStopRecord();
    PjsipSetRecordLevel(25);  // the all-party recorder alone
    ASSERT_EQ(ua::Bridge().GetPortInfo(detail::AllRecorderSlot(), &all), ua::kSuccess);
    EXPECT_FLOAT_EQ(all.rxLevel, 0.25f);

    events.clear();
    const std::int32_t st = PjsipStartPlay((dir + "/missing.wav").c_str());
    ASSERT_NE(st, 0);
    plat::DispatchPosted();
    ASSERT_FALSE(events.empty());
    const SipEventRecord& err = events.back();
    EXPECT_EQ(err.Type, SipEventError);
    EXPECT_EQ(err.AccId, -1);
    EXPECT_EQ(err.CallId, st);
    EXPECT_EQ(err.Code, 0);
    std::string text = ua::StatusText(st);
    if (text.size() > 79) text.resize(79);
    EXPECT_EQ(std::string(err.Text, static_cast<size_t>(err.TextLen)), "Error Create Player > " + text);
}


// Exports that fail for want of a call or an account (the stack is not
// started here): each reports its title with the failing status, and a call
// that cannot be made still says where it was to go, after the codec
// priorities of every call were set. A digit from the far end goes out with
// the call's account.
TEST_F(WrapperMedia, FailingExportsPostTheirTitleAndEventsTheirFields) {
    struct Row {
        const char* title;
        std::function<std::int32_t()> call;
    };
    std::int32_t acc = 77;
    const Row rows[] = {
        {"Error in pjsua_call_answer()", [] { return PjsipAnswer(0, 5, 200); }},
        {"Error in pjsua_call_hangup()", [] { return PjsipHangUp(0, 5, 0); }},
        {"Error adding account", [&] { return PjsipRegister("127.0.0.1", "1001", "pw", &acc); }},
        {"Error adding account", [&] { return PjsipRegister("", "1001", "pw", &acc); }},
        {"Error deleting account", [] { return PjsipLogout(9); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.title);
        events.clear();
        const std::int32_t st = r.call();
        EXPECT_NE(st, 0);
        plat::DispatchPosted();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Type, SipEventError);
        EXPECT_EQ(events[0].AccId, -1);
        EXPECT_EQ(events[0].CallId, st);
        EXPECT_EQ(std::string(events[0].Text, static_cast<size_t>(events[0].TextLen)).rfind(std::string(r.title) + " > ", 0),
                  0u);
    }
    events.clear();
    EXPECT_NE(PjsipSendDtmf("12"), 0);  // no call: the status alone
    plat::DispatchPosted();
    EXPECT_TRUE(events.empty());

    ua::CodecSetPriority("G729/8000", 10);
    ua::CodecSetPriority("PCMU/8000", 20);
    const std::int32_t st = PjsipMakeCall(3, "sip:13800138000@127.0.0.1");
    EXPECT_NE(st, 0);
    EXPECT_EQ(ua::CodecGetPriority("G729/8000"), 137);
    EXPECT_EQ(ua::CodecGetPriority("PCMU/8000"), 136);
    plat::DispatchPosted();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Type, SipEventError);
    EXPECT_EQ(events[0].CallId, st);
    EXPECT_EQ(std::string(events[0].Text, static_cast<size_t>(events[0].TextLen)).rfind("Error making call > ", 0), 0u);
    EXPECT_EQ(events[1].Type, SipEventCallOut);
    EXPECT_EQ(events[1].AccId, 3);
    EXPECT_EQ(events[1].CallId, 0);
    EXPECT_EQ(events[1].Code, 0);
    EXPECT_EQ(std::string(events[1].Text, static_cast<size_t>(events[1].TextLen)), "sip:13800138000@127.0.0.1");

    events.clear();
    ua::CallInfo ci;
    ci.id = 4;
    ci.accId = 2;
    detail::OnDtmfDigitInfo(4, '#', ci);
    plat::DispatchPosted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, SipEventDtmf);
    EXPECT_EQ(events[0].AccId, 2);
    EXPECT_EQ(events[0].CallId, 4);
    EXPECT_EQ(events[0].Code, '#');
    EXPECT_EQ(events[0].TextLen, 0);
}


// The player's links (played or preloaded): the call always, the speaker
// with its flag, the all-party recorder while it runs; pause takes them all
// away and resume gives them back, the call's recorder never hears it.
TEST_F(WrapperMedia, PlayerLinksFollowTheSpeakerFlagAndTheAllPartyRecorder) {
    const std::string a = WriteToneWav(dir + "/links.wav", 600, 2.0, 8000);
    struct Row {
        bool spk, allRec, preloaded;
    };
    for (const Row& r : {Row{false, false, false}, Row{true, false, false}, Row{true, true, false},
                         Row{false, true, true}, Row{true, false, true}}) {
        SCOPED_TRACE(std::to_string(r.spk) + std::to_string(r.allRec) + std::to_string(r.preloaded));
        detail::ResetForTests();
        MediaActive();
        PjsipConnectSpk(r.spk ? -1 : 0);
        ASSERT_EQ(PjsipStartRecord((dir + "/call-links.wav").c_str()), 0);
        if (r.allRec) {
            ASSERT_EQ(PjsipStartAllRecord((dir + "/all-links.wav").c_str()), 0);
        }
        int id = -1;
        if (r.preloaded) {
            ASSERT_EQ(PjsipCacheLoadPlay(a.c_str(), &id), 0);
            ASSERT_EQ(PjsipCacheStartPlay(id), 0);
        } else {
            ASSERT_EQ(PjsipStartPlay(a.c_str()), 0);
        }
        const int player = detail::PlayerSlot();
        ASSERT_GT(player, 0);
        auto links = [&] {
            return std::vector<bool>{ua::Bridge().IsConnected(player, callSlot), ua::Bridge().IsConnected(player, 0),
                                     r.allRec && ua::Bridge().IsConnected(player, detail::AllRecorderSlot()),
                                     ua::Bridge().IsConnected(player, detail::RecorderSlot())};
        };
        const std::vector<bool> on{true, r.spk, r.allRec, false}, off{false, false, false, false};
        EXPECT_EQ(links(), on);
        EXPECT_EQ(PjsipPausePlay(), 0);
        EXPECT_EQ(links(), off);
        EXPECT_EQ(PjsipResumePlay(), 0);
        EXPECT_EQ(links(), on);
        if (r.preloaded) {
            EXPECT_EQ(PjsipCacheStopPlay(), 0);
            EXPECT_EQ(links(), off);
            EXPECT_EQ(detail::PlayerSlot(), -1);
        }
        PjsipStopPlay();
        PjsipStopRecord();
        PjsipStopAllRecord();
    }
}


// The callbacks' log lines at level 3 (sender "pjsua_vr"), and a failure's
// line at level 1.
TEST_F(WrapperMedia, CallbacksLogTheirLinesAtLevelThree) {
    std::vector<std::pair<int, std::string>> lines;
    ua::SetLogWriter([&](int level, const char* line, int len) {
        const std::string l(line, static_cast<size_t>(len));
        const size_t at = l.find("pjsua_vr");
        if (at == std::string::npos) return;
        std::string text = l.substr(at + 8);
        text.erase(0, text.find_first_not_of(' '));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines.emplace_back(level, text);
    });
    ua::SetLogLevel(3);
    ua::CallInfo ci;
    ci.id = 2;
    ci.accId = 0;
    ci.remoteInfo = "\"100\" <sip:100@127.0.0.1>";
    detail::OnIncomingCallInfo(0, 2, ci);
    ci.state = ua::INV_EARLY;
    ci.stateText = "EARLY";
    ua::CallEvent e;
    e.hasMessage = true;
    e.received = true;
    e.statusCode = 183;
    detail::OnCallStateInfo(2, ci, e);
    ci.state = ua::INV_CONFIRMED;
    ci.stateText = "CONFIRMED";
    detail::OnCallStateInfo(2, ci, ua::CallEvent{});
    detail::OnDtmfDigitInfo(2, '#', ci);
    ci.state = ua::INV_DISCONNECTED;
    ci.stateText = "DISCONNCTD";
    ci.lastStatus = 486;
    ci.lastStatusText = "Busy Here";
    detail::OnCallStateInfo(2, ci, ua::CallEvent{});
    const std::int32_t st = PjsipStartPlay((dir + "/none.wav").c_str());
    ua::SetLogLevel(2);
    detail::OnCallStateInfo(2, ci, ua::CallEvent{});  // above the level: no line
    ua::SetLogWriter({});
    ua::SetLogLevel(5);
    const std::vector<std::pair<int, std::string>> expected = {
        {3, "Incoming call from \"100\" <sip:100@127.0.0.1>!!"},
        {3, "Call 2 state=EARLY"},
        {3, "Call 2 state changed to EARLY (183 Session Progress)"},
        {3, "Call 2 state=CONFIRMED"},
        {3, "Call 2 state changed to CONFIRMED"},
        {3, "Incoming DTMF on call 2: #"},
        {3, "Call 2 state=DISCONNCTD"},
        {3, "Call 2 is DISCONNECTED [reason=486 (Busy Here)]"},
        {1, "Error Create Player: " + ua::StatusText(st) + " [status=" + std::to_string(st) + "]"},
    };
    EXPECT_EQ(lines, expected);
}


// Recorders started while no call has audio: each is made and set to its
// level, but the link to the call is refused; the all-party recorder says
// so with its own title, the call's recorder only by its result.
TEST_F(WrapperMedia, RecordersStartedBeforeTheCallHasAudio) {
    events.clear();
    const std::int32_t all = PjsipStartAllRecord((dir + "/early-all.wav").c_str());
    EXPECT_NE(all, 0);
    ASSERT_GT(detail::AllRecorderSlot(), 0);
    ua::PortInfo pi;
    ASSERT_EQ(ua::Bridge().GetPortInfo(detail::AllRecorderSlot(), &pi), ua::kSuccess);
    EXPECT_FLOAT_EQ(pi.txLevel, 2.5f);
    plat::DispatchPosted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, SipEventError);
    EXPECT_EQ(events[0].CallId, all);
    EXPECT_EQ(std::string(events[0].Text, static_cast<size_t>(events[0].TextLen)).rfind("Error connect All Recorder to call > ", 0),
              0u);

    events.clear();
    const std::int32_t one = PjsipStartRecord((dir + "/early-call.wav").c_str());
    EXPECT_NE(one, 0);
    ASSERT_GT(detail::RecorderSlot(), 0);
    ASSERT_EQ(ua::Bridge().GetPortInfo(detail::RecorderSlot(), &pi), ua::kSuccess);
    EXPECT_FLOAT_EQ(pi.txLevel, 2.0f);
    plat::DispatchPosted();
    EXPECT_TRUE(events.empty());
    // Both are there to be stopped, and stop cleanly.
    EXPECT_EQ(PjsipStopRecord(), 0);
    EXPECT_EQ(PjsipStopAllRecord(), 0);
    EXPECT_EQ(detail::RecorderSlot(), -1);
    EXPECT_EQ(detail::AllRecorderSlot(), -1);
    EXPECT_TRUE(std::filesystem::exists(dir + "/early-all.wav"));
}

}  // namespace
