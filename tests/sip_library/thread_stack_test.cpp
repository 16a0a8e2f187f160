// The library's own threads, the SIP worker and the media clock, each run
// with an alternate signal stack of their own, so that a stack overflow on
// one of them still reaches the service's crash filter, and under a name of
// their own, so that top, perf and gdb tell them apart. The media clock
// sleeps while its bridge has no work.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "sip_library/ua/conf.h"
#include "sip_library/ua/media_dev.h"
#include "sip_library/ua/ports.h"
#include "sip_library/ua/ua.h"

namespace {

// What the first call on a library thread found about that thread.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false;
    bool ownStack = false;
    std::thread::id thread;
    std::string name;
    int calls = 0;

    void Record() {
        stack_t ss{};
        const bool has = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
        char n[32] = {};
        pthread_getname_np(pthread_self(), n, sizeof n);
        std::lock_guard<std::mutex> lock(mu);
        ++calls;
        cv.notify_all();
        if (seen) return;
        seen = true;
        ownStack = has;
        thread = std::this_thread::get_id();
        name = n;
    }
    bool WaitCalls(int n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls >= n; });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen; });
    }
};

class Probe : public ua::Port {
public:
    explicit Probe(Seen& seen) : Port("probe"), seen_(seen) {}
    bool GetFrame(std::int16_t* out, unsigned n) override {
        seen_.Record();
        std::fill(out, out + n, 0);
        return true;
    }

private:
    Seen& seen_;
};

// A port that works every frame, linked or not, as a call's stream does.
class Unlinked : public ua::Port {
public:
    explicit Unlinked(Seen& seen) : Port("unlinked"), seen_(seen) {}
    void PutFrame(const std::int16_t*, unsigned) override { seen_.Record(); }
    bool RunsUnlinked() const override { return true; }

private:
    Seen& seen_;
};

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(LibraryThreads, TheMediaClockRunsOnItsOwnSignalStack) {
    ua::Conf conf;
    ua::MediaClock clock;
    ASSERT_EQ(clock.Open(conf, true), ua::kSuccess);
    Seen seen;
    const int probe = conf.Add(std::make_shared<Probe>(seen));
    ASSERT_EQ(conf.Connect(probe, 0), ua::kSuccess);  // read at every tick
    const bool ticked = seen.Wait();
    clock.Close();
    ASSERT_TRUE(ticked) << "the clock never read the port";
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.ownStack);
    EXPECT_EQ(seen.name, "sip-media");
}

// The clock on the null sound device, and on a sound card: ALSA's default
// device made its null plugin, whose capture is stopped while the clock
// sleeps and started again when it wakes.
class MediaClockIdle : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) return;
        std::FILE* f = std::fopen(config_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("pcm.!default { type null }\nctl.!default { type hw card 0 }\n", f);
        std::fclose(f);
        ASSERT_EQ(setenv("ALSA_CONFIG_PATH", config_.c_str(), 1), 0);
    }
    void TearDown() override {
        if (GetParam()) return;
        unsetenv("ALSA_CONFIG_PATH");
        std::remove(config_.c_str());
    }
    const std::string config_ = ::testing::TempDir() + "media_clock_alsa_null.conf";
};

INSTANTIATE_TEST_SUITE_P(Devices, MediaClockIdle, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "NullDevice" : "AlsaNullPcm"; });

// With only the sound device, or a port linked nowhere (a tone at rest), the
// clock sleeps; a link, or a port that runs unlinked, wakes it and keeps it
// ticking until it is gone.
TEST_P(MediaClockIdle, TheClockSleepsWhileTheBridgeHasNoWork) {
    ua::Conf conf;
    ua::MediaClock clock;
    ASSERT_EQ(clock.Open(conf, GetParam()), ua::kSuccess);
    EXPECT_EQ(clock.HasDevice(), !GetParam());
    ASSERT_TRUE(WaitFor([&] { return clock.Sleeps() >= 1; })) << "the clock never slept";
    Seen read;
    const int probe = conf.Add(std::make_shared<Probe>(read));
    ASSERT_TRUE(WaitFor([&] { return clock.Sleeps() >= 2; }));
    const unsigned long asleep = clock.Ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(clock.Ticks(), asleep) << "the clock ticked with nothing to do";
    EXPECT_EQ(read.Calls(), 0);

    // A link: the clock wakes and ticks on.
    ASSERT_EQ(conf.Connect(probe, 0), ua::kSuccess);
    EXPECT_TRUE(read.WaitCalls(5)) << "the clock did not run for a link";
    ASSERT_EQ(conf.Disconnect(probe, 0), ua::kSuccess);
    const unsigned long sleeps = clock.Sleeps();
    ASSERT_TRUE(WaitFor([&] { return clock.Sleeps() > sleeps; })) << "the clock ran on after the link went";

    // A port that runs unlinked: ticks until it is removed.
    Seen written;
    const int stream = conf.Add(std::make_shared<Unlinked>(written));
    EXPECT_TRUE(written.WaitCalls(5)) << "the clock did not run for a port that runs unlinked";
    ASSERT_EQ(conf.Remove(stream), ua::kSuccess);
    const unsigned long again = clock.Sleeps();
    EXPECT_TRUE(WaitFor([&] { return clock.Sleeps() > again; })) << "the clock ran on after the port went";

    // A recorder is such a port: linked to nothing, it records silence.
    const std::string path = ::testing::TempDir() + "idle_clock_recorder.wav";
    std::shared_ptr<ua::WavWriter> recorder;
    ASSERT_EQ(ua::WavWriter::Create(path, conf.ClockRate(), &recorder), ua::kSuccess);
    const int slot = conf.Add(recorder);
    EXPECT_TRUE(WaitFor([&] { return recorder->SamplesWritten() >= 5 * conf.SamplesPerFrame(); }))
        << "the clock slept under a recorder";
    conf.Remove(slot);
    clock.Close();
    recorder->Close();
    std::remove(path.c_str());
}

TEST(LibraryThreads, TheSipWorkerRunsOnItsOwnSignalStack) {
    ASSERT_EQ(ua::Create(), ua::kSuccess);
    ua::LogConfig log;
    log.writer = [](int, const char*, int) {};
    ASSERT_EQ(ua::Init(ua::Config{}, log, ua::MediaConfig{}), ua::kSuccess);
    ua::SetNullSoundDevice();
    ::setenv("PJSIP_VR_LOCAL_ADDR", "127.0.0.1", 1);
    int transport = -1;
    const ua::Status created = ua::TransportCreateUdp(0, &transport);
    ::unsetenv("PJSIP_VR_LOCAL_ADDR");
    ASSERT_EQ(created, ua::kSuccess);
    Seen seen;
    ua::Module probe;
    probe.name = "probe";
    probe.onRxRequest = [&](const ua::WireMsg&) {
        seen.Record();
        return false;
    };
    ASSERT_EQ(ua::RegisterModule(probe), ua::kSuccess);
    ASSERT_EQ(ua::Start(), ua::kSuccess);

    // One request from outside, which the worker receives.
    const int port = ua::TransportPort();
    const std::string options = "OPTIONS sip:probe@127.0.0.1:" + std::to_string(port) +
                                " SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-probe\r\n"
                                "From: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:probe@127.0.0.1>\r\n"
                                "Call-ID: probe-1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);

    const bool received = seen.Wait();
    ua::Destroy();
    ASSERT_TRUE(received) << "the worker never saw the request";
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.ownStack);
    EXPECT_EQ(seen.name, "sip-worker");
}

}  // namespace
