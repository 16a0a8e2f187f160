/*
 * Lets an owner watch or take over the messages of one window by placing a hook in front of its
 * procedure. The hook works on shared state that holds the window, the previous procedure, the
 * owner and two message lists. A message passes the before list, the previous procedure and the
 * after list, in that order. Messages may be added before or after hooking, but unhooking empties
 * both lists, so they must be added again for the next window.
 */
#include "service/foundation/subclass.h"

#include "service/host/mmain.h"
#include "service/host/trace.h"

struct CSubclass::State {
    // While count is 0 or more it equals entries.size(). A removed message leaves -1 in its place,
    // so count tells the places and not the messages shown.
    struct List {
        std::int32_t count = 0;            // -1: every message
        std::vector<std::int32_t> entries;  // the first `count` are in use
        bool Has(std::uint32_t msg) const {
            if (count == 0) return false;
            if (count < 0) return true;
            for (std::int32_t i = 0; i < count && i < static_cast<std::int32_t>(entries.size()); ++i)
                if (entries[static_cast<size_t>(i)] == static_cast<std::int32_t>(msg)) return true;
            return false;
        }
        void Add(std::int32_t msg) {
            if (msg == -1) {
                count = -1;
                return;
            }
            if (count < 0) return;  // every message is already shown
            for (std::int32_t i = 0; i < count; ++i) {
                std::int32_t& e = entries[static_cast<size_t>(i)];
                // The first vacant place is filled before the list grows: adding 15 to {-1, 20}
                // gives {15, 20} with count still 2.
                if (e == -1) {
                    e = msg;
                    return;
                }
                if (e == msg) return;
            }
            entries.resize(static_cast<size_t>(count));
            entries.push_back(msg);
            ++count;
        }
        void Del(std::int32_t msg) {
            if (msg == -1) {
                count = 0;
                entries.clear();
                return;
            }
            // With count at -1 the loop does not run, so a single message cannot be taken out of
            // the every-message state.
            for (std::int32_t i = 0; i < count; ++i) {
                std::int32_t& e = entries[static_cast<size_t>(i)];
                if (e == msg) {
                    e = -1;
                    return;
                }
            }
        }
    };

    plat::HWND hwnd = 0;
    int token = 0;
    plat::WndProc previous;
    List before, after;
    ISubClass* owner = nullptr;

    plat::LRESULT Handle(const plat::Msg& in) {
        plat::LRESULT lReturn = 0;
        bool handled = false;
        plat::HWND hwndArg = in.hwnd;
        std::uint32_t msg = in.message;
        plat::WPARAM wParam = in.wParam;
        plat::LPARAM lParam = in.lParam;
        // A copy: the owner may unhook while the message runs.
        plat::WndProc prev = previous;
        // The owner gets references to local copies, so a message number it changes is the one
        // that the previous procedure and the after test see. Its lReturn counts only if it also
        // sets handled; otherwise an existing previous procedure overwrites it.
        if (owner && before.Has(msg)) {
            owner->Proc(true, handled, lReturn, hwndArg, msg, wParam, lParam, in.record);
            if (handled) return lReturn;
        }
        if (prev) lReturn = prev(plat::Msg{hwndArg, msg, wParam, lParam, in.record});
        // Owner and list are read afresh because UnSubclass may have cleared them during the calls
        // above. Here handled has no effect, but a changed lReturn is returned.
        if (owner && after.Has(msg)) owner->Proc(false, handled, lReturn, hwndArg, msg, wParam, lParam, in.record);
        return lReturn;
    }
};

CSubclass::CSubclass() : state_(std::make_shared<State>()) {}

CSubclass::~CSubclass() { UnSubclass(); }

void CSubclass::AddMsg(std::int32_t uMsg, std::int32_t When) {
    if (When & MSG_BEFORE) state_->before.Add(uMsg);
    if (When & MSG_AFTER) state_->after.Add(uMsg);
}

void CSubclass::DelMsg(std::int32_t uMsg, std::int32_t When) {
    if (When & MSG_BEFORE) state_->before.Del(uMsg);
    if (When & MSG_AFTER) state_->after.Del(uMsg);
}

plat::LRESULT CSubclass::CallOrigWndProc(std::uint32_t uMsg, plat::WPARAM wParam, plat::LPARAM lParam) {
    if (state_->hwnd == 0 || !state_->previous) return 0;
    // Goes straight to the previous procedure with an empty record, so this call consults neither
    // list nor the owner.
    return state_->previous(plat::Msg{state_->hwnd, uMsg, wParam, lParam, {}});
}

bool CSubclass::InIDE() const { return MMain::InIDE(); }

plat::WndProc CSubclass::OrigWndProc() const { return state_->previous; }

bool CSubclass::Subclass(plat::HWND hwnd, ISubClass* Owner) {
    modTrace::Trace({"Subclass"});
    if (state_->hwnd != 0) return false;
    state_->hwnd = hwnd;
    state_->owner = Owner;
    // The hook holds the state weakly: it never outlives what it reaches.
    std::weak_ptr<State> weak = state_;
    plat::Hook hook = plat::InstallWndProc(hwnd, [weak](const plat::Msg& m) -> plat::LRESULT {
        // The lock keeps the state alive until Handle returns, even if the owner destroys the
        // CSubclass inside Proc.
        std::shared_ptr<State> s = weak.lock();
        return s ? s->Handle(m) : 0;
    });
    state_->token = hook.token;
    state_->previous = hook.token ? hook.previous : plat::WndProc{};
    return hook.token != 0;
}

bool CSubclass::UnSubclass() {
    modTrace::Trace({"UnSubclass"});
    if (state_->hwnd == 0) return false;
    state_->before = {};
    state_->after = {};
    // Removing by token keeps every hook installed above this one working.
    if (state_->token != 0 && plat::IsWindow(state_->hwnd)) plat::RemoveWndProc(state_->hwnd, state_->token);
    state_->token = 0;
    state_->previous = {};
    state_->owner = nullptr;
    state_->hwnd = 0;
    return true;
}

plat::HWND CSubclass::HookedWindow() const { return state_->hwnd; }

std::int32_t CSubclass::ListCount(bool before) const { return (before ? state_->before : state_->after).count; }

std::vector<std::int32_t> CSubclass::ListEntries(bool before) const {
    const State::List& l = before ? state_->before : state_->after;
    std::vector<std::int32_t> out;
    // A count of -1 gives an empty result, so callers need ListCount to tell every message from
    // none.
    for (std::int32_t i = 0; i < l.count; ++i) out.push_back(l.entries[static_cast<size_t>(i)]);
    return out;
}
