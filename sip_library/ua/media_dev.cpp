#include "sip_library/ua/media_dev.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/signal_stack.h"
#include "sip_library/ua/alsa_dev.h"
#include "sip_library/ua/log.h"

namespace ua {

bool NullSoundPort::GetFrame(std::int16_t* out, unsigned samples) {
    std::fill(out, out + samples, 0);
    return true;
}

MediaClock::~MediaClock() { Close(); }

Status MediaClock::Open(Conf& conf, bool nullDevice) {
    Close();
    if (nullDevice) {
        sound_ = std::make_shared<NullSoundPort>();
        hasDevice_ = false;
    } else {
        auto alsa = AlsaSoundPort::Open(conf.ClockRate());
        if (!alsa) return kENoSoundDev;
        sound_ = alsa;
        hasDevice_ = true;
    }
    running_ = true;
    conf_ = &conf;
    conf.SetWorkHandler([this] { Wake(); });
    conf.SetPort(0, sound_);
    thread_ = std::thread(&MediaClock::Run, this, &conf);
    return kSuccess;
}

void MediaClock::Wake() {
    std::lock_guard<std::mutex> lock(wakeMu_);
    wake_ = true;
    wakeCv_.notify_one();
}

bool MediaClock::SleepUntilWork() {
    std::unique_lock<std::mutex> lock(wakeMu_);
    ++sleeps_;
    wakeCv_.wait(lock, [this] { return wake_ || !running_; });
    return running_;
}

void MediaClock::Close() {
    running_ = false;
    if (conf_) conf_->SetWorkHandler({});
    conf_ = nullptr;
    Wake();
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // closed from a handler the clock itself runs: it ends after the handler
        return;
    }
    if (thread_.joinable()) thread_.join();
    sound_.reset();
}

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kFrameNs = 20 * 1000000;

// The system's monotonic clock; a sleep is one system call, however often a
// signal cuts it short.
class MonotonicTime : public TimeSource {
public:
    std::int64_t NowNs() override {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::int64_t>(t.tv_sec) * kNsPerS + t.tv_nsec;
    }
    void SleepUntilNs(std::int64_t at) override {
        timespec t{static_cast<time_t>(at / kNsPerS), static_cast<long>(at % kNsPerS)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
    }
};

// The clock thread's share of the processor: the least nice value the
// system lets it take (the most it asks for is -20, what the media threads
// of a desktop's sound server take; at least it gives up the idle priority
// of the process), so that other work on a busy machine cannot make its
// frames late.
void TakeMediaPriority() {
    const auto self = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno != 0) return;
    for (int want : {-20, -10, 0})
        if (want < nice && setpriority(PRIO_PROCESS, self, want) == 0) return;
    if (nice > 0)
        Log(2, "media_clock", "Media clock: runs at the process's priority (nice %d): %s", nice, std::strerror(errno));
}

}  // namespace

MediaClock::MediaClock() : time_(std::make_shared<MonotonicTime>()) {}

std::int64_t MediaClock::WaitForFrame(std::int64_t next) {
    auto* alsa = dynamic_cast<AlsaSoundPort*>(sound_.get());
    if (!alsa) {
        time_->SleepUntilNs(next);
        return time_->NowNs();
    }
    // The card's capture blocks until a frame is there, held to the system
    // clock: a card whose capture never blocks (ALSA's null device) may run
    // no more than this far ahead of it.
    constexpr std::int64_t kCardLeadNs = 60 * 1000000;
    alsa->WaitFrame();
    const std::int64_t now = time_->NowNs();
    if (now >= next - kCardLeadNs) return now;
    time_->SleepUntilNs(next - kCardLeadNs);
    return time_->NowNs();
}

void MediaClock::Run(Conf* conf) {
    plat::UseSignalStackOnThisThread();  // a fault here reaches the service's crash filter
    pthread_setname_np(pthread_self(), "sip-media");
    TakeMediaPriority();
    auto* alsa = dynamic_cast<AlsaSoundPort*>(sound_.get());
    // The frames' times are absolute, so that the time a tick takes, or a
    // tick that runs late, does not add up into drift; the clock is read
    // once per tick.
    std::int64_t next = time_->NowNs();
    bool work = true;  // the first tick runs at once and tells whether there is work
    for (bool first = true; running_; first = false) {
        if (!work) {
            if (alsa) alsa->Stop();
            if (!SleepUntilWork()) break;
            if (alsa) alsa->Start();
            next = time_->NowNs();  // what woke the clock gets its frame at once
        } else if (!first) {
            next += kFrameNs;
            const std::int64_t behind = (WaitForFrame(next) - next) / kFrameNs;
            if (behind > static_cast<std::int64_t>(kCatchUpFrames)) {
                // Too far behind to catch up at once: the oldest frames go
                // whole, the last few run back to back.
                const std::int64_t drop = behind - kCatchUpFrames;
                Log(3, "media_clock", "Media clock: %lld ms late, %lld frames dropped whole",
                    static_cast<long long>(behind * 20), static_cast<long long>(drop));
                next += drop * kFrameNs;
                conf->LoseFrames(static_cast<unsigned long>(drop));
                dropped_ += static_cast<unsigned long>(drop);
            }
        }
        {
            // A change from here on wakes the clock again, should this tick
            // find no work.
            std::lock_guard<std::mutex> lock(wakeMu_);
            wake_ = false;
        }
        if (beforeTick_) beforeTick_(first);
        work = conf->Tick();
        ++ticks_;
    }
}

}  // namespace ua
