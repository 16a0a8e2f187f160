#include "sip_library/ua/media_dev.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/signal_stack.h"
#include "sip_library/ua/alsa_dev.h"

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

constexpr long kNsPerS = 1000000000L;

timespec Plus(timespec t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= kNsPerS) {
        t.tv_nsec -= kNsPerS;
        ++t.tv_sec;
    }
    while (t.tv_nsec < 0) {
        t.tv_nsec += kNsPerS;
        --t.tv_sec;
    }
    return t;
}

long long NsBetween(const timespec& from, const timespec& to) {
    return static_cast<long long>(to.tv_sec - from.tv_sec) * kNsPerS + (to.tv_nsec - from.tv_nsec);
}

timespec Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Sleeps until `at` on the monotonic clock: one system call, however often
// a signal cuts it short.
void SleepUntil(const timespec& at) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Waits for the frame due at `next`: the card's capture, held to the system
// clock, or the system clock alone. After a stall the next frame is due from
// now on, with no burst to catch up.
void WaitForFrame(AlsaSoundPort* alsa, timespec& next) {
    constexpr long long kStallNs = 200 * 1000000LL;
    // How far a card may run ahead of the system clock: a card whose
    // capture never blocks (ALSA's null device) is held to real time
    // instead of spinning.
    constexpr long kCardLeadNs = 60 * 1000000L;
    timespec now;
    if (alsa) {
        // The card's capture blocks until a frame is there.
        alsa->WaitFrame();
        const timespec earliest = Plus(next, -kCardLeadNs);
        now = Now();
        if (NsBetween(now, earliest) > 0) {
            SleepUntil(earliest);
            now = Now();
        }
    } else {
        SleepUntil(next);
        now = Now();
    }
    if (NsBetween(next, now) > kStallNs) next = now;
}

}  // namespace

void MediaClock::Run(Conf* conf) {
    plat::UseSignalStackOnThisThread();  // a fault here reaches the service's crash filter
    pthread_setname_np(pthread_self(), "sip-media");
    constexpr long kFrameNs = 20 * 1000000L;
    auto* alsa = dynamic_cast<AlsaSoundPort*>(sound_.get());
    // The frames' times are absolute, so that the time a tick takes does not
    // add up into drift; the clock is read once per tick.
    timespec next = Now();
    bool work = true;  // the first tick runs at once and tells whether there is work
    for (bool first = true; running_; first = false) {
        if (!work) {
            if (alsa) alsa->Stop();
            if (!SleepUntilWork()) break;
            if (alsa) alsa->Start();
            next = Now();  // what woke the clock gets its frame at once
        } else if (!first) {
            next = Plus(next, kFrameNs);
            WaitForFrame(alsa, next);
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
