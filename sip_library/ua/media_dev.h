// The media clock: runs the bridge one 20 ms frame at a time. With the null
// sound device a thread of its own keeps the time (silence in, nothing out);
// with a sound card the card's capture drives it. While the bridge has no
// work (no call's stream, player, recorder or tone in use) the clock's thread
// sleeps, and the card is stopped; a change that gives the bridge work wakes
// it, and its first tick then runs at once. A step given with SetBeforeTick
// runs on the clock's thread before each tick, told whether it is the first
// of that thread.
//
// Each frame has its absolute time, so the clock keeps time over a call
// however late a tick runs: a late tick is followed at once by the ticks
// it missed, at most kCatchUpFrames of them back to back; frames further
// behind than that are dropped whole (the bridge lets each port know, see
// Port::LoseFrame) and the clock goes on from there. The clock's thread
// asks for the normal priority of the system, above a service that runs
// at idle priority: at idle priority a machine busy with other work gives
// it less time than its frames need.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sip_library/ua/conf.h"
#include "sip_library/ua/status.h"

namespace ua {

// The time the clock keeps: the system's monotonic clock, or a test's own.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual std::int64_t NowNs() = 0;
    // Returns at `atNs` or later.
    virtual void SleepUntilNs(std::int64_t atNs) = 0;
};

class MediaClock {
public:
    static constexpr unsigned kCatchUpFrames = 4;
    MediaClock();
    ~MediaClock();
    // Puts the sound port in slot 0 and starts the clock.
    Status Open(Conf& conf, bool nullDevice);
    void Close();
    // Set before Open: the step before each tick (the calls' RTP read).
    void SetBeforeTick(std::function<void(bool threadStart)> step) { beforeTick_ = std::move(step); }
    bool HasDevice() const { return hasDevice_; }
    void MarkNoDevice() { hasDevice_ = false; }
    bool Running() const { return running_; }
    // Set before Open: the time to keep (the monotonic clock by default).
    void SetTimeSource(std::shared_ptr<TimeSource> time) { time_ = std::move(time); }
    // The step before the next tick runs soon, also while the clock sleeps
    // (a tick that then finds no work puts it to sleep again).
    void Wake();
    // Ticks run so far, frames dropped whole, and the times the clock fell
    // asleep (for tests).
    unsigned long Ticks() const { return ticks_; }
    unsigned long FramesDropped() const { return dropped_; }
    unsigned long Sleeps() const { return sleeps_; }

private:
    void Run(Conf* conf);
    // Waits for the frame due at `next`; the time it is then.
    std::int64_t WaitForFrame(std::int64_t next);
    // Sleeps until Wake; false when the clock is closing.
    bool SleepUntilWork();
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool hasDevice_ = false;
    std::shared_ptr<Port> sound_;
    Conf* conf_ = nullptr;
    std::function<void(bool)> beforeTick_;
    std::shared_ptr<TimeSource> time_;
    std::mutex wakeMu_;
    std::condition_variable wakeCv_;
    bool wake_ = false;
    std::atomic<unsigned long> ticks_{0}, dropped_{0}, sleeps_{0};
};

// Slot 0 of the null device: silence as the microphone, the speaker discards.
class NullSoundPort : public Port {
public:
    NullSoundPort() : Port("Null sound device") {}
    bool GetFrame(std::int16_t* out, unsigned samples) override;
    void PutFrame(const std::int16_t*, unsigned) override {}
};

}  // namespace ua
