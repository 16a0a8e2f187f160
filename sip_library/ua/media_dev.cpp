#include "sip_library/ua/media_dev.h"

#include <algorithm>
#include <chrono>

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

void MediaClock::Run(Conf* conf) {
    plat::UseSignalStackOnThisThread();  // a fault here reaches the service's crash filter
    using namespace std::chrono;
    auto next = steady_clock::now();
    auto* alsa = dynamic_cast<AlsaSoundPort*>(sound_.get());
    // How far a card may run ahead of the system clock: a card whose
    // capture never blocks (ALSA's null device) is held to real time
    // instead of spinning.
    constexpr auto kCardLead = milliseconds(60);
    while (running_) {
        next += milliseconds(20);
        if (alsa) {
            // The card's capture blocks until a frame is there.
            alsa->WaitFrame();
            if (steady_clock::now() < next - kCardLead) std::this_thread::sleep_until(next - kCardLead);
        } else {
            std::this_thread::sleep_until(next);
        }
        auto now = steady_clock::now();
        if (now - next > milliseconds(200)) next = now;  // after a stall, no burst
        if (beforeTick_) beforeTick_();
        conf->Tick();
    }
}

}  // namespace ua
