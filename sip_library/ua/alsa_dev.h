// The sound card through ALSA's "default" device: one channel, 16-bit, at
// the media clock rate, 20 ms periods.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "sip_library/ua/conf.h"

namespace ua {

class AlsaSoundPort : public Port {
public:
    // Null when no card opens for both capture and playback.
    static std::shared_ptr<AlsaSoundPort> Open(unsigned rate);
    ~AlsaSoundPort() override;
    void WaitFrame();  // reads one captured frame (the clock's pace)
    // Stops capture and playback while the clock sleeps; Start prepares them
    // again (capture starts with the next read).
    void Stop();
    void Start();
    bool GetFrame(std::int16_t* out, unsigned samples) override;
    void PutFrame(const std::int16_t* in, unsigned samples) override;

private:
    AlsaSoundPort() : Port("ALSA default") {}
    void* capture_ = nullptr;
    void* playback_ = nullptr;
    unsigned frame_ = 160;
    std::mutex mu_;
    std::vector<std::int16_t> captured_;
};

}  // namespace ua
