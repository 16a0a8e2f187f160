// The receiver of the voice box's event message: a hook on the main window's
// procedure chain that hands message 3024 (with the event record's bytes)
// to the main form's ProcEvent, and passes every other message on.
#pragma once

#include <QString>
#include <cstdint>

#include "platform/core/winmsg.h"

class FServer;

// The message the box posts to the window registered with QNV_Event.
inline constexpr std::uint32_t kDeviceEventMessage = plat::WM_USER + 2000;  // 3024

// The box's event record as the service keeps it.
struct DeviceEventRecord {
    static constexpr std::size_t kSize = 652;
    std::int16_t channel = 0;
    std::int32_t eventType = 0;
    std::int32_t result = 0;
    QString data;  // ANSI decoded, NULs removed, trimmed
    // Decodes the record's bytes; false (and nothing set) when they are not
    // a whole record.
    bool Decode(const plat::Record& bytes);
};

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
