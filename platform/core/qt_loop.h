// The programs' event loop: Qt's, with the message windows on top of it.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "platform/core/winmsg.h"

class QSocketNotifier;
class QTimer;

namespace plat {

class QtLoop : public QObject, public EventLoop {
    Q_OBJECT
public:
    QtLoop();
    ~QtLoop() override;
    std::uint32_t Tick() override;
    LocalTime Now() override;
    int AddTimer(std::uint32_t intervalMs, std::function<void()> fn) override;
    void RemoveTimer(int id) override;
    void PumpOnce() override;
    void Wait(std::uint32_t ms, const std::function<bool()>& stop) override;
    void Wake() override;

    // A source of posted messages that the loop looks at itself: whenever
    // `fd` is readable, and at every pump, `poll` posts what is due (without
    // waiting) and gives the number posted. One source at a time; an fd < 0
    // removes it.
    void WatchReadiness(int fd, std::function<int()> poll);

    // How many rounds of posted messages one hand-out of the loop runs (a
    // chain that keeps posting gets the next turn after them).
    static constexpr int kPostedRounds = 4;
    // A pump within this time of the loop's last full pass over Qt's sources
    // looks only at the posted messages, the watched source and Qt's posted
    // events; timers and other descriptors wait for the next full pass.
    static constexpr std::int64_t kFullPassIntervalUs = 1000;
    // Such a pump looks at the watched source again only when it was last
    // looked at longer ago than this.
    static constexpr std::int64_t kReadinessLookIntervalUs = 100;

private:
    void dispatch();
    void runPosted();
    void aboutToBlock();
    void fullPassed();
    bool fullPassIsRecent() const;
    void lightPass();
    int lookAtReadiness();
    std::map<int, QTimer*> timers_;
    int nextId_ = 1;
    std::atomic<bool> wakePending_{false};
    std::thread::id ownThread_;
    QTimer* ownWake_;
    std::int64_t lastFullPassUs_ = 0;
    std::int64_t lastReadinessLookUs_ = 0;
    std::unique_ptr<QSocketNotifier> readiness_;
    std::function<int()> readinessPoll_;
};

// Monotonic millisecond count of the machine, wrapping at 2^32.
std::uint32_t MonotonicMs();

}  // namespace plat
