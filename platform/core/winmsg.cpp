/*
 * Keeps a process-wide table of message windows, each with a chain of procedures, properties and
 * timers. Sent messages run the chain at once on the caller's thread, while posted ones wait in a
 * single queue until the loop calls DispatchPosted. Both enter at the newest procedure, which
 * reaches older ones through the previous procedure it got from InstallWndProc. Timers come from
 * the current loop and arrive as sent WM_TIMER messages. The registry's mutex is not recursive, so
 * procedures and loop timer calls run without it.
 */
#include "platform/core/winmsg.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace plat {
namespace {

struct ChainEntry {
    int token;
    WndProc proc;
};

struct Window {
    std::vector<ChainEntry> chain;  // bottom (base procedure) first
    std::map<std::string, std::intptr_t> props;
    std::map<WPARAM, int> timers;   // id -> loop timer id
};

struct Registry {
    std::mutex mutex;  // guards windows' existence and the post queue
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::deque<Msg> posted;
    HWND nextHandle = 0x10;
    int nextToken = 1;
};

Registry& reg() {
    static Registry* r = new Registry;  // lives for the whole process
    return *r;
}

// The shared pointer keeps the window's data alive for a caller even if a procedure destroys the
// window meanwhile.
std::shared_ptr<Window> find(HWND hwnd) {
    auto& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.windows.find(hwnd);
    return it == r.windows.end() ? nullptr : it->second;
}

// Runs the chain of `w` from position `index` downwards.
LRESULT callAt(const std::shared_ptr<Window>& w, std::size_t index, const Msg& m) {
    if (index >= w->chain.size()) return 0;
    WndProc proc = w->chain[index].proc;  // copy: the chain may change inside
    return proc ? proc(m) : 0;
}

LRESULT runChain(HWND hwnd, const Msg& m) {
    auto w = find(hwnd);
    if (!w || w->chain.empty()) return 0;
    return callAt(w, w->chain.size() - 1, m);
}

// Read by posting threads under the registry's lock, so that SetLoop (also
// under it) never lets a loop go while another thread is waking it.
std::atomic<EventLoop*> g_loop{nullptr};

}  // namespace

HWND CreateMessageWindow(WndProc proc) {
    auto& r = reg();
    auto w = std::make_shared<Window>();
    std::lock_guard<std::mutex> lock(r.mutex);
    w->chain.push_back({r.nextToken++, std::move(proc)});
    // Handles count up instead of being reused, so a late message for a destroyed window does not
    // land in a newer one.
    HWND h = r.nextHandle++;
    r.windows[h] = w;
    return h;
}

bool DestroyWindow(HWND hwnd) {
    auto w = find(hwnd);
    if (!w) return false;
    // Done before the lock is taken, because Loop() may lock the same mutex.
    for (auto& [id, timer] : w->timers) Loop().RemoveTimer(timer);
    w->timers.clear();
    auto& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.windows.erase(hwnd);
    // Messages still queued for the window are dropped when dispatched.
    return true;
}

bool IsWindow(HWND hwnd) { return find(hwnd) != nullptr; }

Hook InstallWndProc(HWND hwnd, WndProc proc) {
    auto w = find(hwnd);
    // Token 0 matches no entry, as real tokens start at 1, and the previous procedure can still be
    // called.
    if (!w) return {0, [](const Msg&) -> LRESULT { return 0; }};
    int token;
    {
        std::lock_guard<std::mutex> lock(reg().mutex);
        token = reg().nextToken++;
    }
    w->chain.push_back({token, std::move(proc)});
    // Weak, since a hook that stores its previous procedure inside the chain would otherwise keep
    // the window alive in a cycle.
    std::weak_ptr<Window> weak = w;
    WndProc previous = [weak, token](const Msg& m) -> LRESULT {
        auto win = weak.lock();
        if (!win) return 0;
        // The chain is in install order, so what lies below this hook is the
        // latest entry installed before it, even if this hook was removed.
        for (std::size_t i = win->chain.size(); i-- > 0;) {
            // Tokens rise along the chain, so the search from the top stops at the nearest older
            // entry: with tokens 1, 2, 3 and 2 removed, hook 3 continues at 1.
            if (win->chain[i].token < token) return callAt(win, i, m);
        }
        return 0;
    };
    return {token, std::move(previous)};
}

bool RemoveWndProc(HWND hwnd, int token) {
    auto w = find(hwnd);
    if (!w) return false;
    auto it = std::find_if(w->chain.begin(), w->chain.end(),
                           [token](const ChainEntry& e) { return e.token == token; });
    if (it == w->chain.end() || it == w->chain.begin()) return false;  // base stays
    w->chain.erase(it);
    return true;
}

LRESULT SendMessage(HWND hwnd, std::uint32_t message, WPARAM wParam, LPARAM lParam,
                    const Record& record) {
    Msg m{hwnd, message, wParam, lParam, record};
    return runChain(hwnd, m);
}

bool PostMessage(HWND hwnd, std::uint32_t message, WPARAM wParam, LPARAM lParam, Record record) {
    auto& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Checked again at dispatch, since the window may be destroyed while the message waits.
        if (!r.windows.count(hwnd)) return false;
        r.posted.push_back(Msg{hwnd, message, wParam, lParam, std::move(record)});
        // Wake runs under the registry's lock, so a loop's Wake must not post, query the queue or
        // call SetLoop, or it would deadlock.
        if (EventLoop* loop = g_loop.load()) loop->Wake();
    }
    return true;
}

int DispatchPosted() {
    auto& r = reg();
    std::size_t n;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // The count is fixed up front: messages posted by the procedures below wait for the next
        // call, so a procedure that posts to itself cannot hold this loop forever.
        n = r.posted.size();
    }
    int ran = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Msg m;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            // A procedure may pump the loop itself, and that nested dispatch may have emptied the
            // queue.
            if (r.posted.empty()) break;
            m = std::move(r.posted.front());
            r.posted.pop_front();
        }
        // A dropped message is not counted, so the result can be 0 although the queue held
        // something.
        if (!IsWindow(m.hwnd)) continue;
        runChain(m.hwnd, m);
        ++ran;
    }
    return ran;
}

bool HasPosted() {
    auto& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    return !r.posted.empty();
}

bool SetProp(HWND hwnd, const std::string& name, std::intptr_t value) {
    auto w = find(hwnd);
    if (!w) return false;
    w->props[name] = value;
    return true;
}

// Returns 0 for a missing window or name too, so a stored 0 looks the same as no property.
std::intptr_t GetProp(HWND hwnd, const std::string& name) {
    auto w = find(hwnd);
    if (!w) return 0;
    auto it = w->props.find(name);
    return it == w->props.end() ? 0 : it->second;
}

std::intptr_t RemoveProp(HWND hwnd, const std::string& name) {
    auto w = find(hwnd);
    if (!w) return 0;
    auto it = w->props.find(name);
    if (it == w->props.end()) return 0;
    auto v = it->second;
    w->props.erase(it);
    return v;
}

bool SetTimer(HWND hwnd, WPARAM id, std::uint32_t ms) {
    auto w = find(hwnd);
    if (!w) return false;
    auto it = w->timers.find(id);
    // Setting an id again replaces its timer, so one id never fires from two loop timers.
    if (it != w->timers.end()) Loop().RemoveTimer(it->second);
    // Captures the handle, not the window, so a timer does not prolong the window's life.
    w->timers[id] = Loop().AddTimer(ms == 0 ? 1 : ms, [hwnd, id] {
        if (IsWindow(hwnd)) SendMessage(hwnd, WM_TIMER, id, 0);
    });
    return true;
}

bool KillTimer(HWND hwnd, WPARAM id) {
    auto w = find(hwnd);
    if (!w) return false;
    auto it = w->timers.find(id);
    if (it == w->timers.end()) return false;
    Loop().RemoveTimer(it->second);
    w->timers.erase(it);
    return true;
}

EventLoop& Loop() {
    if (!g_loop.load()) {
        // Built once and never deleted; it serves again whenever SetLoop(nullptr) leaves no loop
        // set.
        static VirtualLoop* fallback = new VirtualLoop;
        std::lock_guard<std::mutex> lock(reg().mutex);
        // Checked again under the lock, so that a loop set in the meantime is not replaced by the
        // fallback.
        if (!g_loop.load()) g_loop = fallback;
    }
    return *g_loop.load();
}

void SetLoop(EventLoop* loop) {
    std::lock_guard<std::mutex> lock(reg().mutex);
    g_loop = loop;
}

}  // namespace plat
