// The media clock: runs the bridge one 20 ms frame at a time. With the null
// sound device a thread of its own keeps the time (silence in, nothing out);
// with a sound card the card's capture drives it. Before each tick it runs
// the core's hook (the calls' RTP that arrived since the last tick).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "sip_library/ua/conf.h"
#include "sip_library/ua/status.h"

namespace ua {

class MediaClock {
public:
    ~MediaClock();
    // Puts the sound port in slot 0 and starts the clock.
    Status Open(Conf& conf, bool nullDevice);
    // Runs on the clock's thread before each tick (set before Open).
    void SetBeforeTick(void (*fn)()) { beforeTick_ = fn; }
    void Close();
    bool HasDevice() const { return hasDevice_; }
    void MarkNoDevice() { hasDevice_ = false; }
    bool Running() const { return running_; }

private:
    void Run(Conf* conf);
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool hasDevice_ = false;
    void (*beforeTick_)() = nullptr;
    std::shared_ptr<Port> sound_;
};

// Slot 0 of the null device: silence as the microphone, the speaker discards.
class NullSoundPort : public Port {
public:
    NullSoundPort() : Port("Null sound device") {}
    bool GetFrame(std::int16_t* out, unsigned samples) override;
    void PutFrame(const std::int16_t*, unsigned) override {}
};

}  // namespace ua
