#include <algorithm>
#include <map>
#include <vector>

#include "platform/core/local_time.h"
#include "platform/core/winmsg.h"

namespace plat {

struct VirtualLoop::Timer {
    std::uint32_t interval;
    std::uint64_t due;
    std::function<void()> fn;
};

struct VirtualLoop::Impl {
    std::uint64_t now = 0;            // virtual milliseconds since the loop began
    std::uint32_t tickBase = 0;       // Tick() at now == 0
    std::uint64_t clockAt = 0;        // `now` when the local clock was set
    std::int64_t clockMs = 0;         // local clock, ms since 1970, at clockAt
    std::map<int, Timer> timers;
    int nextId = 1;

    // Runs each timer that is due once, earliest first.
    void runDue() {
        std::vector<std::pair<std::uint64_t, int>> due;
        for (auto& [id, t] : timers)
            if (t.due <= now) due.emplace_back(t.due, id);
        std::sort(due.begin(), due.end());
        for (auto& [when, id] : due) {
            auto it = timers.find(id);
            if (it == timers.end()) continue;  // removed by an earlier timer
            it->second.due = now + it->second.interval;
            auto fn = it->second.fn;  // the timer may remove itself inside
            fn();
        }
    }
};

VirtualLoop::VirtualLoop(std::uint32_t startTick, LocalTime start) : impl_(new Impl) {
    impl_->tickBase = startTick;
    impl_->clockMs = ToEpochMs(start);
}

VirtualLoop::~VirtualLoop() {
    if (&Loop() == this) SetLoop(nullptr);
    delete impl_;
}

std::uint32_t VirtualLoop::Tick() {
    return static_cast<std::uint32_t>(impl_->tickBase + impl_->now);
}

LocalTime VirtualLoop::Now() {
    return FromEpochMs(impl_->clockMs + static_cast<std::int64_t>(impl_->now - impl_->clockAt));
}

int VirtualLoop::AddTimer(std::uint32_t intervalMs, std::function<void()> fn) {
    if (intervalMs == 0) intervalMs = 1;
    int id = impl_->nextId++;
    impl_->timers[id] = Timer{intervalMs, impl_->now + intervalMs, std::move(fn)};
    return id;
}

void VirtualLoop::RemoveTimer(int id) { impl_->timers.erase(id); }

void VirtualLoop::PumpOnce() {
    DispatchPosted();
    impl_->runDue();
    // What the due timers posted is delivered at their time, not at the
    // next pump, which may be far ahead in virtual time.
    DispatchPosted();
}

void VirtualLoop::Wait(std::uint32_t ms, const std::function<bool()>& stop) {
    std::uint64_t start = impl_->now;
    for (;;) {
        PumpOnce();
        if (stop && stop()) return;
        if (impl_->now - start > ms) return;
        impl_->now += 1;
    }
}

void VirtualLoop::Advance(std::uint32_t ms) {
    std::uint64_t target = impl_->now + ms;
    PumpOnce();
    while (impl_->now < target) {
        std::uint64_t next = target;
        for (auto& [id, t] : impl_->timers)
            if (t.due < next) next = t.due;
        if (next <= impl_->now) next = impl_->now + 1;
        impl_->now = next;
        PumpOnce();
    }
}

void VirtualLoop::SetLocalTime(LocalTime t) {
    impl_->clockAt = impl_->now;
    impl_->clockMs = ToEpochMs(t);
}

void VirtualLoop::SetTick(std::uint32_t tick) {
    impl_->tickBase = static_cast<std::uint32_t>(tick - impl_->now);
}

}  // namespace plat
