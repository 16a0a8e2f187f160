// Message windows, the event loop and timers: what stands in for the Windows
// window manager. This part is a shared library of its own
// (libwinmsg.so) with no Qt in it, so the service, the SIP library and the
// voice-box simulator all post to the same windows.
//
// Threading: one UI thread owns windows, hooks, properties and timers.
// PostMessage may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

using HWND = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using Record = std::vector<std::uint8_t>;

constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_COPYDATA = 0x004A;
constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_USER = 0x0400;

// One window message. Where Windows passed the address of a
// record in lParam, the message owns a copy of the record's bytes instead.
struct Msg {
    HWND hwnd = 0;
    std::uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    Record record;
};

using WndProc = std::function<LRESULT(const Msg&)>;

// ---- windows ---------------------------------------------------------------

// Creates a message window whose base procedure is `proc` (may be empty: the
// default procedure returns 0). Handles are positive and never reused.
HWND CreateMessageWindow(WndProc proc = {});
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);

// Installing a hook puts `proc` on top of the window's procedure chain.
// `previous` calls whatever lies below this hook at the time of the call, so
// removing a hook lower in the chain never breaks the hooks above it.
struct Hook {
    int token = 0;        // 0 when the window does not exist
    WndProc previous;     // always callable; returns 0 past the bottom
};
Hook InstallWndProc(HWND hwnd, WndProc proc);
// Removes the hook with `token`; the hooks installed after it stay in place.
bool RemoveWndProc(HWND hwnd, int token);

// Runs the window's chain at once, on the calling (UI) thread.
LRESULT SendMessage(HWND hwnd, std::uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0,
                    const Record& record = {});
// Queues a message for the window, from any thread. False when the window
// does not exist. The record's bytes travel with the message.
bool PostMessage(HWND hwnd, std::uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0,
                 Record record = {});
// Runs every message posted before this call; returns how many ran.
int DispatchPosted();
bool HasPosted();

// Window properties (SetProp/GetProp), per window, by name.
bool SetProp(HWND hwnd, const std::string& name, std::intptr_t value);
std::intptr_t GetProp(HWND hwnd, const std::string& name);  // 0 when absent
std::intptr_t RemoveProp(HWND hwnd, const std::string& name);

// Window timers: WM_TIMER with wParam = id runs through the window's chain
// every `ms` milliseconds until KillTimer. Setting an existing id restarts it.
bool SetTimer(HWND hwnd, WPARAM id, std::uint32_t ms);
bool KillTimer(HWND hwnd, WPARAM id);

// ---- the event loop --------------------------------------------------------

struct LocalTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Millisecond tick (GetTickCount / timeGetTime), wraps at 2^32.
    virtual std::uint32_t Tick() = 0;
    virtual LocalTime Now() = 0;
    // A repeating timer on the UI thread; returns an id > 0.
    virtual int AddTimer(std::uint32_t intervalMs, std::function<void()> fn) = 0;
    virtual void RemoveTimer(int id) = 0;
    // One pump: posted messages, due timers and (Qt) pending UI events.
    virtual void PumpOnce() = 0;
    // Pumping wait: serves messages until more than `ms` passed or stop().
    virtual void Wait(std::uint32_t ms, const std::function<bool()>& stop) = 0;
    // Called from any thread after a message was posted.
    virtual void Wake() = 0;
};

// The loop in use. Until one is set, a virtual-time loop is used.
EventLoop& Loop();
void SetLoop(EventLoop* loop);

inline std::uint32_t GetTickCount() { return Loop().Tick(); }
inline LocalTime Now() { return Loop().Now(); }
inline void DoEvents() { Loop().PumpOnce(); }
inline void WaitMs(std::uint32_t ms, const std::function<bool()>& stop = {}) { Loop().Wait(ms, stop); }

// Deterministic loop for tests: time moves only when asked to.
class VirtualLoop : public EventLoop {
public:
    explicit VirtualLoop(std::uint32_t startTick = 1000, LocalTime start = {2024, 1, 1, 9, 0, 0, 0});
    ~VirtualLoop() override;
    VirtualLoop(const VirtualLoop&) = delete;
    VirtualLoop& operator=(const VirtualLoop&) = delete;
    std::uint32_t Tick() override;
    LocalTime Now() override;
    int AddTimer(std::uint32_t intervalMs, std::function<void()> fn) override;
    void RemoveTimer(int id) override;
    void PumpOnce() override;
    // Steps virtual time by 1 ms at a time, pumping at every step.
    void Wait(std::uint32_t ms, const std::function<bool()>& stop) override;
    void Wake() override {}

    // Moves time forward by `ms`, running timers at their due times.
    void Advance(std::uint32_t ms);
    void SetLocalTime(LocalTime t);
    void SetTick(std::uint32_t tick);

private:
    struct Timer;
    struct Impl;
    Impl* impl_;
};

}  // namespace plat
