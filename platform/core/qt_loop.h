// The programs' event loop: Qt's, with the message windows on top of it.
#pragma once

#include <QObject>
#include <atomic>
#include <map>
#include <thread>

#include "platform/core/winmsg.h"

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
    // When a turn of the dispatcher ends with no posted message waiting (at
    // the latest 4 turns on), when the outermost pump returns outside any
    // running event loop, and when the loop goes.
    void AtTurnEnd(std::function<void()> fn) override;

    // How many turns at most a turn-end callback waits for a turn with no
    // posted message waiting.
    static constexpr int kMaxTurnsDeferred = 4;

private:
    struct Pumping;
    void dispatch();
    void turnStarted();
    void aboutToBlock();
    void pumped();
    TurnEndCallbacks turnEnd_;
    int turnsWaited_ = 0;
    int pumpDepth_ = 0;
    std::map<int, QTimer*> timers_;
    int nextId_ = 1;
    std::atomic<bool> wakePending_{false};
    std::thread::id ownThread_;
    QTimer* ownWake_;
};

// Monotonic millisecond count of the machine, wrapping at 2^32.
std::uint32_t MonotonicMs();

}  // namespace plat
