// cPjsip: the service's side of the SIP library. It binds the library's
// exports by name, starts the library on the main window with a retry over
// local ports, wraps the exports as methods, hooks the main window so the
// library's event message 3033 reaches it, and turns each event record into
// one of its ten events.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/core/winmsg.h"

class Dictionary;

// The library's exports, bound by name from libpjsip_vr.so in the program
// folder at the first call. Tests may put a table of their own in place.
struct PjsipApi {
    std::int32_t (*Init)(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) = nullptr;
    std::int32_t (*Shutdown)() = nullptr;
    std::int32_t (*Register)(const char*, const char*, const char*, std::int32_t*) = nullptr;
    std::int32_t (*Logout)(std::int32_t) = nullptr;
    std::int32_t (*MakeCall)(std::int32_t, const char*) = nullptr;
    std::int32_t (*Answer)(std::int32_t, std::int32_t, std::int32_t) = nullptr;
    std::int32_t (*HangUp)(std::int32_t, std::int32_t, std::int32_t) = nullptr;
    std::int32_t (*SendDtmf)(const char*) = nullptr;
    std::int32_t (*ConnectMic)(std::int32_t) = nullptr;
    std::int32_t (*ConnectSpk)(std::int32_t) = nullptr;
    std::int32_t (*SetMicLevel)(std::int32_t) = nullptr;
    std::int32_t (*SetSpkLevel)(std::int32_t) = nullptr;
    std::int32_t (*GetAdjustLevel)(std::int32_t*, std::int32_t*) = nullptr;
    std::int32_t (*GetSignalLevel)(std::int32_t*, std::int32_t*) = nullptr;
    std::int32_t (*SetPlayLevel)(std::int32_t) = nullptr;
    std::int32_t (*SetRecordLevel)(std::int32_t) = nullptr;
    std::int32_t (*StartAllRecord)(const char*) = nullptr;
    std::int32_t (*StopAllRecord)() = nullptr;
    std::int32_t (*StartRecord)(const char*) = nullptr;
    std::int32_t (*StopRecord)() = nullptr;
    std::int32_t (*StartPlay)(const char*) = nullptr;
    std::int32_t (*StopPlay)() = nullptr;
    std::int32_t (*PausePlay)() = nullptr;
    std::int32_t (*ResumePlay)() = nullptr;
};

class cPjsip : public std::enable_shared_from_this<cPjsip> {
public:
    cPjsip();
    ~cPjsip();
    cPjsip(const cPjsip&) = delete;
    cPjsip& operator=(const cPjsip&) = delete;

    bool Initialized() const { return initialized_; }
    // The instance's procedure is on the window's chain.
    bool Hooked() const { return hookToken_ != 0; }
    std::int32_t acc_id() const { return accId_; }

    void SetMicLevel(std::int32_t index);
    void SetSpkLevel(std::int32_t index);
    void GetAdjustLevel(std::int32_t& mic, std::int32_t& spk);
    void SetPlayLevel(std::int32_t level);
    void SetRecordLevel(std::int32_t level);
    void ConnectMic(bool on);
    void ConnectSpk(bool on);
    void GetSignalLevel(std::int32_t& mic, std::int32_t& spk);
    // The library's result: 0 when the recorder runs; -1 when the library
    // is not started or cannot be called.
    std::int32_t StartAllRecord(const QString& file);
    std::int32_t StartRecord(const QString& file);
    void StopRecord();
    void StopAllRecord();
    void StartPlay(const QString& file);
    void StopPlay();
    void PausePlay();
    void ResumePlay();
    // The bound port (> 0), -3 (no sound device) or 0 (failure).
    std::int32_t Init(plat::HWND window, std::int32_t port);
    std::int32_t TestRegister(const QString& server, const QString& user, const QString& password);
    std::int32_t Register(const QString& server, const QString& user, const QString& password);
    void Logout(std::int32_t accountId);
    // Logout for a client: the library returns once the account's own
    // un-REGISTER (and its calls' BYEs) have their final answers, at most a
    // second; meanwhile this thread keeps serving its messages (the other
    // clients). Touches nothing of the object after the wait.
    void LogoutServing(std::int32_t accountId);
    bool MakeCall(std::int32_t accountId, const QString& number);
    void Answer(std::int32_t accountId, std::int32_t callId, std::int32_t code);
    void HangUp(std::int32_t accountId, std::int32_t callId);
    void SendDTMF(const QString& digits);
    void ShutDown();
    // The hook's window procedure: message 3033 is decoded and not passed
    // on; every other message goes to the procedure below the hook.
    plat::LRESULT WinProc(const plat::Msg& m);

    // The ten events, in their order.
    std::function<void(const QString& number, std::int32_t callId)> OnRing;
    std::function<void(const QString& text)> OnDial;
    std::function<void(const QString& text, std::int32_t callId, std::int32_t reason)> OnFailConnected;
    std::function<void(const QString& text, std::int32_t callId)> OnEarlyConnected;
    std::function<void(std::int32_t accountId, std::int32_t code, const QString& status)> OnRegState;
    std::function<void(const QString& text, std::int32_t callId)> OnConnected;
    std::function<void(const QString& text, std::int32_t callId)> OnDisconnected;
    std::function<void(std::int32_t callId, const QString& digit)> OnDTMF;
    std::function<void(const QString& file)> OnFilePlayed;
    std::function<void(const QString& message)> OnError;

    // The binding in use: the loaded library, or the table of a test.
    // Returns nullptr when the library cannot be loaded.
    static const PjsipApi* Api();
    static void SetApiForTests(const PjsipApi* api);  // nullptr: the library again

private:
    void HookPjsip(plat::HWND window);
    void UnHookPjsip();
    // Another instance's Init replaced this one as the module's current.
    bool Superseded() const;
    void ProcPjsipMessage(std::int32_t account, std::int32_t type, std::int32_t callId, std::int32_t code,
                          const QString& text);
    std::int32_t LevelFrom(std::shared_ptr<Dictionary>& table, const char* list, std::int32_t& index);

    bool initialized_ = false;
    std::int32_t accId_ = 0;
    QString mServer;
    plat::HWND mHwnd = 0;
    int hookToken_ = 0;            // 0 when not hooked
    plat::WndProc mPrevWndProc;    // the procedure below the hook
    bool mEarlyReported = false;
    std::int32_t mCallId = -1;
    std::shared_ptr<Dictionary> mMicLevels;
    std::shared_ptr<Dictionary> mSpkLevels;
};
