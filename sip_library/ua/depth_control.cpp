#include "sip_library/ua/depth_control.h"

#include <algorithm>

namespace ua {

void DepthControl::Reset() { *this = DepthControl{}; }

unsigned DepthControl::Target() const { return std::clamp(peak_ + 1, kMinTarget, kMaxTarget); }

void DepthControl::CountBurst() {
    if (batch_ >= peak_) {
        peak_ = batch_;
        sinceCut_ = 0;
    } else if (++sinceCut_ >= kDecayTicks) {
        --peak_;
        sinceCut_ = 0;
    }
    batch_ = 0;
}

void DepthControl::Wait() {
    batch_ = 0;  // what comes before the first frame, or after a pause, is no burst
    Done();
}

DepthControl::Step DepthControl::Tick(unsigned depth, bool lastSilent) {
    CountBurst();
    const unsigned target = Target();
    low_ = ticks_ == 0 ? depth : std::min(low_, depth);
    high_ = ticks_ == 0 ? depth : std::max(high_, depth);
    if (++ticks_ >= kWindowTicks) {
        if (want_ == Want::None) {
            if (low_ > target + 1)
                want_ = Want::Drop;
            else if (high_ < kMinTarget)
                want_ = Want::Add;
        }
        ticks_ = 0;
    }
    // What a stall or a burst has done since the window closed may have
    // made the step needless.
    if ((want_ == Want::Drop && depth <= target) || (want_ == Want::Add && depth >= kMinTarget)) Done();
    if (want_ == Want::None) return Step::Play;
    if (!lastSilent && ++waited_ < kWaitTicks) return Step::Play;
    return want_ == Want::Drop ? Step::Drop : Step::Add;
}

void DepthControl::Done() {
    want_ = Want::None;
    waited_ = 0;
    ticks_ = 0;
}

}  // namespace ua
