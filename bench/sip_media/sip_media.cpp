// The media clock's cost: one call (its RTP stream encoding what the bridge
// sends and decoding what arrives), a player, the call recorder and the
// all-party recorder, and the bridge mixing them, per 20 ms frame, in CPU
// time, for PCMU and G.729 at 8000 Hz and PCMU at 16000 Hz; and the ringback
// tone (a 16000 Hz generator) played to the sound device at either clock rate,
// converted at 8000 Hz. Then the clock's start from its sleep: the time from
// linking a source to a sleeping clock (the bridge had no work) to the
// clock's first read of it, which is the delay a call, a play or a tone that
// starts on an idle phone gets; the goal is at most one frame (20 ms).
// Last the drift round: a far end whose clock runs 1 % fast and 1 % slow
// against the bridge's for 60 s: how many of its frames the listener gets
// (of those the time had room for), the longest run of its frames left out,
// and the jitter buffer's depth (p50 and max, in frames); the goals are at
// least 99 %, a run of at most one frame, and a depth within the buffer's
// bounds.
#include <re.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/summary.h"
#include "sip_library/ua/codec.h"
#include "sip_library/ua/conf.h"
#include "sip_library/ua/media_dev.h"
#include "sip_library/ua/ports.h"
#include "sip_library/ua/stream.h"
#include "tests/sip_library/tone_frames.h"

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
    double usPerFrame;
    double msPerSecond;
};

// Runs `seconds` of media clock with the given codec; returns the cost.
Result Run(const std::string& codecId, unsigned rate, int seconds, const std::string& wav) {
    ua::CodecDesc desc;
    for (auto& d : ua::CodecTable())
        if (d.id == codecId) desc = d;
    ua::Conf conf;
    conf.SetClockRate(rate);
    conf.SetPort(0, std::make_shared<ua::NullSoundPort>());

    // The call: an RTP socket sending to a sink socket on 127.0.0.1.
    struct sa local;
    sa_set_str(&local, "127.0.0.1", 0);
    struct rtp_sock* rtp = nullptr;
    struct udp_sock* sink = nullptr;
    rtp_listen(&rtp, IPPROTO_UDP, &local, 30000, 40000, false, nullptr, nullptr, nullptr);
    udp_listen(&sink, &local, nullptr, nullptr);
    struct sa dst;
    udp_local_get(sink, &dst);
    auto stream = std::make_shared<ua::Stream>("call", rate);
    stream->Start(rtp, &dst, desc, 101);
    int callSlot = conf.Add(stream);

    std::shared_ptr<ua::WavPlayer> player;
    ua::WavPlayer::Create(wav, rate, true, &player);
    int playerSlot = conf.Add(player);
    std::shared_ptr<ua::WavWriter> rec, all;
    ua::WavWriter::Create("/dev/null", rate, &rec);
    ua::WavWriter::Create("/dev/null", rate, &all);
    int recSlot = conf.Add(rec), allSlot = conf.Add(all);
    conf.Connect(playerSlot, callSlot);
    conf.Connect(playerSlot, allSlot);
    conf.Connect(callSlot, recSlot);
    conf.Connect(callSlot, allSlot);
    conf.Connect(0, allSlot);
    conf.Connect(callSlot, 0);
    conf.Connect(0, callSlot);
    conf.AdjustRxLevel(playerSlot, 0.25f);
    conf.AdjustTxLevel(recSlot, 2.0f);
    conf.AdjustTxLevel(allSlot, 2.5f);

    // The far end: its own encoder making the packets that arrive.
    auto farCodec = ua::MakeCodec(desc.encoding);
    std::vector<std::int16_t> farPcm(160);
    std::uint8_t payload[400];
    struct rtp_header hdr{};
    hdr.pt = static_cast<std::uint8_t>(desc.pt);
    struct mbuf* mb = mbuf_alloc(512);

    const int frames = seconds * 50;
    unsigned long t = 0;
    double start = CpuSeconds();
    for (int f = 0; f < frames; ++f) {
        for (auto& s : farPcm) s = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 440 * (t++) / 8000.0));
        int len = farCodec->Encode(farPcm.data(), 160, payload);
        mbuf_rewind(mb);
        mbuf_write_mem(mb, payload, static_cast<size_t>(len));
        mb->pos = 0;
        hdr.ts += 160;
        ++hdr.seq;
        stream->OnRtp(&hdr, mb);
        conf.Tick();
    }
    double cpu = CpuSeconds() - start;
    stream->Stop();
    conf.Reset();
    conf.Tick();
    mem_deref(mb);
    mem_deref(rtp);
    mem_deref(sink);
    return {cpu * 1e6 / frames, cpu * 1e3 / seconds};
}

// Runs `seconds` of media clock with the ringback generator linked to slot 0.
Result RunTone(unsigned rate, int seconds) {
    ua::Conf conf;
    conf.SetClockRate(rate);
    conf.SetPort(0, std::make_shared<ua::NullSoundPort>());
    std::shared_ptr<ua::ToneGen> tone;
    ua::ToneGen::Create("ringback", 16000, 1, 320, 16, &tone);
    tone->Play({ua::Tone{440, 480, 2000, 4000, 0}}, true);
    conf.Connect(conf.Add(tone), 0);
    const int frames = seconds * 50;
    double start = CpuSeconds();
    for (int f = 0; f < frames; ++f) conf.Tick();
    double cpu = CpuSeconds() - start;
    return {cpu * 1e6 / frames, cpu * 1e3 / seconds};
}

// A source that notes the time of its first read.
class FirstRead : public ua::Port {
public:
    FirstRead() : Port("first read") {}
    bool GetFrame(std::int16_t* out, unsigned n) override {
        long long expected = 0;
        const long long now = std::chrono::steady_clock::now().time_since_epoch().count();
        at.compare_exchange_strong(expected, now);
        std::fill(out, out + n, 0);
        return true;
    }
    std::atomic<long long> at{0};
};

// Waits until the clock has fallen asleep more than `sleeps` times.
bool WaitForSleep(const ua::MediaClock& clock, unsigned long sleeps) {
    for (int i = 0; i < 5000 && clock.Sleeps() <= sleeps; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock.Sleeps() > sleeps;
}

// Links a source to the sleeping clock `rounds` times; the delays to the
// first read, in microseconds, sorted (empty when the clock cannot be had).
std::vector<double> WakeDelays(int rounds) {
    ua::Conf conf;
    ua::MediaClock clock;
    std::vector<double> out;
    if (clock.Open(conf, true) != ua::kSuccess || !WaitForSleep(clock, 0)) return {};
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // well inside the sleep
        auto port = std::make_shared<FirstRead>();
        const int slot = conf.Add(port);
        const unsigned long sleeps = clock.Sleeps();
        const long long linked = std::chrono::steady_clock::now().time_since_epoch().count();
        conf.Connect(slot, 0);
        while (port->at.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::duration(port->at.load() - linked))
                          .count());
        conf.Remove(slot);
        if (!WaitForSleep(clock, sleeps)) return {};
    }
    clock.Close();
    std::sort(out.begin(), out.end());
    return out;
}

struct Drift {
    double keptPct;
    int longestGap;
    unsigned depthP50, depthMax;
};

// 60 s of a far end at `rate` into a stream read by the bridge's 20 ms tick.
Drift RunDrift(double rate) {
    ua::Stream stream("call", 8000);
    struct sa peer;
    sa_set_str(&peer, "127.0.0.1", 9);
    stream.Start(nullptr, &peer, ua::CodecDesc{"PCMU/8000", "PCMU", 0, 8000, "", 128}, 101);
    const tonefar::FarClock far{rate, false};
    struct mbuf* mb = mbuf_alloc(512);
    std::vector<int> ticks;
    std::vector<unsigned> depth;
    std::vector<std::int16_t> f(160);
    constexpr int kTicks = 3000;
    int k = 0;
    for (int t = 0; t < kTicks; ++t) {
        for (; far.ArrivalMs(k) <= t * 20.0; ++k) {
            const std::string payload = tonefar::ToneFrame(k);
            mbuf_rewind(mb);
            mbuf_write_mem(mb, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
            mb->pos = 0;
            struct rtp_header hdr{};
            hdr.pt = 0;
            hdr.ssrc = 0x5eed;
            hdr.seq = static_cast<std::uint16_t>(k);
            hdr.ts = 160u * static_cast<std::uint32_t>(k);
            stream.OnRtp(&hdr, mb);
        }
        depth.push_back(stream.Depth());
        ticks.push_back(stream.GetFrame(f.data(), 160) ? tonefar::ToneFrameId(f) : -9);
    }
    mem_deref(mb);
    const tonefar::Heard heard = tonefar::Measure(ticks);
    std::sort(depth.begin(), depth.end());
    return {100.0 * static_cast<double>(heard.frames.size()) / std::min(k, kTicks), heard.longestGap,
            depth[depth.size() / 2], depth.back()};
}

}  // namespace

int main() {
    libre_init();
    std::string wav = "/tmp/sip_media_bench_tone.wav";
    {
        std::shared_ptr<ua::WavWriter> w;
        ua::WavWriter::Create(wav, 8000, &w);
        std::vector<std::int16_t> frame(160);
        unsigned long t = 0;
        for (int f = 0; f < 150; ++f) {
            for (auto& s : frame) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * (t++) / 8000.0));
            w->PutFrame(frame.data(), 160);
        }
        w->Close();
    }
    struct Config {
        const char* codec;
        unsigned rate;
    };
    const Config configs[] = {{"PCMU/8000", 8000}, {"G729/8000", 8000}, {"PCMU/8000", 16000}};
    std::printf("%-12s %6s %14s %22s\n", "codec", "clock", "us per frame", "CPU ms per s of audio");
    for (const auto& c : configs) {
        Run(c.codec, c.rate, 2, wav);  // warm-up
        Result best{1e18, 1e18};
        for (int i = 0; i < 3; ++i) {
            Result r = Run(c.codec, c.rate, 20, wav);
            if (r.usPerFrame < best.usPerFrame) best = r;
        }
        std::printf("%-12s %6u %14.1f %22.2f\n", c.codec, c.rate, best.usPerFrame, best.msPerSecond);
    }
    for (unsigned rate : {8000u, 16000u}) {
        RunTone(rate, 2);  // warm-up
        Result best{1e18, 1e18};
        for (int i = 0; i < 3; ++i) {
            Result r = RunTone(rate, 20);
            if (r.usPerFrame < best.usPerFrame) best = r;
        }
        std::printf("%-12s %6u %14.1f %22.2f\n", "ringback", rate, best.usPerFrame, best.msPerSecond);
    }
    std::remove(wav.c_str());
    const std::vector<double> wake = WakeDelays(50);
    if (wake.empty()) std::printf("wake: the null device's clock could not be opened\n");
    const bool read = !wake.empty();
    const Drift fast = RunDrift(1.01), slow = RunDrift(0.99);
    for (const auto& [name, d] : {std::pair{"+1%", fast}, std::pair{"-1%", slow}})
        std::printf("drift %s: %.2f %% of the far end's frames kept, longest run left out %d, depth p50 %u max %u\n", name,
                    d.keptPct, d.longestGap, d.depthP50, d.depthMax);
    char goals[96];
    std::snprintf(goals, sizeof goals, "(goals: kept at least 99, gap at most 1, depth at most %u)", ua::Stream::kJitterMax);
    return bench::Summary("sip_media")
        .Add("wake_to_first_read_p50_us", read ? bench::Figure(wake[wake.size() / 2]) : bench::Figure(), 0)
        .Add("wake_to_first_read_max_us", read ? bench::Figure(wake.back()) : bench::Figure(), 0)
        .Note("(goal: at most 20000)")
        .Add("drift_fast_kept_pct", fast.keptPct)
        .Add("drift_fast_longest_gap", fast.longestGap, 0)
        .Add("drift_fast_depth_p50", fast.depthP50, 0)
        .Add("drift_fast_depth_max", fast.depthMax, 0)
        .Add("drift_slow_kept_pct", slow.keptPct)
        .Add("drift_slow_longest_gap", slow.longestGap, 0)
        .Add("drift_slow_depth_p50", slow.depthP50, 0)
        .Add("drift_slow_depth_max", slow.depthMax, 0)
        .Note(goals)
        .Print();
}
