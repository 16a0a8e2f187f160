// The ringback and ring tones: generators of their own rate and frame whose
// sound reaches the bridge at either clock rate with its cadence and pitch,
// and the start of the library when a generator, its tone or its bridge port
// cannot be made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sip_library/pjsip_vr.h"
#include "sip_library/pjsua_vr_detail.h"
#include "sip_library/ua/conf.h"
#include "sip_library/ua/media_dev.h"
#include "sip_library/ua/ports.h"
#include "sip_library/ua/status.h"
#include "sip_library/ua/ua.h"
#include "tests/sip_library/audio_check.h"
#include "tests/sip_library/peers.h"

using namespace pjsip_vr;

namespace {

// Keeps every frame it is sent (silence for a frame without sources).
class Sink : public ua::Port {
public:
    explicit Sink(ua::PortFormat f = {}) : Port("sink", f) {}
    void PutFrame(const std::int16_t* in, unsigned n) override {
        frames.push_back(n);
        if (in)
            got.insert(got.end(), in, in + n);
        else
            got.insert(got.end(), n, 0);
    }
    std::vector<std::int16_t> got;
    std::vector<unsigned> frames;  // the size of each frame received
};

std::vector<std::int16_t> Slice(const std::vector<std::int16_t>& s, unsigned rate, unsigned fromMs, unsigned toMs) {
    return {s.begin() + fromMs * rate / 1000, s.begin() + toMs * rate / 1000};
}

// Peak of each 20 ms frame.
std::vector<int> FramePeaks(const std::vector<std::int16_t>& s, unsigned rate) {
    std::vector<int> peaks;
    for (size_t at = 0; at + rate / 50 <= s.size(); at += rate / 50)
        peaks.push_back(audio::Peak({s.begin() + at, s.begin() + at + rate / 50}));
    return peaks;
}

TEST(Tones, SixteenKilohertzGeneratorsKeepTheirCadenceAtEitherClockRate) {
    struct Case {
        unsigned clockRate;
        const char* tone;
        unsigned onMs, offMs;
    };
    const Case cases[] = {{8000, "ringback", 2000, 4000},
                          {8000, "ring", 1000, 3000},
                          {16000, "ringback", 2000, 4000},
                          {16000, "ring", 1000, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tone) + " at " + std::to_string(c.clockRate));
        ua::Bridge().Reset();
        ua::Bridge().SetClockRate(c.clockRate);
        ua::Bridge().SetPort(0, std::make_shared<ua::NullSoundPort>());
        detail::ResetForTests(true);
        const int slot = std::string(c.tone) == "ring" ? detail::RingSlot() : detail::RingbackSlot();
        ASSERT_GT(slot, 0);
        auto port = ua::Bridge().GetPort(slot);
        ASSERT_TRUE(port);
        EXPECT_EQ(port->Name(), c.tone);
        EXPECT_EQ(port->Format().rate, 16000u);
        EXPECT_EQ(port->Format().channels, 1u);
        EXPECT_EQ(port->Format().samplesPerFrame, 320u);

        auto sink = std::make_shared<Sink>();
        ASSERT_EQ(ua::Bridge().Connect(slot, ua::Bridge().Add(sink)), ua::kSuccess);
        const unsigned cycleMs = c.onMs + c.offMs;
        for (unsigned ms = 0; ms < cycleMs + c.onMs; ms += 20) ua::Bridge().Tick();
        ASSERT_EQ(sink->got.size(), (cycleMs + c.onMs) * c.clockRate / 1000);

        // On from the start, off after onMs (the conversion may carry a few
        // samples into the next frame), on again after the whole cycle.
        const std::vector<int> peaks = FramePeaks(sink->got, c.clockRate);
        size_t firstOff = 0;
        while (firstOff < peaks.size() && peaks[firstOff] > 1000) ++firstOff;
        size_t nextOn = firstOff;
        while (nextOn < peaks.size() && peaks[nextOn] <= 1000) ++nextOn;
        EXPECT_GE(firstOff, c.onMs / 20);
        EXPECT_LE(firstOff, c.onMs / 20 + 1);
        EXPECT_EQ(nextOn, cycleMs / 20);
        EXPECT_EQ(audio::Peak(Slice(sink->got, c.clockRate, c.onMs + 20, cycleMs)), 0);

        // Both frequencies, at the generator's level whatever the clock.
        for (const auto& on : {Slice(sink->got, c.clockRate, 100, c.onMs - 100),
                               Slice(sink->got, c.clockRate, cycleMs + 100, cycleMs + c.onMs - 100)}) {
            EXPECT_NEAR(audio::ToneLevel(on, c.clockRate, 440), 6144.0 / 32768, 0.01);
            EXPECT_NEAR(audio::ToneLevel(on, c.clockRate, 480), 6144.0 / 32768, 0.01);
            EXPECT_LT(audio::ToneLevel(on, c.clockRate, 1000), 0.002);
        }
    }
    detail::ResetForTests();
    ua::Bridge().Reset();
}

TEST(Tones, BridgeConvertsAPortOfAnotherRateAndRefusesAFrameThatIsNot20Ms) {
    struct Case {
        unsigned portRate, clockRate, sinkRate;
        double freq2;    // a second tone the conversion must take out, 0: none
        double strayAt;  // where an alias or an image would show
    };
    const Case cases[] = {
        {16000, 8000, 8000, 5000, 3000},     // 5 kHz would fold to 3 kHz going down
        {16000, 8000, 16000, 5000, 5000},    // down and up again: 5 kHz stays out
        {8000, 16000, 16000, 0, 7500},       // going up: the image of 500 Hz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.portRate) + " into " + std::to_string(c.clockRate) + " out at " +
                     std::to_string(c.sinkRate));
        ua::Conf conf;
        conf.SetClockRate(c.clockRate);
        std::shared_ptr<ua::ToneGen> gen;
        ASSERT_EQ(ua::ToneGen::Create("500", c.portRate, 1, c.portRate / 50, 16, &gen), ua::kSuccess);
        ASSERT_EQ(gen->Play({ua::Tone{500, c.freq2, 1000, 0, 6000}}, true), ua::kSuccess);
        auto sink = std::make_shared<Sink>(c.sinkRate == c.clockRate ? ua::PortFormat{}
                                                                      : ua::PortFormat{c.sinkRate, 1, c.sinkRate / 50});
        int src = -1, dst = -1;
        ASSERT_EQ(conf.AddPort(gen, &src), ua::kSuccess);
        ASSERT_EQ(conf.AddPort(sink, &dst), ua::kSuccess);
        ASSERT_EQ(conf.Connect(src, dst), ua::kSuccess);
        for (int i = 0; i < 100; ++i) conf.Tick();  // two seconds
        ASSERT_EQ(sink->got.size(), 2 * c.sinkRate);
        for (unsigned n : sink->frames) ASSERT_EQ(n, c.sinkRate / 50);
        const auto s = Slice(sink->got, c.sinkRate, 100, 600);
        EXPECT_NEAR(audio::DominantFrequency(s, c.sinkRate, 50, c.sinkRate / 2 - 50), 500, 1);
        EXPECT_NEAR(audio::ToneLevel(s, c.sinkRate, 500), 6000.0 / 32768, 0.005);
        EXPECT_LT(audio::ToneLevel(s, c.sinkRate, c.strayAt), 0.0005);
    }

    // A port's frame is 20 ms of one channel, or the bridge refuses it.
    struct Refused {
        ua::PortFormat format;
        ua::Status status;
    };
    const Refused refused[] = {{{16000, 1, 160}, ua::kEFrameSize},
                               {{16000, 1, 0}, ua::kEFrameSize},
                               {{8000, 1, 320}, ua::kEFrameSize},
                               {{16000, 2, 320}, ua::kENotSup}};
    ua::Conf conf;
    for (const Refused& r : refused) {
        int slot = 7;
        EXPECT_EQ(conf.AddPort(std::make_shared<Sink>(r.format), &slot), r.status) << r.format.samplesPerFrame;
        EXPECT_EQ(slot, -1);
    }
    EXPECT_EQ(conf.PortCount(), 0);
}

// ---- the start with a generator that cannot be made ---------------------------------------------

bool IsType(const SipEventRecord& r, int type) { return r.Type == type; }

TEST(TonesAtStart, AGeneratorTheStartCannotMakeEndsItWithItsTitleAndALaterStartSucceeds) {
    setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
    struct Case {
        const char* tone;                    // the generator that fails
        void (*spoil)(detail::ToneParams&);  // how
        const char* title;
        ua::Status status;
    };
    const Case cases[] = {
        {"ringback", [](detail::ToneParams& s) { s.channels = 2; }, "Error in pjsua_init() create ringback tone",
         ua::kENotSup},
        {"ringback", [](detail::ToneParams& s) { s.samplesPerFrame = 160; },
         "Error in pjsua_init() create ringback port", ua::kEFrameSize},
        {"ring", [](detail::ToneParams& s) { s.tone.freq2 = 9000; }, "Error in pjsua_init() create ring tone",
         ua::kEInval},
        {"ring", [](detail::ToneParams& s) { s.samplesPerFrame = 321; }, "Error in pjsua_init() create ring port",
         ua::kEFrameSize},
    };
    sipt::EventWindow win;
    for (const Case& c : cases) {
        for (std::int32_t rate16k : {0, -1}) {
            SCOPED_TRACE(std::string(c.title) + (rate16k ? " at 16 kHz" : " at 8 kHz"));
            detail::SetToneHookForTests([&c](const std::string& name, detail::ToneParams& params) {
                if (name == c.tone) c.spoil(params);
            });
            size_t mark = win.events.size();
            EXPECT_EQ(PjsipInit(win.hwnd(), sipt::FreePort(), 0, 0, rate16k), c.status);
            // Everything the start posted is in by the time it returned.
            win.Wait([] { return false; }, 0);
            ASSERT_EQ(win.events.size(), mark + 1);
            const SipEventRecord& e = win.events[mark];
            EXPECT_EQ(e.Type, SipEventError);
            EXPECT_EQ(e.AccId, -1);
            EXPECT_EQ(e.CallId, c.status);
            EXPECT_EQ(e.Code, 0);
            EXPECT_EQ(sipt::EventWindow::Text(e), std::string(c.title) + " > " + ua::StatusText(c.status));
            EXPECT_EQ(detail::RingSlot(), -1);  // the start went no further

            // Shut down, the caller starts again and the library runs.
            detail::SetToneHookForTests({});
            EXPECT_EQ(PjsipShutdown(), 0);
            mark = win.events.size();
            ASSERT_EQ(sipt::InitOnAFreePort([&](int p) { return PjsipInit(win.hwnd(), p, 0, 0, rate16k); }, PjsipShutdown), 0);
            ASSERT_GE(win.WaitEvent([](auto& r) { return IsType(r, SipEventInitialized); }, 5000, mark), 0);
            for (int slot : {detail::RingbackSlot(), detail::RingSlot()}) {
                ASSERT_GT(slot, 0);
                auto port = ua::Bridge().GetPort(slot);
                ASSERT_TRUE(port);
                EXPECT_EQ(port->Format().rate, 16000u);
            }
            EXPECT_EQ(ua::Bridge().ClockRate(), rate16k ? 16000u : 8000u);
            EXPECT_EQ(PjsipShutdown(), 0);
        }
    }
}

}  // namespace
