#include "platform/core/qt_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <ctime>
#include <thread>

#include "platform/core/local_time.h"

namespace plat {

namespace {

std::int64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

std::uint32_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
    return static_cast<std::uint32_t>(ms);
}

QtLoop::QtLoop() : ownThread_(std::this_thread::get_id()), ownWake_(new QTimer(this)) {
    ownWake_->setSingleShot(true);
    ownWake_->setInterval(0);
    QObject::connect(ownWake_, &QTimer::timeout, this, [this] {
        fullPassed();
        runPosted();
    });
    // A dispatcher announces each point where it may sleep (aboutToBlock).
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(thread()))
        QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] { aboutToBlock(); },
                         Qt::DirectConnection);
    SetLoop(this);
}

QtLoop::~QtLoop() {
    readiness_.reset();
    for (auto& [id, t] : timers_) delete t;
    if (&Loop() == this) SetLoop(nullptr);
}

std::uint32_t QtLoop::Tick() { return MonotonicMs(); }

LocalTime QtLoop::Now() { return SystemLocalTime(); }

int QtLoop::AddTimer(std::uint32_t intervalMs, std::function<void()> fn) {
    int id = nextId_++;
    auto* t = new QTimer(this);
    t->setTimerType(Qt::PreciseTimer);
    t->setInterval(static_cast<int>(intervalMs == 0 ? 1 : intervalMs));
    QObject::connect(t, &QTimer::timeout, this, [fn = std::move(fn)] { fn(); });
    timers_[id] = t;
    t->start();
    return id;
}

void QtLoop::RemoveTimer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
}

void QtLoop::dispatch() {
    wakePending_ = false;
    fullPassed();
    runPosted();
}

// Where the loop itself hands posted messages out. What their procedures
// post meanwhile (a write-ready after a reply was queued) runs next, before
// the loop looks at its other sources, as a Windows message loop takes posted
// messages before timers; a chain that keeps posting gets a few rounds, then
// the next turn.
void QtLoop::runPosted() {
    for (int round = 0; round < kPostedRounds; ++round)
        if (DispatchPosted() == 0 || !HasPosted()) break;
    // Its wake-up has nothing left to do.
    if (!HasPosted() && ownWake_->isActive()) ownWake_->stop();
}

void QtLoop::WatchReadiness(int fd, std::function<int()> poll) {
    readiness_.reset();
    readinessPoll_ = nullptr;
    if (fd < 0 || !poll) return;
    readinessPoll_ = std::move(poll);
    readiness_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(readiness_.get(), &QSocketNotifier::activated, this, [this] {
        fullPassed();
        if (lookAtReadiness() > 0) runPosted();
    });
}

// Called where Qt's dispatcher has just looked at all its sources: from
// what a pass dispatched, and after a pass ran.
void QtLoop::fullPassed() { lastFullPassUs_ = MonotonicUs(); }

bool QtLoop::fullPassIsRecent() const { return MonotonicUs() - lastFullPassUs_ < kFullPassIntervalUs; }

// What a pump right after a full pass can still find: messages posted since,
// readiness of the watched source (unless it was looked at a moment ago) and
// events posted to Qt's queue (from other threads too). A full pass would find
// nothing else but a timer just come due or another descriptor just become
// ready, which the next one serves.
void QtLoop::lightPass() {
    if (readinessPoll_ && MonotonicUs() - lastReadinessLookUs_ >= kReadinessLookIntervalUs && lookAtReadiness() > 0)
        DispatchPosted();
    QCoreApplication::sendPostedEvents();
}

int QtLoop::lookAtReadiness() {
    if (!readinessPoll_) return 0;
    lastReadinessLookUs_ = MonotonicUs();
    return readinessPoll_();
}

void QtLoop::PumpOnce() {
    DispatchPosted();
    if (fullPassIsRecent()) {
        lightPass();
        return;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    fullPassed();
}

void QtLoop::aboutToBlock() {
    // What was posted on this thread and not run yet ends the wait at once.
    if (HasPosted() && !ownWake_->isActive()) ownWake_->start();
}

void QtLoop::Wait(std::uint32_t ms, const std::function<bool()>& stop) {
    std::uint32_t start = Tick();
    // Ends the blocking step below at the wait's end; any event, timer or
    // posted message ends it sooner.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    for (;;) {
        PumpOnce();
        if (stop && stop()) return;
        std::uint32_t elapsed = Tick() - start;
        if (elapsed > ms) return;
        // The end stays where it is: the timer is set again only once it went off.
        if (!deadline.isActive()) deadline.start(static_cast<int>(ms - elapsed + 1));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        fullPassed();
    }
}

void QtLoop::Wake() {
    if (std::this_thread::get_id() == ownThread_) {
        // Posted on the loop's own thread, which is busy now: the dispatch
        // running takes the message next, a pump takes it first thing, and
        // before the loop waits again a zero timer is set for it
        // (aboutToBlock), without writing to the dispatcher's wake-up
        // descriptor.
        return;
    }
    if (wakePending_.exchange(true)) return;
    QMetaObject::invokeMethod(this, [this] { dispatch(); }, Qt::QueuedConnection);
}

}  // namespace plat
