// Audio through real calls: a WAV played into a call reaches baresip, the
// far end's tone reaches the call recorder, and G.729 between two instances
// of the library carries a tone.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sip_library/ua/ports.h"
#include "tests/sip_library/audio_check.h"
#include "tests/sip_library/peers.h"

using namespace sipt;
using pjsip_vr::SipEventRecord;

namespace {

// Runs a program to its end and returns its exit code, or -1 when it did not start or was ended by
// a signal. The wait comes before Stop, so the program finishes by itself and its status is
// collected here. Exit codes run from 0 to 255, so -1 cannot be mistaken for one.
int RunQuiet(const std::vector<std::string>& argv) {
    Process p;
    if (!p.Start(argv)) return -1;
    int status = 0;
    waitpid(p.pid(), &status, 0);
    p.Stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compares the whole text, so the name must be spelled as the library sends it, "DISCONNCTD"
// included.
bool IsState(const SipEventRecord& r, const char* s) {
    return r.Type == pjsip_vr::SipEventCallState && EventWindow::Text(r) == s;
}

// Each test gets its own proxy, event window and folder. TearDown stops the library before these
// members are destroyed, so it does not outlive the window it posts to.
class SipMedia : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1); }
    TempDir dir;
    Kamailio kam;
    EventWindow win;
    Api& api = Lib();

    // A failed ASSERT here skips the test body, but TearDown still runs, so Shutdown is also
    // called after an Init that failed.
    void SetUp() override {
        ASSERT_EQ(api.found, 27);
        ASSERT_TRUE(kam.Start({{"alice", "a-pw"}, {"bob", "b-pw"}, {"carol", "c-pw"}})) << kam.Failure();
        ASSERT_EQ(InitOnAFreePort([&](int p) { return api.Init(win.hwnd(), p, 0, -1, 0); }, api.Shutdown), 0);
    }
    void TearDown() override { api.Shutdown(); }

    // Registers alice and returns her account id, which stays -1 if the library never set it.
    // ASSERT macros need a void function, hence EXPECT here and the check of the index before it
    // is used.
    int Register() {
        int acc = -1;
        EXPECT_EQ(api.Register(kam.server().c_str(), "alice", "a-pw", &acc), 0);
        int i = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventRegState; });
        EXPECT_GE(i, 0);
        if (i >= 0) {
            EXPECT_EQ(win.events[i].Code, 200);
        }
        return acc;
    }
    void RoundTrip(unsigned clockRate);
    // A sine WAV made with sox.
    std::string SoxTone(const std::string& name, int freq, double seconds) {
        // The path is returned even when sox fails; the failure is recorded against the test.
        // RoundTrip later compares this same path with the text of the play-end event.
        std::string path = dir.file(name);
        EXPECT_EQ(RunQuiet({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", path, "synth",
                            std::to_string(seconds), "sine", std::to_string(freq), "vol", "0.5"}),
                  0);
        return path;
    }
};

TEST_F(SipMedia, PlayedFileReachesBaresipAndItsToneReachesTheRecorder) {
    RoundTrip(8000);
}

TEST_F(SipMedia, SixteenKilohertzClockRecordsAtItsRate) {
    // SetUp has already started the library with the 8 kHz clock, so it must be stopped before it
    // is started again. The last argument, -1 instead of 0, selects 16 kHz.
    api.Shutdown();
    ASSERT_EQ(InitOnAFreePort([&](int p) { return api.Init(win.hwnd(), p, 0, -1, -1); }, api.Shutdown), 0);
    RoundTrip(16000);
}

// With a sound card asked for: no card that opens leaves the library on
// its null device (reported once), a card that opens is used; either way
// calls, playback into the call and recording work.
TEST_F(SipMedia, ASoundCardAskedForIsUsedWhenItOpensAndTheNullDeviceOtherwise) {
    struct Row {
        const char* name;
        const char* alsaConfig;  // the whole ALSA configuration
        int noDeviceEvents;
    } rows[] = {
        {"no card", "", 1},
        {"a card that never blocks", "pcm.!default { type null }\n", 0},
    };
    // The value is copied because setenv below may invalidate the pointer getenv returned. After
    // that the pointer only tells "was set" from "was not set", which an empty copy could not.
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    const std::string saved = old ? old : "";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        api.Shutdown();
        // The row's index in the array names the file: the second row writes alsa-1.conf.
        const std::string conf = dir.file(std::string("alsa-") + std::to_string(&row - rows) + ".conf");
        {
            std::FILE* f = std::fopen(conf.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(row.alsaConfig, f);
            // Closing flushes the text, so the configuration is complete on disk before Init runs.
            std::fclose(f);
        }
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        // Events from here on belong to this row's start; without the mark the second row would
        // also count the first row's error.
        const size_t from = win.events.size();
        ASSERT_EQ(InitOnAFreePort([&](int p) { return api.Init(win.hwnd(), p, -1, -1, 0); }, api.Shutdown), 0);
        ASSERT_GE(win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventInitialized; }, 5000, from), 0);
        int noDevice = 0;
        for (size_t i = from; i < win.events.size(); ++i) {
            const auto& r = win.events[i];
            if (r.Type == pjsip_vr::SipEventError &&
                EventWindow::Text(r) == "Error in check sound device > No usable sound device")
                ++noDevice;
        }
        EXPECT_EQ(noDevice, row.noDeviceEvents);
        RoundTrip(8000);
    }
    if (old)
        setenv("ALSA_CONFIG_PATH", saved.c_str(), 1);
    else
        unsetenv("ALSA_CONFIG_PATH");
}

// Calls bob, who sends 440 Hz, and plays a 1000 Hz file to him. The two pitches tell the
// directions apart: our recording must hold 440 Hz, his must hold 1000 Hz.
void SipMedia::RoundTrip(unsigned clockRate) {
    std::string farRec = dir.file("bob");
    std::filesystem::create_directories(farRec);
    Baresip bob;
    BaresipOptions o;
    o.user = "bob";
    o.password = "b-pw";
    o.kamailioPort = kam.port();
    o.source = "ausine,440";
    o.recordDir = farRec;
    ASSERT_TRUE(bob.Start(o)) << bob.Failure();
    int acc = Register();
    std::string tone = SoxTone("tone1k.wav", 1000, 1.5);
    std::string rec = dir.file("call.wav");

    // Taken before the call, so the waits below cannot match media or play-end events of an
    // earlier round trip.
    size_t from = win.events.size();
    ASSERT_EQ(api.MakeCall(acc, ("sip:bob@" + kam.server()).c_str()), 0);
    int media = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventMediaState; }, 8000, from);
    ASSERT_GE(media, 0);
    int call = win.events[media].CallId;
    ASSERT_EQ(api.StartRecord(rec.c_str()), 0);
    // Read before StartPlay so the interval covers the whole file; the check allows 200 ms less
    // than its 1.5 s.
    const auto played = std::chrono::steady_clock::now();
    ASSERT_EQ(api.StartPlay(tone.c_str()), 0);
    int end = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventPlayEnd; }, 6000, from);
    ASSERT_GE(end, 0);
    // The media clock keeps real time: the 1.5 s file takes its length
    // (a sound device that never blocks must not speed the clock up).
    EXPECT_GE(std::chrono::steady_clock::now() - played, std::chrono::milliseconds(1300));
    EXPECT_EQ(EventWindow::Text(win.events[end]), tone);
    // The recorder is stopped before its file is read back below.
    ASSERT_EQ(api.StopRecord(), 0);
    ASSERT_EQ(api.HangUp(acc, call, 0), 0);
    ASSERT_GE(bob.proc().WaitLine("session closed", 5000), 0);
    bob.Stop();  // the far end's files are complete once it ended

    // Our recording: a valid WAV that sox reads, holding 440 Hz.
    EXPECT_EQ(RunQuiet({"sox", "--i", rec}), 0);
    ua::WavData ours;
    ASSERT_EQ(ua::ReadWav(rec, &ours), ua::kSuccess);
    EXPECT_EQ(ours.rate, clockRate);
    // More samples than the rate means over one second of audio: above 8000 at 8 kHz, above 16000
    // at 16 kHz.
    ASSERT_GT(ours.samples.size(), clockRate);
    EXPECT_NEAR(audio::DominantFrequency(ours.samples, clockRate, 200, 3000), 440, 5);

    // Baresip's recording of what it received holds the 1 kHz file.
    std::string dec;
    for (auto& e : std::filesystem::directory_iterator(farRec))
        if (e.path().string().find("dec") != std::string::npos) dec = e.path().string();
    ASSERT_FALSE(dec.empty()) << bob.proc().Output();
    ua::WavData theirs;
    ASSERT_EQ(ua::ReadWav(dec, &theirs), ua::kSuccess) << dec;
    // At least half a second must have arrived, for example more than 4000 samples at 8000 Hz.
    ASSERT_GT(theirs.samples.size(), theirs.rate / 2);
    EXPECT_NEAR(audio::DominantFrequency(theirs.samples, theirs.rate, 200, 3000), 1000, 5);
}

TEST_F(SipMedia, G729CallBetweenTwoInstancesCarriesATone) {
    std::string tone = SoxTone("tone600.wav", 600, 1.5);
    Process peer;
    const char* bin = std::getenv("VOSTREL_BIN_DIR");
    // Goes two levels up from the library file and into tests: /b/lib/x.so gives
    // /b/tests/sip_peer.
    std::string peerExe = std::filesystem::path(LibPath()).parent_path().parent_path() / "tests" / "sip_peer";
    (void)bin;
    ASSERT_TRUE(peer.Start({peerExe, kam.server(), "carol", "c-pw", tone}));
    // Carol must be registered before the call, or the proxy has no contact to send it to.
    ASSERT_GE(peer.WaitLine("reg 200", 8000), 0) << peer.Output();
    int acc = Register();
    std::string rec = dir.file("g729.wav");
    size_t from = win.events.size();
    ASSERT_EQ(api.MakeCall(acc, ("sip:carol@" + kam.server()).c_str()), 0);
    int media = win.WaitEvent([](auto& r) { return r.Type == pjsip_vr::SipEventMediaState; }, 8000, from);
    ASSERT_GE(media, 0) << peer.Output();
    ASSERT_EQ(api.StartRecord(rec.c_str()), 0);
    // The peer hangs up when its file has played.
    int disc = win.WaitEvent([](auto& r) { return IsState(r, "DISCONNCTD"); }, 8000, from);
    ASSERT_GE(disc, 0) << peer.Output();
    ASSERT_EQ(api.StopRecord(), 0);
    EXPECT_GE(peer.WaitLine("audio G729/8000", 100), 0) << peer.Output();
    // The codec is checked on both sides: the peer's in its output, ours in the log events
    // collected by the window.
    bool ourG729 = false;
    for (auto& r : win.events)
        if (r.Type == pjsip_vr::SipEventLog && EventWindow::Text(r).find("audio G729/8000") != std::string::npos)
            ourG729 = true;
    EXPECT_TRUE(ourG729);
    peer.Send("quit\n");
    ua::WavData d;
    ASSERT_EQ(ua::ReadWav(rec, &d), ua::kSuccess);
    ASSERT_GT(d.samples.size(), 4000u);
    // G.729 is lossy and does not keep the waveform, so the pitch may be off by 20 Hz here,
    // against 5 Hz in the round trip. The level check after it rules out a recording where 600 Hz
    // is merely the strongest part of near silence.
    EXPECT_NEAR(audio::DominantFrequency(d.samples, 8000, 200, 3000), 600, 20);
    EXPECT_GT(audio::ToneLevel(d.samples, 8000, 600), 0.05);
}

}  // namespace
