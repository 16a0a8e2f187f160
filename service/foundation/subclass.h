// CSubclass: hooks one window's procedure for an owner, who chooses the
// messages it sees before the window's own procedure, after it, or both,
// and receives them through ISubClass.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/winmsg.h"

class ISubClass {
public:
    virtual ~ISubClass() = default;
    // bBefore: called before the previous procedure (else after it). The
    // owner may change every reference argument; the hook uses the changed
    // values. `record` is the message's record (the bytes that travel where
    // Windows passed an address).
    virtual void Proc(bool bBefore, bool& bHandled, plat::LRESULT& lReturn, plat::HWND& hwnd, std::uint32_t& uMsg,
                      plat::WPARAM& wParam, plat::LPARAM& lParam, const plat::Record& record) = 0;
};

class CSubclass {
public:
    // When flags of AddMsg and DelMsg.
    enum When : std::int32_t { MSG_AFTER = 1, MSG_BEFORE = 2, MSG_BEFORE_AND_AFTER = 3 };
    // The message number that stands for every message.
    static constexpr std::int32_t ALL_MESSAGES = -1;

    CSubclass();
    ~CSubclass();
    CSubclass(const CSubclass&) = delete;
    CSubclass& operator=(const CSubclass&) = delete;

    void AddMsg(std::int32_t uMsg, std::int32_t When);
    // The previous procedure's result for the hooked window; 0 when none.
    plat::LRESULT CallOrigWndProc(std::uint32_t uMsg, plat::WPARAM wParam, plat::LPARAM lParam);
    void DelMsg(std::int32_t uMsg, std::int32_t When);
    // True only under the development environment, which Linux builds never have.
    bool InIDE() const;
    // The procedure the hook replaced (callable; empty when nothing is hooked).
    plat::WndProc OrigWndProc() const;
    bool Subclass(plat::HWND hwnd, ISubClass* Owner);
    bool UnSubclass();

    // Hooked window (0 when none) and the lists, for readers of this class.
    plat::HWND HookedWindow() const;
    // Count and entries of a list: -1 every message, entries -1 are vacant.
    std::int32_t ListCount(bool before) const;
    std::vector<std::int32_t> ListEntries(bool before) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
