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

#include "platform/core/winmsg.h"

class Dictionary;

class cPjsip {
public:
    cPjsip();
    ~cPjsip();
    cPjsip(const cPjsip&) = delete;
    cPjsip& operator=(const cPjsip&) = delete;

    bool Initialized() const { return initialized_; }
    std::int32_t acc_id() const { return accId_; }

    void SetMicLevel(std::int32_t index);
    void SetSpkLevel(std::int32_t index);
    void GetAdjustLevel(std::int32_t& mic, std::int32_t& spk);
    void SetPlayLevel(std::int32_t level);
    void SetRecordLevel(std::int32_t level);
    void ConnectMic(bool on);
    void ConnectSpk(bool on);
    void GetSignalLevel(std::int32_t& mic, std::int32_t& spk);
    void StartAllRecord(const QString& file);
    void StartRecord(const QString& file);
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
    bool MakeCall(std::int32_t accountId, const QString& number);
    void Answer(std::int32_t accountId, std::int32_t callId, std::int32_t code);
    void HangUp(std::int32_t accountId, std::int32_t callId);
    void SendDTMF(const QString& digits);
    void ShutDown();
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

private:
    bool initialized_ = false;
    std::int32_t accId_ = 0;
    QString mServer;
    plat::HWND mHwnd = 0;
    int hookToken_ = 0;
    bool mEarlyReported = false;
    std::int32_t mCallId = -1;
    std::shared_ptr<Dictionary> mMicLevels;
    std::shared_ptr<Dictionary> mSpkLevels;
};
