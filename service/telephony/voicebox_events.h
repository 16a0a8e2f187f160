// The receiver of the voice box's event message: a hook on the main window's
// procedure chain that hands message 3024 (with the event record's bytes)
// to the main form's ProcEvent, and passes every other message on.
#pragma once

#include <QString>
#include <cstdint>

#include "platform/core/winmsg.h"
#include "service/telephony/event_records.h"

class FServer;

// The message the box posts to the window registered with QNV_Event.
inline constexpr std::uint32_t kDeviceEventMessage = plat::WM_USER + 2000;  // 3024

class CZpWindowMsg {
public:
    CZpWindowMsg();
    ~CZpWindowMsg();
    CZpWindowMsg(const CZpWindowMsg&) = delete;
    CZpWindowMsg& operator=(const CZpWindowMsg&) = delete;

    std::int32_t Init(plat::HWND hwnd);
    void ShutDown();
    bool Active() const { return mActive; }
    bool Hooked() const { return mHookToken != 0; }

private:
    void HookZp(plat::HWND hwnd);
    void UnHookZp();

    plat::HWND mHwnd = 0;
    int mHookToken = 0;  // the hook on mHwnd's chain, 0 = not hooked
    bool mActive = false;
};

namespace windowmsg {
// The main form whose ProcEvent gets the events (set by InitDevice).
extern FServer* MainFormObject;
// The window procedure installed on the main window.
plat::LRESULT ZpWindowProc(const plat::Msg& m, const plat::WndProc& previous);
}  // namespace windowmsg
