// The library's own threads, the SIP worker and the media clock, each run
// with an alternate signal stack of their own, so that a stack overflow on
// one of them still reaches the service's crash filter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "sip_library/ua/conf.h"
#include "sip_library/ua/media_dev.h"
#include "sip_library/ua/ua.h"

namespace {

// What the first call on a library thread found about that thread.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool seen = false;
    bool ownStack = false;
    std::thread::id thread;

    void Record() {
        stack_t ss{};
        const bool has = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
        std::lock_guard<std::mutex> lock(mu);
        if (seen) return;
        seen = true;
        ownStack = has;
        thread = std::this_thread::get_id();
        cv.notify_all();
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
}

}  // namespace
