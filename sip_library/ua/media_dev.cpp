#include "sip_library/ua/media_dev.h"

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
    conf.SetPort(0, sound_);
    running_ = true;
    thread_ = std::thread(&MediaClock::Run, this, &conf);
    return kSuccess;
}

void MediaClock::Close() {
    running_ = false;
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

}  // namespace

void MediaClock::Run(Conf* conf) {
    plat::UseSignalStackOnThisThread();  // a fault here reaches the service's crash filter
    constexpr long kFrameNs = 20 * 1000000L;
    // How far a card may run ahead of the system clock: a card whose
    // capture never blocks (ALSA's null device) is held to real time
    // instead of spinning.
    constexpr long kCardLeadNs = 60 * 1000000L;
    constexpr long long kStallNs = 200 * 1000000LL;
    auto* alsa = dynamic_cast<AlsaSoundPort*>(sound_.get());
    // The frames' times are absolute, so that the time a tick takes does not
    // add up into drift; the clock is read once per tick.
    timespec next = Now();
    while (running_) {
        next = Plus(next, kFrameNs);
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
        if (NsBetween(next, now) > kStallNs) next = now;  // after a stall, no burst
        if (beforeTick_) beforeTick_();
        conf->Tick();
    }
}

}  // namespace ua
