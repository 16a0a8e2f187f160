// The virtual-time loop of the tests, counting the timer callbacks it runs:
// each is a wake-up the program would have had, so a test can tell that an
// idle program sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/core/winmsg.h"

class CountingVirtualLoop : public plat::VirtualLoop {
public:
    using VirtualLoop::VirtualLoop;
    int AddTimer(std::uint32_t intervalMs, std::function<void()> fn) override {
        return VirtualLoop::AddTimer(intervalMs, [this, fn = std::move(fn)] {
            ++runs_;
            fn();
        });
    }
    // The timer callbacks run since the loop began.
    std::uint64_t TimerRuns() const { return runs_; }

private:
    std::uint64_t runs_ = 0;
};
